// What the dashboard costs on a ledger of a month: a private PostgreSQL server with 1,000,000
// generated attempts (8 stations of 4 slots, the four jobs, about 7 % failures of five codes,
// retried devices, 30 days up to now) and `kestrane-station ledger dashboard` against it.
//  (a) 20 GET /api/figures of distinct 8-hour windows (none can come from the kept figures):
//      median and 90th percentile of the answer's time (target: under 200 ms);
//  (b) N headless chromium browsers with the page open for S seconds at the default refresh:
//      the dashboard's CPU time (utime + stime of /proc/PID/stat) over that time as a share of
//      one core (target: under 5 %), and the PostgreSQL server's processes' (its backend for
//      the dashboard and all of them).
//  (c) GET /api/figures of the current shift (the page's request) by 50 and by 200 clients at
//      once, each on a kept-alive connection of its own loopback address, for L seconds:
//      p50 and p99 of the answer's time (target: p99 under 200 ms with 50); and wrk's figures
//      for 50 connections beside them where wrk is installed (wrk cannot choose its address,
//      so 200 of its connections would meet the limit per address, not the server's speed);
//  (d) 1,000 connections holding part of a request (from 20 addresses) while a browser's
//      requests of the page, its script and style and its figures are made one after
//      another: the time from the page's request to its figures (target: under 1 s).
// It prints what it measured, targets met or not.
//
// bench_dashboard [--attempts N] [--browsers N] [--seconds S] [--load-seconds L]
// (About two minutes to fill the ledger, then (b)'s seconds; skipped without PostgreSQL 15, and
// (b) without chromium or with --browsers 0.)

#include "ledger/ledger_figures.h"
#include "tests/dashboard/dashboard_process.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QThread>
#include <QUrl>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <memory>
#include <mutex>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using namespace kestrane;
using namespace kestrane::test;

// A month of a line, made by the server itself: deterministic (setseed), one attempt every
// 30 days / N seconds, newest now.
QString GenerateSql(int attempts) {
    return QStringLiteral(R"sql(
SELECT setseed(0.42);
INSERT INTO attempts (at, station, slot, port, job, code, message, cpu_id, duration_ms, token)
SELECT now() - g * (interval '30 days' / %1),
       'line-' || (1 + g % 8),
       chr(65 + (g / 8) % 4),
       'ttyUSB' || (g / 8) % 4,
       job,
       code,
       'generated',
       CASE WHEN job = 'upload' OR code = 'port_error' THEN NULL
            ELSE upper(lpad(to_hex((g * 0.96)::bigint), 16, '0')) END,
       CASE WHEN code = 'timeout' THEN 3000
            WHEN job = 'upload' THEN 9000 + (r * 3000)::int
            ELSE 150 + (r * 250)::int END,
       'bench-' || g
FROM (SELECT g, r,
             (ARRAY['read-id', 'record', 'write-key', 'upload'])[1 + (g / 32) % 4] AS job,
             CASE WHEN r < 0.930 THEN 'ok'
                  WHEN r < 0.955 THEN 'timeout'
                  WHEN r < 0.970 THEN 'duplicate'
                  WHEN r < 0.982 THEN 'key_mismatch'
                  WHEN r < 0.992 THEN 'upload_failed'
                  ELSE 'port_error' END AS code
      FROM (SELECT g, random() AS r FROM generate_series(1, %1) AS g) AS s) AS t;
)sql")
        .arg(attempts);
}

// utime + stime of a process, in clock ticks; -1 when it is gone.
qint64 CpuTicks(qint64 pid) {
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return -1;
    const QByteArray text = stat.readAll();
    // Fields after the command's closing parenthesis: state is field 3, utime 14, stime 15.
    const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
    return fields.value(11).toLongLong() + fields.value(12).toLongLong();
}

// The processes of the server: the postmaster (first line of its pid file) and its children.
std::vector<qint64> ServerProcesses(const QString &dataDir) {
    QFile pidFile(dataDir + QStringLiteral("/postmaster.pid"));
    if (!pidFile.open(QIODevice::ReadOnly))
        return {};
    const qint64 postmaster = pidFile.readLine().trimmed().toLongLong();
    std::vector<qint64> pids{postmaster};
    for (const QString &entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
        QFile stat(QStringLiteral("/proc/%1/stat").arg(entry));
        if (entry.toLongLong() <= 0 || !stat.open(QIODevice::ReadOnly))
            continue;
        const QByteArray text = stat.readAll();
        if (text.mid(text.lastIndexOf(')') + 2).split(' ').value(1).toLongLong() == postmaster)
            pids.push_back(entry.toLongLong());
    }
    return pids;
}

