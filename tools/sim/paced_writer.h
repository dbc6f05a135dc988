#pragma once
// Writes the simulator's output to the line at the pace it was asked for: at once, one byte
// at a time with pauses, or at a given baud rate. Nothing here blocks; the main loop calls
// Pump() when the next byte is due.

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

namespace kestrane::sim {

class PacedWriter {
public:
    using Clock = std::chrono::steady_clock;

    // fd is non-blocking; baud 0 means no pacing.
    PacedWriter(int fd, uint32_t baud);

    // Queues bytes behind everything queued before. With a gap, each byte becomes its own
    // write, gap after the one before it.
    void Queue(const std::vector<uint8_t> &bytes,
               std::chrono::milliseconds gap = std::chrono::milliseconds(0));

    // Queues bytes as a write of their own, pause after everything queued before has gone out
    // (after now, when nothing is queued).
    void QueueAfterPause(const std::vector<uint8_t> &bytes, std::chrono::milliseconds pause);

    // Writes every byte that is due at now. Returns when the next byte will be due, or
    // nothing when the queue is empty.
    std::optional<Clock::time_point> Pump(Clock::time_point now);

    bool Idle() const { return pieces_.empty(); }
    // Drops every byte not yet written, as a device unplugged mid-reply never sends them.
    void Discard() { pieces_.clear(); }

private:
    struct Piece {
        std::vector<uint8_t> bytes;
        Clock::time_point start; // when the line begins to carry the first byte
        size_t written = 0;
    };

    // When byte index of a piece has gone out whole, so that it may be written.
    Clock::time_point DueOf(const Piece &piece, size_t index) const;
    Clock::time_point LineFreeAt(Clock::time_point now) const;

    int fd_;
    Clock::duration byteTime_;
    std::deque<Piece> pieces_;
};

} // namespace kestrane::sim
