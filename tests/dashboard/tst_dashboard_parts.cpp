// The dashboard's parts without a server: the --listen address, the window a request asks
// for, and the figures shared by requests of the same window.

#include "dashboard_server.h"
#include "figures_cache.h"
#include "listen_address.h"

#include <QTest>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

using namespace kestrane;
using namespace kestrane::station;

using Params = QList<QPair<QString, QString>>;

class TestDashboardParts : public QObject {
    Q_OBJECT

private slots:
    void listenAddress_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("host");
        QTest::addColumn<int>("port");
        QTest::addColumn<bool>("loopback");
        QTest::addColumn<QString>("url");
        QTest::newRow("IPv4 loopback") << "127.0.0.1:8080"
                                       << "127.0.0.1" << 8080 << true << "http://127.0.0.1:8080/";
        QTest::newRow("all of 127/8") << "127.3.2.1:80"
                                      << "127.3.2.1" << 80 << true << "http://127.3.2.1:80/";
        QTest::newRow("localhost") << "localhost:9000"
                                   << "127.0.0.1" << 9000 << true << "http://127.0.0.1:9000/";
        QTest::newRow("IPv6 loopback") << "[::1]:8080"
                                       << "::1" << 8080 << true << "http://[::1]:8080/";
        QTest::newRow("IPv6 written long") << "[0:0:0:0:0:0:0:1]:1"
                                           << "::1" << 1 << true << "http://[::1]:1/";
        QTest::newRow("IPv4 mapped loopback")
            << "[::ffff:127.0.0.1]:8080"
            << "::ffff:127.0.0.1" << 8080 << true << "http://[::ffff:127.0.0.1]:8080/";
        QTest::newRow("any IPv4") << "0.0.0.0:8080"
                                  << "0.0.0.0" << 8080 << false << "http://0.0.0.0:8080/";
        QTest::newRow("any IPv6") << "[::]:8080"
                                  << "::" << 8080 << false << "http://[::]:8080/";
        QTest::newRow("a LAN address") << "10.1.2.3:80"
                                       << "10.1.2.3" << 80 << false << "http://10.1.2.3:80/";
        QTest::newRow("a free port") << "127.0.0.1:0"
                                     << "127.0.0.1" << 0 << true << "http://127.0.0.1:0/";
    }

    void listenAddress() {
        QFETCH(QString, text);
        QFETCH(QString, host);
        QFETCH(int, port);
        QFETCH(bool, loopback);
        QFETCH(QString, url);
        QString why;
        const std::optional<ListenAddress> address = ParseListenAddress(text, &why);
        QVERIFY2(address, qPrintable(why));
        QCOMPARE(address->host, host);
        QCOMPARE(int(address->port), port);
        QCOMPARE(address->loopback, loopback);
        QCOMPARE(address->Url(address->port), url);
    }

    void requestedWindow_data() {
        QTest::addColumn<Params>("params");
        QTest::addColumn<QString>("since"); // empty: refused
        QTest::addColumn<QString>("until");
        // now: 2026-12-18 10:00 UTC; shifts 06:00 and 18:00 UTC (the tests run in UTC or not:
        // the times are given with their zone where it matters).
        QTest::newRow("none: the shift") << Params{} << "2026-12-18T06:00:00Z"
                                         << "2026-12-18T18:00:00Z";
        QTest::newRow("both") << Params{{"since", "2026-12-01T00:00:00Z"},
                                        {"until", "2026-12-02T00:00:00Z"}}
                              << "2026-12-01T00:00:00Z"
                              << "2026-12-02T00:00:00Z";
        QTest::newRow("since alone: until now")
            << Params{{"since", "2026-12-18T07:00:00Z"}} << "2026-12-18T07:00:00Z"
            << "2026-12-18T10:00:00Z";
        QTest::newRow("until alone: since the shift's start")
            << Params{{"until", "2026-12-18T09:00:00Z"}} << "2026-12-18T06:00:00Z"
            << "2026-12-18T09:00:00Z";
        QTest::newRow("31 days") << Params{{"since", "2026-11-01T00:00:00Z"},
                                           {"until", "2026-12-02T00:00:00Z"}}
                                 << "2026-11-01T00:00:00Z"
                                 << "2026-12-02T00:00:00Z";
        QTest::newRow("31 days and a second")
            << Params{{"since", "2026-11-01T00:00:00Z"}, {"until", "2026-12-02T00:00:01Z"}} << ""
            << "";
        QTest::newRow("unknown") << Params{{"sinse", "2026-12-18T07:00:00Z"}} << ""
                                 << "";
        QTest::newRow("twice") << Params{{"until", "2026-12-18T09:00:00Z"},
                                         {"until", "2026-12-18T09:00:00Z"}}
                               << ""
                               << "";
        QTest::newRow("not a time") << Params{{"since", "now"}} << ""
                                    << "";
        QTest::newRow("empty") << Params{{"since", ""}} << ""
                               << "";
        QTest::newRow("since after now") << Params{{"since", "2026-12-18T11:00:00Z"}} << ""
                                         << "";
    }

    void requestedWindow() {
        QFETCH(Params, params);
        QFETCH(QString, since);
        QFETCH(QString, until);
        // Shift starts are local times: these are 06:00 and 18:00 UTC here.
        const QDateTime now = QDateTime::fromString("2026-12-18T10:00:00Z", Qt::ISODate);
        const QTime six =
            QDateTime::fromString("2026-12-18T06:00:00Z", Qt::ISODate).toLocalTime().time();
        const QTime eighteen =
            QDateTime::fromString("2026-12-18T18:00:00Z", Qt::ISODate).toLocalTime().time();
        std::vector<QTime> shifts{six, eighteen};
        std::sort(shifts.begin(), shifts.end());
        QString why;
        const std::optional<ledger::Window> window = RequestedWindow(params, now, shifts, &why);
        if (since.isEmpty()) {
            QVERIFY(!window);
            QVERIFY(!why.isEmpty());
            return;
        }
        QVERIFY2(window, qPrintable(why));
        QCOMPARE(window->since.toUTC(), QDateTime::fromString(since, Qt::ISODate));
        QCOMPARE(window->until.toUTC(), QDateTime::fromString(until, Qt::ISODate));
    }

    // Ten requests of one window at once while its read is under way: one read, and every
    // request gets its answer.
    void oneReadForRequestsAtOnce() {
        std::mutex mutex;
        std::condition_variable release;
        bool released = false;
        std::atomic<int> reads = 0;
        FiguresCache cache(
            [&](const ledger::Window &) {
                ++reads;
                std::unique_lock lock(mutex);
                release.wait(lock, [&] { return released; });
                return FiguresAnswer{200, "figures"};
            },
            std::chrono::milliseconds(0));
        const ledger::Window window{QDateTime::fromSecsSinceEpoch(0),
                                    QDateTime::fromSecsSinceEpoch(3600)};
        std::vector<std::thread> requests;
        std::atomic<int> answered = 0;
        for (int i = 0; i < 10; ++i)
            requests.emplace_back([&] {
                if (cache.Get(window).body == "figures")
                    ++answered;
            });
        QTRY_COMPARE(reads.load(), 1);
        QTest::qWait(50); // the others have come by now, and wait
        {
            const std::lock_guard lock(mutex);
            released = true;
        }
        release.notify_all();
        for (std::thread &request : requests)
            request.join();
        QCOMPARE(answered.load(), 10);
        QCOMPARE(reads.load(), 1);
    }

    // A kept answer serves its window for the time given, a ledger error alike; another window
    // is read on its own.
    void keptForAWhile() {
        int reads = 0;
        FiguresCache cache(
            [&](const ledger::Window &) {
                ++reads;
                return FiguresAnswer{503, "gone"};
            },
            std::chrono::milliseconds(200));
        const ledger::Window first{QDateTime::fromSecsSinceEpoch(0),
                                   QDateTime::fromSecsSinceEpoch(3600)};
        const ledger::Window second{QDateTime::fromSecsSinceEpoch(60),
                                    QDateTime::fromSecsSinceEpoch(3600)};
        QCOMPARE(cache.Get(first).status, 503);
        QCOMPARE(cache.Get(first).status, 503);
        QCOMPARE(reads, 1);
        cache.Get(second);
        QCOMPARE(reads, 2);
        QTest::qWait(250);
        cache.Get(first);
        QCOMPARE(reads, 3);
    }

    // A read that throws lets the others go (they read for themselves), never hangs them.
    void aFailedReadReleasesTheOthers() {
        std::atomic<int> reads = 0;
        FiguresCache cache(
            [&](const ledger::Window &) -> FiguresAnswer {
                if (++reads == 1) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(50));
                    throw std::runtime_error("read failed");
                }
                return {200, "figures"};
            },
            std::chrono::milliseconds(0));
        const ledger::Window window{QDateTime::fromSecsSinceEpoch(0),
                                    QDateTime::fromSecsSinceEpoch(3600)};
        std::atomic<bool> threw = false;
        std::thread first([&] {
            try {
                cache.Get(window);
            } catch (const std::runtime_error &) {
                threw = true;
            }
        });
        QTRY_COMPARE(reads.load(), 1);
        QCOMPARE(cache.Get(window).body, QByteArray("figures"));
        first.join();
        QVERIFY(threw);
    }
};

QTEST_GUILESS_MAIN(TestDashboardParts)
#include "tst_dashboard_parts.moc"
