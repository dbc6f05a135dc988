#pragma once
// One port's engines wired together: the serial component, the send and receive paths, the
// device commands, the provisioning workflow, the upload engine and their two timers. Its
// operations are what a front end offers: read the CPU ID (and record it or write its key,
// as the books choose), write a key and verify it, upload an image at a pace. Each ends by
// the operator's Ended with a typed outcome, the status line holding its message. The window
// and the station are both built on it; the engines are private, and only the window, whose
// handlers are theirs, reaches them by name.

#include "device/device_commands.h"
#include "device/provisioning.h"
#include "device/sendpath.h"
#include "device/wire/receive_path.h"
#include "link/device_reply.h"
#include "seams/books.h"
#include "seams/operator.h"
#include "seams/progress_view.h"
#include "serial/tcomm.h"
#include "upgrade/upload_engine.h"

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QTimer>

#include <functional>

namespace kestrane {

class TKestrane_Encypt;

// Where an upload stands, in bytes of its image.
struct UploadProgress {
    uint32_t sent = 0;  // what the engine has gone past, never more than total
    uint32_t total = 0; // the chosen image's size (0 before one is chosen)
    bool running = false;
};

class DeviceLink : public QObject {
    Q_OBJECT
public:
    // Runs one event handler (a timer tick, a received chunk) and deals with what it throws:
    // the window shows it, a station ends the job with it.
    using HandlerGuard = std::function<void(const std::function<void()> &handler)>;

    // ui, progress and books outlive the link; guard runs every handler the link wires.
    DeviceLink(OperatorUi &ui, ProgressView &progress, CpuIdBooks &books, HandlerGuard guard);
    ~DeviceLink() override;

    // The port Open opens: its device path and speed in baud.
    void SetPort(const QString &path, quint32 baud);
    const QString &PortPath() const;
    // Opens the port (throws CommError, or BaudRateError for a speed it does not take) and
    // closes it.
    void Open();
    void Close();
    // Opens the port unless it is open (throws as Open does); true when this call opened it.
    // Either way requests may go out on it.
    bool OpenIfClosed();
    bool IsOpen() const;
    // Hands what the port has received so far to the reply handlers now, without waiting for
    // the chunk's end: for an owner about to close the port, so an answer there is not lost.
    void DeliverReceived();

    // Asks the device for its CPU ID. Its answer is recorded, or its key written, as the books
    // choose; a front end may look at it first (LookAtReplies).
    void ReadCpuId();
    // Writes the key of the device's CPU ID and reads it back; BooksError when no key source
    // is chosen.
    void WriteAndVerifyKey();
    // Reads the image of a later upload; false after telling the operator why.
    bool ChooseImage(const QString &path);
    // Uploads the chosen image to the boot loader listening on the port, at the pace set.
    void UploadImage();
    void SetPace(UploadPace pace);
    // Where the upload stands; after it (or before any) running is false and sent is where it
    // stopped.
    UploadProgress Uploaded() const;
    // How long the boot loader may take to answer block 0 (it erases first), in ms.
    void SetEraseWait(int ms);
    // Scales the answer deadlines (1 for the real ones; tests shorten them); a deadline scaled
    // stays at least 1 ms.
    void SetTimerScale(double scale);
    // The deadlines in force: between two sends of a request, and the upload's, in ms.
    int ResendIntervalMs() const;
    UploadWaits UploadDeadlines() const;

    // Every accepted reply goes to look first; it passes the reply on to the workflow with
    // PassOn, now or later (a copy), or keeps it. Without one the workflow gets every reply.
    void LookAtReplies(std::function<void(const DeviceReply &reply)> look);
    void PassOn(const DeviceReply &reply);
    void PassOn(const QByteArray &copy);
    // True while a request waits for its answer and will be sent again when it does not come.
    bool Resending() const;
    // Stops the resends of a request: a request left unanswered is not sent again.
    void StopResends();
    // Stops the resends of a request and an upload's deadline: nothing of an operation goes on.
    void StopOperation();

private:
    // The window drives the engines itself, under the names its handlers give them; no other
    // front end reaches them.
    friend class TKestrane_Encypt;

    // A period scaled as SetTimerScale says.
    int Scaled(int ms) const;

    // The engines, under the names of the parts they play, in the order they depend on each
    // other.
    TComm Comm1;
    // 1 while the port is meant to be open; the send path sends nothing while it is 0.
    uint8_t PortOpen = 0;
    QTimer Timer1; // the upload's answer deadline
    QTimer Timer2; // the resends of a request
    SendPath Send;
    DeviceCommands Commands;
    ReceivePath Receive;
    UploadEngine Upload;
    Provisioning Keys;

    HandlerGuard guard_;
    double timerScale_ = 1;
    int eraseWaitMs_ = UploadWaits{}.eraseMs;
};

} // namespace kestrane
