#pragma once
// The one road by which anything reaches the serial port: every transmission
// closes and reopens the port, pauses 10 ms and then writes. Senders whose peer answers every
// packet (the upload's fast pace) may write straight away instead.

#include "comm.h"

#include <chrono>
#include <cstdint>
#include <functional>

namespace kestrane {

// Pause of the GUI thread in milliseconds. Real in the application and in end-to-end
// tests; unit tests replace it so that they do not pay the pauses.
using SleepFn = std::function<void(int ms)>;
void RealSleep(int ms);

class SendPath {
public:
    static constexpr int ReopenPauseMs = 10;
    // Start bit, eight data bits, stop bit.
    static constexpr int BitsPerByte = 10;

    using Clock = std::chrono::steady_clock;
    // The time the line is judged by; tests give one of their own.
    using ClockFn = std::function<Clock::time_point()>;

    // portOpen is the operator's choice (the PortOpen flag), read at every send.
    SendPath(Comm &comm, const uint8_t &portOpen, SleepFn sleep = RealSleep);

    bool PortOpen() const { return portOpen_ != 0; }
    // The port closed and reopened (Comm::Reopen, throws CommError), then the 10 ms pause.
    void ReopenPort();
    // Nothing is sent and false returned while the port is not open; otherwise the
    // port is reopened and the bytes written, and the result is true.
    bool SendBytes(const uint8_t *bytes, uint16_t count);
    bool SendByte(uint8_t byte);
    // The three steps without the port check, for senders that report a closed port themselves.
    void ReopenAndWrite(const uint8_t *bytes, uint16_t count);
    // Writes without the reopen and the pause, so that nothing received is thrown away. A port
    // closed under the sender (the line was lost) is opened again first, throwing CommError as
    // ReopenPort does. False, sending nothing, while the port is not open.
    bool WriteBytes(const uint8_t *bytes, uint16_t count);
    // Throws away what was received and not yet handed over (Comm::Reopen, throws CommError),
    // then writes, without the pause. False, sending nothing, while the port is not open.
    bool DiscardAndWrite(const uint8_t *bytes, uint16_t count);
    // Received bytes handed over as they are read instead of after a silence.
    void SetPromptDelivery(bool prompt) { comm_.SetPromptDelivery(prompt); }
    void Sleep(int ms) { sleep_(ms); }

    void SetClock(ClockFn now) { now_ = std::move(now); }
    Clock::time_point Now() const { return now_(); }
    // When the bytes written so far will have left the line, at the port's rate: a write
    // queues behind what is still on its way, a reopen or discard throws that away. Now, or
    // earlier, when nothing is on its way or the port has no rate.
    Clock::time_point LineClearAt() const { return lineClearAt_; }
    // How long count bytes take on the line at the port's rate.
    Clock::duration WireTime(size_t count) const;

private:
    // The bytes were handed to the port; afterDiscard: nothing written before is still on
    // its way.
    void Written(size_t count, bool afterDiscard);

    Comm &comm_;
    const uint8_t &portOpen_;
    SleepFn sleep_;
    ClockFn now_ = Clock::now;
    Clock::time_point lineClearAt_{};
};

} // namespace kestrane
