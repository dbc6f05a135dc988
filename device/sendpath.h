#pragma once
// The one road by which anything reaches the serial port: every transmission
// closes and reopens the port, pauses 10 ms and then writes. Senders whose peer answers every
// packet (the upload's fast pace) may write straight away instead.
//
// A pause never stops the event loop (a station carries every port in it): what follows the
// pause is run by a timer when it ends, and meanwhile the port's received bytes are held back,
// as they were when the thread slept, so that nothing of this port happens inside the pause.

#include "seams/comm.h"

#include <QByteArray>
#include <QTimer>

#include <chrono>
#include <cstdint>
#include <functional>

namespace kestrane {

// A pause taken at once in milliseconds, for tests that record pauses or pass them in virtual
// time instead of waiting: what follows the pause then runs inside the call.
using SleepFn = std::function<void(int ms)>;

class SendPath {
public:
    static constexpr int ReopenPauseMs = 10;
    // Start bit, eight data bits, stop bit.
    static constexpr int BitsPerByte = 10;

    using Clock = std::chrono::steady_clock;
    // The time the line is judged by; tests give one of their own.
    using ClockFn = std::function<Clock::time_point()>;

    // portOpen is the operator's choice (the PortOpen flag), read at every send. Without
    // sleep, pauses run on a timer; with it, they are taken by calling it.
    SendPath(Comm &comm, const uint8_t &portOpen, SleepFn sleep = {});
    SendPath(const SendPath &) = delete;
    SendPath &operator=(const SendPath &) = delete;

    bool PortOpen() const { return portOpen_ != 0; }
    // Nothing is sent and false returned while the port is not open; otherwise the
    // port is reopened and the bytes written after the pause, and the result is true.
    bool SendBytes(const uint8_t *bytes, uint16_t count);
    // The three steps without the port check, for senders that report a closed port themselves:
    // the port is reopened now (throws CommError), the bytes are copied and written when the
    // 10 ms pause ends, and then written() is called (when given).
    void ReopenAndWrite(const uint8_t *bytes, uint16_t count, std::function<void()> written = {});
    // Writes without the reopen and the pause, so that nothing received is thrown away. A port
    // closed under the sender (the line was lost) is opened again first, throwing CommError as
    // ReopenPort does. False, sending nothing, while the port is not open.
    bool WriteBytes(const uint8_t *bytes, uint16_t count);
    // Throws away what was received and not yet handed over (Comm::Reopen, throws CommError),
    // then writes, without the pause. False, sending nothing, while the port is not open.
    bool DiscardAndWrite(const uint8_t *bytes, uint16_t count);
    // Received bytes handed over as they are read instead of after a silence.
    void SetPromptDelivery(bool prompt) { comm_.SetPromptDelivery(prompt); }

    // Runs then after ms, holding back what the port receives until then has run. A pause
    // still pending is ended first (see FinishPause), as is one at every write. Returns the
    // pause's number, for CancelPause.
    int Pause(int ms, std::function<void()> then);
    // True while a pause has not ended.
    bool Pausing() const { return pauseNumber_ != 0; }
    // The number of the pending pause; 0 when none is.
    int PendingPause() const { return pauseNumber_; }
    // Ends a pending pause now: what follows it runs in this call. Nothing when none is pending.
    void FinishPause();
    // Drops the pending pause number (what follows it never runs) and lets received bytes
    // through; nothing when another pause, or none, is pending.
    void CancelPause(int number);

    void SetClock(ClockFn now) { now_ = std::move(now); }
    Clock::time_point Now() const { return now_(); }
    // When the bytes written so far will have left the line, at the port's rate: a write
    // queues behind what is still on its way, a reopen or discard throws that away. Now, or
    // earlier, when nothing is on its way or the port has no rate.
    Clock::time_point LineClearAt() const { return lineClearAt_; }
    // How long count bytes take on the line at the port's rate.
    Clock::duration WireTime(size_t count) const;
    // A byte read now may answer what was written last: that has left the line and an
    // answering byte had its time to come back. Always true on lines whose bytes do not go
    // at the port's rate (the rate then says nothing about when they crossed).
    bool CouldHaveCrossed() const;
    // Calls done(true) once every byte written has left the port (the driver holds none and
    // the line's time for them has passed), or done(false) when that has not happened within
    // limitMs. In this call when they have already left. A later call, or CancelWhenSent,
    // replaces a wait not yet ended.
    void WhenSent(int limitMs, std::function<void(bool sent)> done);
    void CancelWhenSent();
    static constexpr int SentPollMs = 2;

private:
    // The bytes were handed to the port; afterDiscard: nothing written before is still on
    // its way.
    void Written(size_t count, bool afterDiscard);
    void EndPause();

    Comm &comm_;
    const uint8_t &portOpen_;
    SleepFn sleep_;
    QTimer pauseTimer_;
    std::function<void()> afterPause_;
    int pauseNumber_ = 0; // of the pending pause; 0 when none is
    int lastPauseNumber_ = 0;
    ClockFn now_ = Clock::now;
    Clock::time_point lineClearAt_{};
    Clock::duration lastWire_{}; // of the last write
    QTimer sentTimer_;
    std::function<void(bool)> whenSent_;
    Clock::time_point sentLimit_{};
    bool AllSent() const;
    void CheckSent();
};

} // namespace kestrane
