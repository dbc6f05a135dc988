// kestrane-station ledger dashboard as a process against a private PostgreSQL server: the
// figures' API against the ledger's own figures read directly, requests no server should
// take, the ledger going away and coming back, and the options.

#include "ledger/ledger_figures.h"
#include "ledger/ledger_totals.h"
#include "ledger/pg_connection.h"
#include "tests/common/doc_block.h"
#include "tests/common/pg_suite.h"
#include "tests/common/silent_server.h"
#include "tests/dashboard/dashboard_process.h"

#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QProcess>
#include <QTest>

using namespace kestrane;
using namespace kestrane::test;

namespace {

// Attempts of known outcome in the window 2026-01-05 06:00 to 14:00 UTC, and one just outside
// at each end (since is inclusive, until exclusive).
const QList<Attempt> KnownLine{
    {"'2026-01-05T05:59:59Z'", "line-1", "A", "record", "ok", "99", 100},
    {"'2026-01-05T06:10:00Z'", "line-1", "A", "record", "ok", "01", 200},
    {"'2026-01-05T06:20:00Z'", "line-1", "A", "record", "timeout", "02", 3000},
    {"'2026-01-05T06:25:00Z'", "line-1", "A", "record", "ok", "02", 210},
    {"'2026-01-05T07:05:00Z'", "line-1", "B", "record", "ok", "03", 220},
    {"'2026-01-05T07:15:00Z'", "line-1", "B", "record", "duplicate", "04", 150},
    {"'2026-01-05T06:30:00Z'", "line-2", "A", "record", "ok", "05", 190},
    {"'2026-01-05T08:10:00Z'", "line-2", "A", "record", "ok", "06", 180},
    {"'2026-01-05T08:20:00Z'", "line-2", "B", "record", "port_error", "", 2},
    {"'2026-01-05T09:00:00Z'", "line-3", "", "write-key", "ok", "01", 400},
    {"'2026-01-05T09:10:00Z'", "line-3", "", "write-key", "key_mismatch", "02", 410},
    {"'2026-01-05T09:12:00Z'", "line-3", "", "write-key", "key_mismatch", "02", 420},
    {"'2026-01-05T09:20:00Z'", "line-3", "", "write-key", "timeout", "03", 3000},
    {"'2026-01-05T14:00:00Z'", "line-1", "A", "record", "ok", "98", 100},
};
const QByteArray KnownWindow = "since=2026-01-05T06:00:00Z&until=2026-01-05T14:00:00Z";

QJsonObject Row(const QJsonArray &rows, const QString &job, const QString &station,
                const QString &slot = {}) {
    for (const QJsonValue &row : rows) {
        const QJsonObject object = row.toObject();
        if (object.value("job").toString() == job &&
            object.value("station").toString() == station &&
            object.value("slot").toString() == slot)
            return object;
    }
    return {};
}

// Debian's Python, whose prometheus_client reads an exposition as Prometheus does.
const QString Python = QStringLiteral("/usr/bin/python3");

// The families of an exposition as prometheus_client's parser reads them: [{name, type, help,
// samples: [[name, labels, value]]}]; empty with why on standard error when it refused it.
QJsonArray ParsedMetrics(const QByteArray &exposition, QByteArray *why) {
    QProcess python;
    python.start(Python, {"-c", "import json, sys\n"
                                "from prometheus_client.parser import "
                                "text_string_to_metric_families\n"
                                "print(json.dumps([{'name': f.name, 'type': f.type, "
                                "'help': f.documentation, 'samples': [[s.name, s.labels, s.value] "
                                "for s in f.samples]} for f in "
                                "text_string_to_metric_families(sys.stdin.read())]))\n"});
    python.write(exposition);
    python.closeWriteChannel();
    if (!python.waitForFinished(60000) || python.exitCode() != 0) {
        *why = python.readAllStandardError();
        return {};
    }
    return QJsonDocument::fromJson(python.readAllStandardOutput()).array();
}

// A series' key: its labels' values in order, those it lacks empty.
QString SeriesKey(const QJsonObject &labels, const QStringList &names) {
    QStringList values;
    for (const QString &name : names)
        values << labels.value(name).toString();
    return values.join(QChar(u'\x1f'));
}

// The samples of an exposition by family, as prometheus_client's parser reads it; empty with
// why when it refused it or a family lacks its help, a known type or the prefix, or comes twice.
QMap<QString, QJsonArray> Families(const QByteArray &exposition, QString *why) {
    QByteArray refused;
    const QJsonArray families = ParsedMetrics(exposition, &refused);
    *why = QString::fromUtf8(refused);
    QMap<QString, QJsonArray> samples;
    for (const QJsonValue &value : families) {
        const QJsonObject family = value.toObject();
        const QString name = family.value("name").toString();
        if (!name.startsWith("kestrane_") || family.value("help").toString().isEmpty() ||
            !QStringList({"counter", "gauge", "histogram"})
                 .contains(family.value("type").toString()) ||
            samples.contains(name)) {
            *why = QStringLiteral("a malformed family: ") + name;
            return {};
        }
        samples.insert(name, family.value("samples").toArray());
    }
    return samples;
}

// The counters' samples: "name job<US>station<US>slot" to value.
QMap<QString, double> Counters(const QMap<QString, QJsonArray> &samples) {
    QMap<QString, double> counted;
    for (const char *family : {"kestrane_attempts", "kestrane_attempts_passed"})
        for (const QJsonValue &sample : samples.value(QLatin1String(family))) {
            const QJsonArray s = sample.toArray();
            counted.insert(s.at(0).toString() + ' ' +
                               SeriesKey(s.at(1).toObject(), {"job", "station", "slot"}),
                           s.at(2).toDouble());
        }
    return counted;
}

} // namespace

