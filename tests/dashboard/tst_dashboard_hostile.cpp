// kestrane-station ledger dashboard against clients that mean it harm, each played by the test
// itself over loopback (every client its own 127.x address where the server counts per
// address): a thousand slow connections beside a browser's requests, one address opening
// more than its share, a flood of distinct windows beside the page's own request, ranges that
// ask for the answer a thousand times, and Host names that are not the dashboard's. A
// client's wait is judged by a generous time-out on its answer, never by timing it.

#include "dashboard/figures_bounds.h"
#include "tests/common/pg_suite.h"
#include "tests/dashboard/dashboard_process.h"

#include <QJsonArray>
#include <QTest>

#include <poll.h>

#include <atomic>
#include <thread>

using namespace kestrane;
using namespace kestrane::test;

namespace {

// A browser's wait, generous on a loaded machine; the servers that fail keep it far longer.
constexpr int BrowserWaitMs = 5000;

QByteArray GetFrom(const QByteArray &target, const QByteArray &host = "127.0.0.1") {
    return "GET " + target + " HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n";
}

// A month of attempts before today, so that a window of it is a long read for the ledger.
const QString MonthBeforeToday = QStringLiteral(
    "INSERT INTO attempts (at, station, slot, port, job, code, message, cpu_id, duration_ms, "
    "token) SELECT now() - interval '2 days' - g * interval '25 seconds', 'line-' || g % 8, "
    "chr(65 + g % 4), 'ttyUSB0', 'record', CASE WHEN g % 9 = 0 THEN 'timeout' ELSE 'ok' END, "
    "'m', upper(to_hex(g % 70000)), 200 + g % 100, 'bulk-' || g FROM generate_series(1, 100000) g");

} // namespace

class TestDashboardHostile : public QObject {
    Q_OBJECT

    std::unique_ptr<PgCluster> cluster_;
    // With the test's limits, for the requests that need no limit of their own.
    std::unique_ptr<Dashboard> dashboard_;

    QString Uri() const { return cluster_->Uri(QStringLiteral("kestrane")); }

private slots:
    void initTestCase() {
        KESTRANE_START_PG_CLUSTER(cluster_);
        QVERIFY(MakeLedger(*cluster_, LineSql(4)));
        QVERIFY(!cluster_->Sql(MonthBeforeToday, QStringLiteral("kestrane")).isNull());
        dashboard_ = std::make_unique<Dashboard>(
            Uri(), QStringList{"--allow-host", "screen.example", "--allow-host", "10.0.0.9"});
        QVERIFY(dashboard_->Port() > 0);
    }

    void cleanupTestCase() {
        if (dashboard_)
            QCOMPARE(dashboard_->Stop().exit, 0);
    }

    // A thousand connections hold part of a request (from 20 addresses, within the limit per
    // address) with the server's real limits; a browser's page, script and figures are
    // answered beside them.
    void slowClientsLeaveRoomForTheBrowser() {
        Dashboard dashboard(Uri(), {}, {});
        QVERIFY(dashboard.Port() > 0);
        const SlowClients slow(dashboard.Port(), 1000, 20);
        for (const QByteArray target : {"/", "/dashboard.js", "/api/figures"}) {
            const HttpReply reply =
                Exchange(dashboard.Port(), GetFrom(target), false, BrowserWaitMs);
            QVERIFY2(reply.status == 200, target.constData());
        }
        // All of them were taken, and held.
        QVERIFY2(slow.Sent() >= 900, qPrintable(QString::number(slow.Sent())));
        QCOMPARE(slow.ClosedWithin(0), 0);
        QCOMPARE(dashboard.Stop(SIGTERM).exit, 0);
    }

    // One address gets HttpLimits' share of connections (64); the rest are closed at once,
    // and another address is served all the while.
    void oneAddressHasItsShare() {
        Dashboard dashboard(Uri(), {}, {});
        QVERIFY(dashboard.Port() > 0);
        const SlowClients greedy(dashboard.Port(), 100, 1, 4);
        QCOMPARE(greedy.Sent(), 100);
        QCOMPARE(greedy.ClosedWithin(500), 100 - 64);
        QCOMPARE(Exchange(dashboard.Port(), GetFrom("/"), false, BrowserWaitMs).status, 200);
        QCOMPARE(dashboard.Stop(SIGTERM).exit, 0);
    }

