/*
 * Carries out the ledger's administration jobs: making or upgrading the schema, wrapping keys,
 * taking in and writing out workbooks, and reporting. The entry points at the end check their own
 * options, where they have any, and hand an action to OnLedger, which opens the connection, runs
 * the action on it and turns typed errors into an exit status. The actions tell their results
 * through Output, as an event with fields for programs and a line of text for people. What was
 * reported before a failure stays reported, so the exit status decides whether a job succeeded.
 */
#include "station/line/ledger_jobs.h"

#include "custody/token_kek.h"
#include "ledger/key_purge.h"
#include "ledger/ledger_figures.h"
#include "ledger/ledger_schema.h"
#include "ledger/ledger_transfer.h"
#include "ledger/pg_connection.h"
#include "station/cli/thrown_code.h"

#include <functional>
#include <memory>
#include <optional>

namespace kestrane::station {

namespace {

using Action = std::function<int(ledger::PgConnection &, Output &)>;

// How long ledger init --kek waits for sessions that still see the clear keys it wrapped.
constexpr int KeyPurgeWaitMs = 60 * 1000;

// Connects to the ledger, checks its schema unless init is asked, runs the action; a failure
// of the ledger or a workbook ends the job with its code.
int OnLedger(const Invocation &call, bool init, const Action &action) {
    // Checked before the output is started, so a usage error is not reported as a run that failed.
    if (call.common.ledger.isEmpty())
        return call.Usage(QStringLiteral("give the ledger with --ledger URI"));
    // Their statements may wait for another administrator's or read the whole ledger.
    ledger::LedgerBounds bounds = ledger::LedgerBounds::Admin();
    // One value replaces both bounds: 5000 gives {5000, 5000}. Zero or less keeps the
    // administrator's bounds.
    if (call.common.ledgerWaitMs > 0)
        bounds = {call.common.ledgerWaitMs, call.common.ledgerWaitMs};
    ledger::PgConnection connection(bounds);
    // Started before the connection is opened, so that a server that cannot be reached is reported
    // inside a run that has begun.
    call.out.Start({}, call.job.name);
    try {
        connection.Open(call.common.ledger);
        // Init has to work on a ledger that has no schema yet or an older one, which is what the
        // check is there to stop for the other jobs.
        if (!init)
            ledger::CheckSchema(connection);
        // Run inside the try, so that errors thrown halfway through an action get their code in
        // the same way as a failed connection.
        return action(connection, call.out);
    } catch (const std::exception &error) {
        // Only the typed errors of the ledger, its workbooks and the token end a job here.
        const std::optional<ResultCode> code = ThrownCode(error);
        // An error without a code is passed on unchanged instead of being given an exit status
        // that would mislead.
        if (!code)
            throw;
        call.out.RunError(*code, QString::fromUtf8(error.what()));
        return ExitCodeFor(*code);
    }
}

// The token's key-encryption key as the ledger wraps with it.
ledger::KeyWrapping Wrapping(const custody::TokenKek &kek) {
    // The function returned keeps a reference to kek, so the token key must outlive the wrapping
    // and whatever uses it.
    return {[&kek](const QByteArray &clear) {
                return kek.Wrap(reinterpret_cast<const uint8_t *>(clear.constData()),
                                size_t(clear.size()));
            },
            kek.Label()};
}

// With a key-encryption key (made in its token when it has none by that name), every key the
// ledger holds in the clear is wrapped, and once no session can see the clear rows any more
// (waiting for those that can, at most KeyPurgeWaitMs) the table is rewritten so that no clear
// key is left in its files; a session still there at the bound fails the init, naming it.
void WrapKeys(ledger::PgConnection &connection, Output &out, const QString &kekUri) {
    const std::unique_ptr<custody::TokenKek> kek = custody::TokenKek::Open(kekUri, true);
    // Wrapping comes before the purge, which can only clear away rows that have already been
    // replaced. The purge runs even when nothing was wrapped, so an init repeated after one that
    // gave up waiting still gets to it.
    const int wrapped = ledger::WrapClearKeys(connection, Wrapping(*kek));
    ledger::PurgeOldKeyRows(
        connection, KeyPurgeWaitMs, [&out](const std::vector<ledger::SnapshotHolder> &holders) {
            // Names the sessions being waited for, so that the operator can end them before the
            // time is up.
            QStringList names;
            for (const ledger::SnapshotHolder &holder : holders)
                names << ledger::HolderText(holder);
            out.Notice(QStringLiteral("waiting up to %1 s for these sessions to end their "
                                      "transactions, which still see the ledger's clear keys: %2")
                           .arg(KeyPurgeWaitMs / 1000)
                           .arg(names.join(QStringLiteral(", "))));
        });
    // Reached only when the purge has returned; a purge that throws leaves this event out and ends
    // the job through OnLedger.
    out.Event(
        {{"event", "kek"},
         {"kek", kek->Label()},
         {"created", kek->Created()},
         {"wrapped", wrapped}},
        QStringLiteral("key-encryption key %1%2; %3 clear keys wrapped")
            .arg(kek->Label(), kek->Created() ? QStringLiteral(" created in its token") : QString())
            .arg(wrapped));
}

int Init(ledger::PgConnection &connection, Output &out, const QString &kekUri) {
    // The version found before the call picks the text: 0 means there was no schema, SchemaVersion
    // means nothing had to change, and any other value is shown as an upgrade from it.
    const int before = ledger::InitSchema(connection);
    const QString line =
        before == ledger::SchemaVersion
            ? QStringLiteral("the ledger is at schema version %1 already").arg(before)
        : before == 0
            ? QStringLiteral("ledger created at schema version %1").arg(ledger::SchemaVersion)
            : QStringLiteral("ledger upgraded from schema version %1 to %2")
                  .arg(before)
                  .arg(ledger::SchemaVersion);
    // Sent before any key is wrapped, so a failure with the token or the purge can still follow an
    // init event that says ok.
    out.Event({{"event", "init"},
               {"ok", true},
               {"previous_version", before},
               {"schema_version", ledger::SchemaVersion}},
              line);
    // Without a key-encryption key the job ends here, and clear keys in the ledger are left as
    // they are.
    if (!kekUri.isEmpty())
        WrapKeys(connection, out, kekUri);
    return ExitOk;
}

// Serves both imports: keys picks the reader and the noun in the text. The key-encryption key
// matters for keys only, so the import of CPU IDs leaves it at its empty default.
int Import(ledger::PgConnection &connection, Output &out, bool keys, const QString &workbook,
           const QString &kekUri = {}) {
    // Declared outside the block below because wrapping refers to the key and is used until the
    // import is done.
    std::unique_ptr<custody::TokenKek> kek;
    std::optional<ledger::KeyWrapping> wrapping;
    if (!kekUri.isEmpty()) {
        // False, where init passes true: an import works with a key that is already in the token
        // and does not make one.
        kek = custody::TokenKek::Open(kekUri, false);
        wrapping = Wrapping(*kek);
    }
    // The null pointer stands for no wrapping. It is not an error here, so whether clear keys may
    // enter the ledger is left to ImportKeys.
    const ledger::ImportResult result =
        keys ? ledger::ImportKeys(connection, workbook, wrapping ? &*wrapping : nullptr)
             : ledger::ImportIds(connection, workbook);
    // Bad rows are told one by one ahead of the result, so that a workbook can be corrected in one
    // go.
    for (const ledger::BadRow &bad : result.bad)
        out.Event({{"event", "bad_row"}, {"row", bad.row}, {"reason", bad.reason}},
                  QStringLiteral("row %1: %2").arg(bad.row).arg(bad.reason));
    // A single bad row refuses the workbook. With 3 bad rows there are three bad_row events, then
    // an import event with ok false, and the job ends with the status for WorkbookError.
    const bool ok = result.bad.empty();
    const ResultCode code = ok ? ResultCode::Ok : ResultCode::WorkbookError;
    const QString what = keys ? QStringLiteral("keys") : QStringLiteral("CPU IDs");
    // The event's code and the exit status come from the same value, so they cannot disagree.
    out.Event({{"event", "import"},
               {"ok", ok},
               {"code", Word(code)},
               {"workbook", workbook},
               {"taken", result.taken},
               {"already_there", result.alreadyThere},
               {"bad_rows", int(result.bad.size())}},
              ok ? QStringLiteral("%1: %2 %3 taken, %4 there already")
                       .arg(workbook)
                       .arg(result.taken)
                       .arg(what)
                       .arg(result.alreadyThere)
                 : QStringLiteral("%1: refused, %2 bad rows; nothing was taken")
                       .arg(workbook)
                       .arg(result.bad.size()));
    return ExitCodeFor(code);
}

// One export can give several files, which is why the names come back as a list and the number of
// CPU IDs through count.
int Export(ledger::PgConnection &connection, Output &out, const QString &workbook) {
    int count = 0;
    const QStringList files = ledger::ExportIds(connection, workbook, &count);
    for (const QString &file : files)
        out.Event({{"event", "file"}, {"file", file}}, QStringLiteral("written: %1").arg(file));
    out.Event({{"event", "export"}, {"ok", true}, {"ids", count}, {"files", int(files.size())}},
              QStringLiteral("%1 CPU IDs in %2 workbook(s)").arg(count).arg(files.size()));
    return ExitOk;
}

// Returns the sum of the stations' counts for the summary line: stations with 40 and 25 devices
// give 65.
qint64 ReportDevices(const ledger::Report &report, Output &out) {
    qint64 devices = 0;
    for (const ledger::StationDevices &station : report.devices) {
        devices += station.devices;
        out.Event({{"event", "devices"}, {"station", station.station}, {"count", station.devices}},
                  QStringLiteral("devices  %1  %2").arg(station.station).arg(station.devices));
    }
    return devices;
}

// One line for each combination of station, job and result code, so a job that ended in three ways
// at a station takes three lines.
void ReportAttempts(const ledger::Report &report, Output &out) {
    for (const ledger::ReportCount &count : report.attempts)
        out.Event({{"event", "attempts"},
                   {"station", count.station},
                   {"job", count.job},
                   {"code", count.code},
                   {"count", count.count}},
                  QStringLiteral("attempts  %1  %2  %3  %4")
                      .arg(count.station, count.job, count.code)
                      .arg(count.count));
}

void ReportUnverified(const ledger::Report &report, Output &out) {
    for (const ledger::UnverifiedDevice &device : report.unverified) {
        // Turned into text once, so that the event and the line show the same time.
        const QString time = TimeText(device.recordedAt);
        out.Event({{"event", "unverified"},
                   {"cpu_id", device.cpuId},
                   {"station", device.station},
                   {"port", device.port},
                   {"recorded_at", time}},
                  QStringLiteral("no verified key  %1  %2  %3  %4")
                      .arg(device.cpuId, device.station, device.port, time));
    }
}

// Lists devices whose key was given out with no verified write since. The number of releases tells
// a key given out once from one given out again and again.
void ReportOpenReleases(const ledger::Report &report, Output &out) {
    for (const ledger::OpenRelease &open : report.openReleases) {
        const QString time = TimeText(open.lastRelease);
        out.Event({{"event", "open_release"},
                   {"cpu_id", open.cpuId},
                   {"releases", open.releases},
                   {"last_release", time},
                   {"station", open.station},
                   {"port", open.port}},
                  QStringLiteral("key released, no verified write after  %1  %2 times  last %3  "
                                 "%4  %5")
                      .arg(open.cpuId)
                      .arg(open.releases)
                      .arg(time, open.station, open.port));
    }
}

// A rate as the text report shows it: a percentage, or "-" without attempts.
QString Percent(const std::optional<double> &rate) {
    // A rate is a fraction: 0.956 is shown as "95.6%". A rate of zero is shown as "0.0%", which
    // differs from having none.
    return rate ? QString::number(*rate * 100, 'f', 1) + QLatin1Char('%') : QStringLiteral("-");
}

// Rounded to whole milliseconds, so 1234.5 becomes "1235ms"; a missing value is "-" and not 0.
QString Milliseconds(const std::optional<double> &value) {
    return value ? QString::number(qRound64(*value)) + QStringLiteral("ms") : QStringLiteral("-");
}

// Tells the window first, since the rates and counts after it mean nothing without the time they
// cover.
void ReportFigures(const ledger::Figures &figures, Output &out) {
    out.Event(
        {{"event", "window"},
         {"since", ledger::UtcText(figures.window.since)},
         {"until", ledger::UtcText(figures.window.until)}},
        QStringLiteral("figures from %1 until %2")
            .arg(ledger::UtcText(figures.window.since), ledger::UtcText(figures.window.until)));
    for (const ledger::JobFigures &row : figures.jobs) {
        // The event takes its fields from the shared JSON form of a row and adds only its own
        // name, so a field added there appears here too, while the text line has to be changed by
        // hand.
        QJsonObject event = ledger::JobFiguresJson(row);
        event.insert(QStringLiteral("event"), QStringLiteral("figures"));
        // An empty station marks a row for the whole line, an empty slot one for the whole
        // station. Station "A" with slot "2" is shown as "A/2", without a slot as "A".
        const QString where = row.station.isEmpty() ? QStringLiteral("line")
                              : row.slot.isEmpty()  ? row.station
                                                    : row.station + QLatin1Char('/') + row.slot;
        // Values fill the markers in number order, the lowest one left first, so a new value must
        // be put in at the place its number has.
        out.Event(
            event,
            QStringLiteral("figures  %1  %2  %3 attempts  %4 passed  %5 devices  first-pass "
                           "yield %6  pass rate %7  retest rate %8  %9 per hour  median %10  "
                           "p90 %11")
                .arg(row.job, where)
                .arg(row.attempts)
                .arg(row.passed)
                .arg(row.devices)
                .arg(Percent(row.firstPassYield), Percent(row.passRate), Percent(row.retestRate),
                     row.perHour ? QString::number(*row.perHour, 'f', 1) : QStringLiteral("-"),
                     Milliseconds(row.medianMs), Milliseconds(row.p90Ms)));
    }
    for (const ledger::FailureCount &failure : figures.failures) {
        QJsonObject event{{"event", "failures"}, {"code", failure.code}, {"count", failure.count}};
        // A total over all jobs or over the line leaves the field out of the event instead of
        // sending an empty one; the text says "all jobs" or "line" in its place.
        if (!failure.job.isEmpty())
            event.insert(QStringLiteral("job"), failure.job);
        if (!failure.station.isEmpty())
            event.insert(QStringLiteral("station"), failure.station);
        out.Event(event,
                  QStringLiteral("failures  %1  %2  %3  %4")
                      .arg(failure.job.isEmpty() ? QStringLiteral("all jobs") : failure.job,
                           failure.station.isEmpty() ? QStringLiteral("line") : failure.station,
                           failure.code)
                      .arg(failure.count));
    }
}

// The window bounds the figures only. Devices, attempts, unverified keys and open releases come
// from ReadReport, which is not given it, so their counts need not agree with the figures.
int Report(ledger::PgConnection &connection, Output &out, const ledger::Window &window,
           const QString &xlsx) {
    const ledger::Report report = ledger::ReadReport(connection);
    const qint64 devices = ReportDevices(report, out);
    ReportAttempts(report, out);
    ReportUnverified(report, out);
    ReportOpenReleases(report, out);
    const ledger::Figures figures = ledger::ReadFigures(connection, window);
    ReportFigures(figures, out);
    // Written after the figures have been told, so a file that cannot be written does not keep
    // them from the operator; the job then ends with an error and without a summary.
    if (!xlsx.isEmpty()) {
        ledger::WriteFiguresWorkbook(figures, xlsx);
        out.Event({{"event", "file"}, {"file", xlsx}}, QStringLiteral("written: %1").arg(xlsx));
    }
    // Counts the same lists that were told above, so the totals match the lines before them.
    out.Event({{"event", "summary"},
               {"devices", devices},
               {"unverified", qint64(report.unverified.size())},
               {"open_releases", qint64(report.openReleases.size())}},
              QStringLiteral("%1 devices, %2 without a verified key, %3 released without a "
                             "verified write after")
                  .arg(devices)
                  .arg(report.unverified.size())
                  .arg(report.openReleases.size()));
    return ExitOk;
}

} // namespace

// True skips the schema check. The key-encryption key may be empty, which makes or upgrades the
// schema only.
int RunLedgerInit(const Invocation &call) {
    return OnLedger(call, true, [&](ledger::PgConnection &connection, Output &out) {
        return Init(connection, out, call.common.kek);
    });
}

int RunLedgerImportIds(const Invocation &call) {
    return OnLedger(call, false, [&](ledger::PgConnection &connection, Output &out) {
        return Import(connection, out, false, call.Positional());
    });
}

int RunLedgerImportKeys(const Invocation &call) {
    return OnLedger(call, false, [&](ledger::PgConnection &connection, Output &out) {
        return Import(connection, out, true, call.Positional(), call.common.kek);
    });
}

// The missing file name is caught before connecting, so this mistake is told even when the server
// is down.
int RunLedgerExport(const Invocation &call) {
    const QString workbook = call.Value(QStringLiteral("workbook"));
    if (workbook.isEmpty())
        return call.Usage(QStringLiteral("export needs --workbook FILE"));
    return OnLedger(call, false, [&](ledger::PgConnection &connection, Output &out) {
        return Export(connection, out, workbook);
    });
}

// Shifts and window are worked out before the ledger is opened, so a mistyped time costs no
// connection.
int RunLedgerReport(const Invocation &call) {
    std::vector<QTime> starts;
    QString why;
    if (call.IsSet(QStringLiteral("shifts"))) {
        const auto parsed = ledger::ParseShiftStarts(call.Value(QStringLiteral("shifts")), &why);
        if (!parsed)
            return call.Usage(QStringLiteral("--shifts: ") + why);
        starts = *parsed;
    }
    // An option that was not given reads as an empty string, which is how AskedWindow learns that
    // it has to choose that end itself.
    const auto given = [&](const char *option) {
        return call.IsSet(QLatin1String(option)) ? call.Value(QLatin1String(option)) : QString();
    };
    // The current time is read once and passed in, so both ends of the window are worked out from
    // the same moment. Without shifts, starts is empty.
    const std::optional<ledger::Window> window = ledger::AskedWindow(
        given("since"), given("until"), QDateTime::currentDateTime(), starts, &why);
    if (!window)
        return call.Usage(why);
    const QString xlsx = call.Value(QStringLiteral("xlsx"));
    // The action holds references to window and xlsx. That works because OnLedger runs it before
    // returning; it must not be kept for later.
    return OnLedger(call, false, [&](ledger::PgConnection &connection, Output &out) {
        return Report(connection, out, *window, xlsx);
    });
}

} // namespace kestrane::station
