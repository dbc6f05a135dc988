#include "tools/sim/paced_reader.h"

#include "tools/sim/line_timing.h"

#include <algorithm>

namespace kestrane::sim {

PacedReader::PacedReader(uint32_t baud) : byteTime_(ByteTime(baud)) {}

PacedReader::Clock::time_point PacedReader::ArrivalOf(size_t index) const {
    return firstStart_ + byteTime_ * static_cast<int64_t>(index + 1);
}

void PacedReader::Arrived(const uint8_t *bytes, size_t count, Clock::time_point now) {
    if (count == 0)
        return;
    // firstStart_ is where the line fell free after the last byte taken.
    if (waiting_.empty())
        firstStart_ = std::max(firstStart_, now);
    waiting_.insert(waiting_.end(), bytes, bytes + count);
}

std::vector<uint8_t> PacedReader::TakeArrived(Clock::time_point now) {
    size_t count = waiting_.size();
    if (byteTime_ != Clock::duration::zero()) {
        if (waiting_.empty() || now < ArrivalOf(0))
            return {};
        // Bytes 0 to k have arrived when firstStart_ + (k + 1) byte times <= now.
        const auto whole = static_cast<size_t>((now - firstStart_) / byteTime_);
        count = std::min(waiting_.size(), whole);
    }
    std::vector<uint8_t> arrived(waiting_.begin(),
                                 waiting_.begin() + static_cast<ptrdiff_t>(count));
    waiting_.erase(waiting_.begin(), waiting_.begin() + static_cast<ptrdiff_t>(count));
    // The next byte started on the line as the last one taken arrived.
    firstStart_ += byteTime_ * static_cast<int64_t>(count);
    return arrived;
}

std::optional<PacedReader::Clock::time_point> PacedReader::NextDue() const {
    if (waiting_.empty())
        return std::nullopt;
    return std::min(ArrivalOf(waiting_.size() - 1), ArrivalOf(0) + BurstSpan);
}

} // namespace kestrane::sim
