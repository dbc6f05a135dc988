// The line's figures as the ledger defines them, against counts made here from the attempts
// alone; the windows they cover; and the ledger guide's viewer role, which sees the figures and
// nothing of the keys.

#include "ledger/ledger_figures.h"
#include "ledger/ledger_schema.h"
#include "ledger/pg_connection.h"
#include "tests/common/doc_block.h"
#include "tests/common/figure_counts.h"
#include "tests/common/pg_ledger.h"
#include "tests/common/pg_suite.h"

#include <QRandomGenerator>
#include <QTest>
#include <QTimeZone>

#include <algorithm>
#include <cmath>
#include <map>
#include <set>

using namespace kestrane::ledger;
using namespace kestrane::test;

namespace {

// Gives an SQL literal for a nullable column: an empty text becomes NULL, so a missing slot or CPU
// ID is stored as absent and not as ''. Other text is put between quotes as it stands, so it must
// hold no quote itself.
QString SqlText(const QString &text) {
    return text.isEmpty() ? QStringLiteral("NULL") : QStringLiteral("'%1'").arg(text);
}

} // namespace

// Qt Test runs the private slots as tests and feeds each row of a _data slot to the slot of the
// same name. The tests share one server and keep apart by each making its own database, whose name
// stays in db_ for Sql and Insert.
class TestLedgerFigures : public QObject {
    Q_OBJECT

    std::unique_ptr<PgCluster> cluster_;
    // Numbers the unnamed databases f1, f2 and so on, so that no test meets the rows of another.
    int serial_ = 0;
    QString db_;

    // Runs in the database FreshLedger chose last, over the cluster's own access and not as the
    // viewer. Trimming drops the line end, so a single value can be compared directly.
    QString Sql(const QString &sql) { return QString::fromUtf8(cluster_->Sql(sql, db_)).trimmed(); }

    // A fresh ledger in a database named name (a new one each time when empty).
    QString FreshLedger(QString name = {}) {
        // Set before the ledger is created, because Sql and Insert work on db_. The result is the
        // connection string for PgConnection, and the callers take an empty one as failure.
        db_ = name.isEmpty() ? QStringLiteral("f%1").arg(++serial_) : name;
        return CreateLedger(*cluster_, db_);
    }

    // Writes the attempts straight into the table with ids chosen by the test. The list must not
    // be empty, as VALUES needs at least one row. %1 stands twice in the pattern, so the token is
    // 't' and the id: attempt 7 gets 't7', which keeps tokens distinct as long as ids are.
    void Insert(const std::vector<Attempt> &attempts) {
        QStringList rows;
        for (const Attempt &a : attempts)
            rows << QStringLiteral("(%1, '%2', '%3', %4, 'ttyUSB0', '%5', '%6', 'm', %7, %8, "
                                   "'t%1')")
                        .arg(a.id)
                        .arg(UtcText(a.at), a.station, SqlText(a.slot), a.job, a.code,
                             SqlText(a.cpuId),
                             a.durationMs ? QString::number(*a.durationMs) : "NULL");
        // PostgreSQL refuses explicit values for an identity column that is GENERATED ALWAYS
        // unless OVERRIDING SYSTEM VALUE is given. A null result means that the statement failed;
        // LastOutput then tells why.
        QVERIFY2(!cluster_
                      ->Sql("INSERT INTO attempts (id, at, station, slot, port, job, code, "
                            "message, cpu_id, duration_ms, token) OVERRIDING SYSTEM VALUE "
                            "VALUES " +
                                rows.join(','),
                            db_)
                      .isNull(),
                 qPrintable(cluster_->LastOutput()));
    }

private slots:
    // Started without skipping: the shifts and times below need no server.
    void initTestCase() { cluster_ = std::make_unique<PgCluster>(); }
    void cleanupTestCase() { cluster_.reset(); }

