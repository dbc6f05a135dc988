#include "sendpath.h"

#include <QThread>

#include <algorithm>

namespace kestrane {

void RealSleep(int ms) {
    QThread::msleep(static_cast<unsigned long>(ms));
}

SendPath::SendPath(Comm &comm, const uint8_t &portOpen, SleepFn sleep)
    : comm_(comm), portOpen_(portOpen), sleep_(std::move(sleep)) {}

void SendPath::ReopenPort() {
    comm_.Reopen();
    sleep_(ReopenPauseMs);
}

void SendPath::ReopenAndWrite(const uint8_t *bytes, uint16_t count) {
    ReopenPort();
    if (comm_.WriteCommData(bytes, count))
        Written(count, true);
}

bool SendPath::SendBytes(const uint8_t *bytes, uint16_t count) {
    if (!PortOpen())
        return false;
    ReopenAndWrite(bytes, count);
    return true;
}

bool SendPath::WriteBytes(const uint8_t *bytes, uint16_t count) {
    if (!PortOpen() || count == 0)
        return false;
    if (comm_.WriteCommData(bytes, count)) {
        Written(count, false);
        return true;
    }
    comm_.Reopen();
    if (comm_.WriteCommData(bytes, count))
        Written(count, true);
    return true;
}

bool SendPath::DiscardAndWrite(const uint8_t *bytes, uint16_t count) {
    if (!PortOpen())
        return false;
    comm_.Reopen();
    if (comm_.WriteCommData(bytes, count))
        Written(count, true);
    return true;
}

SendPath::Clock::duration SendPath::WireTime(size_t count) const {
    const uint32_t rate = comm_.LineRate();
    if (rate == 0)
        return Clock::duration::zero();
    const auto bits = static_cast<int64_t>(count) * BitsPerByte;
    // Rounded up: a byte is on the line until its stop bit has gone.
    return std::chrono::duration_cast<Clock::duration>(
        std::chrono::nanoseconds((bits * 1'000'000'000 + rate - 1) / rate));
}

void SendPath::Written(size_t count, bool afterDiscard) {
    const Clock::time_point now = now_();
    const Clock::time_point start = afterDiscard ? now : std::max(now, lineClearAt_);
    lineClearAt_ = start + WireTime(count);
}

bool SendPath::SendByte(uint8_t byte) {
    return SendBytes(&byte, 1);
}

} // namespace kestrane
