#pragma once
// The line's figures over a time window, as the ledger's own functions (job_figures,
// failure_counts, hourly_devices) define them: read here once for the report, the dashboard
// and anything else that shows them.

#include "ledger/pg_connection.h"

#include <QDateTime>
#include <QJsonObject>
#include <QString>
#include <QTime>

#include <optional>
#include <vector>

namespace kestrane::ledger {

// A span of time, since inclusive, until exclusive.
struct Window {
    QDateTime since, until;
};

// The shift that holds now: shift starts are local times of day (06:00, 14:00, 22:00), each
// shift lasting until the next start (the last until the first, the next day). Without
// starts, the local day that holds now.
Window CurrentShift(const QDateTime &now, const std::vector<QTime> &starts);

// Shift starts from "06:00,14:00,22:00" (sorted, each once); nullopt with why when malformed.
std::optional<std::vector<QTime>> ParseShiftStarts(const QString &text, QString *why);

// A time given by a user or a request: ISO 8601 with a zone (2026-12-18T06:00:00Z, ...+01:00),
// or without one as local time; a date alone is its local midnight. Invalid when malformed.
QDateTime ParseTime(const QString &text);

// The window a user or a request asks for: since and until as ParseTime reads them, either
// empty for the current shift's (CurrentShift of now and starts); since alone runs until now.
// nullopt with why (naming the bad value) when a time is malformed or since is not before
// until.
std::optional<Window> AskedWindow(const QString &since, const QString &until, const QDateTime &now,
                                  const std::vector<QTime> &starts, QString *why);

// One job's figures. station empty: the whole line; slot empty: the whole station.
struct JobFigures {
    QString job, station, slot;
    qint64 attempts = 0, passed = 0;       // attempts, and those whose code was ok
    qint64 devices = 0, passedDevices = 0; // devices tried, and those that passed at least once
    qint64 firstPassed = 0, retested = 0;  // first attempt passed; tried more than once
    std::optional<double> firstPassYield, passRate, retestRate, perHour, medianMs, p90Ms;
};

// Failed attempts of one code. job empty: all jobs; station empty: all stations.
struct FailureCount {
    QString job, station, code;
    qint64 count = 0;
};

// Devices that passed in one hour, per job and station.
struct HourDevices {
    QDateTime hour;
    QString job, station;
    qint64 devices = 0;
};

// One attempt, as the table of the last results shows it (no key's fingerprint).
struct RecentResult {
    QDateTime at;
    QString station, slot, port, job, code, cpuId;
    std::optional<qint64> durationMs;
};

struct Figures {
    Window window;
    std::vector<JobFigures> jobs;       // by job; line, then stations, then their slots
    std::vector<FailureCount> failures; // most frequent first
    std::vector<HourDevices> hourly;    // by hour, job, station
    std::vector<RecentResult> recent;   // newest first, as the server received them
};

// Reads the figures of window in one snapshot, and the last `recent` results of the ledger
// (whatever their time). Throws LedgerError.
Figures ReadFigures(PgConnection &connection, const Window &window, int recent = 0);

// The figures as JSON: {"since", "until", "jobs": line totals per job, "stations": per job and
// station, "slots": per job, station and slot, "failures": all jobs by code, most frequent
// first, with each code's share of the failed attempts and the cumulative share up to it,
// "job_failures": per job and code, "hourly", "recent"}. Rates and shares are fractions
// (0..1), rates null without attempts.
QJsonObject FiguresJson(const Figures &figures);
// One row of figures as JSON (the members of the arrays above).
QJsonObject JobFiguresJson(const JobFigures &row);

// Writes the figures as a shift report workbook (sheets Figures, Failures, Hourly, Window;
// times local, rates as percentages). Throws WorkbookError naming file.
void WriteFiguresWorkbook(const Figures &figures, const QString &file);

// A time as the ledger's JSON and text give it: UTC, ISO 8601 with milliseconds and Z.
QString UtcText(const QDateTime &time);

} // namespace kestrane::ledger