    // A line of three stations, slots named on two, four jobs, devices retried and silent
    // ones, attempts on both edges of the window and outside it: every figure of every group
    // equals what the attempts in the window give when counted here.
    void figuresEqualIndependentCounts() {
        KESTRANE_REQUIRE_PG_CLUSTER(*cluster_);
        const QString conninfo = FreshLedger();
        QVERIFY(!conninfo.isEmpty());
        // A fixed window of eight hours, 06:00 to 14:00 UTC, so the counts depend neither on the
        // clock nor on the zone of the machine.
        const QDateTime since(QDate(2026, 12, 1), QTime(6, 0), Qt::UTC);
        const QDateTime until = since.addSecs(8 * 3600);
        // The fixed seed gives the same attempts on each run, so a difference can be reproduced.
        // Adding, removing or reordering a draw below changes all the data after it.
        QRandomGenerator random(4711);
        const QStringList stations{"line-1", "line-2", "line-3"};
        const QStringList jobs{"read-id", "record", "write-key", "upload"};
        const QStringList failures{"timeout", "key_mismatch", "upload_failed", "duplicate",
                                   "port_error"};
        std::vector<Attempt> attempts;
        qint64 id = 0;
        for (int device = 0; device < 240; ++device) {
            // Six hex digits make the ID unique per device: device 239 becomes C0FFEE0000EF.
            const QString cpuId =
                QStringLiteral("C0FFEE%1").arg(device, 6, 16, QChar('0')).toUpper();
            // A device keeps its job through its tries; 240 devices over four jobs give 60 each.
            const QString &job = jobs[device % jobs.size()];
            // Up to 4 tries; each fails with chance 1/3; the device may move between stations.
            const int tries = 1 + int(random.bounded(4));
            // Some start before the window, some end after it.
            QDateTime at = since.addSecs(qint64(random.bounded(9 * 3600)) - 1800);
            // An ok does not end the tries, so one device can pass several times or fail after
            // passing. That is what separates counting devices from counting attempts.
            for (int t = 0; t < tries; ++t) {
                Attempt a;
                a.id = ++id;
                a.at = at;
                a.station = stations[int(random.bounded(3))];
                // line-3 has no slots; the empty text is stored as NULL by SqlText.
                a.slot = a.station == "line-3" ? QString()
                                               : QStringLiteral("A%1").arg(random.bounded(3) + 1);
                a.job = job;
                // The last try fails one time in four, the earlier ones one time in three.
                const bool ok = t == tries - 1 ? random.bounded(4) != 0 : random.bounded(3) != 0;
                a.code = ok ? "ok" : failures[int(random.bounded(failures.size()))];
                // Silent devices and uploads learn no CPU ID.
                a.cpuId = job == "upload" || a.code == "timeout" ? QString() : cpuId;
                // About one attempt in ten keeps no duration and is stored as NULL, so the figures
                // also have to cope with missing durations.
                if (random.bounded(10) != 0)
                    a.durationMs = 200 + qint64(random.bounded(5000));
                attempts.push_back(a);
                // The next try comes 30 to 629 seconds later, so a device's tries can lie on both
                // sides of a window edge or in two different hours.
                at = at.addSecs(30 + random.bounded(600));
            }
        }
        // On the edges: since is in the window, until is not.
        attempts.push_back({++id, since, "line-1", "A1", "record", "ok", "EDGE0001", 100});
        attempts.push_back({++id, until, "line-1", "A1", "record", "ok", "EDGE0002", 100});
        Insert(attempts);

        PgConnection connection;
        connection.Open(conninfo);
        // The last argument limits the recent results, checked as five rows below.
        const Figures figures = ReadFigures(connection, {since, until}, 5);

        // CountGroups gets all attempts and the window's edges, so the choice of what lies inside
        // is counted independently too. 8.0 is the window's length in hours and must change
        // together with until.
        const QStringList differences =
            FigureDifferences(figures.jobs, CountGroups(attempts, since, until, 8.0));
        QVERIFY2(differences.isEmpty(), qPrintable(differences.join('\n')));

        // Points into attempts, which must not grow from here on, or the pointers would dangle.
        std::vector<const Attempt *> inWindow;
        for (const Attempt &a : attempts)
            if (a.at >= since && a.at < until)
                inWindow.push_back(&a);
        // Failures by code, most frequent first, for all jobs, per job, per job and station.
        std::map<std::tuple<QString, QString, QString>, qint64> failed;
        for (const Attempt *a : inWindow)
            if (a->code != "ok") {
                // An empty job or station in the key means all of them. A timeout of record on
                // line-1 thus counts three times: for the code alone, for record, and for record
                // on line-1.
                ++failed[{{}, {}, a->code}];
                ++failed[{a->job, {}, a->code}];
                ++failed[{a->job, a->station, a->code}];
            }
        // Sizes are compared first because the lookup below would add a missing key with count 0;
        // equal sizes also show that no expected row is absent.
        QCOMPARE(figures.failures.size(), failed.size());
        for (size_t i = 0; i < figures.failures.size(); ++i) {
            const FailureCount &f = figures.failures[i];
            // The extra parentheses keep the commas inside the braces from splitting the macro's
            // arguments.
            QCOMPARE(f.count, (failed[{f.job, f.station, f.code}]));
            if (i > 0)
                QVERIFY(figures.failures[i - 1].count >= f.count);
        }

        // Devices that passed per hour and station.
        std::map<std::tuple<QDateTime, QString, QString>, std::set<QString>> hourly;
        for (const Attempt *a : inWindow)
            if (a->code == "ok") {
                // Cuts the time to the full hour in UTC, so 06:47:12 counts under 06:00.
                QDateTime hour = a->at;
                hour.setTime(QTime(hour.time().hour(), 0));
                // The set counts a CPU ID once per hour, job and station, however often it passed.
                // An upload has no CPU ID and goes in under its attempt id, so each passed upload
                // counts as a device of its own.
                hourly[{hour, a->job, a->station}].insert(
                    a->cpuId.isEmpty() ? QString::number(a->id) : a->cpuId);
            }
        QCOMPARE(figures.hourly.size(), hourly.size());
        for (const HourDevices &h : figures.hourly)
            QCOMPARE(h.devices, qint64(hourly[{h.hour, h.job, h.station}].size()));

        // The last results, newest first, whatever the window.
        QCOMPARE(figures.recent.size(), size_t(5));
        // EDGE0002 was inserted last and has the highest id, but other devices may start as late
        // as 14:30. Expecting it in front therefore means newest by id, not by time.
        QCOMPARE(figures.recent.front().cpuId, QString("EDGE0002"));
        QCOMPARE(figures.recent.front().slot, QString("A1"));
        QCOMPARE(figures.recent.front().at, until);
    }

