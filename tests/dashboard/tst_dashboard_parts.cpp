// The dashboard's parts without a server: the --listen address, the window a request asks
// for, the figures shared by requests of the same window, the names it answers to, the web
// configuration, logins, the pool of other windows, the figures' bounds and the metrics' text.

#include "dashboard/basic_auth.h"
#include "dashboard/dashboard_server.h"
#include "dashboard/figures_bounds.h"
#include "dashboard/figures_cache.h"
#include "dashboard/figures_service.h"
#include "dashboard/host_names.h"
#include "dashboard/listen_address.h"
#include "dashboard/metrics_text.h"
#include "dashboard/web_config.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

using namespace kestrane;
using namespace kestrane::station;

using Params = QList<QPair<QString, QString>>;

// Checks the dashboard's building blocks in one process, with lambdas standing in for the ledger
// that the tests can count, hold up or make fail. Parsing, host name and escaping checks are table
// driven: Qt runs such a slot once for each row its _data partner adds. The cache and service
// tests share one pattern: threads call Get, the fake read waits on a condition variable, and the
// test changes a flag under the mutex, notifies and joins. Each slot keeps its state in locals, so
// slots can run alone or in another order.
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

    // Url takes the port as an argument instead of using the parsed one, so a caller can name a
    // port that was chosen later. Here the parsed port goes straight back in, which is why the
    // free port row expects ":0/" in its URL.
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

    // An empty since column marks a row that must be refused. Times left out are filled in from
    // the fixed now or from the shift around it, so those rows depend on the values set up in
    // requestedWindow.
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
        // November has 30 days, so 1 November to 2 December is exactly 31 days and still taken;
        // the next row adds one second and is refused. Together they pin the limit as inclusive.
        QTest::newRow("31 days") << Params{{"since", "2026-11-01T00:00:00Z"},
                                           {"until", "2026-12-02T00:00:00Z"}}
                                 << "2026-11-01T00:00:00Z"
                                 << "2026-12-02T00:00:00Z";
        QTest::newRow("31 days and a second")
            << Params{{"since", "2026-11-01T00:00:00Z"}, {"until", "2026-12-02T00:00:01Z"}} << ""
            << "";
        QTest::newRow("unknown") << Params{{"sinse", "2026-12-18T07:00:00Z"}} << ""
                                 << "";
        // Both values are the same and valid, so it is the repetition alone that gets the request
        // refused.
        QTest::newRow("twice") << Params{{"until", "2026-12-18T09:00:00Z"},
                                         {"until", "2026-12-18T09:00:00Z"}}
                               << ""
                               << "";
        QTest::newRow("not a time") << Params{{"since", "now"}} << ""
                                    << "";
        QTest::newRow("empty") << Params{{"since", ""}} << ""
                               << "";
        // With until left out the window would end at now, 10:00, before its own start at 11:00.
        // It has to be refused, not turned round or answered as empty.
        QTest::newRow("since after now") << Params{{"since", "2026-12-18T11:00:00Z"}} << ""
                                         << "";
    }

    void requestedWindow() {
        QFETCH(Params, params);
        QFETCH(QString, since);
        QFETCH(QString, until);
        // Shift starts are local times: these are 06:00 and 18:00 UTC here.
        const QDateTime now = QDateTime::fromString("2026-12-18T10:00:00Z", Qt::ISODate);
        // The conversion uses the offset in force on the day of now, so the two shift starts fall
        // on 06:00 and 18:00 UTC in whatever zone the test runs.
        const QTime six =
            QDateTime::fromString("2026-12-18T06:00:00Z", Qt::ISODate).toLocalTime().time();
        const QTime eighteen =
            QDateTime::fromString("2026-12-18T18:00:00Z", Qt::ISODate).toLocalTime().time();
        std::vector<QTime> shifts{six, eighteen};
        // Local time can swap the two: at UTC+8 they are 14:00 and 02:00. Sorting keeps the list
        // ascending in every zone.
        std::sort(shifts.begin(), shifts.end());
        QString why;
        const std::optional<ledger::Window> window = RequestedWindow(params, now, shifts, &why);
        // A refusal must also give a reason, since an empty one would leave the client without an
        // explanation.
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
                // Counted before the wait, so the test can see that a read has begun while it is
                // still held.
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
                // The threads only count. A failing QCOMPARE returns just from the function it
                // stands in, here the lambda, so the comparisons are left to the test function
                // after the joins.
                if (cache.Get(window).body == "figures")
                    ++answered;
            });
        QTRY_COMPARE(reads.load(), 1);
        // Nothing is kept here (zero milliseconds), so a request arriving after the release would
        // start a read of its own and make the count 2. All ten must be inside Get before the flag
        // is set.
        QTest::qWait(50); // the others have come by now, and wait
        {
            // The flag changes under the mutex the reader waits with. Otherwise the change and the
            // notification could fall between the reader's check and its sleep, and it would never
            // wake.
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
                // An error answer on purpose: it must be kept just like a good one, or a ledger in
                // trouble would be asked again by every request.
                return FiguresAnswer{503, "gone"};
            },
            std::chrono::milliseconds(200));
        const ledger::Window first{QDateTime::fromSecsSinceEpoch(0),
                                   QDateTime::fromSecsSinceEpoch(3600)};
        // Differs from the first window only by a start 60 seconds later, with the same end, so an
        // answer looked up by the end alone would be caught.
        const ledger::Window second{QDateTime::fromSecsSinceEpoch(60),
                                    QDateTime::fromSecsSinceEpoch(3600)};
        QCOMPARE(cache.Get(first).status, 503);
        QCOMPARE(cache.Get(first).status, 503);
        QCOMPARE(reads, 1);
        cache.Get(second);
        QCOMPARE(reads, 2);
        // 250 ms is past the 200 ms an answer is kept, so the next Get of the first window must
        // read again: one read for the first two calls, a second for the other window, a third
        // now.
        QTest::qWait(250);
        cache.Get(first);
        QCOMPARE(reads, 3);
    }

    // A read that throws lets the others go (they read for themselves), never hangs them.
    void aFailedReadReleasesTheOthers() {
        std::atomic<int> reads = 0;
        FiguresCache cache(
            [&](const ledger::Window &) -> FiguresAnswer {
                // The first read throws and any later one answers, so a body of "figures" can only
                // come from a second read. The sleep holds the first one open for the main
                // thread's Get to meet it under way.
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
                // The exception must come out of Get in the thread whose read failed. It is caught
                // there because an exception leaving a std::thread's function ends the whole
                // program.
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

    // With a read of the current window under way, the page gets the last answer at once.
    void currentWindowServedWhileItIsRead() {
        std::atomic<bool> block = false;
        std::atomic<int> reads = 0;
        std::mutex mutex;
        std::condition_variable release;
        FiguresCache cache(
            [&](const ledger::Window &) {
                const int read = ++reads;
                std::unique_lock lock(mutex);
                // With block false at first, the opening read passes straight through. Only the
                // read begun after block is set stays here, until the test clears the flag and
                // notifies.
                release.wait(lock, [&] { return !block; });
                // The body is the number of the read, which tells an old answer from a new one.
                return FiguresAnswer{200, QByteArray::number(read)};
            },
            std::chrono::milliseconds(0), FiguresCache::StaleWhileReading);
        const ledger::Window window{QDateTime::fromSecsSinceEpoch(0),
                                    QDateTime::fromSecsSinceEpoch(3600)};
        QCOMPARE(cache.Get(window).body, QByteArray("1"));
        block = true;
        std::thread reader([&] { cache.Get(window); });
        QTRY_COMPARE(reads.load(), 2);
        // The kept time is zero, so the old "1" is served only because of StaleWhileReading. A Get
        // that waited for the read under way would hang here, as that read is released only
        // further down.
        QCOMPARE(cache.Get(window).body, QByteArray("1"));
        {
            const std::lock_guard lock(mutex);
            block = false;
        }
        release.notify_all();
        reader.join();
    }

    // Rows are judged against the names built in hostNames: one listen address, one allowed name
    // and one allowed IPv6 address. Loopback and localhost forms are in neither list, so the rows
    // that allow them show that they need no configuration.
    void hostNames_data() {
        QTest::addColumn<QString>("host");
        QTest::addColumn<bool>("allowed");
        QTest::newRow("the listen address") << "192.0.2.10:8080" << true;
        QTest::newRow("another address") << "192.0.2.11" << false;
        QTest::newRow("an allowed name") << "Screen.Example." << true;
        QTest::newRow("a subdomain of it") << "x.screen.example" << false;
        // Written unlike the configured 2001:db8::1 but the same address, so addresses have to be
        // compared by value and not as text.
        QTest::newRow("an allowed IPv6 address") << "[2001:db8::0:1]:443" << true;
        QTest::newRow("IPv6 without brackets") << "2001:db8::1" << false;
        QTest::newRow("an unclosed bracket") << "[::1" << false;
        QTest::newRow("a localhost subdomain") << "screen.localhost" << true;
        QTest::newRow("IPv4 loopback as IPv6") << "[::ffff:127.0.0.1]" << true;
        QTest::newRow("a short IPv4 form") << "127.1" << false;
    }

    void hostNames() {
        QFETCH(QString, host);
        QFETCH(bool, allowed);
        const HostNames names(std::set<std::string>{"192.0.2.10"},
                              QStringList{"screen.example", "2001:db8::1"});
        QCOMPARE(names.Allows(host.toStdString()), allowed);
    }

    void webConfigRead_data() {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<QString>("cert"); // empty: no TLS; else its name in the folder
        QTest::addColumn<int>("users");
        QTest::addColumn<QString>("why"); // empty: taken
        // Seven characters of prefix and 53 of filler make 60, the length of a bcrypt hash. Only
        // the form matters, as no password is checked against it.
        const QByteArray hash = "$2b$05$" + QByteArray(53, 'x');
        // One row for all that is accepted at once: a document marker, whole-line and trailing
        // comments, both kinds of quotes, a user name with a space, a different indent in each
        // mapping and a CR before the last line feed.
        QTest::newRow("the exporters' form")
            << QByteArray("---\n# comment\ntls_server_config:\n  cert_file: c.pem  # mine\n"
                          "  key_file: 'k.pem'\n  min_version: TLS13\n\nbasic_auth_users:\n"
                          "    a: " +
                          hash + "\n    \"b c\": \"" + hash + "\"\r\n")
            << "c.pem" << 2 << "";
        // The empty {} is the one flow mapping taken, and it means no users; a row below shows one
        // with content refused.
        QTest::newRow("no users") << QByteArray("basic_auth_users: {}\n") << "" << 0 << "";
        QTest::newRow("only half of TLS") << QByteArray("tls_server_config:\n  cert_file: c.pem\n")
                                          << "" << 0 << "needs both cert_file and key_file";
        QTest::newRow("TLS 1.1") << QByteArray("tls_server_config:\n  min_version: TLS11\n") << ""
                                 << 0 << "not min_version";
        QTest::newRow("a flow mapping")
            << QByteArray("basic_auth_users:\n  a: {b: c}\n") << "" << 0 << "write it quoted";
        QTest::newRow("an anchor") << QByteArray("basic_auth_users:\n  a: &x " + hash + "\n") << ""
                                   << 0 << "write it quoted";
        // Same length and prefix as the accepted hash, but with cost 03 in place of 05. bcrypt's
        // lowest cost is 4.
        QTest::newRow("a weak hash")
            << QByteArray("basic_auth_users:\n  a: $2b$03$" + QByteArray(53, 'x') + "\n") << "" << 0
            << "not a bcrypt hash";
        QTest::newRow("a list") << QByteArray("basic_auth_users:\n  - a\n") << "" << 0
                                << "not 'name: value'";
        QTest::newRow("uneven indents")
            << QByteArray("basic_auth_users:\n  a: " + hash + "\n   b: " + hash + "\n") << "" << 0
            << "indented unlike";
    }

    // The small YAML the configuration takes, strictly: everything else is refused by line.
    void webConfigRead() {
        QFETCH(QByteArray, text);
        QFETCH(QString, cert);
        QFETCH(int, users);
        QFETCH(QString, why);
        QTemporaryDir dir;
        const QString file = dir.filePath(QStringLiteral("web.yml"));
        QFile out(file);
        QVERIFY(out.open(QIODevice::WriteOnly));
        out.write(text);
        out.close();
        // Sets the mode outright, so that it does not depend on the umask of whoever runs the
        // tests.
        QVERIFY(out.setPermissions(QFile::ReadOwner | QFile::WriteOwner));
        QString reason;
        const std::optional<WebConfig> config = ReadWebConfig(file, &reason);
        if (!why.isEmpty()) {
            QVERIFY(!config);
            QVERIFY2(reason.contains(why), qPrintable(reason));
            return;
        }
        QVERIFY2(config, qPrintable(reason));
        // A relative certificate name is resolved against the configuration file's own folder, not
        // the working directory.
        QCOMPARE(config->certFile, cert.isEmpty() ? QString() : dir.filePath(cert));
        QCOMPARE(int(config->users.size()), users);
    }

    // A user's right password passes, anything else does not; a name is no password's.
    void basicAuth() {
        QProcess htpasswd;
        // The options print the entry instead of writing a file, take the password from the
        // command line and use bcrypt at cost 4, its cheapest, which keeps the checks below quick.
        htpasswd.start(QStringLiteral("htpasswd"), {"-nbBC", "4", "manager", "s3cret"});
        if (!htpasswd.waitForFinished(30000) || htpasswd.exitCode() != 0)
            QSKIP("htpasswd (apache2-utils) is not installed");
        const QByteArray line = htpasswd.readAllStandardOutput().trimmed();
        // The tool prints "manager:" and then the hash; the part after the first colon is the
        // hash, and trimming has removed the line ends that would spoil it.
        BasicAuth auth({{"manager", line.mid(line.indexOf(':') + 1).toStdString()}});
        const auto basic = [](const QByteArray &login) {
            return "Basic " + login.toBase64().toStdString();
        };
        QCOMPARE(auth.Check(basic("manager:s3cret")), BasicAuth::Allowed);
        QCOMPARE(auth.Check(basic("manager:s3cret")), BasicAuth::Allowed); // remembered
        QCOMPARE(auth.Check("bAsIc " + QByteArray("manager:s3cret").toBase64().toStdString()),
                 BasicAuth::Allowed);
        // A trailing space belongs to the password, so this is a different one. It comes after the
        // right login was remembered, so it also shows that a remembered login does not let a near
        // miss through.
        QCOMPARE(auth.Check(basic("manager:s3cret ")), BasicAuth::Denied);
        QCOMPARE(auth.Check(basic("Manager:s3cret")), BasicAuth::Denied);
        QCOMPARE(auth.Check(basic("manager")), BasicAuth::Denied);
        QCOMPARE(auth.Check("Basic !!!"), BasicAuth::Denied);
        QCOMPARE(auth.Check("Bearer " + QByteArray("manager:s3cret").toBase64().toStdString()),
                 BasicAuth::Denied);
        QCOMPARE(auth.Check(""), BasicAuth::Denied);
    }

    // Other windows than the current one: one client gets PerClient reads at once (429 past
    // them), all clients Sessions + Queue (503 past them); the current window is answered
    // all the while.
    void otherWindowsQueueBounded() {
        std::mutex mutex;
        std::condition_variable release;
        bool released = false;
        std::atomic<int> reading = 0;
        // Both copies of this lambda capture the same locals by reference, so reading adds up over
        // the sessions and one flag releases them all. Once released stays true, later reads
        // return at once.
        const auto session = [&](const ledger::Window &) {
            ++reading;
            std::unique_lock lock(mutex);
            release.wait(lock, [&] { return released; });
            return FiguresAnswer{200, "other"};
        };
        // The current window has a reader of its own that never blocks, so it can answer while the
        // others are held. The number of session readers listed has to go with
        // WindowLimits::Sessions, which the test waits to see reading at once.
        FiguresService service(
            [](const ledger::Window &) {
                return FiguresAnswer{200, "current"};
            },
            {session, session}, std::chrono::milliseconds(0), {});
        // Each minute gives a different window, so no request can share another's read and each
        // one takes a place of its own.
        const auto window = [](int minute) {
            return ledger::Window{QDateTime::fromSecsSinceEpoch(minute * 60),
                                  QDateTime::fromSecsSinceEpoch(minute * 60 + 3600)};
        };
        std::vector<std::thread> waiting;
        std::atomic<int> answered = 0;
        const int admitted = WindowLimits::Sessions + WindowLimits::Queue;
        for (int i = 0; i < admitted; ++i)
            waiting.emplace_back([&, i] {
                const std::string peer = "10.0.0." + std::to_string(i / WindowLimits::PerClient);
                if (service.Get(window(i), peer).status == 200)
                    ++answered;
            });
        QTRY_COMPARE(reading.load(), WindowLimits::Sessions);
        QTest::qWait(50); // the others are queued by now
        QCOMPARE(service.Get(window(100), "10.0.0.0").status, 429);
        QCOMPARE(service.Get(window(101), "10.0.0.99").status, 503);
        const ledger::Window current =
            ledger::CurrentShift(QDateTime::currentDateTime(), std::vector<QTime>{});
        QCOMPARE(service.Get(current, "10.0.0.0").body, QByteArray("current"));
        {
            const std::lock_guard lock(mutex);
            released = true;
        }
        release.notify_all();
        for (std::thread &thread : waiting)
            thread.join();
        QCOMPARE(answered.load(), admitted);
        // The same client and a new window are served again, so finished requests gave back their
        // places in both counts.
        QCOMPARE(service.Get(window(102), "10.0.0.0").status, 200);
    }

    // The worst the ledger could give: more of everything than the bounds take, every text
    // long and of characters JSON must escape. The JSON stays within MaxBytes, and an others
    // row sums what it stands for.
    void figuresBoundedWhateverTheLedgerHolds() {
        ledger::Figures figures;
        const QDateTime since = QDateTime::fromSecsSinceEpoch(0, Qt::UTC);
        figures.window = {since, since.addDays(MaxWindowDays)};
        const QString nasty = QString(500, QChar(1));
        // The number stands before the long filler, so names stay distinct, and can still be
        // recognised, after their ends are cut off.
        const auto name = [&](const char *what, int i) {
            return QLatin1String(what) + QString::number(i) + nasty;
        };
        for (int job = 0; job < 20; ++job) {
            ledger::JobFigures line;
            line.job = name("job", job);
            line.attempts = line.passed = line.devices = 100 + job;
            figures.jobs.push_back(line);
            for (int station = 0; station < 40; ++station) {
                ledger::JobFigures row = line;
                row.station = name("station", station);
                // Stations get 1 to 40 attempts, each with one failure. The different sizes give a
                // clear order of the busiest and a sum that shows which stations were put
                // together.
                row.attempts = row.devices = station + 1;
                row.passed = station;
                row.perHour = 1.5;
                figures.jobs.push_back(row);
                for (int slot = 0; slot < 5; ++slot) {
                    row.slot = name("slot", slot);
                    figures.jobs.push_back(row);
                }
                for (int hour = 0; hour < 24 * MaxWindowDays; ++hour)
                    figures.hourly.push_back(
                        {since.addSecs(hour * 3600), line.job, row.station, 3});
            }
            for (int code = 0; code < 50; ++code)
                figures.failures.push_back({line.job, {}, name("code", code), code + 1});
        }
        for (int code = 0; code < 100; ++code)
            figures.failures.push_back({{}, {}, name("code", code), code + 1});
        for (int i = 0; i < 100; ++i)
            figures.recent.push_back({since, nasty, nasty, nasty, nasty, nasty, nasty, 1});
        // Bounds the figures in place: the checks below look at the same object. With more of
        // everything than the bounds take, the result must be true.
        QVERIFY(BoundFigures(figures));
        const QByteArray json =
            QJsonDocument(ledger::FiguresJson(figures)).toJson(QJsonDocument::Compact);
        QVERIFY2(json.size() <= FiguresBounds::MaxBytes, qPrintable(QString::number(json.size())));
        QCOMPARE(int(figures.recent.size()), FiguresBounds::Recent);
        // The others of the first job's stations: 24 of them, i + 1 attempts each.
        qint64 attempts = 0;
        // Job 19 has the most attempts on its own row, 100 + 19. Asking for an empty slot picks
        // the row of the stations and not one of a slot; if there is no such row, attempts stays 0
        // and the comparison fails.
        for (const ledger::JobFigures &row : figures.jobs)
            if (row.station == OthersName && row.slot.isEmpty() && row.job.startsWith("job19"))
                attempts = row.attempts;
        // The 40 stations have 1 to 40 attempts. The 16 busiest, 25 to 40, keep their rows, and
        // the other 24 add up to 1 + 2 + ... + 24 = 300.
        QCOMPARE(attempts, qint64((1 + 24) * 24 / 2));
    }

    void labelValueEscaped_data() {
        QTest::addColumn<QString>("value");
        QTest::addColumn<QByteArray>("escaped");
        QTest::newRow("plain") << "line-1" << QByteArray("line-1");
        QTest::newRow("a quote") << "a\"b" << QByteArray("a\\\"b");
        QTest::newRow("a backslash") << "a\\b" << QByteArray("a\\\\b");
        QTest::newRow("a line feed") << "a\nb" << QByteArray("a\\nb");
        // The value is a backslash followed by the letter n, not a line feed. Doubling the
        // backslash keeps the two apart after escaping.
        QTest::newRow("an escape written out") << "a\\nb" << QByteArray("a\\\\nb");
        // Unescaped, the quote and brace would close the label and the line feed would begin a
        // forged kestrane_ledger_up sample. Escaped, it all stays on one line inside the quotes.
        QTest::newRow("a series of its own") << "x\"} 1\nkestrane_ledger_up 0\n#"
                                             << QByteArray("x\\\"} 1\\nkestrane_ledger_up 0\\n#");
        QTest::newRow("not ASCII") << QStringLiteral("线-1") << QByteArray("\xe7\xba\xbf-1");
    }

    // A name a station wrote stays inside its quotes, whatever it holds.
    void labelValueEscaped() {
        QFETCH(QString, value);
        QFETCH(QByteArray, escaped);
        QCOMPARE(LabelValue(value), escaped);
    }

    // A ledger out of reach: its state and the age of the last figures, no counter of it (a
    // counter that stood still would pass for a line that stopped).
    void metricsOfALedgerOutOfReach() {
        // The whole text is compared, so nothing but the state may appear. With no age given, the
        // age series is left out instead of being written as 0, which would read as fresh figures.
        const QByteArray never = MetricsText({false, std::nullopt, nullptr, nullptr});
        QCOMPARE(never, QByteArray("# HELP kestrane_ledger_up 1 when the dashboard's last read of "
                                   "the ledger worked, 0 when the ledger could not be read.\n"
                                   "# TYPE kestrane_ledger_up gauge\nkestrane_ledger_up 0\n"));
        const QByteArray once = MetricsText({false, 12.5, nullptr, nullptr});
        QVERIFY(once.contains("\nkestrane_figures_age_seconds 12.5\n"));
        QVERIFY(!once.contains("_total"));
    }

    // More series than a scrape holds: the busiest, and the cut said.
    void metricsBounded() {
        ledger::LineTotals totals;
        // Five series more than the bound, all with the same counts, so the order given decides
        // which are dropped: s-0 stays and the late ones go.
        for (int i = 0; i < MetricsBounds::Series + 5; ++i)
            totals.attempts.push_back({"record", QStringLiteral("s-%1").arg(i), {}, 1, 1});
        ledger::Figures shift;
        const QByteArray text = MetricsText({true, 0.0, &totals, &shift});
        // The leading line feed and the opening brace match only sample lines, so the HELP and
        // TYPE lines of the metric are not counted.
        QCOMPARE(text.count("\nkestrane_attempts_total{"), qsizetype(MetricsBounds::Series));
        QVERIFY(text.contains("\nkestrane_metrics_cut 1\n"));
        QVERIFY(text.contains("station=\"s-0\"") && !text.contains("station=\"s-2050\""));
        totals.attempts.resize(3);
        // With three series nothing is cut, and the gauge is still written, as 0, so a reader can
        // tell "not cut" from "not reported".
        QVERIFY(MetricsText({true, 0.0, &totals, &shift}).contains("\nkestrane_metrics_cut 0\n"));
    }
};

// A core application without a GUI is enough here, so the tests run without a display. The
// generated moc source is included after it because the Q_OBJECT class is declared in a .cpp file.
QTEST_GUILESS_MAIN(TestDashboardParts)
#include "tst_dashboard_parts.moc"
