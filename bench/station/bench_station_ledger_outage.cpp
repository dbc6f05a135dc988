// A ledger that never answers, seen from a station of 16 ports: `kestrane-station record
// --json` on 16 simulators (each offering a device of its own) with --ledger pointing at a
// listener of this program on 127.0.0.1 that accepts every connection and never sends a byte.
// Prints, for every port, the time from the station's start to its result line and the code
// (ledger_error is the right one), the spread from the first such result to the last, and
// whether each came within the connect bound plus one second (the target: all of them, at
// about the same time). Ports that wait for the ledger one after another show as results
// spread over many bounds; it prints what it measured, target met or not.
//
// bench_station_ledger_outage [--ports N] [--connect-timeout S]
// (--connect-timeout puts connect_timeout=S into the connection text instead of the library's
// bound of 5 s, at least 2 s as libpq has it. Takes up to about the bound times (ports + 2),
// 90 s for 16 ports; a station still running after three minutes is stopped.)

#include "ledger/ledger_bounds.h"
#include "tests/common/sim_harness.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcessEnvironment>
#include <QTemporaryDir>

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cstdio>
#include <memory>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <vector>

namespace {

using namespace kestrane;
using namespace kestrane::test;

// How long the station may take before it is stopped, whatever the bound.
constexpr int StationLimitMs = 180000;

// A TCP listener on 127.0.0.1 (a port the system chooses) that accepts every connection on a
// thread of its own and never writes: a server whose process hangs after accept. Stopped,
// its connections closed and its thread joined when the object goes.
class SilentListener {
public:
    SilentListener() {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (listener_ < 0 || ::pipe2(wake_, O_CLOEXEC) != 0 ||
            ::bind(listener_, reinterpret_cast<sockaddr *>(&address), length) != 0 ||
            ::listen(listener_, 128) != 0 ||
            ::getsockname(listener_, reinterpret_cast<sockaddr *>(&address), &length) != 0)
            return;
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] { Accept(); });
    }
    ~SilentListener() {
        if (thread_.joinable()) {
            const char stop = 0;
            (void)!::write(wake_[1], &stop, 1);
            thread_.join();
        }
        for (const int fd : {listener_, wake_[0], wake_[1]})
            if (fd >= 0)
                ::close(fd);
    }
    SilentListener(const SilentListener &) = delete;
    SilentListener &operator=(const SilentListener &) = delete;

    // 0 when it could not listen.
    int Port() const { return port_; }
    // Connections accepted so far (read after the station ended).
    int Accepted() const { return accepted_; }

private:
    void Accept() {
        std::vector<int> connections;
        for (;;) {
            pollfd fds[2]{{listener_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0 && errno != EINTR)
                break;
            if (fds[1].revents != 0)
                break;
            if (fds[0].revents == 0)
                continue;
            // Held open and never read or written: the client waits for an answer.
            const int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (connection >= 0)
                connections.push_back(connection), ++accepted_;
        }
        for (const int connection : connections)
            ::close(connection);
    }

    int listener_ = -1;
    int wake_[2]{-1, -1};
    int port_ = 0;
    std::atomic<int> accepted_{0};
    std::thread thread_;
};

struct PortResult {
    QString code;       // empty: no result line came
    double atS = -1;    // from the station's start to its result line
    int durationMs = 0; // the job's own duration, as the station reports it
};

} // namespace