    // A window with nothing in it has no rows, and rates never divide by zero.
    void emptyWindow() {
        KESTRANE_REQUIRE_PG_CLUSTER(*cluster_);
        const QString conninfo = FreshLedger();
        QVERIFY(!conninfo.isEmpty());
        PgConnection connection;
        connection.Open(conninfo);
        const QDateTime now = QDateTime::currentDateTimeUtc();
        const Figures figures = ReadFigures(connection, {now.addSecs(-3600), now}, 20);
        QVERIFY(figures.jobs.empty() && figures.failures.empty() && figures.hourly.empty() &&
                figures.recent.empty());
        const QJsonObject json = FiguresJson(figures);
        // An absent member would give an undefined value, which is no array, so this demands that
        // empty lists are still written as [].
        for (const char *member : {"stations", "slots", "failures", "jobs", "hourly", "recent"})
            QVERIFY2(json.value(member).isArray(), member);
    }

    // The ledger guide's viewer role reads the figures, the devices and the attempts, and nothing
    // of the keys, and changes nothing.
    void viewerRole() {
        // Takes the SQL from the guide itself, so the test runs what a reader would copy. It comes
        // before the server is required, so a missing block fails even where no server can run.
        const QString viewerSql = DocBlock("docs/ledger.md", "viewer role");
        QVERIFY2(viewerSql.contains("CREATE ROLE kestrane_viewer"),
                 "the ledger guide's viewer role SQL is missing");
        // The guide's database is named kestrane.
        KESTRANE_REQUIRE_PG_CLUSTER(*cluster_);
        // Being a fixed name, it can be created only once in the cluster; no other test may use
        // it.
        QVERIFY(!FreshLedger("kestrane").isEmpty());
        QVERIFY2(!cluster_->Sql(viewerSql, db_).isNull(), qPrintable(cluster_->LastOutput()));
        // Device, key, release and attempt all concern AB12CD34, so each withheld table or column
        // has something to hide. The token 't1' is the one Insert gives to attempt 1.
        Sql("INSERT INTO devices (cpu_id, station, port, attempt_token) VALUES "
            "('AB12CD34', 'line-1', 'ttyUSB0', 't1')");
        Sql("INSERT INTO keys (cpu_id, key, source) VALUES ('AB12CD34', "
            "decode(repeat('5a', 32), 'hex'), 'test')");
        // The one release made here is what release_count is held against at the end.
        Sql("SELECT outcome FROM release_key('AB12CD34', 'line-1', 'ttyUSB0', 'r1')");
        const QDateTime now = QDateTime::currentDateTimeUtc();
        // A minute ago, so that it falls inside the last hour read below.
        Insert({{1, now.addSecs(-60), "line-1", "A1", "record", "ok", "AB12CD34", 300}});

        // The host is the directory of the server's Unix socket.
        const QString asViewer = QStringLiteral("host=%1 dbname=kestrane user=kestrane_viewer")
                                     .arg(cluster_->SocketDir());
        PgConnection viewer;
        viewer.Open(asViewer);
        // Runs under the viewer's rights too: the role must be able to read whatever the schema
        // check looks at, or a program using it could not start reading figures.
        CheckSchema(viewer);
        const Figures figures = ReadFigures(viewer, {now.addSecs(-3600), now}, 10);
        QCOMPARE(figures.jobs.size(), size_t(3)); // line, station, slot
        QCOMPARE(figures.recent.size(), size_t(1));
        QCOMPARE(viewer.Exec("SELECT cpu_id, station FROM devices").Rows(), 1);

        // Reads come first, then functions, then direct changes. SELECT * needs the right to every
        // column, so attempts is refused as a whole although the figures can be read from it, and
        // devices gives cpu_id and station but not release_count.
        const char *const refused[] = {
            "SELECT * FROM keys",
            "SELECT count(*) FROM keys",
            "SELECT * FROM key_releases",
            "SELECT * FROM key_writes",
            "SELECT key_fingerprint FROM attempts",
            "SELECT * FROM attempts",
            "SELECT release_count FROM devices",
            "SELECT * FROM ledger_settings",
            "SELECT * FROM release_key('AB12CD34', 'kestrane_viewer', 'x', 'r2')",
            "SELECT * FROM released_key('r1', 'kestrane_viewer')",
            "SELECT key_released('AB12CD34')",
            "SELECT kek_check()",
            "SELECT add_attempt(now(), 'kestrane_viewer', 'p', 'record', 'ok', 'm', NULL, 1, "
            "NULL, 'v3', NULL)",
            "SELECT record_device('FF00FF00', 'kestrane_viewer', 'p', 'v4')",
            "INSERT INTO attempts (at, station, port, job, code, message, token) VALUES "
            "(now(), 'kestrane_viewer', 'p', 'record', 'ok', 'm', 'v1')",
            "INSERT INTO devices (cpu_id, station, port, attempt_token) VALUES "
            "('FF00FF00', 'kestrane_viewer', 'p', 'v2')",
            "UPDATE devices SET station = 'x'",
            "DELETE FROM attempts",
            "UPDATE ledger_settings SET release_limit = 100",
            "CREATE TABLE public.mine (a int)",
        };
        for (const char *sql : refused) {
            try {
                viewer.Exec(sql);
                QFAIL(qPrintable(QStringLiteral("the viewer was allowed: %1").arg(sql)));
            } catch (const LedgerError &error) {
                // 42501 is PostgreSQL's code for insufficient privilege. A renamed table or a
                // changed function signature gives another code and fails here, so a stale
                // statement cannot pass for a refusal; keep the list in step with the schema.
                QVERIFY2(error.SqlState() == "42501",
                         qPrintable(QString(sql) + ": " + error.what()));
            }
        }
        // Read back outside the viewer role: still one attempt and one release, so none of the
        // refused statements left a trace.
        QCOMPARE(Sql("SELECT count(*) FROM attempts"), QString("1"));
        QCOMPARE(Sql("SELECT release_count FROM devices"), QString("1"));
    }

