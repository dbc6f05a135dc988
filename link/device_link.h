#pragma once
// One port's engines wired together: the serial component, the send and receive paths, the
// device commands, the provisioning workflow, the upload engine and their two timers. Its
// operations are what a front end offers: read the CPU ID (and record it or write its key,
// as the books choose), write a key and verify it, upload an image at a pace. Each ends by
// the operator's Ended with a typed outcome, the status line holding its message. The window
// and the station are both built on it.

#include "device/device_commands.h"
#include "device/provisioning.h"
#include "device/sendpath.h"
#include "device/wire/receive_path.h"
#include "seams/books.h"
#include "seams/operator.h"
#include "seams/progress_view.h"
#include "serial/tcomm.h"
#include "upgrade/upload_engine.h"

#include <QObject>
#include <QString>
#include <QTimer>

#include <functional>

namespace kestrane {

class DeviceLink : public QObject {
    Q_OBJECT
public:
    // Runs one event handler (a timer tick, a received chunk) and deals with what it throws:
    // the window shows it, a station ends the job with it.
    using HandlerGuard = std::function<void(const std::function<void()> &handler)>;

    // ui, progress and books outlive the link; guard runs every handler the link wires.
    DeviceLink(OperatorUi &ui, ProgressView &progress, CpuIdBooks &books, HandlerGuard guard);
    ~DeviceLink() override;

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

    // Opens the port (throws CommError, or BaudRateError for a speed it does not take) and
    // closes it.
    void Open();
    void Close();

    // Asks the device for its CPU ID. Its answer is recorded, or its key written, as the books
    // choose; a front end may look at it first (LookAtReplies).
    void ReadCpuId() { Commands.ReadCpuId(); }
    // Writes the key of the device's CPU ID and reads it back; BooksError when no key source
    // is chosen.
    void WriteAndVerifyKey() { Keys.WriteKey(); }
    // Reads the image of a later upload; false after telling the operator why.
    bool ChooseImage(const QString &path) { return Upload.SelectUpgradeFile(path); }
    // Uploads the chosen image to the boot loader listening on the port, at the pace set.
    void UploadImage() { Upload.UploadImage(); }
    void SetPace(UploadPace pace) { Upload.SetPace(pace); }
    // How long the boot loader may take to answer block 0 (it erases first), in ms.
    void SetEraseWait(int ms);
    // Scales the answer deadlines (1 for the real ones; tests shorten them); a deadline scaled
    // stays at least 1 ms.
    void SetTimerScale(double scale);

    // Every accepted reply goes to look first; it passes the reply on to the workflow with
    // PassOn, now or later, or keeps it. Without one the workflow gets every reply.
    void LookAtReplies(std::function<void(const uint8_t *frame)> look);
    void PassOn(const uint8_t *frame) { Keys.HandleReply(frame); }
    // Stops the resends of a request and an upload's deadline: nothing of an operation goes on.
    void StopOperation();

private:
    // A period scaled as SetTimerScale says.
    int Scaled(int ms) const;

    HandlerGuard guard_;
    double timerScale_ = 1;
    int eraseWaitMs_ = UploadWaits{}.eraseMs;
};

} // namespace kestrane