qint64 SumTicks(const std::vector<qint64> &pids) {
    qint64 sum = 0;
    for (qint64 pid : pids)
        sum += std::max<qint64>(0, CpuTicks(pid));
    return sum;
}

// The backends serving the ledger's database other than the asking one: the dashboard's.
std::vector<qint64> SessionBackends(PgCluster &cluster) {
    std::vector<qint64> pids;
    const QByteArray rows = cluster.Sql(
        QStringLiteral("SELECT pid FROM pg_stat_activity WHERE datname = 'kestrane' "
                       "AND backend_type = 'client backend' AND pid <> pg_backend_pid()"),
        QStringLiteral("kestrane"));
    for (const QByteArray &line : rows.split('\n'))
        if (line.toLongLong() > 0)
            pids.push_back(line.toLongLong());
    return pids;
}

// The machine's load average over the last minute.
QByteArray LoadAverage() {
    QFile load(QStringLiteral("/proc/loadavg"));
    return load.open(QIODevice::ReadOnly) ? "load average " + load.readAll().split(' ').value(0)
                                          : QByteArray("load");
}

double Percentile(std::vector<double> values, double p) {
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, size_t(p * double(values.size() - 1) + 0.5))];
}

// One client of (c): a kept-alive connection from its own loopback address asking for target
// until stop, each answer's time in ms appended to times, answers other than 200 and failed
// connections counted in failed; a connection the server ends (after its requests per
// connection) is opened again, its opening counted in the next answer's time.
void LoadClient(quint16 port, const QByteArray &source, const QByteArray &target,
                const std::atomic<bool> &stop, std::vector<double> &times, int &failed) {
    const QByteArray request = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    int fd = -1;
    QByteArray bytes;
    while (!stop) {
        QElapsedTimer timer;
        timer.start();
        if (fd < 0) {
            fd = LoopbackSocket(source.constData());
            sockaddr_in to{};
            to.sin_family = AF_INET;
            to.sin_port = htons(port);
            to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            timeval timeout{10, 0};
            ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
            if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof to) != 0) {
                ++failed;
                ::close(fd);
                fd = -1;
                QThread::msleep(10);
                continue;
            }
            bytes.clear();
        }
        bool answered = false;
        if (::send(fd, request.constData(), size_t(request.size()), MSG_NOSIGNAL) ==
            request.size()) {
            for (;;) {
                const qsizetype end = bytes.indexOf("\r\n\r\n");
                if (end >= 0) {
                    static const QRegularExpression length(
                        QStringLiteral("\r\nContent-Length: (\\d+)"),
                        QRegularExpression::CaseInsensitiveOption);
                    const auto match = length.match(QString::fromLatin1(bytes.left(end)));
                    const qsizetype whole = end + 4 + match.captured(1).toLongLong();
                    if (match.hasMatch() && bytes.size() >= whole) {
                        answered = bytes.startsWith("HTTP/1.1 200");
                        failed += answered ? 0 : 1;
                        bytes.remove(0, whole);
                        break;
                    }
                }
                char buffer[65536];
                const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
                if (n <= 0)
                    break;
                bytes.append(buffer, n);
            }
        }
        if (answered) {
            times.push_back(double(timer.nsecsElapsed()) / 1e6);
            continue;
        }
        // The server ended the connection (after its requests per connection) or refused.
        ::close(fd);
        fd = -1;
    }
    if (fd >= 0)
        ::close(fd);
}

// (c) for clients at once over seconds: "p50 ... p99 ..." and whether p99 is under 200 ms.
void Load(quint16 port, int clients, int seconds) {
    std::atomic<bool> stop = false;
    std::vector<std::vector<double>> times(static_cast<size_t>(clients));
    std::vector<int> failed(size_t(clients), 0);
    std::vector<std::thread> threads;
    for (int i = 0; i < clients; ++i) {
        const QByteArray source =
            "127.0." + QByteArray::number(10 + i / 200) + '.' + QByteArray::number(1 + i % 200);
        threads.emplace_back([&, i, source] {
            LoadClient(port, source, "/api/figures", stop, times[size_t(i)], failed[size_t(i)]);
        });
    }
    QThread::sleep(seconds);
    stop = true;
    for (std::thread &thread : threads)
        thread.join();
    std::vector<double> all;
    int failures = 0;
    for (int i = 0; i < clients; ++i) {
        all.insert(all.end(), times[size_t(i)].begin(), times[size_t(i)].end());
        failures += failed[size_t(i)];
    }
    if (all.empty()) {
        std::printf("(c) %d clients: no answer at all\n", clients);
        return;
    }
    const double p99 = Percentile(all, 0.99);
    std::printf("(c) GET /api/figures (current shift), %d clients for %d s: %zu answers "
                "(%.0f/s), p50 %.1f ms, p99 %.1f ms, max %.1f ms, %d failed%s\n",
                clients, seconds, all.size(), double(all.size()) / seconds, Percentile(all, 0.5),
                p99, *std::max_element(all.begin(), all.end()), failures,
                clients == 50 ? (p99 < 200 ? "; target p99 under 200 ms: met"
                                           : "; target p99 under 200 ms: NOT met")
                              : "");
}

