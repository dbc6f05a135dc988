#pragma once
// The line's all-time totals: every attempt the ledger holds, counted per job, station and
// slot, and its job times per job and station in fixed buckets. They only ever grow (the
// ledger never deletes an attempt), so a monitoring system can take them as counters. Read
// with what the viewer role may select.

#include "ledger/pg_connection.h"

#include <QString>

#include <array>
#include <map>
#include <tuple>
#include <vector>

namespace kestrane::ledger {

// The upper bounds of the job time's buckets, in milliseconds: from a quick read of an ID to
// a long upload over a slow line.
inline constexpr std::array<qint64, 10> JobTimeBoundsMs{100,  250,   500,   1000,  2500,
                                                        5000, 10000, 30000, 60000, 120000};

// Attempts of one job at one station and slot (empty: attempts that named no slot).
struct AttemptTotals {
    QString job, station, slot;
    qint64 attempts = 0, passed = 0; // passed: those whose code was ok
};

// Job times of one job at one station, over the attempts that have one.
struct JobTimes {
    QString job, station;
    qint64 count = 0, sumMs = 0;
    std::array<qint64, JobTimeBoundsMs.size()> atMost{}; // attempts of at most each bound
};

struct LineTotals {
    std::vector<AttemptTotals> attempts; // busiest first, then by job, station, slot
    std::vector<JobTimes> times;         // busiest first, then by job, station
};

// Keeps the totals between reads, so that a read costs the attempts that came since the last
// one, not the whole ledger. Attempts by id: those received SettleS ago or more are counted
// once and kept; the newer ones are counted again at each read, since an attempt's id is
// taken when its transaction writes it, not when it commits. One that commits later still
// (a station stopped mid-transaction) is caught by a count of the kept ids every
// checkEvery reads, which then counts the ledger anew. Not thread-safe.
class TotalsKeeper {
public:
    static constexpr int SettleS = 300;
    static constexpr qint64 ChunkIds = 200000; // ids per statement when counting what is kept

    explicit TotalsKeeper(int checkEvery = 12) : checkEvery_(checkEvery) {}

    // The totals now. Throws LedgerError; what is kept stays as it was.
    LineTotals Read(PgConnection &connection);

    struct Sums {
        qint64 attempts = 0, passed = 0, timed = 0, sumMs = 0;
        std::array<qint64, JobTimeBoundsMs.size()> atMost{};
    };
    using Key = std::tuple<QString, QString, QString>; // job, station, slot
    using Counts = std::map<Key, Sums>;

private:
    void CheckKept(PgConnection &connection);

    const int checkEvery_;
    int reads_ = 0;
    Counts kept_;
    qint64 keptId_ = 0;   // every attempt of an id up to this one is in kept_
    qint64 keptRows_ = 0; // and there are this many of them
};

} // namespace kestrane::ledger
