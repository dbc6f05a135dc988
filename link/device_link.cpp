/*
 * Ties one serial port to the device commands, the key writing and the image upload, and puts a
 * small set of calls in front of them. Received bytes go through the guard to Receive, which hands
 * reply frames to Commands and upload chunks to Upload. Timer1 drives Upload and Timer2 drives
 * Commands, under the same guard. Replies that Commands passes on reach Keys directly, or first a
 * callback that may hand them back through PassOn.
 */
#include "link/device_link.h"

#include <algorithm>

namespace kestrane {

DeviceLink::DeviceLink(OperatorUi &ui, ProgressView &progress, CpuIdBooks &books,
                       HandlerGuard guard)
    : Send(Comm1, PortOpen), Commands(Timer2, Send, ui),
      Receive([this](const uint8_t *frame) { Commands.HandleReply(frame); },
              [this](const uint8_t *chunk, size_t length) { Upload.OnUploadChunk(chunk, length); }),
      Upload(Send, ui, progress, Timer1), Keys(Commands, ui, books), guard_(std::move(guard)) {
    // Precise: a coarse timer ticks up to 5 % early, and the peers time these resends.
    Timer1.setInterval(UploadEngine::Timer1IntervalMs);
    Timer1.setTimerType(Qt::PreciseTimer);
    Timer2.setInterval(DeviceCommands::Timer2IntervalMs);
    Timer2.setTimerType(Qt::PreciseTimer);
    connect(&Timer1, &QTimer::timeout, this, [this] { guard_([this] { Upload.Timer1Timer(); }); });
    connect(&Timer2, &QTimer::timeout, this,
            [this] { guard_([this] { Commands.Timer2Timer(); }); });
    Comm1.OnReceiveData = [this](const uint8_t *buffer, uint16_t length) {
        guard_([&] { Receive.Comm1ReceiveData(buffer, length); });
    };
}

DeviceLink::~DeviceLink() {
    // The serial component must not outlive its reader: stop it before anything else goes.
    Comm1.StopComm();
    // The callback captures this, so it is dropped before the members it reaches are destroyed.
    Comm1.OnReceiveData = nullptr;
}

void DeviceLink::SetPort(const QString &path, quint32 baud) {
    Comm1.CommName = path;
    Comm1.BaudRate = baud;
}

const QString &DeviceLink::PortPath() const {
    return Comm1.CommName;
}

void DeviceLink::Open() {
    Comm1.StartComm();
    // Set after StartComm, so an exception from it leaves the flag as it was; Close works in the
    // reverse order.
    PortOpen = 1;
}

void DeviceLink::Close() {
    PortOpen = 0;
    Comm1.StopComm();
}

bool DeviceLink::OpenIfClosed() {
    const bool opening = !Comm1.IsOpen();
    if (opening)
        Open();
    // Set even when the port was already open; the result tells the caller whether this call
    // opened it.
    PortOpen = 1;
    return opening;
}

bool DeviceLink::IsOpen() const {
    return Comm1.IsOpen();
}

void DeviceLink::DeliverReceived() {
    Comm1.DeliverReceived();
}

void DeviceLink::ReadCpuId() {
    Commands.ReadCpuId();
}

void DeviceLink::WriteAndVerifyKey() {
    Keys.WriteKey();
}

bool DeviceLink::ChooseImage(const QString &path) {
    return Upload.SelectUpgradeFile(path);
}

void DeviceLink::UploadImage() {
    Upload.UploadImage();
}

void DeviceLink::SetPace(UploadPace pace) {
    Upload.SetPace(pace);
}

UploadProgress DeviceLink::Uploaded() const {
    const uint32_t total = Upload.Image().ImageSize();
    // The pointer stands at the block on its way: the bytes before it have gone.
    const uint8_t *at = Upload.DataPointer();
    // A null pointer counts as nothing sent, and the total caps the rest: 512 bytes into a
    // 2048-byte image gives 512.
    const uint32_t sent =
        at ? uint32_t(std::min<ptrdiff_t>(at - Upload.Image().ImageBuffer(), total)) : 0;
    return {sent, total, Upload.UploadState() != UploadEngine::Idle};
}

int DeviceLink::Scaled(int ms) const {
    // No wait stays none; a wait never shrinks to nothing.
    return ms <= 0 ? 0 : std::max(1, qRound(ms * timerScale_));
}

void DeviceLink::SetEraseWait(int ms) {
    eraseWaitMs_ = ms;
    // Scaled from the unscaled values each time, so repeated calls do not compound: 0.5 set twice
    // still halves.
    Upload.SetWaits({Scaled(UploadWaits{}.answerMs), Scaled(eraseWaitMs_)});
}

void DeviceLink::SetTimerScale(double scale) {
    timerScale_ = scale;
    Timer2.setInterval(Scaled(DeviceCommands::Timer2IntervalMs));
    SetEraseWait(eraseWaitMs_);
}

int DeviceLink::ResendIntervalMs() const {
    return Timer2.interval();
}

UploadWaits DeviceLink::UploadDeadlines() const {
    return Upload.Waits();
}

void DeviceLink::LookAtReplies(std::function<void(const DeviceReply &reply)> look) {
    // An empty callback gives the replies back to Keys.
    if (!look) {
        Commands.SetReplyReaction([this](const uint8_t *frame) { Keys.HandleReply(frame); });
        return;
    }
    // This replaces the reaction that feeds Keys, so Keys then gets only what comes through
    // PassOn.
    Commands.SetReplyReaction(
        [look = std::move(look)](const uint8_t *frame) { look(DeviceReply(frame)); });
}

void DeviceLink::PassOn(const DeviceReply &reply) {
    Keys.HandleReply(reply.frame_);
}

// Only the pointer goes on, without the length: copy must hold a whole frame.
void DeviceLink::PassOn(const QByteArray &copy) {
    Keys.HandleReply(reinterpret_cast<const uint8_t *>(copy.constData()));
}

bool DeviceLink::Resending() const {
    return Timer2.isActive();
}

void DeviceLink::StopResends() {
    Commands.StopResends();
}

// Leaves the port open.
void DeviceLink::StopOperation() {
    Commands.StopResends();
    Timer1.stop();
}

} // namespace kestrane