    // The times carry no zone, so ParseTime reads given and expected ones alike as local.
    void shifts_data() {
        QTest::addColumn<QString>("starts");
        QTest::addColumn<QString>("now");
        QTest::addColumn<QString>("since");
        QTest::addColumn<QString>("until");
        QTest::newRow("the day") << ""
                                 << "2026-12-18T10:30"
                                 << "2026-12-18T00:00"
                                 << "2026-12-19T00:00";
        QTest::newRow("morning shift") << "06:00,14:00,22:00"
                                       << "2026-12-18T10:30"
                                       << "2026-12-18T06:00"
                                       << "2026-12-18T14:00";
        // A shift holds its start but not its end: 14:00 sharp belongs to the shift that begins
        // then.
        QTest::newRow("on a start") << "06:00,14:00,22:00"
                                    << "2026-12-18T14:00"
                                    << "2026-12-18T14:00"
                                    << "2026-12-18T22:00";
        // The starts are given out of order on purpose; the shift must come out as if they were
        // sorted, ending on the next day.
        QTest::newRow("night, before midnight") << "22:00,06:00,14:00"
                                                << "2026-12-18T23:10"
                                                << "2026-12-18T22:00"
                                                << "2026-12-19T06:00";
        // 02:00 lies before the day's first start, so the shift is the one begun at the last
        // start, 22:00, of the day before.
        QTest::newRow("night, after midnight") << "06:00,14:00,22:00"
                                               << "2026-12-18T02:00"
                                               << "2026-12-17T22:00"
                                               << "2026-12-18T06:00";
        // With a single start the shift lasts until the same time next day, and 06:59 still
        // belongs to yesterday's.
        QTest::newRow("one start") << "07:00"
                                   << "2026-12-18T06:59"
                                   << "2026-12-17T07:00"
                                   << "2026-12-18T07:00";
    }
    void shifts() {
        QFETCH(QString, starts);
        QFETCH(QString, now);
        QFETCH(QString, since);
        QFETCH(QString, until);
        std::vector<QTime> times;
        // ParseShiftStarts refuses an empty text, so no starts are passed on as an empty list,
        // which CurrentShift takes as the calendar day.
        if (!starts.isEmpty()) {
            QString why;
            const auto parsed = ParseShiftStarts(starts, &why);
            QVERIFY2(parsed, qPrintable(why));
            times = *parsed;
        }
        const Window window = CurrentShift(ParseTime(now), times);
        QCOMPARE(window.since, ParseTime(since));
        QCOMPARE(window.until, ParseTime(until));
    }

