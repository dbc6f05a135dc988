/*
 * Works out the time window of a report, reads the ledger's figures for it and renders them as
 * JSON or as a workbook. AskedWindow starts from the current shift and replaces the ends the
 * caller gave; ReadFigures fills one Figures value, which both writers only read. In its rows an
 * empty job, station or slot marks a total, and the writers sort or label rows by that. Times
 * travel to the server and into the JSON as UTC, while the workbook shows them in local time.
 */
#include "ledger/ledger_figures.h"

#include "workbook/new_workbook.h"

#include <QJsonArray>
#include <QStringList>

#include <algorithm>
#include <filesystem>
#include <tuple>

namespace kestrane::ledger {

namespace {

QString Text(const PgResult &result, int row, int col) {
    return QString::fromUtf8(result.Value(row, col));
}

qint64 Count(const PgResult &result, int row, int col) {
    return result.Value(row, col).toLongLong();
}

// NULL must not pass as 0: it ends as null in the JSON and as an empty cell in the workbook.
std::optional<double> Real(const PgResult &result, int row, int col) {
    if (result.IsNull(row, col))
        return std::nullopt;
    return result.Value(row, col).toDouble();
}

std::optional<qint64> Whole(const PgResult &result, int row, int col) {
    if (result.IsNull(row, col))
        return std::nullopt;
    return result.Value(row, col).toLongLong();
}

// timestamptz as UTC text with milliseconds, read back by Time().
#define UTC_COLUMN(column)                                                                         \
    "to_char((" column ") AT TIME ZONE 'UTC', 'YYYY-MM-DD\"T\"HH24:MI:SS.MS\"Z\"')"

// The Z at the end of the text makes Qt mark the result as UTC; without it the same digits would
// be taken as local time.
QDateTime Time(const PgResult &result, int row, int col) {
    return QDateTime::fromString(QString::fromLatin1(result.Value(row, col)), Qt::ISODateWithMs);
}

QJsonValue Json(const std::optional<double> &value) {
    return value ? QJsonValue(*value) : QJsonValue(QJsonValue::Null);
}

// Used where a result may lack a slot or a CPU ID, which then shows as null instead of an empty
// string.
QJsonValue Json(const QString &text) {
    return text.isEmpty() ? QJsonValue(QJsonValue::Null) : QJsonValue(text);
}

} // namespace

// The shift that holds now, in local time; without starts it is the whole local day. With starts
// 06:00, 14:00 and 22:00 and now at 03:00, the first candidate after now is today 06:00 and the
// one before it yesterday 22:00, so the window is the night shift across midnight.
Window CurrentShift(const QDateTime &now, const std::vector<QTime> &starts) {
    const QDateTime local = now.toLocalTime();
    const QDate today = local.date();
    if (starts.empty())
        return {QDateTime(today, QTime(0, 0)), QDateTime(today.addDays(1), QTime(0, 0))};
    // The latest start not after now (yesterday's last when now is before today's first),
    // and the start after it.
    std::vector<QDateTime> candidates;
    // Yesterday's starts all lie before now and tomorrow's all after it, so next - 1 and next both
    // point at a candidate even when starts holds a single time.
    for (int day = -1; day <= 1; ++day)
        for (const QTime &start : starts)
            candidates.emplace_back(today.addDays(day), start);
    std::sort(candidates.begin(), candidates.end());
    // upper_bound steps over a start equal to now: at 14:00 sharp the shift beginning then is
    // chosen, not the one that ends.
    auto next = std::upper_bound(candidates.begin(), candidates.end(), local);
    return {*(next - 1), *next};
}

// Reads a list such as "06:00, 14:00,22:00". Empty text splits into one empty part and is refused,
// as is a trailing comma; it never yields an empty list. why must point at a string and is written
// only on failure.
std::optional<std::vector<QTime>> ParseShiftStarts(const QString &text, QString *why) {
    std::vector<QTime> starts;
    for (const QString &part : text.split(QLatin1Char(','))) {
        const QTime time = QTime::fromString(part.trimmed(), QStringLiteral("HH:mm"));
        if (!time.isValid()) {
            *why = QStringLiteral("'%1' is not a time of day as HH:MM").arg(part.trimmed());
            return std::nullopt;
        }
        // Compared as parsed times, so blanks around a part do not hide a repeat.
        if (std::find(starts.begin(), starts.end(), time) != starts.end()) {
            *why = QStringLiteral("%1 is given twice").arg(part.trimmed());
            return std::nullopt;
        }
        starts.push_back(time);
    }
    // The caller gets ascending times whatever order was typed: "22:00,06:00" gives 06:00 first.
    std::sort(starts.begin(), starts.end());
    return starts;
}

// An invalid QDateTime stands for text that cannot be read. Ten characters are taken as a date
// alone and mean local midnight of that day.
QDateTime ParseTime(const QString &text) {
    QString given = text.trimmed();
    if (given.size() == 10) {
        const QDate date = QDate::fromString(given, Qt::ISODate);
        return date.isValid() ? QDateTime(date, QTime(0, 0)) : QDateTime();
    }
    // Lets "2026-12-18 06:00" pass like its form with a T. That form is 16 characters long, the
    // least accepted below.
    if (given.size() > 10 && given[10] == QLatin1Char(' '))
        given[10] = QLatin1Char('T');
    // Qt takes a date alone or odd widths too; ask for at least a date, T and hours:minutes.
    if (given.size() < 16 || given[10] != QLatin1Char('T'))
        return {};
    // A Z or an offset in the text is honoured; without one the time is local, in line with a date
    // alone.
    return QDateTime::fromString(given, Qt::ISODateWithMs);
}

// A null since or until means not given and keeps the shift's end of the window; an empty but
// non-null text is parsed and refused. On nullopt, why holds the reason.
std::optional<Window> AskedWindow(const QString &since, const QString &until, const QDateTime &now,
                                  const std::vector<QTime> &starts, QString *why) {
    Window window = CurrentShift(now, starts);
    // Each text is paired with the window end it replaces, so parsing writes straight into window
    // and one loop serves both, with the name for the message.
    for (const auto &[text, time, name] :
         {std::tuple{since, &window.since, "since"}, std::tuple{until, &window.until, "until"}}) {
        if (text.isNull())
            continue;
        *time = ParseTime(text);
        if (!time->isValid()) {
            *why = QStringLiteral("%1 is not a time such as 2026-12-18T06:00:00Z or 2026-12-18 "
                                  "(local): %2")
                       .arg(QLatin1String(name), text.left(40));
            return std::nullopt;
        }
    }
    // A since alone asks for everything up to now, not to the end of the shift: in a shift from
    // 06:00 to 14:00, at 09:30, since 08:00 gives 08:00 to 09:30.
    if (!since.isNull() && until.isNull())
        window.until = now;
    // Also catches a since in the future, and an until alone that is not after the start of the
    // current shift. Equal ends count as empty.
    if (window.since >= window.until) {
        *why = QStringLiteral("the window is empty: since (%1) is not before until (%2)")
                   .arg(UtcText(window.since), UtcText(window.until));
        return std::nullopt;
    }
    return window;
}

// The Z in the format is plain text and is true only because toUTC comes first: 06:00 at one hour
// ahead of UTC becomes 05:00:00.000Z.
QString UtcText(const QDateTime &time) {
    return time.toUTC().toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzzZ"));
}

// recent is the number of latest results wanted; with 0 or less that query is skipped and the list
// stays empty.
Figures ReadFigures(PgConnection &connection, const Window &window, int recent) {
    Figures figures;
    figures.window = window;
    // With the Z in each text the server reads the same instants whatever time zone its session
    // has set.
    const std::vector<PgParam> span{UtcText(window.since).toUtf8(), UtcText(window.until).toUtf8()};
    // One snapshot: the parts agree with each other. The window goes in untyped, taken as the
    // functions' timestamptz: a constant to the planner, which then sees how few rows it holds
    // (a text cast is worked out only when the query runs, and the plan was made for any).
    InTransaction(connection, [&] {
        // Has to come before any query of the transaction, since PostgreSQL refuses to change the
        // isolation level after one. At the default level each SELECT would see rows committed
        // since the one before, and the parts could disagree.
        connection.Exec("SET TRANSACTION ISOLATION LEVEL REPEATABLE READ, READ ONLY");
        // Columns are read by position into the fields of JobFigures, so the SELECT list, the
        // indexes and the struct must change together; two swapped counts would still compile. The
        // last six columns may be NULL.
        const PgResult jobs =
            connection.Exec("SELECT job, station, slot, attempts, passed, devices, passed_devices, "
                            "first_passed, retested, first_pass_yield, pass_rate, retest_rate, "
                            "per_hour, median_ms, p90_ms "
                            "FROM job_figures($1, $2)",
                            span);
        for (int i = 0; i < jobs.Rows(); ++i)
            figures.jobs.push_back({Text(jobs, i, 0), Text(jobs, i, 1), Text(jobs, i, 2),
                                    Count(jobs, i, 3), Count(jobs, i, 4), Count(jobs, i, 5),
                                    Count(jobs, i, 6), Count(jobs, i, 7), Count(jobs, i, 8),
                                    Real(jobs, i, 9), Real(jobs, i, 10), Real(jobs, i, 11),
                                    Real(jobs, i, 12), Real(jobs, i, 13), Real(jobs, i, 14)});
        const PgResult failures =
            connection.Exec("SELECT job, station, code, count FROM failure_counts($1, $2)", span);
        for (int i = 0; i < failures.Rows(); ++i)
            figures.failures.push_back({Text(failures, i, 0), Text(failures, i, 1),
                                        Text(failures, i, 2), Count(failures, i, 3)});
        const PgResult hourly =
            connection.Exec("SELECT " UTC_COLUMN("hour") ", job, station, devices "
                                                         "FROM hourly_devices($1, $2)",
                            span);
        for (int i = 0; i < hourly.Rows(); ++i)
            figures.hourly.push_back(
                {Time(hourly, i, 0), Text(hourly, i, 1), Text(hourly, i, 2), Count(hourly, i, 3)});
        // These rows are the newest in the ledger and are not limited to the window. They are
        // ordered by received_at but show at, so the listed times need not fall steadily; id
        // settles the order of equal received_at values.
        if (recent > 0) {
            const PgResult last = connection.Exec(
                "SELECT " UTC_COLUMN("at") ", station, slot, port, job, code, cpu_id, "
                                           "duration_ms FROM attempts "
                                           "ORDER BY received_at DESC, id DESC LIMIT $1",
                {QByteArray::number(recent)});
            for (int i = 0; i < last.Rows(); ++i)
                figures.recent.push_back({Time(last, i, 0), Text(last, i, 1), Text(last, i, 2),
                                          Text(last, i, 3), Text(last, i, 4), Text(last, i, 5),
                                          Text(last, i, 6), Whole(last, i, 7)});
        }
    });
    return figures;
}

// station and slot are left out when empty, while a rate or duration without a value stays in as
// null.
QJsonObject JobFiguresJson(const JobFigures &row) {
    QJsonObject object{{"job", row.job},
                       {"attempts", row.attempts},
                       {"passed", row.passed},
                       {"devices", row.devices},
                       {"passed_devices", row.passedDevices},
                       {"first_passed", row.firstPassed},
                       {"retested", row.retested},
                       {"first_pass_yield", Json(row.firstPassYield)},
                       {"pass_rate", Json(row.passRate)},
                       {"retest_rate", Json(row.retestRate)},
                       {"per_hour", Json(row.perHour)},
                       {"median_ms", Json(row.medianMs)},
                       {"p90_ms", Json(row.p90Ms)}};
    if (!row.station.isEmpty())
        object.insert(QStringLiteral("station"), row.station);
    if (!row.slot.isEmpty())
        object.insert(QStringLiteral("slot"), row.slot);
    return object;
}

QJsonObject FiguresJson(const Figures &figures) {
    QJsonArray jobs, stations, slotRows, failures, jobFailures, hourly, recent;
    // One list carries three levels: no station is a job's total, a station without slot is that
    // station's total, and a row with both belongs to one slot.
    for (const JobFigures &row : figures.jobs)
        (row.station.isEmpty() ? jobs
         : row.slot.isEmpty()  ? stations
                               : slotRows)
            .append(JobFiguresJson(row));
    // The Pareto's shares: of all failed attempts, each code's and the running sum's, most
    // frequent code first.
    qint64 failed = 0, cumulative = 0;
    // The full sum is needed before the first share can be worked out, hence a pass of its own.
    for (const FailureCount &failure : figures.failures)
        if (failure.job.isEmpty())
            failed += failure.count;
    for (const FailureCount &failure : figures.failures) {
        // Failures of a single station are not part of the JSON; the workbook does list them.
        if (!failure.station.isEmpty())
            continue;
        QJsonObject object{{"code", failure.code}, {"count", failure.count}};
        if (failure.job.isEmpty()) {
            // With counts 6, 3 and 1, failed is 10: the shares are 0.6, 0.3 and 0.1, and the
            // cumulative ones 0.6, 0.9 and 1. The running sum follows the order the query
            // returned.
            cumulative += failure.count;
            object.insert(QStringLiteral("share"), double(failure.count) / double(failed));
            object.insert(QStringLiteral("cumulative_share"), double(cumulative) / double(failed));
            failures.append(object);
        } else {
            object.insert(QStringLiteral("job"), failure.job);
            jobFailures.append(object);
        }
    }
    for (const HourDevices &hour : figures.hourly)
        hourly.append(QJsonObject{{"hour", UtcText(hour.hour)},
                                  {"job", hour.job},
                                  {"station", hour.station},
                                  {"devices", hour.devices}});
    for (const RecentResult &result : figures.recent)
        recent.append(QJsonObject{
            {"time", UtcText(result.at)},
            {"station", result.station},
            {"slot", Json(result.slot)},
            {"port", result.port},
            {"job", result.job},
            {"code", result.code},
            {"cpu_id", Json(result.cpuId)},
            {"duration_ms", result.durationMs ? QJsonValue(*result.durationMs) : QJsonValue()}});
    // Every key is present even when nothing happened in the window; the lists are then empty
    // arrays.
    return {{"since", UtcText(figures.window.since)},
            {"until", UtcText(figures.window.until)},
            {"jobs", jobs},
            {"stations", stations},
            {"slots", slotRows},
            {"failures", failures},
            {"job_failures", jobFailures},
            {"hourly", hourly},
            {"recent", recent}};
}

namespace {

using Cell = TableWorkbook::Cell;

Cell TextCell(const QString &text) {
    return {text.toStdString()};
}

// No value gives an empty cell rather than 0, which would distort an average taken over the
// column.
Cell NumberCell(const std::optional<double> &value, bool percent = false) {
    if (!value)
        return {};
    return {*value, percent};
}

// Cells hold numbers as double, which keeps whole counts exact up to 2^53.
Cell CountCell(qint64 count) {
    return {double(count)};
}

// The t adds the time zone, which tells apart the two equal clock hours of the night when summer
// time ends.
QString LocalText(const QDateTime &time) {
    return time.toLocalTime().toString(QStringLiteral("yyyy-MM-dd HH:mm t"));
}

// A total over every station (or job) says so rather than leaving its cell blank.
QString OrAll(const QString &name) {
    return name.isEmpty() ? QStringLiteral("(all)") : name;
}

} // namespace

// Cells are matched to headers by position, so a new column needs its header, its width and its
// cell at the same place. Each sheet is filled before the next AddSheet, so no reference is used
// after a later sheet was added.
void WriteFiguresWorkbook(const Figures &figures, const QString &file) {
    TableWorkbook book;
    TableWorkbook::Sheet &jobs = book.AddSheet(
        "Figures", {"Job", "Station", "Slot", "Attempts", "Passed", "Devices", "Passed devices",
                    "First passed", "Retested", "First-pass yield", "Pass rate", "Retest rate",
                    "Devices per hour", "Median ms", "90th percentile ms"});
    jobs.widths = {12, 16, 8, 10, 10, 10, 14, 12, 10, 15, 10, 11, 16, 11, 18};
    // The slot cell is blank on a job's total over all stations, and reads (all) on the total of
    // one station.
    for (const JobFigures &row : figures.jobs)
        jobs.rows.push_back({TextCell(row.job), TextCell(OrAll(row.station)),
                             TextCell(row.station.isEmpty() ? QString() : OrAll(row.slot)),
                             CountCell(row.attempts), CountCell(row.passed), CountCell(row.devices),
                             CountCell(row.passedDevices), CountCell(row.firstPassed),
                             CountCell(row.retested), NumberCell(row.firstPassYield, true),
                             NumberCell(row.passRate, true), NumberCell(row.retestRate, true),
                             NumberCell(row.perHour), NumberCell(row.medianMs),
                             NumberCell(row.p90Ms)});
    TableWorkbook::Sheet &failures = book.AddSheet("Failures", {"Job", "Station", "Code", "Count"});
    failures.widths = {12, 16, 16, 10};
    // Totals stand beside the rows they cover, so adding up the Count column would count a failure
    // more than once.
    for (const FailureCount &failure : figures.failures)
        failures.rows.push_back({TextCell(OrAll(failure.job)), TextCell(OrAll(failure.station)),
                                 TextCell(failure.code), CountCell(failure.count)});
    TableWorkbook::Sheet &hourly = book.AddSheet("Hourly", {"Hour", "Job", "Station", "Devices"});
    hourly.widths = {22, 12, 16, 10};
    for (const HourDevices &hour : figures.hourly)
        hourly.rows.push_back({TextCell(LocalText(hour.hour)), TextCell(hour.job),
                               TextCell(hour.station), CountCell(hour.devices)});
    TableWorkbook::Sheet &window = book.AddSheet("Window", {"Since", "Until", "Written"});
    window.widths = {22, 22, 22};
    // Written is the moment of the export: when it lies before Until, the window was still running
    // and its figures are partial.
    window.rows.push_back({TextCell(LocalText(figures.window.since)),
                           TextCell(LocalText(figures.window.until)),
                           TextCell(LocalText(QDateTime::currentDateTime()))});
    book.SaveAs(std::filesystem::path(file.toStdString()));
}

} // namespace kestrane::ledger