    // 31 clients ask for distinct long windows as fast as they are answered; the page's own
    // request (the current shift) is answered beside them, and the flood is refused in part
    // with 429 or 503 and when to try again.
    void windowFloodLeavesThePageItsFigures() {
        // The test's limits: the page's figures are kept half a second, so that the page's
        // requests below need the ledger again, not the figures kept before the flood.
        Dashboard dashboard(Uri());
        QVERIFY(dashboard.Port() > 0);
        QCOMPARE(Get(dashboard.Port(), "/api/figures").status, 200); // the page's, once
        std::atomic<bool> stop = false;
        std::atomic<int> refused = 0, answered = 0;
        std::vector<std::thread> flood;
        for (int client = 0; client < 31; ++client)
            flood.emplace_back([&, client] {
                const QByteArray source = "127.0.5." + QByteArray::number(client + 1);
                for (int i = 0; !stop; ++i) {
                    const QByteArray since = QDateTime::currentDateTimeUtc()
                                                 .addDays(-30)
                                                 .addSecs(client * 1000 + i)
                                                 .toString(Qt::ISODate)
                                                 .toLatin1();
                    const HttpReply reply =
                        Exchange(dashboard.Port(), GetFrom("/api/figures?since=" + since), false,
                                 30000, false, source.constData());
                    if ((reply.status == 429 || reply.status == 503) &&
                        reply.headers.contains("retry-after"))
                        ++refused;
                    else if (reply.status == 200)
                        ++answered;
                }
            });
        QTest::qWait(1000); // the flood under way
        int page = 0;
        for (int i = 0; i < 3; ++i)
            page +=
                Exchange(dashboard.Port(), GetFrom("/api/figures"), false, BrowserWaitMs).status ==
                200;
        stop = true;
        for (std::thread &thread : flood)
            thread.join();
        QCOMPARE(page, 3);
        QVERIFY(refused > 0);
        QVERIFY(answered > 0);
        QCOMPARE(dashboard.Stop(SIGTERM).exit, 0);
    }

    void ranges_data() {
        QTest::addColumn<QByteArray>("target");
        QTest::addColumn<QByteArray>("range");
        QTest::addColumn<int>("status");
        QTest::addColumn<int>("bytes"); // -1: the whole answer
        QByteArray many = "bytes=0-";
        for (int i = 1; i < 1024; ++i)
            many += ",0-";
        QTest::newRow("1024 ranges of the script")
            << QByteArray("/dashboard.js") << many << 200 << -1;
        QTest::newRow("1024 ranges of the figures")
            << QByteArray("/api/figures") << many << 200 << -1;
        QTest::newRow("two ranges")
            << QByteArray("/dashboard.js") << QByteArray("bytes=0-9,20-29") << 200 << -1;
        QTest::newRow("one range")
            << QByteArray("/dashboard.js") << QByteArray("bytes=0-9") << 206 << 10;
    }

    // At most one range is served; more get the whole answer once.
    void ranges() {
        QFETCH(QByteArray, target);
        QFETCH(QByteArray, range);
        QFETCH(int, status);
        QFETCH(int, bytes);
        const QByteArray whole = Get(dashboard_->Port(), target).body;
        const HttpReply reply =
            Exchange(dashboard_->Port(), "GET " + target +
                                             " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
                                             "Range: " +
                                             range + "\r\n\r\n");
        QCOMPARE(reply.status, status);
        QCOMPARE(reply.body.size(), bytes < 0 ? whole.size() : bytes);
    }

