#pragma once
// The line's all-time totals: every attempt the ledger holds, counted per job, station and
// slot, and its job times per job and station in fixed buckets. They only ever grow (the
// ledger never deletes an attempt), so a monitoring system can take them as counters. Read
// with what the viewer role may select.

#include "ledger/pg_connection.h"

#include <QString>

#include <array>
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

// Reads the totals in one scan of the attempts. Throws LedgerError.
LineTotals ReadLineTotals(PgConnection &connection);

} // namespace kestrane::ledger