// wrk's own figures for 50 connections, where it is installed.
void Wrk(quint16 port, int seconds) {
    QProcess wrk;
    wrk.start(QStringLiteral("wrk"),
              {"-t2", "-c50", "-d" + QString::number(seconds) + "s", "--latency", "--timeout", "2s",
               QStringLiteral("http://127.0.0.1:%1/api/figures").arg(port)});
    if (!wrk.waitForFinished(1000 * (seconds + 30)) || wrk.exitCode() != 0) {
        std::printf("(c) wrk: SKIP (%s)\n", qPrintable(wrk.errorString()));
        return;
    }
    QByteArray figures;
    for (const QByteArray &line : wrk.readAllStandardOutput().split('\n')) {
        const QByteArray text = line.simplified();
        if (text.startsWith("50%") || text.startsWith("99%") || text.contains("requests in") ||
            text.startsWith("Socket errors") || text.startsWith("Non-2xx"))
            figures += "    " + text + "\n";
    }
    std::printf("(c) wrk -c50 -t2 on /api/figures for %d s (one address):\n%s", seconds,
                figures.constData());
}

// (d): the time from the page's request to its figures, with 1,000 slow connections held.
void SlowClientsBeside(quint16 port) {
    const SlowClients slow(port, 1000, 20);
    QElapsedTimer timer;
    timer.start();
    int ok = 0;
    for (const QByteArray target : {"/", "/dashboard.js", "/dashboard.css", "/api/figures"})
        ok +=
            Exchange(port,
                     "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n",
                     false, 30000)
                .status == 200;
    const double ms = double(timer.nsecsElapsed()) / 1e6;
    std::printf("(d) %d slow connections held open (part of a request each, 20 addresses): the "
                "page, its script, style and figures in %.1f ms (%d of 4 answered); target "
                "under 1 s: %s\n",
                slow.Sent(), ms, ok, ok == 4 && ms < 1000 ? "met" : "NOT met");
}

int Option(const QStringList &args, const QString &name, int fallback) {
    const qsizetype at = args.indexOf(name);
    return at >= 0 && at + 1 < args.size() ? args.at(at + 1).toInt() : fallback;
}

} // namespace