    void hostNames_data() {
        QTest::addColumn<QByteArray>("host");
        QTest::addColumn<int>("status");
        QTest::newRow("a foreign name") << QByteArray("attacker.example") << 421;
        QTest::newRow("a foreign name with the port") << QByteArray("attacker.example:8080") << 421;
        QTest::newRow("loopback's address as a subdomain")
            << QByteArray("127.0.0.1.attacker.example") << 421;
        QTest::newRow("localhost as a suffix") << QByteArray("evillocalhost") << 421;
        QTest::newRow("another machine's address") << QByteArray("192.0.2.7") << 421;
        QTest::newRow("empty: as none") << QByteArray("") << 400;
        QTest::newRow("IPv6 without brackets") << QByteArray("::1") << 421;
        QTest::newRow("loopback") << QByteArray("127.0.0.1") << 200;
        QTest::newRow("loopback with a port") << QByteArray("127.0.0.1:8080") << 200;
        QTest::newRow("another loopback address") << QByteArray("127.1.2.3") << 200;
        QTest::newRow("localhost") << QByteArray("LocalHost:8080") << 200;
        QTest::newRow("IPv6 loopback") << QByteArray("[::1]:8080") << 200;
        QTest::newRow("an allowed name") << QByteArray("screen.example") << 200;
        QTest::newRow("an allowed name, its case and final dot")
            << QByteArray("Screen.Example.:80") << 200;
    }

    // Only the dashboard's own names get anything of the page or the figures.
    void hostNames() {
        QFETCH(QByteArray, host);
        QFETCH(int, status);
        for (const QByteArray target : {"/", "/api/figures"}) {
            const HttpReply reply = Exchange(dashboard_->Port(), GetFrom(target, host));
            QCOMPARE(reply.status, status);
            if (status >= 400) {
                QVERIFY(!reply.Json().value("error").toString().isEmpty());
                QVERIFY(!reply.body.contains("cpu_id") && !reply.body.contains("line-1"));
            }
        }
    }

    // Whatever the ledger holds, the figures stay within their bound: far more stations,
    // slots, codes and longer names than the bounds take.
    void figuresAreBounded() {
        const QString db = QStringLiteral("bounded");
        QVERIFY(!CreateLedger(*cluster_, db).isEmpty());
        QVERIFY(!cluster_
                     ->Sql(QStringLiteral(
                               "INSERT INTO attempts (at, station, slot, port, job, code, message, "
                               "cpu_id, duration_ms, token) SELECT now() - g * interval '9 "
                               "seconds', 'station-' || g % 700 || repeat('s', 200), "
                               "'slot-' || g % 150 || repeat('\"', 100), 'port-' || "
                               "repeat('\u0001', 300), 'job-' || g % 20, 'code-' || g % 400 || "
                               "repeat('c', 200), 'm', repeat('F', 300), g % 1000, 'big-' || g "
                               "FROM generate_series(1, 12000) g"),
                           db)
                     .isNull());
        Dashboard dashboard(cluster_->Uri(db));
        QVERIFY(dashboard.Port() > 0);
        const QByteArray since =
            QDateTime::currentDateTimeUtc().addDays(-5).toString(Qt::ISODate).toLatin1();
        const HttpReply reply = Get(dashboard.Port(), "/api/figures?since=" + since);
        QCOMPARE(reply.status, 200);
        QVERIFY(reply.body.size() <= station::FiguresBounds::MaxBytes);
        const QJsonObject figures = reply.Json();
        QCOMPARE(figures.value("cut").toBool(), true);
        QCOMPARE(figures.value("jobs").toArray().size(), station::FiguresBounds::Jobs + 1);
        QCOMPARE(figures.value("stations").toArray().size(),
                 station::FiguresBounds::Jobs * (station::FiguresBounds::StationsPerJob + 1));
        for (const QJsonValue &row : figures.value("recent").toArray())
            QVERIFY(row.toObject().value("station").toString().size() <=
                    station::FiguresBounds::TextChars);
        QCOMPARE(dashboard.Stop().exit, 0);
    }
};

QTEST_GUILESS_MAIN(TestDashboardHostile)
#include "tst_dashboard_hostile.moc"
