#pragma once
// Takes the tool's bytes no faster than a serial line would deliver them. The terminal
// hands over whatever the tool wrote at once; here each byte is held until it would have
// arrived, one byte time after the one before it, so that the device answers when it would
// on a real line. Nothing here blocks; the main loop asks when the next bytes are due.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

namespace kestrane::sim {

class PacedReader {
public:
    using Clock = std::chrono::steady_clock;
    // At most this long between hand-overs while bytes are arriving: a packet is handed on
    // in pieces, as a UART's interrupts would, without waking for every byte.
    static constexpr auto BurstSpan = std::chrono::milliseconds(2);

    // baud 0 means no pacing: bytes are handed on as soon as they are read.
    explicit PacedReader(uint32_t baud);

    // Bytes read from the terminal at now: the first starts on the line when the bytes
    // before it have arrived, or at now when none are on their way.
    void Arrived(const uint8_t *bytes, size_t count, Clock::time_point now);
    // Removes and returns, in order, the bytes that have arrived whole by now.
    std::vector<uint8_t> TakeArrived(Clock::time_point now);
    // When TakeArrived has something new to hand on: the arrival of the last byte on its
    // way, or sooner, within BurstSpan of the first. Nothing when no byte is on its way.
    std::optional<Clock::time_point> NextDue() const;

private:
    // Arrival of the index-th byte waiting.
    Clock::time_point ArrivalOf(size_t index) const;

    Clock::duration byteTime_;
    std::deque<uint8_t> waiting_;
    Clock::time_point firstStart_{}; // when the line began to carry waiting_.front()
};

} // namespace kestrane::sim