class TestDashboard : public QObject {
    Q_OBJECT

    std::unique_ptr<PgCluster> cluster_;
    std::unique_ptr<Dashboard> dashboard_;

    QString Uri() const { return cluster_->Uri(QStringLiteral("kestrane")); }

    // What the ledger holds: a change by any request would show here.
    QByteArray Checksum() {
        return cluster_->Sql(QStringLiteral("SELECT count(*), md5(string_agg(a::text, ',' ORDER BY "
                                            "id)) FROM attempts a"),
                             QStringLiteral("kestrane"));
    }

    // The figures of the window read directly from the ledger, as the API should give them.
    QJsonObject Direct(const ledger::Window &window) {
        ledger::PgConnection connection;
        connection.Open(cluster_->Conninfo(QStringLiteral("kestrane")));
        QJsonObject figures = ledger::FiguresJson(ledger::ReadFigures(connection, window, 20));
        // Nothing of so small a line is cut to the dashboard's bounds.
        figures.insert(QStringLiteral("cut"), false);
        return figures;
    }

    // The ledger's counts as the counters should give them (Counters' keys).
    QMap<QString, double> LedgerCounters(const QString &db) {
        ledger::PgConnection connection;
        connection.Open(cluster_->Conninfo(db));
        const ledger::PgResult counts = connection.Exec(
            "SELECT job, station, coalesce(slot, ''), count(*), count(*) FILTER (WHERE code = "
            "'ok') FROM attempts GROUP BY 1, 2, 3");
        QMap<QString, double> expected;
        for (int i = 0; i < counts.Rows(); ++i) {
            const QString key = QStringList{QString::fromUtf8(counts.Value(i, 0)),
                                            QString::fromUtf8(counts.Value(i, 1)),
                                            QString::fromUtf8(counts.Value(i, 2))}
                                    .join(QChar(u'\x1f'));
            expected.insert("kestrane_attempts_total " + key, counts.Value(i, 3).toDouble());
            expected.insert("kestrane_attempts_passed_total " + key, counts.Value(i, 4).toDouble());
        }
        return expected;
    }

    // The counters of a scrape of port; empty when it did not parse.
    static QMap<QString, double> Scraped(quint16 port) {
        QString why;
        return Counters(Families(Get(port, "/metrics").body, &why));
    }

private slots:
    void initTestCase() {
        KESTRANE_START_PG_CLUSTER(cluster_);
        QVERIFY(MakeLedger(*cluster_, AttemptsSql(KnownLine)));
        // Today's attempts, for the default window.
        QVERIFY(!cluster_
                     ->Sql(AttemptsSql({{"now()", "line-4", "C", "record", "ok", "0A", 200},
                                        {"now()", "line-4", "C", "record", "timeout", "0B", 3000}}),
                           QStringLiteral("kestrane"))
                     .isNull());
        dashboard_ = std::make_unique<Dashboard>(Uri());
        QVERIFY(dashboard_->Port() > 0);
    }

    void cleanupTestCase() {
        if (dashboard_)
            QCOMPARE(dashboard_->Stop().exit, 0);
    }

    void figuresAreTheLedgersOwn_data() {
        QTest::addColumn<QByteArray>("query");
        QTest::addColumn<QString>("since");
        QTest::addColumn<QString>("until");
        QTest::newRow("UTC") << KnownWindow << "2026-01-05T06:00:00Z"
                             << "2026-01-05T14:00:00Z";
        QTest::newRow("with an offset, + encoded")
            << QByteArray("since=2026-01-05T07:00:00%2B01:00&until=2026-01-05T10:30:00.500%2B01:00")
            << "2026-01-05T06:00:00Z"
            << "2026-01-05T09:30:00.500Z";
        QTest::newRow("dates, local midnights")
            << QByteArray("until=2026-01-06&since=2026-01-05") << "2026-01-05T00:00:00"
            << "2026-01-06T00:00:00";
    }

    // The API gives what the ledger's figures give for the same window, read directly.
    void figuresAreTheLedgersOwn() {
        QFETCH(QByteArray, query);
        QFETCH(QString, since);
        QFETCH(QString, until);
        const HttpReply reply = Get(dashboard_->Port(), "/api/figures?" + query);
        QCOMPARE(reply.status, 200);
        const ledger::Window window{QDateTime::fromString(since, Qt::ISODateWithMs),
                                    QDateTime::fromString(until, Qt::ISODateWithMs)};
        QCOMPARE(reply.Json(), Direct(window));
    }

