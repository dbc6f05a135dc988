#pragma once
// The serial component Comm1 over QSerialPort: 8N1 without flow control, DTR and RTS
// inactive, received bytes delivered on the GUI thread in chunks of 1 to 1024 bytes that
// end after 10 ms without a byte (or, with prompt delivery, as soon as they are read), writes
// put on the line at once without waiting.

#include "seams/comm.h"

#include <QByteArray>
#include <QObject>
#include <QSerialPort>
#include <QString>
#include <QTimer>
#include <functional>

namespace kestrane {

class TComm : public QObject, public Comm {
    Q_OBJECT
public:
    static constexpr int MaxChunk = 1024;
    static constexpr int ReadIntervalTimeoutMs = 10;
    static constexpr int WriteTimeoutMs = 5000;

    // Handler of received chunks (OnReceiveData); buffer valid only during the call.
    using ReceiveHandler = std::function<void(const uint8_t *buffer, uint16_t length)>;

    explicit TComm(QObject *parent = nullptr);
    ~TComm() override;

    QString CommName;        // device path opened by StartComm
    quint32 BaudRate = 9600; // applied at StartComm
    ReceiveHandler OnReceiveData;

    // Throws BaudRateError when the device does not take BaudRate.
    void StartComm() override;
    void StopComm() override;
    // Before every transmission. Closing and reopening costs milliseconds (Qt's lock file is
    // written, flushed and removed each time) and pulses DTR and RTS, which resets boards wired
    // to them: while the port is open on the device its name still leads to, with the same
    // settings, pending input and output are discarded in place instead.
    void Reopen() override;
    // Never waits: what the device cannot take at once is written as it takes it, and thrown
    // away when it has not all gone within WriteTimeoutMs.
    bool WriteCommData(const uint8_t *bytes, uint16_t count) override;
    void SetPromptDelivery(bool prompt) override;
    void HoldDelivery(bool hold) override;
    uint32_t LineRate() const override { return BaudRate; }
    // False on pseudo-terminals and USB CDC ACM devices, which take bytes as fast as the other
    // end reads them whatever the rate.
    bool CarriesAtLineRate() const override { return atLineRate_; }
    // What Qt still holds and what the driver has not yet handed to the line.
    size_t OutputQueued() const override;
    // Reads what the device has sent so far and hands it to the handler now, held or not: for
    // an owner about to close the port, so that an answer already there is not lost with it.
    void DeliverReceived();
    bool PromptDelivery() const { return prompt_; }
    bool IsOpen() const { return port_.isOpen(); }

private:
    void OnReadyRead();
    // Hands pending bytes to the handler in chunks of at most MaxChunk, while at least
    // `minimum` bytes are pending.
    void DeliverPending(qsizetype minimum);
    void OnError(QSerialPort::SerialPortError error);
    void OnWriteTimeout();
    void ApplyBaudRate();
    bool CanKeepOpen();

    QSerialPort port_;
    QTimer chunkTimer_;
    QTimer writeTimer_;
    QByteArray pending_;
    QString openedName_;
    quint32 openedBaud_ = 0;
    bool held_ = false;
    bool prompt_ = false;
    bool atLineRate_ = true;
};

} // namespace kestrane
