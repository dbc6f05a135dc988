/*
 * Sends queued bytes to a descriptor no faster than a serial line would. Queue and QueueAfterPause
 * append pieces with a start time that follows the piece before; Pump writes what is due and
 * returns when it wants to be called again, so nothing here sleeps.
 */
#include "tools/sim/paced_writer.h"

#include "tools/sim/line_timing.h"

#include <algorithm>
#include <cerrno>
#include <unistd.h>

namespace kestrane::sim {

namespace {
// How long to wait before retrying a write the terminal did not take.
constexpr auto RetryAfterFullBuffer = std::chrono::milliseconds(1);
} // namespace

PacedWriter::PacedWriter(int fd, uint32_t baud) : fd_(fd), byteTime_(ByteTime(baud)) {}

PacedWriter::Clock::time_point PacedWriter::DueOf(const Piece &piece, size_t index) const {
    return piece.start + byteTime_ * static_cast<int64_t>(index + 1);
}

PacedWriter::Clock::time_point PacedWriter::LineFreeAt(Clock::time_point now) const {
    if (pieces_.empty())
        return now;
    const Piece &last = pieces_.back();
    // An empty piece would make size() - 1 wrap, which is why both queueing methods turn empty
    // input away.
    return std::max(now, DueOf(last, last.bytes.size() - 1));
}

void PacedWriter::Queue(const std::vector<uint8_t> &bytes, std::chrono::milliseconds gap) {
    if (bytes.empty())
        return;
    const Clock::time_point now = Clock::now();
    if (gap.count() == 0) {
        pieces_.push_back({bytes, LineFreeAt(now)});
        return;
    }
    // A piece for each byte, since one write never spans two pieces.
    for (const uint8_t byte : bytes) {
        // The first byte goes out when the line is free; every later one waits its gap.
        const Clock::time_point start = pieces_.empty() ? now : LineFreeAt(now) + gap;
        pieces_.push_back({{byte}, start});
    }
}

void PacedWriter::QueueAfterPause(const std::vector<uint8_t> &bytes,
                                  std::chrono::milliseconds pause) {
    if (!bytes.empty())
        pieces_.push_back({bytes, LineFreeAt(Clock::now()) + pause});
}

std::optional<PacedWriter::Clock::time_point> PacedWriter::Pump(Clock::time_point now) {
    while (!pieces_.empty()) {
        Piece &piece = pieces_.front();
        size_t dueCount = 0;
        // With 87 us a byte, start at 0, one byte written and now at 300 us, bytes 1 (due at 174)
        // and 2 (261) count and byte 3 (348) does not, so dueCount is 2.
        while (piece.written + dueCount < piece.bytes.size() &&
               DueOf(piece, piece.written + dueCount) <= now)
            ++dueCount;
        if (dueCount == 0)
            return DueOf(piece, piece.written);
        const ssize_t n = write(fd_, piece.bytes.data() + piece.written, dueCount);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return now + RetryAfterFullBuffer;
        // After a short write the next round counts again from the first unwritten byte.
        piece.written += static_cast<size_t>(n);
        if (piece.written == piece.bytes.size())
            pieces_.pop_front();
    }
    return std::nullopt;
}

} // namespace kestrane::sim