int main(int argc, char *argv[]) {
    QCoreApplication app(argc, argv);
    int ports = 16;
    int connectTimeoutS = 0;
    const QStringList args = app.arguments();
    for (qsizetype i = 1; i + 1 < args.size(); i += 2) {
        if (args[i] == "--ports")
            ports = std::max(1, args[i + 1].toInt());
        else if (args[i] == "--connect-timeout")
            connectTimeoutS = std::max(0, args[i + 1].toInt());
    }
    // libpq takes a connect_timeout below 2 s as 2 s, and so does the ledger.
    const double boundS = connectTimeoutS > 0 ? std::max(connectTimeoutS, 2)
                                              : ledger::LedgerBounds::DefaultConnectMs / 1000.0;
    const double targetS = boundS + 1;

    QTemporaryDir dir;
    SilentListener listener;
    if (!dir.isValid() || listener.Port() == 0) {
        std::fprintf(stderr, "no temporary folder or no listener on 127.0.0.1\n");
        return 1;
    }
    std::vector<std::unique_ptr<SimProcess>> sims;
    QStringList stationArgs{"record", "--json", "--station", "bench-outage"};
    QString conninfo =
        QStringLiteral("host=127.0.0.1 port=%1 dbname=kestrane user=kestrane_station")
            .arg(listener.Port());
    if (connectTimeoutS > 0)
        conninfo += QStringLiteral(" connect_timeout=%1").arg(connectTimeoutS);
    stationArgs << "--ledger" << conninfo;
    QHash<QString, int> indexOf;
    for (int i = 0; i < ports; ++i) {
        const QString cpuId = QStringLiteral("C0DE%1").arg(i, 4, 16, QLatin1Char('0')).toUpper() +
                              QStringLiteral("0123456789ABCDEF");
        sims.push_back(std::make_unique<SimProcess>(QStringList{"--cpu-id", cpuId, "--quiet"}));
        if (sims.back()->Path().isEmpty()) {
            std::fprintf(stderr, "a simulator did not start\n");
            return 1;
        }
        indexOf.insert(sims.back()->Path(), i);
        stationArgs << "--port" << sims.back()->Path();
    }

    // The station's folder for unsettled records is this run's, never the user's.
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("HOME", dir.path());
    environment.insert("XDG_DATA_HOME", dir.filePath("data"));
    QProcess station;
    station.setProcessEnvironment(environment);
    std::vector<PortResult> results(static_cast<size_t>(ports));
    QByteArray pending;
    QElapsedTimer clock;
    clock.start();
    station.start(QStringLiteral(KESTRANE_STATION_PROGRAM), stationArgs);
    station.waitForStarted();
    // Each result line is timed when it arrives: the station flushes every line it prints.
    const auto takeLines = [&] {
        pending += station.readAllStandardOutput();
        const double nowS = double(clock.nsecsElapsed()) / 1e9;
        for (qsizetype end; (end = pending.indexOf('\n')) >= 0; pending.remove(0, end + 1)) {
            const QJsonObject object = QJsonDocument::fromJson(pending.left(end)).object();
            const int index = indexOf.value(object.value("port").toString(), -1);
            if (object.value("event") != "result" || index < 0)
                continue;
            results[size_t(index)] = {object.value("code").toString(), nowS,
                                      object.value("duration_ms").toInt()};
        }
    };
    bool stopped = false;
    while (station.state() != QProcess::NotRunning) {
        station.waitForReadyRead(20);
        takeLines();
        if (!stopped && clock.elapsed() > StationLimitMs) {
            station.terminate();
            stopped = true;
        }
        // A station that a blocking wait keeps from its signal handler goes all the same.
        if (stopped && clock.elapsed() > StationLimitMs + 30000)
            station.kill();
    }
    station.waitForFinished(-1);
    takeLines();
    const double stationS = double(clock.nsecsElapsed()) / 1e9;
    const QString errors = QString::fromLocal8Bit(station.readAllStandardError()).trimmed();

    std::printf("%d ports recording against a ledger that accepts and never answers "
                "(127.0.0.1), connect bound %.1f s, target: every ledger_error within %.1f s\n",
                ports, boundS, targetS);
    int within = 0, ledgerErrors = 0;
    double first = 1e9, last = 0;
    for (int i = 0; i < ports; ++i) {
        const PortResult &result = results[size_t(i)];
        if (result.code.isEmpty()) {
            std::printf("port %2d: no result\n", i + 1);
            continue;
        }
        const bool isLedgerError = result.code == "ledger_error";
        ledgerErrors += isLedgerError ? 1 : 0;
        within += isLedgerError && result.atS <= targetS ? 1 : 0;
        if (isLedgerError) {
            first = std::min(first, result.atS);
            last = std::max(last, result.atS);
        }
        std::printf("port %2d: %-12s at %6.2f s (job %5.2f s)%s\n", i + 1, qPrintable(result.code),
                    result.atS, result.durationMs / 1000.0,
                    !isLedgerError          ? "  WRONG CODE"
                    : result.atS <= targetS ? ""
                                            : "  late");
    }
    if (ledgerErrors > 0)
        std::printf("ledger_error results: first %.2f s, last %.2f s, spread %.2f s\n", first, last,
                    last - first);
    std::printf("%d of %d ports got ledger_error within %.1f s: target %s\n", within, ports,
                targetS, within == ports ? "met" : "MISSED");
    std::printf("station: ended after %.2f s with exit %d%s; the listener accepted %d "
                "connections\n",
                stationS, station.exitStatus() == QProcess::NormalExit ? station.exitCode() : -1,
                stopped ? " (stopped by this benchmark)" : "", listener.Accepted());
    if (!errors.isEmpty())
        std::printf("station's standard error:\n%s\n", qPrintable(errors));
    // A wrong or missing result is a fault; a late one is a figure.
    return ledgerErrors == ports ? 0 : 1;
}
