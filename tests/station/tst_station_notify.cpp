// kestrane-station under a service manager of the test's own: a notify socket in a temporary
// folder (an AF_UNIX datagram socket, as systemd's) that NOTIFY_SOCKET names, read by the test.
// A station loop says READY=1 with its status, feeds the watchdog from its event loop (and
// stops feeding it while the loop is stalled on purpose), updates its status as results come,
// and says STOPPING=1 at its end; without NOTIFY_SOCKET it sends nothing and runs as before.
// The parts alone: the status line, the stall hook's setting, the watchdog's period.

#include "station/run/loop_stall.h"
#include "station/run/run_status.h"
#include "station/run/service_notify.h"
#include "tests/common/sim_harness.h"
#include "tests/station/station_process.h"

#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>
#include <csignal>
#include <functional>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

using namespace kestrane;
using namespace kestrane::station;
using namespace kestrane::test;

namespace {

struct Datagram {
    qint64 ms = 0; // when the test read it, since the socket was made
    QByteArray text;
};

// The service manager's end: a datagram socket bound in a private folder.
class NotifySocket {
public:
    NotifySocket() {
        fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const QByteArray path = QFile::encodeName(Path());
        if (fd_ < 0 || size_t(path.size()) >= sizeof(address.sun_path))
            return;
        std::copy(path.begin(), path.end(), address.sun_path);
        if (::bind(fd_, reinterpret_cast<const sockaddr *>(&address), sizeof(address)) != 0) {
            ::close(fd_);
            fd_ = -1;
        }
        clock_.start();
    }
    ~NotifySocket() {
        if (fd_ >= 0)
            ::close(fd_);
    }
    NotifySocket(const NotifySocket &) = delete;
    NotifySocket &operator=(const NotifySocket &) = delete;

    bool Ok() const { return fd_ >= 0; }
    QString Path() const { return dir_.filePath(QStringLiteral("notify")); }

    // Reads for ms milliseconds, or until done() holds for what was read; what was read so far.
    // The socket is drained all the time: a full queue would hold the station's sd_notify up.
    const std::vector<Datagram> &Read(int ms, const std::function<bool()> &done = {}) {
        const QDeadlineTimer deadline(ms);
        while (!deadline.hasExpired() && !(done && done())) {
            pollfd ready{fd_, POLLIN, 0};
            if (::poll(&ready, 1, 20) <= 0)
                continue;
            char buffer[4096];
            const ssize_t n = ::recv(fd_, buffer, sizeof(buffer), 0);
            if (n > 0)
                got_.push_back({clock_.elapsed(), QByteArray(buffer, int(n))});
        }
        return got_;
    }
    const std::vector<Datagram> &Got() const { return got_; }

private:
    QTemporaryDir dir_;
    int fd_ = -1;
    QElapsedTimer clock_;
    std::vector<Datagram> got_;
};

// The datagrams that hold line (a whole line of the message).
std::vector<Datagram> Holding(const std::vector<Datagram> &all, const QByteArray &line) {
    std::vector<Datagram> found;
    for (const Datagram &datagram : all)
        if (datagram.text.split('\n').contains(line))
            found.push_back(datagram);
    return found;
}

// The STATUS= values, in order.
QStringList Statuses(const std::vector<Datagram> &all) {
    QStringList statuses;
    for (const Datagram &datagram : all)
        for (const QByteArray &line : datagram.text.split('\n'))
            if (line.startsWith("STATUS="))
                statuses << QString::fromUtf8(line.mid(7));
    return statuses;
}

// The longest time between two datagrams of all.
qint64 LongestGap(const std::vector<Datagram> &all) {
    qint64 longest = 0;
    for (size_t i = 1; i < all.size(); ++i)
        longest = std::max(longest, all[i].ms - all[i - 1].ms);
    return longest;
}

enum class WatchdogPid { Unset, Station, Another };

// kestrane-station as systemd starts it: through a shell that replaces itself with the
// station (as the unit's start script does), so that WATCHDOG_PID=$$ names the station.
// Nothing of a manager the test itself runs under reaches it.
class ManagedStation : public QProcess {
public:
    ManagedStation(const QStringList &args, const QStringList &env, WatchdogPid pid) {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        for (const char *name : {"NOTIFY_SOCKET", "WATCHDOG_USEC", "WATCHDOG_PID"})
            environment.remove(QString::fromLatin1(name));
        environment.insert(QStringLiteral("XDG_DATA_HOME"), StationDataHome());
        for (const QString &entry : env)
            environment.insert(entry.section(u'=', 0, 0), entry.section(u'=', 1));
        if (pid == WatchdogPid::Another)
            environment.insert(QStringLiteral("WATCHDOG_PID"), QString::number(::getpid()));
        setProcessEnvironment(environment);
        const QString script = pid == WatchdogPid::Station
                                   ? QStringLiteral("WATCHDOG_PID=$$ exec \"$0\" \"$@\"")
                                   : QStringLiteral("exec \"$0\" \"$@\"");
        start(QStringLiteral("/bin/sh"),
              QStringList{"-c", script, QStringLiteral(KESTRANE_STATION_PROGRAM)} + args);
    }
    ~ManagedStation() override {
        if (state() == QProcess::NotRunning)
            return;
        kill();
        waitForFinished(-1);
    }
    ManagedStation(const ManagedStation &) = delete;
    ManagedStation &operator=(const ManagedStation &) = delete;