    // The known line's figures, counted by hand: what a station's row carries, the line's
    // failures most frequent first with their cumulative share, and what lies outside.
    void knownFigures() {
        const QJsonObject figures = Get(dashboard_->Port(), "/api/figures?" + KnownWindow).Json();
        const QJsonObject line1 = Row(figures.value("stations").toArray(), "record", "line-1");
        QCOMPARE(line1.value("attempts").toInt(), 5); // not the two outside the window
        QCOMPARE(line1.value("passed").toInt(), 3);
        QCOMPARE(line1.value("devices").toInt(), 4);
        QCOMPARE(line1.value("first_pass_yield").toDouble(), 0.5);
        QCOMPARE(line1.value("pass_rate").toDouble(), 0.6);
        QCOMPARE(line1.value("per_hour").toDouble(), 3.0 / 8);
        // A device that gave no CPU ID counts as one of its own.
        const QJsonObject line2 = Row(figures.value("stations").toArray(), "record", "line-2");
        QCOMPARE(line2.value("devices").toInt(), 3);
        QCOMPARE(Row(figures.value("slots").toArray(), "record", "line-1", "A")
                     .value("first_pass_yield")
                     .toDouble(),
                 0.5);
        QCOMPARE(Row(figures.value("stations").toArray(), "write-key", "line-3")
                     .value("pass_rate")
                     .toDouble(),
                 0.25);
        QStringList codes;
        QList<double> cumulative;
        for (const QJsonValue &failure : figures.value("failures").toArray()) {
            codes << failure.toObject().value("code").toString();
            cumulative << failure.toObject().value("cumulative_share").toDouble();
        }
        QCOMPARE(codes, (QStringList{"key_mismatch", "timeout", "duplicate", "port_error"}));
        QCOMPARE(cumulative, (QList<double>{2.0 / 6, 4.0 / 6, 5.0 / 6, 1.0}));
        QCOMPARE(figures.value("recent").toArray().size(), 16); // every attempt, fewer than 20
    }

    void defaultWindowIsTheCurrentShift_data() {
        QTest::addColumn<QString>("shifts");
        QTest::newRow("no shifts: the day") << QString();
        QTest::newRow("three shifts") << "06:00,14:00,22:00";
        QTest::newRow("one shift a day") << "07:30";
    }

    void defaultWindowIsTheCurrentShift() {
        QFETCH(QString, shifts);
        Dashboard dashboard(Uri(),
                            shifts.isEmpty() ? QStringList() : QStringList{"--shifts", shifts});
        QVERIFY(dashboard.Port() > 0);
        const QJsonObject figures = Get(dashboard.Port(), "/api/figures").Json();
        QString why;
        const ledger::Window expected = ledger::CurrentShift(
            QDateTime::currentDateTime(),
            shifts.isEmpty() ? std::vector<QTime>() : *ledger::ParseShiftStarts(shifts, &why));
        QCOMPARE(figures.value("since").toString(), ledger::UtcText(expected.since));
        QCOMPARE(figures.value("until").toString(), ledger::UtcText(expected.until));
        if (shifts.isEmpty())
            QCOMPARE(Row(figures.value("stations").toArray(), "record", "line-4")
                         .value("attempts")
                         .toInt(),
                     2);
        QCOMPARE(dashboard.Stop(SIGTERM).exit, 0);
    }

    // The ledger guide's read-only role is all the dashboard needs: its figures are the same.
    void viewerRoleReadsTheFigures() {
        const QString block = DocBlock("docs/ledger.md", "viewer role");
        QVERIFY(!block.isEmpty());
        QVERIFY2(!cluster_->Sql(block, QStringLiteral("kestrane")).isNull(),
                 qPrintable(cluster_->LastOutput()));
        Dashboard viewer(QStringLiteral("postgresql:///kestrane?host=%1&user=kestrane_viewer")
                             .arg(cluster_->SocketDir()));
        QVERIFY(viewer.Port() > 0);
        const HttpReply reply = Get(viewer.Port(), "/api/figures?" + KnownWindow);
        QCOMPARE(reply.status, 200);
        QCOMPARE(reply.Json(),
                 Direct({QDateTime::fromString("2026-01-05T06:00:00Z", Qt::ISODate),
                         QDateTime::fromString("2026-01-05T14:00:00Z", Qt::ISODate)}));
        QCOMPARE(viewer.Stop().exit, 0);
    }

    // Headers every answer carries, and those of each kind; HEAD gives GET's head.
    void answersCarryTheirHeaders_data() {
        QTest::addColumn<QByteArray>("target");
        QTest::addColumn<QByteArray>("type");
        QTest::addColumn<QByteArray>("cache");
        QTest::newRow("page") << QByteArray("/") << QByteArray("text/html; charset=utf-8")
                              << QByteArray("no-cache");
        QTest::newRow("script") << QByteArray("/dashboard.js")
                                << QByteArray("text/javascript; charset=utf-8")
                                << QByteArray("no-cache");
        QTest::newRow("style") << QByteArray("/dashboard.css")
                               << QByteArray("text/css; charset=utf-8") << QByteArray("no-cache");
        QTest::newRow("figures") << QByteArray("/api/figures?" + KnownWindow)
                                 << QByteArray("application/json; charset=utf-8")
                                 << QByteArray("no-store");
        QTest::newRow("not found") << QByteArray("/nothing")
                                   << QByteArray("application/json; charset=utf-8") << QByteArray();
    }