int main(int argc, char *argv[]) {
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    const int attempts = Option(args, QStringLiteral("--attempts"), 1000000);
    const int browsers = Option(args, QStringLiteral("--browsers"), 10);
    const int seconds = Option(args, QStringLiteral("--seconds"), 60);
    const int loadSeconds = Option(args, QStringLiteral("--load-seconds"), 10);
    std::setvbuf(stdout, nullptr, _IOLBF, 0);

    PgCluster cluster;
    if (!cluster.Ok()) {
        std::printf("SKIP: %s\n", qPrintable(cluster.Error()));
        return 0;
    }
    QElapsedTimer fill;
    fill.start();
    if (!MakeLedger(cluster, GenerateSql(attempts))) {
        std::printf("FAILED: generating the attempts\n");
        return 1;
    }
    // As a month-old table would be: vacuumed, so that no autovacuum runs while measuring.
    cluster.Sql(QStringLiteral("VACUUM (ANALYZE) attempts"), QStringLiteral("kestrane"));
    std::printf("ledger: %d attempts over 30 days, made in %.1f s\n", attempts,
                double(fill.elapsed()) / 1000);

    // Shifts of 8 hours; the page shows the current one.
    Dashboard dashboard(cluster.Uri(QStringLiteral("kestrane")), {"--shifts", "06:00,14:00,22:00"},
                        {});
    if (dashboard.Port() == 0) {
        std::printf("FAILED: the dashboard did not start\n");
        return 1;
    }

    // (a) Distinct 8-hour windows a day apart and a few minutes shifted: nothing is kept.
    const QDateTime now = QDateTime::currentDateTimeUtc();
    const auto window = [&](int i) {
        const QDateTime since = now.addDays(-1 - i).addSecs(-8 * 3600 + i * 7 * 60);
        return "/api/figures?since=" + QUrl::toPercentEncoding(ledger::UtcText(since)) +
               "&until=" + QUrl::toPercentEncoding(ledger::UtcText(since.addSecs(8 * 3600)));
    };
    Get(dashboard.Port(), window(100)); // the session opened, the server's caches warm
    const double ticks = double(sysconf(_SC_CLK_TCK));
    const qint64 pid = dashboard.Process().processId();
    const qint64 dashboardTicks = CpuTicks(pid);
    const qint64 backendTicks = SumTicks(SessionBackends(cluster));
    std::vector<double> times;
    qint64 rows = 0;
    for (int i = 0; i < 20; ++i) {
        QElapsedTimer timer;
        timer.start();
        const HttpReply reply = Get(dashboard.Port(), window(i));
        times.push_back(double(timer.nsecsElapsed()) / 1e6);
        if (reply.status != 200) {
            std::printf("FAILED: %s answered %d: %s\n", window(i).constData(), reply.status,
                        reply.body.constData());
            return 1;
        }
        rows += reply.Json().value("stations").toArray().size();
    }
    const double backendMs =
        1000.0 * double(SumTicks(SessionBackends(cluster)) - backendTicks) / ticks / 20;
    const double dashboardMs = 1000.0 * double(CpuTicks(pid) - dashboardTicks) / ticks / 20;
    const double median = Percentile(times, 0.5), p90 = Percentile(times, 0.9);
    std::printf("(a) GET /api/figures, 20 distinct 8-hour windows (%lld station rows in all): "
                "median %.1f ms, p90 %.1f ms, max %.1f ms; target under 200 ms: %s\n"
                "    CPU time per answer: %.0f ms in the PostgreSQL backend, %.0f ms in the "
                "dashboard (the machine's %s adds waiting to the times above)\n",
                rows, median, p90, *std::max_element(times.begin(), times.end()),
                median < 200 && p90 < 200 ? "met" : "NOT met", backendMs, dashboardMs,
                LoadAverage().constData());

    Get(dashboard.Port(), "/api/figures"); // the current shift's, read once
    Load(dashboard.Port(), 50, loadSeconds);
    Load(dashboard.Port(), 200, loadSeconds);
    Wrk(dashboard.Port(), loadSeconds);
    SlowClientsBeside(dashboard.Port());

    // (b) Browsers with the page open.
    if (browsers <= 0) {
        std::printf("(b) SKIP: --browsers 0\n");
        return 0;
    }
    if (!QFile::exists(Chromium)) {
        std::printf("(b) SKIP: chromium is not installed\n");
        return 0;
    }
    QTemporaryDir profiles;
    std::vector<std::unique_ptr<QProcess>> pages;
    for (int i = 0; i < browsers; ++i) {
        auto page = std::make_unique<QProcess>();
        page->setStandardOutputFile(QProcess::nullDevice());
        page->setStandardErrorFile(QProcess::nullDevice());
        // A debugging port keeps a headless browser running with its page (it would end once
        // the page loaded); nothing connects to it.
        page->start(Chromium,
                    {"--headless", "--no-sandbox", "--disable-gpu", "--remote-debugging-port=0",
                     "--user-data-dir=" + profiles.filePath(QString::number(i)), dashboard.Url()});
        page->waitForStarted();
        pages.push_back(std::move(page));
    }
    // The browsers start (a few seconds on a small machine) before the measuring does.
    QThread::sleep(10);
    const std::vector<qint64> server = ServerProcesses(cluster.SocketDir() + "/data");
    const std::vector<qint64> backends = SessionBackends(cluster);
    const qint64 dashboardBefore = CpuTicks(pid), backendBefore = SumTicks(backends),
                 serverBefore = SumTicks(server);
    QElapsedTimer wall;
    wall.start();
    QThread::sleep(seconds);
    const double elapsed = double(wall.elapsed()) / 1000;
    const auto share = [&](qint64 before, qint64 after) {
        return 100.0 * double(after - before) / ticks / elapsed;
    };
    const double dashboardShare = share(dashboardBefore, CpuTicks(pid));
    const double backendShare = share(backendBefore, SumTicks(backends));
    const double serverShare = share(serverBefore, SumTicks(server));
    int running = 0;
    for (const auto &page : pages)
        running += ::kill(pid_t(page->processId()), 0) == 0; // no event loop: QProcess cannot tell
    std::printf("(b) %d headless chromium with the page open (%d still running at the end), "
                "%.0f s at the default refresh (5 s):\n"
                "    dashboard %.2f %% of one core (target under 5 %%: %s)\n"
                "    its PostgreSQL backend %.2f %%, all of the server's processes %.2f %%\n",
                browsers, running, elapsed, dashboardShare, dashboardShare < 5 ? "met" : "NOT met",
                backendShare, serverShare);
    for (const auto &page : pages) {
        page->kill();
        page->waitForFinished();
    }
    return 0;
}