    // SIGTERM, as systemctl stop sends, while the socket is drained; the exit status, -1 when
    // the station did not end by itself.
    int Stop(NotifySocket &socket) {
        ::kill(pid_t(processId()), SIGTERM);
        const QDeadlineTimer deadline(SimWaitMs);
        while (!waitForFinished(20) && !deadline.hasExpired())
            socket.Read(20);
        if (state() != QProcess::NotRunning) {
            kill();
            waitForFinished(-1);
            return -1;
        }
        socket.Read(50);
        return exitStatus() == QProcess::NormalExit ? exitCode() : -1;
    }
};

// Half of WATCHDOG_USEC below: the station's period.
constexpr int WatchdogUsec = 200000;
constexpr int WatchdogPeriodMs = WatchdogUsec / 2000;

} // namespace

class TestStationNotify : public QObject {
    Q_OBJECT

private slots:
    void statusText_data() {
        QTest::addColumn<int>("ports");
        QTest::addColumn<int>("open");
        QTest::addColumn<int>("running");
        QTest::addColumn<int>("done");
        QTest::addColumn<int>("failed");
        QTest::addColumn<int>("ledger");
        QTest::addColumn<QString>("text");
        QTest::newRow("one port, no ledger") << 1 << 1 << 0 << 0 << 0 << int(LedgerState::None)
                                             << "record: 1 of 1 port open, 0 done, 0 failed";
        QTest::newRow("jobs under way") << 3 << 2 << 2 << 12 << 1 << int(LedgerState::Answering)
                                        << "record: 2 of 3 ports open, 2 jobs under way, "
                                           "12 done, 1 failed";
        QTest::newRow("waiting for the ledger")
            << 2 << 0 << 0 << 0 << 0 << int(LedgerState::Waiting)
            << "record: 0 of 2 ports open, 0 done, 0 failed; waiting for the ledger";
        QTest::newRow("ledger away") << 2 << 2 << 1 << 5 << 3 << int(LedgerState::NotAnswering)
                                     << "record: 2 of 2 ports open, 1 job under way, 5 done, "
                                        "3 failed; the ledger did not answer the last job";
    }
    void statusText() {
        QFETCH(int, ports);
        QFETCH(int, open);
        QFETCH(int, running);
        QFETCH(int, done);
        QFETCH(int, failed);
        QFETCH(int, ledger);
        QFETCH(QString, text);
        QCOMPARE(RunStatusText({QStringLiteral("record"), ports, open, running, done, failed,
                                LedgerState(ledger)}),
                 text);
    }

