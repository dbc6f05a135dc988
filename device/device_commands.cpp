#include "device/device_commands.h"

#include "device/timer.h"
#include "device/wire/frame.h"
#include "device/wire/frame_text.h"

#include <QLoggingCategory>

namespace kestrane {

namespace {

// The line trace of frames; off unless QT_LOGGING_RULES="kestrane.*.debug=true".
Q_LOGGING_CATEGORY(lcDevice, "kestrane.device", QtWarningMsg)

void TraceFrame(const char *what, const uint8_t *frame, size_t count, FrameSender sender) {
    if (lcDevice().isDebugEnabled())
        qCDebug(lcDevice, "%s %s", what, MaskedFrameText(frame, count, sender).c_str());
}

} // namespace

DeviceCommands::DeviceCommands(QTimer &timer2, SendPath &sendPath, OperatorUi &ui)
    : timer2_(timer2), sendPath_(sendPath), ui_(ui) {}

void DeviceCommands::SendCommand(uint8_t code, uint8_t flag) {
    ui_.SetStatus(QString());
    const RequestFrame frame = BuildRequestFrame(code, flag);
    if (!sendPath_.PortOpen()) {
        ui_.AppMessageBox(PleaseOpenPortText, ErrorCaption, BoxIcon::Error, BoxButtons::Ok);
        return;
    }
    lastCommand_ = code;
    Transmit(frame.data(), static_cast<uint16_t>(frame.size()));
}

void DeviceCommands::SendFrame(const uint8_t *frame, uint16_t count) {
    if (!sendPath_.PortOpen()) {
        ui_.AppMessageBox(PleaseOpenPortText, ErrorCaption, BoxIcon::Error, BoxButtons::Ok);
        return;
    }
    Transmit(frame, count);
}

void DeviceCommands::Transmit(const uint8_t *frame, uint16_t count) {
    TraceFrame("frame sent", frame, count, FrameSender::Tool);
    awaited_ = FrameCommand(frame);
    try {
        // The reply time counts from the frame's write, after the send path's pause.
        sendPath_.ReopenAndWrite(frame, count, [this] { EnableTimer(timer2_); });
    } catch (const CommError &) {
        // The line is gone (adapter unplugged): every resend would fail the same way, so the
        // series ends here and the error is reported once, by whoever called.
        StopResends();
        throw;
    }
}

void DeviceCommands::Timer2Timer() {
    const int32_t resendsSoFar = retryCount_++;
    if (resendsSoFar < MaxResends) {
        qCDebug(lcDevice, "no reply to command %d, resend %d of %d", lastCommand_, resendsSoFar + 1,
                MaxResends);
        SendCommand(lastCommand_, 1);
        return;
    }
    qCDebug(lcDevice, "no reply to command %d, given up", lastCommand_);
    retryCount_ = 0;
    timer2_.stop();
    ui_.SetStatus(ResponseTimeoutText);
    ui_.Ended(Outcome::NoResponse);
}

void DeviceCommands::ReadCpuId() {
    SendCommand(CommandReadCpuId, 1);
}

void DeviceCommands::StopResends() {
    retryCount_ = 0;
    timer2_.stop();
}

void DeviceCommands::HandleReply(const uint8_t *frame) {
    // The parser hands frames over with the checksum field zeroed.
    TraceFrame("frame received", frame, FrameOverhead + FrameDataLength(frame),
               FrameSender::Device);
    if (FrameDataLength(frame) > ReplyDataCapacity) {
        qCDebug(lcDevice, "reply refused: more than %zu data bytes", ReplyDataCapacity);
        return;
    }
    // A device that answers with another command's frame must not end the wait for the
    // answer: the job would never get one.
    if (awaited_ != 0 && FrameCommand(frame) != awaited_) {
        qCDebug(lcDevice, "reply to command %d while command %d is out: ignored",
                FrameCommand(frame), awaited_);
        return;
    }
    StopResends();
    if (reaction_)
        reaction_(frame);
}

} // namespace kestrane
