// Many uploads at once against one alone: kestrane-station uploads one image (60,000 bytes by
// default) to one simulator paced at 115,200 bit/s, then to 4, 8 and 16 such simulators in one
// run each (all ports in the station's one event loop), in the fast pace. Prints for each run
// the wall time, its ratio to one port (the goal is at most 1.03), the station's CPU time per
// port and the simulators' CPU time; a run fails unless the station ends with 0, every port
// reports ok and every received image equals the one sent.
//
// The station's CPU time is its own user + system time, read from wait4() on that one child
// (the simulators, also our children, are not in it). The simulators' CPU time is read from
// /proc/PID/stat just before and just after the station runs; the machine's busy cores over
// the run from /proc/stat (2 cores are shared with whatever else runs, so a busy machine shows
// there rather than hiding in the ratio).
//
// bench_station_parallel [--ports 4,8,16] [--baud N] [--size BYTES] [--pace standard|fast]
//                        [--runs N]
// (--runs N repeats every count N times and keeps the fastest; the default, one run of each,
// takes about 25 seconds)

#include "tests/common/sim_harness.h"
#include "tests/common/test_files.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QThread>

#include <algorithm>
#include <cstdio>
#include <fcntl.h>
#include <memory>
#include <spawn.h>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char **environ;

namespace {

using namespace kestrane::test;

double Seconds(const timeval &time) {
    return double(time.tv_sec) + double(time.tv_usec) / 1e6;
}

// User + system seconds of a running process, from /proc/PID/stat (0 when it is gone).
double ProcessCpuSeconds(qint64 pid) {
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return 0;
    const QByteArray text = stat.readAll();
    // The command name may hold spaces; the fields after it start with the state (field 3).
    const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
    if (fields.size() < 13)
        return 0;
    return double(fields[11].toLongLong() + fields[12].toLongLong()) / double(sysconf(_SC_CLK_TCK));
}

// The machine's busy and total CPU time, in clock ticks summed over every core.
struct MachineTicks {
    long long busy = 0, total = 0;
};

MachineTicks ReadMachineTicks() {
    QFile stat(QStringLiteral("/proc/stat"));
    MachineTicks ticks;
    if (!stat.open(QIODevice::ReadOnly))
        return ticks;
    const QList<QByteArray> fields = stat.readLine().simplified().split(' ');
    for (qsizetype i = 1; i < fields.size(); ++i) {
        const long long value = fields[i].toLongLong();
        ticks.total += value;
        // Fields 4 and 5 (idle, iowait) are time when the core had nothing to run.
        if (i != 4 && i != 5)
            ticks.busy += value;
    }
    return ticks;
}

struct StationRun {
    double wallS = 0;
    double cpuS = 0; // the station's own user + system time
    int exitCode = -1;
};

// Runs the station with args, its standard output into outPath, and waits for that one
// process, so that its resource usage is its own.
StationRun RunStation(const QStringList &args, const QString &outPath) {
    std::vector<std::string> words{KESTRANE_STATION_PROGRAM};
    for (const QString &arg : args)
        words.push_back(arg.toStdString());
    std::vector<char *> argv;
    for (std::string &word : words)
        argv.push_back(word.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    posix_spawn_file_actions_addopen(&files, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    const std::string out = outPath.toStdString();
    posix_spawn_file_actions_addopen(&files, STDOUT_FILENO, out.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    StationRun run;
    QElapsedTimer clock;
    clock.start();
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, argv[0], &files, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&files);
    if (spawned != 0) {
        std::fprintf(stderr, "cannot start %s\n", argv[0]);
        return run;
    }
    int status = 0;
    rusage usage{};
    while (wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
    }
    run.wallS = double(clock.nsecsElapsed()) / 1e9;
    run.cpuS = Seconds(usage.ru_utime) + Seconds(usage.ru_stime);
    run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

// The ports whose result line in the station's JSON output says ok.
int OkResults(const QString &outPath) {
    int ok = 0;
    for (const QByteArray &line : ReadFile(outPath).split('\n')) {
        const QJsonObject object = QJsonDocument::fromJson(line).object();
        if (object.value("event") == "result" && object.value("ok").toBool())
            ++ok;
    }
    return ok;
}

struct Figures {
    int ports = 0;
    double wallS = 0;
    double stationCpuS = 0;
    double simsCpuS = 0;  // every simulator together, while the station ran
    double busyCores = 0; // the machine's average busy cores while the station ran
    bool ok = false;
    QString failure;
};

// One station run uploading path to ports simulators.
Figures Upload(const QTemporaryDir &dir, const QString &path, const QByteArray &image, int ports,
               int baud, const QString &pace) {
    Figures figures;
    figures.ports = ports;
    std::vector<std::unique_ptr<SimProcess>> sims;
    QStringList received;
    QStringList args{"upload", "--baud", QString::number(baud), "--pace", pace, "--json", path};
    for (int i = 0; i < ports; ++i) {
        received << dir.filePath(QStringLiteral("received-%1-%2").arg(ports).arg(i));
        QFile::remove(received.last());
        sims.push_back(std::make_unique<SimProcess>(
            QStringList{"--image-out", received.last(), "--baud", QString::number(baud)}));
        if (sims.back()->Path().isEmpty()) {
            figures.failure = QStringLiteral("a simulator did not start");
            return figures;
        }
        args << "--port" << sims.back()->Path();
    }
    double simsBefore = 0;
    for (auto &sim : sims)
        simsBefore += ProcessCpuSeconds(sim->Process().processId());
    const MachineTicks machineBefore = ReadMachineTicks();
    const QString outPath = dir.filePath(QStringLiteral("station-%1.jsonl").arg(ports));
    const StationRun run = RunStation(args, outPath);
    const MachineTicks machineAfter = ReadMachineTicks();
    for (auto &sim : sims)
        figures.simsCpuS += ProcessCpuSeconds(sim->Process().processId());
    figures.simsCpuS -= simsBefore;
    const long long totalTicks = machineAfter.total - machineBefore.total;
    figures.busyCores = totalTicks > 0
                            ? double(machineAfter.busy - machineBefore.busy) / double(totalTicks) *
                                  double(QThread::idealThreadCount())
                            : 0;
    figures.wallS = run.wallS;
    figures.stationCpuS = run.cpuS;
    if (run.exitCode != 0)
        figures.failure = QStringLiteral("the station ended with %1").arg(run.exitCode);
    else if (const int ok = OkResults(outPath); ok != ports)
        figures.failure = QStringLiteral("%1 of %2 ports reported ok").arg(ok).arg(ports);
    int whole = 0;
    for (int i = 0; i < ports; ++i) {
        // The simulator writes the image after its last answer, which may be after the
        // station ended.
        const QDeadlineTimer deadline(SimWaitMs);
        while (!sims[i]->Output().contains("image written") && !deadline.hasExpired())
            QThread::msleep(20);
        whole += ReadFile(received[i]) == image ? 1 : 0;
    }
    if (whole != ports && figures.failure.isEmpty())
        figures.failure = QStringLiteral("%1 of %2 images arrived whole").arg(whole).arg(ports);
    figures.ok = figures.failure.isEmpty();
    return figures;
}

// The fastest of runs runs (a failed run counts as failed whatever the others did).
Figures Best(const QTemporaryDir &dir, const QString &path, const QByteArray &image, int ports,
             int baud, const QString &pace, int runs) {
    Figures best;
    for (int run = 0; run < runs; ++run) {
        const Figures figures = Upload(dir, path, image, ports, baud, pace);
        if (!figures.ok)
            return figures;
        if (run == 0 || figures.wallS < best.wallS)
            best = figures;
    }
    return best;
}

void PrintRow(const Figures &figures, const Figures &one) {
    const double ratio = one.wallS > 0 ? figures.wallS / one.wallS : 0;
    std::printf("%3d %s %6.2f s wall, ratio %.3f%s, station CPU %.3f s (%.3f s per port), "
                "simulators' CPU %.3f s (%.3f s each); machine %.2f cores busy, %.2f of them "
                "ours%s%s\n",
                figures.ports, figures.ports == 1 ? "port: " : "ports:", figures.wallS, ratio,
                figures.ports == 1 ? "      " : (ratio <= 1.03 ? " (met)" : " (MISSED)"),
                figures.stationCpuS, figures.stationCpuS / figures.ports, figures.simsCpuS,
                figures.simsCpuS / figures.ports, figures.busyCores,
                figures.wallS > 0 ? (figures.stationCpuS + figures.simsCpuS) / figures.wallS : 0.0,
                figures.ok ? "" : "  FAILED: ", qPrintable(figures.failure));
}

QString LoadAverage() {
    QFile file(QStringLiteral("/proc/loadavg"));
    return file.open(QIODevice::ReadOnly) ? QString::fromLatin1(file.readAll()).section(' ', 0, 2)
                                          : QStringLiteral("unknown");
}

} // namespace

int main(int argc, char *argv[]) {
    QCoreApplication app(argc, argv);
    QList<int> counts{4, 8, 16};
    int baud = 115200;
    qsizetype size = 60000;
    int runs = 1;
    QString pace = QStringLiteral("fast");
    const QStringList args = app.arguments();
    for (qsizetype i = 1; i + 1 < args.size(); i += 2) {
        if (args[i] == "--ports") {
            counts.clear();
            for (const QString &count : args[i + 1].split(u',', Qt::SkipEmptyParts))
                counts << std::max(1, count.toInt());
        } else if (args[i] == "--baud") {
            baud = args[i + 1].toInt();
        } else if (args[i] == "--size") {
            size = args[i + 1].toLongLong();
        } else if (args[i] == "--pace") {
            pace = args[i + 1];
        } else if (args[i] == "--runs") {
            runs = std::max(1, args[i + 1].toInt());
        }
    }
    QTemporaryDir dir;
    const QByteArray image = RandomImage(size, 42);
    const QString path = dir.filePath("firmware.bin");
    if (!WriteFile(path, image)) {
        std::fprintf(stderr, "cannot write the image\n");
        return 1;
    }
    std::printf("%lld bytes at %d bit/s, %s pace; %d cores, load average %s before; "
                "fastest of %d run(s) each\n",
                static_cast<long long>(size), baud, qPrintable(pace), QThread::idealThreadCount(),
                qPrintable(LoadAverage()), runs);
    std::fflush(stdout);
    const Figures one = Best(dir, path, image, 1, baud, pace, runs);
    PrintRow(one, one);
    std::fflush(stdout);
    bool ok = one.ok;
    for (const int ports : counts) {
        const Figures many = Best(dir, path, image, ports, baud, pace, runs);
        PrintRow(many, one);
        std::fflush(stdout);
        ok = ok && many.ok;
    }
    std::printf("goal: every ratio at most 1.03; load average %s after\n",
                qPrintable(LoadAverage()));
    return ok ? 0 : 1;
}