    void answersCarryTheirHeaders() {
        QFETCH(QByteArray, target);
        QFETCH(QByteArray, type);
        QFETCH(QByteArray, cache);
        const HttpReply get = Get(dashboard_->Port(), target);
        QCOMPARE(get.headers.value("content-type"), type);
        QCOMPARE(get.headers.value("content-security-policy"), QByteArray("default-src 'self'"));
        QCOMPARE(get.headers.value("x-content-type-options"), QByteArray("nosniff"));
        QCOMPARE(get.headers.value("referrer-policy"), QByteArray("no-referrer"));
        QCOMPARE(get.headers.value("cache-control"), cache);
        QCOMPARE(get.headers.value("content-length").toLongLong(), get.body.size());
        const HttpReply head = Get(dashboard_->Port(), target, "HEAD");
        QCOMPARE(head.status, get.status);
        QCOMPARE(head.headers.value("content-length"), get.headers.value("content-length"));
        QCOMPARE(head.headers.value("content-type"), type);
    }

    // The page takes no inline script (the policy would stop it) and its parts are served.
    void pageLoadsOnlyItsOwnFiles() {
        const QByteArray page = Get(dashboard_->Port(), "/").body;
        QVERIFY(page.contains("<script src=\"/dashboard.js\""));
        QVERIFY(page.contains("href=\"/dashboard.css\""));
        QCOMPARE(page.count("<script"), 1);
        QVERIFY(!page.contains("http://") && !page.contains("https://"));
        QVERIFY(page.contains("data-refresh=\"5\""));
    }

