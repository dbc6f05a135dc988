// Four uploads at once against one alone: kestrane-station uploads the largest image
// (1,024,000 bytes) to one simulator paced at 115,200 bit/s, then to four such simulators
// in one run (four ports, one event loop). Prints both wall times, their ratio (the goal is
// at most 1.10) and the station's CPU time per port.
//
// bench_station_parallel [--ports N] [--baud N] [--size BYTES] [--pace standard|fast]
// (takes about four minutes)

#include "sim_harness.h"
#include "test_files.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QThread>

#include <cstdio>
#include <memory>
#include <sys/resource.h>
#include <vector>

namespace {

using namespace kestrane::test;

struct Figures {
    double wallS = 0;
    double cpuS = 0; // the station's user and system time
    bool ok = false;
};

double ChildrenCpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_CHILDREN, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// One station run uploading path to ports simulators; every image must arrive whole.
Figures Upload(const QTemporaryDir &dir, const QString &path, const QByteArray &image, int ports,
               int baud, const QString &pace) {
    std::vector<std::unique_ptr<SimProcess>> sims;
    QStringList received;
    QStringList args{"upload", "--baud", QString::number(baud), "--pace", pace, "--json", path};
    for (int i = 0; i < ports; ++i) {
        received << dir.filePath(QStringLiteral("received-%1-%2").arg(ports).arg(i));
        sims.push_back(std::make_unique<SimProcess>(
            QStringList{"--image-out", received.last(), "--baud", QString::number(baud)}));
        if (sims.back()->Path().isEmpty())
            return {};
        args << "--port" << sims.back()->Path();
    }
    // The simulators are still running, so only the station is reaped in between.
    const double cpuBefore = ChildrenCpuSeconds();
    QElapsedTimer clock;
    clock.start();
    QProcess station;
    station.start(QStringLiteral(KESTRANE_STATION_PROGRAM), args);
    station.waitForFinished(-1);
    Figures figures;
    figures.wallS = double(clock.elapsed()) / 1000;
    figures.cpuS = ChildrenCpuSeconds() - cpuBefore;
    figures.ok = station.exitStatus() == QProcess::NormalExit && station.exitCode() == 0;
    for (int i = 0; i < ports; ++i) {
        QDeadlineTimer deadline(SimWaitMs);
        while (!sims[i]->Output().contains("image written") && !deadline.hasExpired())
            QThread::msleep(20);
        figures.ok = figures.ok && ReadFile(received[i]) == image;
    }
    return figures;
}

} // namespace

int main(int argc, char *argv[]) {
    QCoreApplication app(argc, argv);
    int ports = 4;
    int baud = 115200;
    qsizetype size = 1024000;
    QString pace = QStringLiteral("standard");
    const QStringList args = app.arguments();
    for (qsizetype i = 1; i + 1 < args.size(); i += 2) {
        if (args[i] == "--ports")
            ports = args[i + 1].toInt();
        else if (args[i] == "--baud")
            baud = args[i + 1].toInt();
        else if (args[i] == "--size")
            size = args[i + 1].toLongLong();
        else if (args[i] == "--pace")
            pace = args[i + 1];
    }
    QTemporaryDir dir;
    QByteArray image(size, Qt::Uninitialized);
    QRandomGenerator random(42);
    for (char &byte : image)
        byte = char(random.bounded(256));
    const QString path = dir.filePath("firmware.bin");
    if (!WriteFile(path, image)) {
        std::fprintf(stderr, "cannot write the image\n");
        return 1;
    }
    const Figures one = Upload(dir, path, image, 1, baud, pace);
    const Figures many = Upload(dir, path, image, ports, baud, pace);
    std::printf("%lld bytes at %d bit/s, %s pace\n", static_cast<long long>(size), baud,
                qPrintable(pace));
    std::printf("1 port:  %.2f s wall, %.3f s CPU%s\n", one.wallS, one.cpuS,
                one.ok ? "" : "  FAILED");
    std::printf("%d ports: %.2f s wall, %.3f s CPU (%.3f s per port)%s\n", ports, many.wallS,
                many.cpuS, many.cpuS / ports, many.ok ? "" : "  FAILED");
    std::printf("wall time ratio %d ports / 1 port: %.3f (goal at most 1.10)\n", ports,
                one.wallS > 0 ? many.wallS / one.wallS : 0.0);
    return one.ok && many.ok ? 0 : 1;
}
