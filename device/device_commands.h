#pragma once
// Request commands and their resends: a request frame goes out through the send path and
// arms Timer2; every tick without an accepted reply resends the last command, and the fifth
// tick gives up with "Response Timeout!".

#include "device/sendpath.h"
#include "seams/operator.h"

#include <QString>
#include <QTimer>

#include <cstdint>
#include <functional>

namespace kestrane {

class DeviceCommands {
public:
    // The window's Timer2 runs with this period.
    static constexpr int Timer2IntervalMs = 2000;
    // Resends after the first transmission before the series gives up.
    static constexpr int MaxResends = 4;

    static inline const QString PleaseOpenPortText = QStringLiteral("Please Open Port!");
    static inline const QString ErrorCaption = QStringLiteral("Error!");
    static inline const QString ResponseTimeoutText = QStringLiteral("Response Timeout!");

    // What is done with an accepted frame once the resends are stopped (the provisioning
    // workflow); frame is valid only during the call.
    using ReplyReaction = std::function<void(const uint8_t *frame)>;

    // timer2 is owned by the window (interval Timer2IntervalMs, single-shot off) and must be
    // connected to Timer2Timer() by it; tests call Timer2Timer() directly.
    DeviceCommands(QTimer &timer2, SendPath &sendPath, OperatorUi &ui);

    // Clears the status line and sends the request frame for code with flag. With the port
    // closed it shows "Please Open Port!" and leaves LastCommand and Timer2 as they were.
    // Otherwise LastCommand becomes code, the port is reopened, the frame written and Timer2
    // enabled (a running period is not restarted). A failed reopen stops the resends (Timer2
    // stopped, RetryCount zeroed) and throws its CommError, so a lost line is reported once.
    void SendCommand(uint8_t code, uint8_t flag);

    // Sends a frame that is not a request (the key frame): the port check with its box, the
    // reopen and the write, and Timer2 enabled; neither the status line nor LastCommand is
    // touched, so an unanswered frame is followed by a resend of the last request.
    void SendFrame(const uint8_t *frame, uint16_t count);

    // Timer2's tick: resends LastCommand with flag 1 up to MaxResends times, then stops
    // Timer2, zeroes RetryCount and shows "Response Timeout!". A resend that finds the port
    // gone throws as SendCommand does, and no tick follows.
    void Timer2Timer();

    // Asks the device for its CPU ID: request command 1 with flag 1.
    void ReadCpuId();

    // What every accepted frame does first: Timer2 stopped, RetryCount zeroed.
    void StopResends();

    // Handles one accepted frame: stops the resends, then hands the frame to the reaction.
    // A reply with more data than ReplyDataCapacity is taken as damaged, and one that carries
    // another command than the last frame sent answers nothing out: no reaction, and the
    // resends go on.
    void HandleReply(const uint8_t *frame);
    void SetReplyReaction(ReplyReaction reaction) { reaction_ = std::move(reaction); }

    // Code of the last request that passed the port check; used for resends.
    uint8_t LastCommand() const { return lastCommand_; }
    // Timer2 ticks since the last accepted frame or time-out.
    int32_t RetryCount() const { return retryCount_; }

private:
    // Reopen, write and arm Timer2; see SendCommand for a failed reopen.
    void Transmit(const uint8_t *frame, uint16_t count);

    QTimer &timer2_;
    SendPath &sendPath_;
    OperatorUi &ui_;
    ReplyReaction reaction_;
    uint8_t lastCommand_ = 0;
    // The command of the last frame sent, which its answer carries; 0 before any.
    uint8_t awaited_ = 0;
    int32_t retryCount_ = 0;
};

} // namespace kestrane
