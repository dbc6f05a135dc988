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
    Comm1.OnReceiveData = nullptr;
}

void DeviceLink::Open() {
    Comm1.StartComm();
    PortOpen = 1;
}

void DeviceLink::Close() {
    PortOpen = 0;
    Comm1.StopComm();
}

int DeviceLink::Scaled(int ms) const {
    // No wait stays none; a wait never shrinks to nothing.
    return ms <= 0 ? 0 : std::max(1, qRound(ms * timerScale_));
}

void DeviceLink::SetEraseWait(int ms) {
    eraseWaitMs_ = ms;
    Upload.SetWaits({Scaled(UploadWaits{}.answerMs), Scaled(eraseWaitMs_)});
}

void DeviceLink::SetTimerScale(double scale) {
    timerScale_ = scale;
    Timer2.setInterval(Scaled(DeviceCommands::Timer2IntervalMs));
    SetEraseWait(eraseWaitMs_);
}

void DeviceLink::LookAtReplies(std::function<void(const uint8_t *frame)> look) {
    if (!look) {
        Commands.SetReplyReaction([this](const uint8_t *frame) { Keys.HandleReply(frame); });
        return;
    }
    Commands.SetReplyReaction(std::move(look));
}

void DeviceLink::StopOperation() {
    Commands.StopResends();
    Timer1.stop();
}

} // namespace kestrane
