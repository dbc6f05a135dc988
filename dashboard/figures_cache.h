#pragma once
// The figures the dashboard serves, kept for a short time per window: browsers asking for
// the same window within that time share one read of the ledger, and a request that finds a
// read of its window under way waits for it instead of starting another. Thread-safe: the
// HTTP server's workers call it at once.

#include "ledger/ledger_figures.h"

#include <QByteArray>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <utility>

namespace kestrane::station {

// An answer of the figures' API: its HTTP status (200, or 503 while the ledger cannot be
// read) and its JSON body.
struct FiguresAnswer {
    int status = 200;
    QByteArray body;
};

class FiguresCache {
public:
    using Reader = std::function<FiguresAnswer(const ledger::Window &)>;
    using Clock = std::chrono::steady_clock;

    // How a request that finds its window being read is answered.
    enum Waiting {
        WaitForRead,       // with the read's answer, when it comes
        StaleWhileReading, // with the last answer at once, when there is one
    };

    // reader reads one window (from the ledger); keep: how long an answer serves others.
    FiguresCache(Reader reader, std::chrono::milliseconds keep, Waiting waiting = WaitForRead)
        : reader_(std::move(reader)), keep_(keep), waiting_(waiting) {}

    // The window's answer: a kept one younger than keep, the one a read under way gives, or
    // a new read's. An answer of the ledger being out of reach is kept alike, so that a
    // ledger that is gone costs one wait per window and period, not one per browser.
    FiguresAnswer Get(const ledger::Window &window);

private:
    using Key = std::pair<qint64, qint64>; // since, until in ms since the epoch
    struct Kept {
        FiguresAnswer answer;
        Clock::time_point at;
    };

    Reader reader_;
    const std::chrono::milliseconds keep_;
    const Waiting waiting_;
    std::mutex mutex_;
    std::condition_variable done_;
    std::map<Key, Kept> kept_;
    std::set<Key> reading_;
};

} // namespace kestrane::station