    // The messages are compared word for word, so a change of wording has to be made here too.
    void badShiftStarts_data() {
        QTest::addColumn<QString>("starts");
        QTest::addColumn<QString>("why");
        QTest::newRow("not a time") << "06:00,noon"
                                    << "'noon' is not a time of day as HH:MM";
        QTest::newRow("hour 24") << "24:00"
                                 << "'24:00' is not a time of day as HH:MM";
        // Two equal starts would leave a shift of no length between them.
        QTest::newRow("twice") << "06:00,14:00,06:00"
                               << "06:00 is given twice";
        QTest::newRow("empty") << ""
                               << "'' is not a time of day as HH:MM";
        // The piece after the last comma is refused as an empty time and not skipped.
        QTest::newRow("trailing comma") << "06:00,"
                                        << "'' is not a time of day as HH:MM";
    }
    void badShiftStarts() {
        QFETCH(QString, starts);
        QFETCH(QString, why);
        QString said;
        QVERIFY(!ParseShiftStarts(starts, &said));
        QCOMPARE(said, why);
    }

    // The utc column has the form UtcText writes, with milliseconds and Z even where the input has
    // neither.
    void times_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("utc"); // empty: refused
        QTest::newRow("UTC") << "2026-12-18T06:00:00Z"
                             << "2026-12-18T06:00:00.000Z";
        // 07:30 at one hour ahead of UTC is 06:30 UTC.
        QTest::newRow("offset") << "2026-12-18T07:30:00+01:00"
                                << "2026-12-18T06:30:00.000Z";
        QTest::newRow("milliseconds") << "2026-12-18T06:00:00.250Z"
                                      << "2026-12-18T06:00:00.250Z";
        QTest::newRow("minutes only") << "2026-12-18T06:00Z"
                                      << "2026-12-18T06:00:00.000Z";
        QTest::newRow("blank for T") << "2026-12-18 06:00:00Z"
                                     << "2026-12-18T06:00:00.000Z";
        QTest::newRow("words") << "yesterday"
                               << "";
        QTest::newRow("no minutes") << "2026-12-18T06"
                                    << "";
        QTest::newRow("month 13") << "2026-13-01"
                                  << "";
        QTest::newRow("hour 25") << "2026-12-18T25:00:00Z"
                                 << "";
        // A valid date in front does not help: text left over after it refuses the whole.
        QTest::newRow("injection") << "2026-12-18'; DROP TABLE attempts; --"
                                   << "";
        QTest::newRow("empty") << ""
                               << "";
    }
    void times() {
        QFETCH(QString, text);
        QFETCH(QString, utc);
        const QDateTime time = ParseTime(text);
        // An invalid QDateTime is how ParseTime refuses; only a valid one has a text to compare.
        QCOMPARE(time.isValid(), !utc.isEmpty());
        if (time.isValid())
            QCOMPARE(UtcText(time), utc);
    }

    // Without a zone a time is local: the local midnight of a date alone.
    void localTimes() {
        const QDateTime midnight = ParseTime("2026-12-18");
        // QDateTime made from a date and a time alone is in local time, so this holds in whatever
        // zone the test runs.
        QCOMPARE(midnight, QDateTime(QDate(2026, 12, 18), QTime(0, 0)));
        QCOMPARE(ParseTime("2026-12-18T08:15"), QDateTime(QDate(2026, 12, 18), QTime(8, 15)));
    }
};

// Runs with a QCoreApplication, so no display is needed. The .moc file has to be included below
// because a class with Q_OBJECT is defined in this source and not in a header.
QTEST_GUILESS_MAIN(TestLedgerFigures)
#include "tst_ledger_figures.moc"