    // The stall hook takes exactly "AFTER_MS,FOR_MS" with a bounded stall; anything else is
    // no stall at all.
    void stallSetting_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("after");
        QTest::addColumn<int>("duration"); // 0: no stall
        QTest::newRow("unset") << "" << 0 << 0;
        QTest::newRow("both") << "500,1500" << 500 << 1500;
        QTest::newRow("blanks") << " 0 , 10 " << 0 << 10;
        QTest::newRow("longest") << "0,10000" << 0 << 10000;
        QTest::newRow("too long") << "0,10001" << 0 << 0;
        QTest::newRow("no length") << "500" << 0 << 0;
        QTest::newRow("zero length") << "500,0" << 0 << 0;
        QTest::newRow("negative") << "-5,100" << 0 << 0;
        QTest::newRow("words") << "soon,long" << 0 << 0;
        QTest::newRow("three") << "1,2,3" << 0 << 0;
    }
    void stallSetting() {
        QFETCH(QString, text);
        QFETCH(int, after);
        QFETCH(int, duration);
        const std::optional<LoopStall> stall = ParseLoopStall(text);
        QCOMPARE(stall.has_value(), duration > 0);
        if (!stall)
            return;
        QCOMPARE(stall->afterMs, after);
        QCOMPARE(stall->forMs, duration);
    }

    // The watchdog is fed at half the interval the manager gives, and only by the process it
    // is meant for.
    void watchdogPeriod_data() {
        QTest::addColumn<QByteArray>("usec");
        QTest::addColumn<QByteArray>("pid");
        QTest::addColumn<int>("ms");
        const QByteArray ours = QByteArray::number(::getpid());
        QTest::newRow("no watchdog") << QByteArray() << QByteArray() << 0;
        QTest::newRow("30 s") << QByteArray("30000000") << QByteArray() << 15000;
        QTest::newRow("for this process") << QByteArray("200000") << ours << 100;
        QTest::newRow("for another process") << QByteArray("200000") << QByteArray("1") << 0;
        QTest::newRow("not a number") << QByteArray("soon") << QByteArray() << 0;
    }
    void watchdogPeriod() {
        QFETCH(QByteArray, usec);
        QFETCH(QByteArray, pid);
        QFETCH(int, ms);
        const auto set = [](const char *name, const QByteArray &value) {
            if (value.isEmpty())
                qunsetenv(name);
            else
                qputenv(name, value);
        };
        set("WATCHDOG_USEC", usec);
        set("WATCHDOG_PID", pid);
        const qint64 period = WatchdogPeriod().count();
        qunsetenv("WATCHDOG_USEC");
        qunsetenv("WATCHDOG_PID");
        QCOMPARE(period, qint64(ms));
    }

    // In this process: READY=1 with the status, a status sent only when it changed, STOPPING=1.
    void statusSentWhenChanged() {
        NotifySocket socket;
        QVERIFY(socket.Ok());
        qputenv("NOTIFY_SOCKET", QFile::encodeName(socket.Path()));
        ServiceNotify service;
        QVERIFY(service.Active());
        QString now = QStringLiteral("starting");
        service.WatchStatus([&now] { return now; });
        service.Ready(now);
        service.CheckStatus(); // unchanged: nothing
        now = QStringLiteral("1 done\nand a second line");
        service.CheckStatus();
        service.CheckStatus();
        now = QString(500, u'x');
        service.CheckStatus();
        service.Stopping(QStringLiteral("ending"));
        qunsetenv("NOTIFY_SOCKET");
        const std::vector<Datagram> &got =
            socket.Read(200, [&] { return socket.Got().size() >= 4; });
        QCOMPARE(got.size(), size_t(4));
        QCOMPARE(got[0].text, QByteArray("READY=1\nSTATUS=starting"));
        QCOMPARE(got[1].text, QByteArray("STATUS=1 done and a second line"));
        // One short line for systemctl status.
        QCOMPARE(got[2].text.size(), qsizetype(7 + 200));
        QCOMPARE(got[3].text, QByteArray("STOPPING=1\nSTATUS=ending"));
    }

    // A loop on the simulator and a port that is not there: READY=1 with its status, WATCHDOG=1
    // about every half interval from then on when the watchdog is meant for it (none when
    // WATCHDOG_PID names another process), a new status after the first result, STOPPING=1 at
    // SIGTERM, exit 0.
    void loopNotifies_data() {
        QTest::addColumn<int>("pid");
        QTest::addColumn<bool>("fed");
        QTest::newRow("WATCHDOG_PID unset") << int(WatchdogPid::Unset) << true;
        QTest::newRow("WATCHDOG_PID the station") << int(WatchdogPid::Station) << true;
        QTest::newRow("WATCHDOG_PID another") << int(WatchdogPid::Another) << false;
    }
    void loopNotifies() {
        QFETCH(int, pid);
        QFETCH(bool, fed);
        SimProcess sim({});
        QVERIFY(!sim.Path().isEmpty());
        NotifySocket socket;
        QVERIFY(socket.Ok());
        // A second port that is not there: waited for, and counted as not open.
        const QTemporaryDir dir;
        ManagedStation station(
            {"read-id", "--loop", "--port", sim.Path(), "--port", dir.filePath("ttyGone")},
            {"NOTIFY_SOCKET=" + socket.Path(), "WATCHDOG_USEC=" + QString::number(WatchdogUsec)},
            WatchdogPid(pid));
        const auto statusDone = [&socket] {
            return Statuses(socket.Got()).filter(QStringLiteral("1 done")).size() > 0;
        };
        socket.Read(SimWaitMs, statusDone);
        // A second's worth of watchdog after the first result.
        socket.Read(1000);
        QCOMPARE(station.Stop(socket), 0);
        const std::vector<Datagram> &got = socket.Got();
        QVERIFY(!got.empty());
        QCOMPARE(got.front().text,
                 QByteArray("READY=1\nSTATUS=read-id: 2 of 2 ports open, 0 done, 0 failed"));
        const QStringList statuses = Statuses(got);
        QVERIFY2(statuses.contains(QStringLiteral("read-id: 1 of 2 ports open, 1 done, 0 failed")),
                 qPrintable(statuses.join(u'|')));
        QCOMPARE(Holding(got, "READY=1").size(), size_t(1));
        QCOMPARE(Holding(got, "STOPPING=1").size(), size_t(1));
        QVERIFY(got.back().text.startsWith("STOPPING=1\n"));
        const std::vector<Datagram> pings = Holding(got, "WATCHDOG=1");
        if (!fed) {
            QVERIFY(pings.empty());
            return;
        }
        // At least a second at 100 ms: wide margins for a loaded machine.
        QVERIFY2(pings.size() >= 5, qPrintable(QString::number(pings.size())));
        QVERIFY2(LongestGap(pings) < 4 * WatchdogPeriodMs,
                 qPrintable(QString::number(LongestGap(pings))));
    }

    // The loop stalled on purpose for 1.5 s: no WATCHDOG=1 meanwhile (the dog would bite), and
    // the feeding goes on once the loop turns again.
    void stalledLoopStarvesWatchdog() {
        SimProcess sim({});
        QVERIFY(!sim.Path().isEmpty());
        NotifySocket socket;
        QVERIFY(socket.Ok());
        constexpr int StallMs = 1500;
        ManagedStation station({"read-id", "--loop", "--port", sim.Path()},
                               {"NOTIFY_SOCKET=" + socket.Path(),
                                "WATCHDOG_USEC=" + QString::number(WatchdogUsec),
                                "KESTRANE_STATION_TEST_STALL=500," + QString::number(StallMs)},
                               WatchdogPid::Station);
        socket.Read(SimWaitMs, [&socket] { return !Holding(socket.Got(), "READY=1").empty(); });
        // The stall, and a second of feeding after it.
        socket.Read(500 + StallMs + 1000);
        QCOMPARE(station.Stop(socket), 0);
        const QByteArray said = station.readAllStandardError() + station.readAllStandardOutput();
        QVERIFY2(said.contains("the event loop stops for 1500 ms on purpose"), said.constData());
        const std::vector<Datagram> fed = Holding(socket.Got(), "WATCHDOG=1");
        const qint64 ready = Holding(socket.Got(), "READY=1").front().ms;
        const qint64 gap = LongestGap(fed);
        // The gap as the test reads it: a datagram read late shortens it, hence the margin.
        QVERIFY2(gap >= StallMs - 400, qPrintable(QString::number(gap)));
        const auto before = std::count_if(
            fed.begin(), fed.end(), [ready](const Datagram &d) { return d.ms < ready + 500; });
        QVERIFY2(before >= 2, qPrintable(QString::number(before)));
        QVERIFY2(fed.back().ms > ready + 500 + StallMs, "the watchdog was not fed after the stall");
    }

    // Not started by a service manager: nothing is sent anywhere, the loop runs and ends as
    // before, also with a watchdog interval left in the environment.
    void silentWithoutNotifySocket() {
        SimProcess sim({});
        QVERIFY(!sim.Path().isEmpty());
        NotifySocket socket;
        QVERIFY(socket.Ok());
        ManagedStation station({"read-id", "--loop", "--json", "--port", sim.Path()},
                               {"WATCHDOG_USEC=" + QString::number(WatchdogUsec)},
                               WatchdogPid::Station);
        QByteArray out;
        const QDeadlineTimer deadline(SimWaitMs);
        while (!out.contains("\"event\":\"result\"") && !deadline.hasExpired()) {
            station.waitForReadyRead(50);
            out += station.readAllStandardOutput();
        }
        QVERIFY(out.contains("\"code\":\"ok\""));
        QCOMPARE(station.Stop(socket), 0);
        QVERIFY(socket.Got().empty());
    }

    // The dashboard job runs under the same unit: it is ready once its page is served (here
    // with a ledger that cannot be reached: the page says so), and feeds the watchdog.
    void dashboardNotifies() {
        NotifySocket socket;
        QVERIFY(socket.Ok());
        const QTemporaryDir nowhere;
        ManagedStation station(
            {"ledger", "dashboard", "--ledger", "postgresql:///kestrane?host=" + nowhere.path(),
             "--listen", "127.0.0.1:0"},
            {"NOTIFY_SOCKET=" + socket.Path(), "WATCHDOG_USEC=" + QString::number(WatchdogUsec)},
            WatchdogPid::Station);
        socket.Read(SimWaitMs,
                    [&socket] { return Holding(socket.Got(), "WATCHDOG=1").size() >= 3; });
        QCOMPARE(station.Stop(socket), 0);
        const std::vector<Datagram> &got = socket.Got();
        QVERIFY(!got.empty());
        QVERIFY2(got.front().text.startsWith(
                     "READY=1\nSTATUS=serving the line's figures at http://127.0.0.1:"),
                 got.front().text.constData());
        QVERIFY(Holding(got, "WATCHDOG=1").size() >= 3);
        QVERIFY(got.back().text.startsWith("STOPPING=1\n"));
    }
};

QTEST_GUILESS_MAIN(TestStationNotify)
#include "tst_station_notify.moc"
