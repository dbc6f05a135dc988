#include "device/sendpath.h"

#include <algorithm>
#include <climits>
#include <cstring>

namespace kestrane {

SendPath::SendPath(Comm &comm, const uint8_t &portOpen, SleepFn sleep)
    : comm_(comm), portOpen_(portOpen), sleep_(std::move(sleep)) {
    pauseTimer_.setSingleShot(true);
    // The device's timing is counted from these pauses: a coarse timer could stretch them by
    // 5 %, and 10 ms by a whole millisecond.
    pauseTimer_.setTimerType(Qt::PreciseTimer);
    QObject::connect(&pauseTimer_, &QTimer::timeout, [this] { FinishPause(); });
    sentTimer_.setSingleShot(true);
    QObject::connect(&sentTimer_, &QTimer::timeout, [this] { CheckSent(); });
}

bool SendPath::CouldHaveCrossed() const {
    if (!comm_.CarriesAtLineRate())
        return true;
    // Half a byte's slack against rounding, and some 3 % of the last write's time against an
    // adapter whose rate is a little above the one set: a doubled byte comes a whole byte
    // after the answer it doubles, when the next packet has only begun.
    const Clock::duration slack = WireTime(1) / 2 + lastWire_ / 32;
    return now_() >= lineClearAt_ + WireTime(1) - slack;
}

bool SendPath::AllSent() const {
    const bool timed = !comm_.CarriesAtLineRate() || now_() >= lineClearAt_;
    return timed && comm_.OutputQueued() == 0;
}

void SendPath::WhenSent(int limitMs, std::function<void(bool sent)> done) {
    CancelWhenSent();
    if (AllSent()) {
        done(true);
        return;
    }
    if (sleep_) {
        // Pauses taken by calling sleep_ (tests): the time is what was slept.
        bool sent = false;
        for (int slept = 0; slept < limitMs && !sent; slept += SentPollMs) {
            sleep_(SentPollMs);
            sent = AllSent();
        }
        done(sent);
        return;
    }
    whenSent_ = std::move(done);
    sentLimit_ = now_() + std::chrono::milliseconds(limitMs);
    sentTimer_.start(SentPollMs);
}

void SendPath::CancelWhenSent() {
    sentTimer_.stop();
    whenSent_ = nullptr;
}

void SendPath::CheckSent() {
    if (!whenSent_)
        return;
    const bool sent = AllSent();
    if (sent || now_() >= sentLimit_) {
        const std::function<void(bool)> done = std::move(whenSent_);
        whenSent_ = nullptr;
        done(sent);
        return;
    }
    sentTimer_.start(SentPollMs);
}

int SendPath::Pause(int ms, std::function<void()> then) {
    FinishPause();
    lastPauseNumber_ = lastPauseNumber_ == INT_MAX ? 1 : lastPauseNumber_ + 1;
    const int number = lastPauseNumber_;
    if (sleep_) {
        sleep_(ms);
        if (then)
            then();
        return number;
    }
    pauseNumber_ = number;
    afterPause_ = std::move(then);
    comm_.HoldDelivery(true);
    pauseTimer_.start(ms);
    return number;
}

void SendPath::FinishPause() {
    if (!Pausing())
        return;
    pauseTimer_.stop();
    pauseNumber_ = 0;
    const std::function<void()> then = std::move(afterPause_);
    afterPause_ = nullptr;
    // What follows the pause may start another; the bytes held back belong after both.
    struct Release {
        SendPath &path;
        ~Release() {
            if (!path.Pausing())
                path.comm_.HoldDelivery(false);
        }
    } release{*this};
    if (then)
        then();
}

void SendPath::CancelPause(int number) {
    if (number == 0 || number != pauseNumber_)
        return;
    pauseTimer_.stop();
    pauseNumber_ = 0;
    afterPause_ = nullptr;
    comm_.HoldDelivery(false);
}

void SendPath::ReopenAndWrite(const uint8_t *bytes, uint16_t count, std::function<void()> written) {
    FinishPause();
    comm_.Reopen();
    QByteArray copy(reinterpret_cast<const char *>(bytes), count);
    // Known now, so that an answer time armed right after this call counts from the real end.
    lineClearAt_ = now_() + std::chrono::milliseconds(ReopenPauseMs) + WireTime(count);
    Pause(ReopenPauseMs, [this, copy, written = std::move(written)]() mutable {
        const auto *data = reinterpret_cast<const uint8_t *>(copy.constData());
        const qsizetype count = copy.size();
        const bool wrote = comm_.WriteCommData(data, static_cast<uint16_t>(count));
        // The copy may be a key frame: it is not left in freed memory.
        if (!copy.isEmpty() && !copy.data_ptr().isShared())
            explicit_bzero(copy.data(), size_t(count));
        if (wrote)
            Written(static_cast<size_t>(count), true);
        if (written)
            written();
    });
}

bool SendPath::SendBytes(const uint8_t *bytes, uint16_t count) {
    if (!PortOpen())
        return false;
    ReopenAndWrite(bytes, count);
    return true;
}

bool SendPath::WriteBytes(const uint8_t *bytes, uint16_t count) {
    FinishPause();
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
    FinishPause();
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
    lastWire_ = WireTime(count);
    lineClearAt_ = start + lastWire_;
}

} // namespace kestrane