    void requestsNoServerShouldTake_data() {
        QTest::addColumn<QByteArray>("request");
        QTest::addColumn<QList<int>>("statuses"); // 0: the connection closed without an answer
        const auto get = [](const QByteArray &target) {
            return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
        };
        QTest::newRow("parent path") << get("/../etc/passwd") << QList<int>{404};
        QTest::newRow("encoded parent") << get("/%2e%2e/") << QList<int>{404};
        QTest::newRow("encoded parent of a file")
            << get("/%2e%2e/%2e%2e/etc/passwd") << QList<int>{404};
        QTest::newRow("below the API") << get("/api/figures/../../x") << QList<int>{404};
        QTest::newRow("a script's folder") << get("/dashboard.js/") << QList<int>{404};
        QTest::newRow("20 kB path") << get('/' + QByteArray(20000, 'a')) << QList<int>{414};
        QTest::newRow("100 kB header")
            << QByteArray("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Big: " + QByteArray(100000, 'b') +
                          "\r\n\r\n")
            << QList<int>{431};
        QByteArray many = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n";
        for (int i = 0; i < 1000; ++i)
            many += "X-Field-" + QByteArray::number(i) + ": v\r\n";
        QTest::newRow("1000 headers") << QByteArray(many + "\r\n") << QList<int>{431};
        for (const char *method : {"POST", "PUT", "DELETE", "TRACE", "OPTIONS", "PATCH"})
            QTest::addRow("%s", method)
                << QByteArray(
                       QByteArray(method) +
                       " /api/figures HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 5\r\n\r\n"
                       "hello")
                << QList<int>{405};
        QTest::newRow("CONNECT")
            << QByteArray("CONNECT 127.0.0.1:5432 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
            << QList<int>{405, 400};
        QTest::newRow("an unknown method") << get("/").replace("GET", "BREW") << QList<int>{400};
        QTest::newRow("not HTTP") << QByteArray("HELLO THERE\r\n\r\n") << QList<int>{400, 0};
        QTest::newRow("HTTP/2.0") << get("/").replace("HTTP/1.1", "HTTP/2.0") << QList<int>{400};
        QTest::newRow("bytes of TLS")
            << QByteArray("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11) << QList<int>{400, 0};
        QTest::newRow("an unknown parameter")
            << get("/api/figures?since=2026-01-05&x=1") << QList<int>{400};
        QTest::newRow("since twice")
            << get("/api/figures?since=2026-01-05&since=2026-01-04") << QList<int>{400};
        QTest::newRow("not a time") << get("/api/figures?since=yesterday") << QList<int>{400};
        QTest::newRow("an empty time") << get("/api/figures?until=") << QList<int>{400};
        QTest::newRow("SQL in a time")
            << get("/api/figures?since=2026-01-05%27%3B%20DELETE%20FROM%20attempts%3B--")
            << QList<int>{400};
        QTest::newRow("since after until")
            << get("/api/figures?since=2026-01-06&until=2026-01-05") << QList<int>{400};
        QTest::newRow("since equals until")
            << get("/api/figures?since=2026-01-05&until=2026-01-05") << QList<int>{400};
        QTest::newRow("32 days") << get("/api/figures?since=2026-01-01&until=2026-02-02")
                                 << QList<int>{400};
        QTest::newRow("70 kB request line") << get('/' + QByteArray(70000, 'a')) << QList<int>{414};
        QTest::newRow("HTTP/1.1 without Host")
            << QByteArray("GET / HTTP/1.1\r\nConnection: close\r\n\r\n") << QList<int>{400};
        QTest::newRow("HTTP/1.0 without Host")
            << QByteArray("GET / HTTP/1.0\r\n\r\n") << QList<int>{200};
        QTest::newRow("Host twice")
            << QByteArray("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nHost: 127.0.0.1\r\n\r\n")
            << QList<int>{400};
        QTest::newRow("Content-Length twice")
            << QByteArray("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n"
                          "Content-Length: 40\r\n\r\n" +
                          get("/nothing"))
            << QList<int>{400};
        QTest::newRow("a body on GET")
            << QByteArray("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 4\r\n\r\nGET ")
            << QList<int>{200};
    }

    // Each gets its error (or the connection ends), and then the server still answers and the
    // ledger is as it was.
    void requestsNoServerShouldTake() {
        QFETCH(QByteArray, request);
        QFETCH(QList<int>, statuses);
        const QByteArray before = Checksum();
        QVERIFY(!before.isEmpty());
        const HttpReply reply = Exchange(dashboard_->Port(), request);
        QVERIFY2(statuses.contains(reply.status), qPrintable(QString::number(reply.status)));
        if (reply.status == 405)
            QCOMPARE(reply.headers.value("allow"), QByteArray("GET, HEAD"));
        if (reply.status >= 400)
            QVERIFY2(!reply.Json().value("message").toString().isEmpty(), reply.body.constData());
        QCOMPARE(Get(dashboard_->Port(), "/api/figures?" + KnownWindow).status, 200);
        QCOMPARE(Checksum(), before);
    }

    // A request with a body ends its connection: the body is never read as the next request.
    void bodyIsNeverARequest() {
        const QByteArray smuggled = "GET /nothing HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
        const QByteArray request = "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " +
                                   QByteArray::number(smuggled.size()) + "\r\n\r\n" + smuggled;
        const HttpReply reply = Exchange(dashboard_->Port(), request);
        QCOMPARE(reply.status, 405);
        QCOMPARE(reply.headers.value("connection"), QByteArray("close"));
    }

    // A client that says nothing, or stops halfway, is let go within the limits (here a
    // fifth of them: 1 s to start, 2 s for a request).
    void silentClientsAreLetGo_data() {
        QTest::addColumn<QByteArray>("request");
        QTest::newRow("nothing") << QByteArray();
        QTest::newRow("half a request line") << QByteArray("GET /api/fig");
        QTest::newRow("headers without their end")
            << QByteArray("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n");
    }

    void silentClientsAreLetGo() {
        QFETCH(QByteArray, request);
        QElapsedTimer timer;
        timer.start();
        const HttpReply reply = Exchange(dashboard_->Port(), request);
        QVERIFY(reply.status == 0 || reply.status == 400);
        QVERIFY2(timer.elapsed() < 5000, qPrintable(QString::number(timer.elapsed())));
    }

    // Requests sent together on one connection are answered in turn, and a refused one ends
    // the connection: what follows it is not read as a request.
    void keepsAliveUntilARefusal() {
        QByteArray requests;
        for (int i = 0; i < 3; ++i)
            requests += "GET /api/figures?" + KnownWindow + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
        requests += "GET /nothing HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
        requests += "GET / HTTP/9.9\r\nHost: 127.0.0.1\r\n\r\n";
        requests += "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
        const QByteArray answers = Exchange(dashboard_->Port(), requests, false, 15000, true).body;
        QCOMPARE(answers.count("HTTP/1.1 200 OK\r\n"), 3);
        QCOMPARE(answers.count("HTTP/1.1 404 Not Found\r\n"), 1);
        QCOMPARE(answers.count("HTTP/1.1 400 Bad Request\r\n"), 1);
        QCOMPARE(answers.count("HTTP/1.1 "), 5);
    }

    // /metrics read by Prometheus' own parser: every family with its help and type, the
    // counters the ledger's counts, the histogram cumulative up to its count, the shift's
    // gauges the ledger's figures; a station's name that holds a quote, a backslash and a line
    // feed (an old row or an administrator's can) comes back whole, breaking nothing.
    void metricsAreTheLedgersCounts() {
        if (QProcess::execute(Python, {"-c", "import prometheus_client.parser"}) != 0)
            QSKIP("Debian's python3-prometheus-client is not installed (scripts/install-deps.sh "
                  "--tests installs it)");
        const QString db = QStringLiteral("metrics");
        QVERIFY(!CreateLedger(*cluster_, db).isEmpty());
        const QString hostile = QStringLiteral("q\"uote\\back\nslash");
        const QString hostileSlot = QStringLiteral("s\"\\\n} 1");
        QVERIFY(!cluster_
                     ->Sql(AttemptsSql(
                               {{"now()", "line-1", "A", "record", "ok", "01", 100},
                                {"now()", "line-1", "A", "record", "timeout", "02", 3000},
                                {"now()", "line-1", "A", "record", "ok", "02", 101},
                                {"now()", "line-1", "", "record", "ok", "03", 250},
                                {"now()", hostile, "B", "record", "ok", "04", 150000},
                                {"now()", hostile, hostileSlot, "record", "duplicate", "05", 90},
                                {"now()", hostile, hostileSlot, "write-key", "ok", "05", 400}}),
                           db)
                     .isNull());
        // The older ones as received an hour ago, one gone (an id never committed): kept
        // between reads, the newer counted at each.
        QVERIFY(!cluster_
                     ->Sql("UPDATE attempts SET received_at = now() - interval '1 hour' "
                           "WHERE id <= 5; DELETE FROM attempts WHERE id = 3",
                           db)
                     .isNull());
        Dashboard dashboard(cluster_->Uri(db));
        QVERIFY(dashboard.Port() > 0);
        const HttpReply reply = Get(dashboard.Port(), "/metrics");
        QCOMPARE(reply.status, 200);
        QCOMPARE(reply.headers.value("content-type"),
                 QByteArray("text/plain; version=0.0.4; charset=utf-8"));
        QString why;
        const QMap<QString, QJsonArray> samples = Families(reply.body, &why);
        QVERIFY2(!samples.isEmpty(), qPrintable(why));
        const auto only = [&](const char *family) {
            return samples.value(QLatin1String(family)).first().toArray().at(2).toDouble();
        };
        QCOMPARE(only("kestrane_ledger_up"), 1.0);
        QVERIFY(only("kestrane_figures_age_seconds") >= 0);
        QCOMPARE(only("kestrane_metrics_cut"), 0.0);

        // The counters: the ledger's counts per job, station and slot.
        const QMap<QString, double> counted = Counters(samples);
        QCOMPARE(counted, LedgerCounters(db));
        QVERIFY(counted.contains("kestrane_attempts_total record\x1f" + hostile + "\x1f" +
                                 hostileSlot));
        ledger::PgConnection connection;
        connection.Open(cluster_->Conninfo(db));
        const QStringList place{"job", "station", "slot"};

        // The histogram: per job and station, each bucket the attempts of at most its bound,
        // cumulative, +Inf their count.
        QMap<QString, QList<qint64>> times;
        const ledger::PgResult durations =
            connection.Exec("SELECT job, station, duration_ms FROM attempts");
        for (int i = 0; i < durations.Rows(); ++i)
            times[QString::fromUtf8(durations.Value(i, 0)) + u'\x1f' +
                  QString::fromUtf8(durations.Value(i, 1))]
                << durations.Value(i, 2).toLongLong();
        QMap<QString, QList<QPair<double, double>>> buckets;
        QMap<QString, double> count, sum;
        for (const QJsonValue &sample : samples.value("kestrane_job_duration_seconds")) {
            const QJsonArray s = sample.toArray();
            const QJsonObject labels = s.at(1).toObject();
            const QString key = SeriesKey(labels, {"job", "station"});
            const QString name = s.at(0).toString();
            if (name.endsWith("_bucket"))
                buckets[key] << QPair{labels.value("le").toString().toDouble(), s.at(2).toDouble()};
            else
                (name.endsWith("_count") ? count : sum)[key] = s.at(2).toDouble();
        }
        QCOMPARE(buckets.keys(), times.keys());
        for (auto series = buckets.begin(); series != buckets.end(); ++series) {
            const QList<qint64> &ms = times.value(series.key());
            QCOMPARE(series->size(), int(ledger::JobTimeBoundsMs.size()) + 1);
            QCOMPARE(series->last().first, qInf());
            QCOMPARE(series->last().second, count.value(series.key()));
            QCOMPARE(count.value(series.key()), double(ms.size()));
            double previous = 0, total = 0;
            for (const qint64 d : ms)
                total += double(d) / 1000;
            QVERIFY(qAbs(sum.value(series.key()) - total) < 1e-9);
            for (const auto &[le, atMost] : *series) {
                QVERIFY2(atMost >= previous, qPrintable(series.key()));
                previous = atMost;
                const auto within =
                    std::count_if(ms.begin(), ms.end(), [le](qint64 d) { return d <= le * 1000; });
                QCOMPARE(atMost, double(within));
            }
        }

        // The gauges: the current shift's yield and rate, as the page's figures give them.
        const ledger::Figures shift =
            ledger::ReadFigures(connection, ledger::CurrentShift(QDateTime::currentDateTime(), {}));
        QMap<QString, double> shown, figured;
        for (const ledger::JobFigures &row : shift.jobs) {
            const QString key = QStringList{row.job, row.station, row.slot}.join(QChar(u'\x1f'));
            if (row.firstPassYield)
                figured.insert("kestrane_first_pass_yield " + key, *row.firstPassYield);
            if (row.perHour)
                figured.insert("kestrane_devices_per_hour " + key, *row.perHour);
        }
        for (const char *family : {"kestrane_first_pass_yield", "kestrane_devices_per_hour"})
            for (const QJsonValue &sample : samples.value(QLatin1String(family))) {
                const QJsonArray s = sample.toArray();
                shown.insert(s.at(0).toString() + ' ' + SeriesKey(s.at(1).toObject(), place),
                             s.at(2).toDouble());
            }
        QCOMPARE(shown.keys(), figured.keys());
        QCOMPARE(shown.value("kestrane_first_pass_yield record\x1f\x1f"), 3.0 / 5);
        // Devices per hour run on with the clock between the two reads.
        for (auto figure = figured.begin(); figure != figured.end(); ++figure)
            QVERIFY2(qAbs(shown.value(figure.key()) - *figure) <= 0.05 * *figure + 1e-9,
                     qPrintable(figure.key()));
        QCOMPARE(dashboard.Stop().exit, 0);
    }

    // An attempt whose transaction took longer than the time an id is let settle (a station
    // stopped between its write and its commit): its id below those counted and kept, its
    // time of receipt old. The check of the kept ids finds it, and the counters come back to
    // the ledger's counts within a few reads.
    void metricsCatchALateCommit() {
        if (QProcess::execute(Python, {"-c", "import prometheus_client.parser"}) != 0)
            QSKIP("Debian's python3-prometheus-client is not installed (scripts/install-deps.sh "
                  "--tests installs it)");
        const QString db = QStringLiteral("late");
        QVERIFY(!CreateLedger(*cluster_, db).isEmpty());
        QList<Attempt> attempts;
        for (int i = 0; i < 6; ++i)
            attempts << Attempt{
                "now()", "line-1", "A", "record", i % 3 ? "ok" : "timeout", QString::number(i),
                100 * i};
        QVERIFY(!cluster_
                     ->Sql(AttemptsSql(attempts) +
                               "; UPDATE attempts SET received_at = now() - interval '1 hour';"
                               "DELETE FROM attempts WHERE id = 2",
                           db)
                     .isNull());
        // Reads a tenth of a second apart, so a dozen of them take a moment.
        Dashboard dashboard(cluster_->Uri(db), {"--refresh", "1"});
        QVERIFY(dashboard.Port() > 0);
        QCOMPARE(Scraped(dashboard.Port()), LedgerCounters(db));
        QVERIFY(!cluster_
                     ->Sql("INSERT INTO attempts (id, at, received_at, station, port, job, code, "
                           "message, token) OVERRIDING SYSTEM VALUE VALUES (2, now(), now() - "
                           "interval '1 hour', 'line-1', 'ttyUSB0', 'record', 'ok', 'm', 't-late')",
                           db)
                     .isNull());
        // By the clock: each scrape starts a parser, which QTRY's count of waits leaves out.
        const QMap<QString, double> expected = LedgerCounters(db);
        QMap<QString, double> scraped;
        const QDeadlineTimer deadline(20000);
        while ((scraped = Scraped(dashboard.Port())) != expected && !deadline.hasExpired())
            QTest::qWait(100);
        QCOMPARE(scraped, expected);
        QCOMPARE(dashboard.Stop().exit, 0);
    }

    // A ledger that never answers: 503 within the bound, never a hang.
    void silentLedgerIs503WithinTheBound() {
        SilentListener silent;
        QVERIFY(silent.Port() > 0);
        Dashboard dashboard(silent.Conninfo(), {"--ledger-wait", "1"});
        QVERIFY(dashboard.Port() > 0);
        QElapsedTimer timer;
        timer.start();
        const HttpReply reply = Get(dashboard.Port(), "/api/figures");
        QCOMPARE(reply.status, 503);
        QVERIFY2(timer.elapsed() < 4000, qPrintable(QString::number(timer.elapsed())));
        QCOMPARE(reply.Json().value("error").toString(), QStringLiteral("ledger_error"));
        QCOMPARE(reply.headers.value("content-type"),
                 QByteArray("application/json; charset=utf-8"));
        // While it waits, the page itself is served.
        QCOMPARE(Get(dashboard.Port(), "/").status, 200);
        // Prometheus learns that the ledger is out of reach, within the same bound.
        timer.restart();
        const HttpReply metrics = Get(dashboard.Port(), "/metrics");
        QVERIFY2(timer.elapsed() < 4000, qPrintable(QString::number(timer.elapsed())));
        QCOMPARE(metrics.status, 200);
        QVERIFY2(metrics.body.contains("\nkestrane_ledger_up 0\n"), metrics.body.constData());
        QVERIFY(!metrics.body.contains("kestrane_attempts_total"));
        const StationRun run = dashboard.Stop(SIGTERM);
        QCOMPARE(run.exit, 0);
        QVERIFY(run.err.contains("the ledger cannot be read"));
    }

    // The ledger stopped and started again: 503 while it is gone, figures once it is back, on
    // a new session opened by the next request.
    void ledgerGoneAndBack() {
        const QByteArray target = "/api/figures?" + KnownWindow;
        QCOMPARE(Get(dashboard_->Port(), target).status, 200);
        QVERIFY(cluster_->Stop(QStringLiteral("immediate")));
        QElapsedTimer timer;
        timer.start();
        HttpReply reply;
        // A kept answer may serve for a few milliseconds still.
        QTRY_COMPARE_WITH_TIMEOUT((reply = Get(dashboard_->Port(), target)).status, 503, 15000);
        QVERIFY2(timer.elapsed() < 12000, qPrintable(QString::number(timer.elapsed())));
        QVERIFY(!reply.Json().value("message").toString().isEmpty());
        QVERIFY(cluster_->Start());
        QTRY_COMPARE_WITH_TIMEOUT(Get(dashboard_->Port(), target).status, 200, 15000);
        QCOMPARE(Get(dashboard_->Port(), target).Json(),
                 Direct({QDateTime::fromString("2026-01-05T06:00:00Z", Qt::ISODate),
                         QDateTime::fromString("2026-01-05T14:00:00Z", Qt::ISODate)}));
    }

    void optionsRefused_data() {
        QTest::addColumn<QStringList>("options");
        QTest::addColumn<QString>("says");
        for (const char *listen :
             {"8080", "127.0.0.1", "127.0.0.1:", "127.0.0.1:70000", "127.0.0.1:-1", "127.0.0.1:+80",
              "::1:8080", "[::1]", "[127.0.0.1]:80", "127.1:8080", "example.com:80", ":8080",
              "[fe80::1%eth0]:80"})
            QTest::addRow("--listen %s", listen) << QStringList{"--listen", listen} << "--listen";
        for (const char *shifts : {"6:00", "06:00,06:00", "25:00", "", "06:00;14:00"})
            QTest::addRow("--shifts '%s'", shifts) << QStringList{"--shifts", shifts} << "--shifts";
        for (const char *refresh : {"0", "-5", "1.5", "3601", "soon"})
            QTest::addRow("--refresh %s", refresh)
                << QStringList{"--refresh", refresh} << "--refresh";
    }

    // A malformed option is a usage error: exit 2, nothing served.
    void optionsRefused() {
        QFETCH(QStringList, options);
        QFETCH(QString, says);
        const StationRun run =
            RunStation(QStringList{"ledger", "dashboard", "--json", "--ledger", Uri()} + options);
        QCOMPARE(run.exit, 2);
        const QList<QJsonObject> errors = EventLines(run.err);
        QCOMPARE(errors.size(), 1);
        QCOMPARE(errors.first().value("code").toString(), QStringLiteral("usage"));
        QVERIFY2(errors.first().value("message").toString().contains(says), run.err.constData());
        QVERIFY(!run.out.contains("listening"));
    }

    // A port another listener holds, or an address not of this machine: exit 17 with why.
    void cannotListen_data() {
        QTest::addColumn<bool>("taken");
        QTest::addColumn<QString>("listen");
        QTest::addColumn<QString>("says");
        QTest::newRow("port in use") << true << QString() << "in use";
        // TEST-NET-1: an address no machine here has; nothing is sent to it.
        QTest::newRow("not this machine's") << false << "192.0.2.1:8080"
                                            << "assign";
    }

    void cannotListen() {
        QFETCH(bool, taken);
        QFETCH(QString, listen);
        QFETCH(QString, says);
        std::unique_ptr<Dashboard> holder;
        if (taken) {
            holder = std::make_unique<Dashboard>(Uri());
            QVERIFY(holder->Port() > 0);
            listen = QStringLiteral("127.0.0.1:%1").arg(holder->Port());
        }
        const StationRun run =
            RunStation({"ledger", "dashboard", "--json", "--ledger", Uri(), "--listen", listen});
        QCOMPARE(run.exit, 17);
        const QList<QJsonObject> errors = EventLines(run.err);
        QCOMPARE(errors.size(), 1);
        QCOMPARE(errors.first().value("code").toString(), QStringLiteral("listen_error"));
        QVERIFY2(errors.first().value("message").toString().contains(says), run.err.constData());
        if (holder)
            QCOMPARE(Get(holder->Port(), "/").status, 200); // the holder is undisturbed
    }

    // Beyond loopback it serves, and says on standard error that the page has no login.
    void notLoopbackWarns_data() {
        QTest::addColumn<QString>("listen");
        QTest::addColumn<bool>("warns");
        QTest::newRow("any address") << "0.0.0.0:0" << true;
        QTest::newRow("loopback") << "127.0.0.1:0" << false;
        QTest::newRow("localhost") << "localhost:0" << false;
    }

    void notLoopbackWarns() {
        QFETCH(QString, listen);
        QFETCH(bool, warns);
        Dashboard dashboard(Uri(), {}, FastLimits, listen);
        QVERIFY(dashboard.Port() > 0);
        QCOMPARE(Get(dashboard.Port(), "/").status, 200); // reached over 127.0.0.1
        const StationRun run = dashboard.Stop(SIGTERM);
        QCOMPARE(run.exit, 0);
        const QList<QJsonObject> events = EventLines(run.out);
        QCOMPARE(events.size(), 2);
        QCOMPARE(events.at(1).value("loopback").toBool(), !warns);
        QCOMPARE(run.err.contains("no login"), warns);
    }

    // A signal as soon as the address is known ends the run cleanly, never a server left
    // running: a race that shows once in many starts on a busy machine, so twenty of them.
    void stopsRightAfterListening() {
        for (int i = 0; i < 20; ++i) {
            Dashboard dashboard(Uri());
            QVERIFY(dashboard.Port() > 0);
            QCOMPARE(dashboard.Stop(i % 2 ? SIGINT : SIGTERM).exit, 0);
        }
    }

    void ipv6Loopback() {
        const int probe = ::socket(AF_INET6, SOCK_STREAM, 0);
        sockaddr_in6 address{};
        address.sin6_family = AF_INET6;
        address.sin6_addr = in6addr_loopback;
        const bool v6 = probe >= 0 &&
                        ::bind(probe, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
        if (probe >= 0)
            ::close(probe);
        if (!v6)
            QSKIP("this machine has no IPv6 loopback");
        Dashboard dashboard(Uri(), {}, FastLimits, QStringLiteral("[::1]:0"));
        QVERIFY(dashboard.Port() > 0);
        QCOMPARE(dashboard.Url(), QStringLiteral("http://[::1]:%1/").arg(dashboard.Port()));
        QCOMPARE(dashboard.Stop().exit, 0);
    }
};

QTEST_GUILESS_MAIN(TestDashboard)
#include "tst_dashboard.moc"
