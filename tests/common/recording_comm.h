#pragma once
// A serial component that records what happens on the line, the bytes of wire text, and a send
// path over the recording line whose pauses are recorded instead of taken.

#include "device/sendpath.h"
#include "seams/comm.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <functional>
#include <vector>

namespace kestrane::test {

// Hex text of bytes with a blank between bytes ("68 01 01"), the form tests write wire bytes in.
inline QString SpacedHex(const uint8_t *bytes, size_t count) {
    const QByteArray raw = QByteArray::fromRawData(reinterpret_cast<const char *>(bytes),
                                                   static_cast<qsizetype>(count));
    return QString::fromLatin1(raw.toHex(' ').toUpper());
}
inline QString SpacedHex(const std::vector<uint8_t> &bytes) {
    return SpacedHex(bytes.data(), bytes.size());
}
// The bytes of a text like "68 01 01"; blanks are ignored.
inline std::vector<uint8_t> Bytes(const QString &spacedHex) {
    const QByteArray raw = QByteArray::fromHex(spacedHex.toLatin1());
    return std::vector<uint8_t>(raw.begin(), raw.end());
}

// Records every call in order in log: "stop", "start", "write 68 01 ...", and, through
// Sleeper(), "sleep 10". Writes are also kept whole in writes, pauses in sleeps.
class RecordingComm : public Comm {
public:
    void StartComm() override {
        log << QStringLiteral("start");
        if (failStart || (failOpensFrom >= 0 && opens >= failOpensFrom))
            throw CommError("Error opening serial port");
        if (open)
            throw CommError("the port is already open");
        ++opens;
        open = true;
    }
    void StopComm() override {
        log << QStringLiteral("stop");
        open = false;
        if (onStop)
            onStop();
    }
    bool WriteCommData(const uint8_t *bytes, uint16_t count) override {
        if (!open || count == 0)
            return false;
        const QByteArray written(reinterpret_cast<const char *>(bytes), count);
        writes << written;
        log << QStringLiteral("write ") + SpacedHex(bytes, count);
        if (onWrite)
            onWrite(written);
        return true;
    }
    void SetPromptDelivery(bool on) override {
        log << (on ? QStringLiteral("prompt delivery") : QStringLiteral("chunked delivery"));
        prompt = on;
    }
    uint32_t LineRate() const override { return lineRate; }
    size_t OutputQueued() const override { return outputQueued; }
    // Only a send path whose pauses run on a timer holds deliveries.
    void HoldDelivery(bool hold) override {
        log << (hold ? QStringLiteral("hold") : QStringLiteral("release"));
        held = hold;
    }
    // A sleep seam for SendPath that records the pause instead of taking it.
    SleepFn Sleeper() {
        return [this](int ms) {
            sleeps << ms;
            log << QStringLiteral("sleep %1").arg(ms);
            if (onSleep)
                onSleep(ms);
        };
    }

    QStringList log;
    QList<QByteArray> writes;
    QList<int> sleeps;
    int opens = 0; // successful ones
    bool open = false;
    bool prompt = false;     // SetPromptDelivery's choice
    bool held = false;       // HoldDelivery's choice
    uint32_t lineRate = 0;   // what LineRate() says; 0: no time on the line
    size_t outputQueued = 0; // what OutputQueued() says: bytes the driver has not sent
    // StartComm throws as for a missing device: always, or from this many successful opens on
    // (the adapter was unplugged).
    bool failStart = false;
    int failOpensFrom = -1;
    // Called with every accepted write.
    std::function<void(const QByteArray &)> onWrite;
    // Called with every pause asked of the Sleeper.
    std::function<void(int ms)> onSleep;
    // Called at every StopComm (and so at every reopen): what was on its way is thrown away.
    std::function<void()> onStop;
};

// A send path over a RecordingComm whose pauses are recorded, not taken; the port starts open.
struct RecordingLink {
    RecordingComm comm;
    uint8_t portOpen = 1;
    SendPath sendPath{comm, portOpen, comm.Sleeper()};
};

} // namespace kestrane::test
