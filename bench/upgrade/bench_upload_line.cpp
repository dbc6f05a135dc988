// Figures for a whole upload over a serial line: the largest image (1,024,000 bytes) sent to
// kestrane-sim paced at 115,200 and at 921,600 bit/s (8N1: 11,520 and 92,160 bytes a second),
// at each rate by the tool's own stack (TComm, SendPath, ReceivePath, UploadEngine, as the main
// window wires them) in its standard and its fast pace, then by Debian's lrzsz (sz --ymodem,
// 1024-byte blocks) to the same simulator started in its boot loader. Prints the elapsed
// times, the efficiency (image bytes / elapsed / line bytes per second), each pace's ratio to
// sz, and where the tool's time goes per packet beyond the wire and its deliberate pauses.
// --loader chooses boot loaders other than one that answers at once: nak-eot refuses the first
// EOT (as most receivers do), erase erases for 3 s before answering block 0; each runs against
// the tool and sz alike, and the summary gives what each costs beyond the plain boot loader.
//
// noisy runs each sender --noisy-runs times over a line that doubles bytes toward the sender
// at 1e-3, and prints how often each ended with the exact image and how often it claimed a
// success it did not have.
//
// bench_upload_line [--baud N]... [--pace standard|fast]... [--size BYTES] [--no-sz]
//                   [--loader plain|nak-eot|erase|noisy]... [--noisy-runs N]
// (both rates, both paces and sz take about six minutes)

#include "device/sendpath.h"
#include "device/wire/receive_path.h"
#include "seams/comm.h"
#include "serial/tcomm.h"
#include "tests/common/recording_operator.h"
#include "tests/common/recording_progress.h"
#include "tests/common/test_files.h"
#include "upgrade/upload_engine.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QMap>
#include <QProcess>
#include <QRandomGenerator>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <optional>

namespace {

using namespace kestrane;

constexpr int BitsPerByte = 10;
constexpr int SimStartMs = 10000;
constexpr int TransferLimitMs = 15 * 60 * 1000;
// The simulator's line after a batch, which carries its block, repeat and NAK counts.
const QString SummaryMark = QStringLiteral("transfer done:");

// A boot loader the simulator plays, by the options that make it.
struct Loader {
    QString name;
    QStringList simOptions;
};

// noisy: a line that doubles about one byte in a thousand on its way to the tool, run
// --noisy-runs times with other faults each time.
const QList<Loader> Loaders{{"plain", {}},
                            {"nak-eot", {"--nak-first-eot"}},
                            {"erase", {"--erase-ms", "3000"}},
                            {"noisy", {"--line-fault", "to-tool:double:1e-3"}}};

struct Options {
    QList<quint32> bauds;
    QList<UploadPace> paces;
    QList<Loader> loaders;
    Loader loader;         // the boot loader of the run under way
    quint32 baud = 115200; // the rate of the run under way
    quint32 size = 1024000;
    bool sz = true;
    int noisyRuns = 10;
    int faultSeed = 1; // of the run under way, on the noisy line
};

const char *PaceName(UploadPace pace) {
    return pace == UploadPace::Fast ? "fast" : "standard";
}

Options ParseArguments(const QStringList &args) {
    Options options;
    for (qsizetype i = 1; i < args.size(); ++i) {
        if (args[i] == "--no-sz")
            options.sz = false;
        else if (args[i] == "--baud" && i + 1 < args.size())
            options.bauds << args[++i].toUInt();
        else if (args[i] == "--pace" && i + 1 < args.size())
            options.paces << (args[++i] == "fast" ? UploadPace::Fast : UploadPace::Standard);
        else if (args[i] == "--size" && i + 1 < args.size())
            options.size = args[++i].toUInt();
        else if (args[i] == "--noisy-runs" && i + 1 < args.size())
            options.noisyRuns = std::max(1, args[++i].toInt());
        else if (args[i] == "--loader" && i + 1 < args.size())
            for (const Loader &loader : Loaders)
                if (loader.name == args[i + 1])
                    options.loaders << loader;
    }
    if (options.loaders.isEmpty())
        options.loaders = {Loaders.first()};
    if (options.bauds.isEmpty())
        options.bauds = {115200, 921600};
    if (options.paces.isEmpty())
        options.paces = {UploadPace::Standard, UploadPace::Fast};
    return options;
}

double Seconds(qint64 ns) {
    return double(ns) / 1e9;
}

// kestrane-sim with the given options; ended when the object goes.
class Simulator {
public:
    explicit Simulator(const QStringList &options) {
        process_.start(QStringLiteral(KESTRANE_SIM_PROGRAM), options);
        QElapsedTimer clock;
        clock.start();
        while (!process_.canReadLine() && clock.elapsed() < SimStartMs &&
               process_.state() != QProcess::NotRunning)
            process_.waitForReadyRead(100);
        if (process_.canReadLine())
            path_ = QString::fromLocal8Bit(process_.readLine()).trimmed();
    }
    ~Simulator() {
        process_.terminate();
        if (!process_.waitForFinished(SimStartMs))
            process_.kill();
        process_.waitForFinished(SimStartMs);
    }
    const QString &Path() const { return path_; }
    // The simulator's summary of the batch, once it has printed it (waits up to 5 s).
    QString Summary() {
        QElapsedTimer clock;
        clock.start();
        while (!output_.contains(SummaryMark) && clock.elapsed() < 5000) {
            process_.waitForReadyRead(100);
            output_ += QString::fromLocal8Bit(process_.readAllStandardOutput());
        }
        const qsizetype at = output_.indexOf(SummaryMark);
        return at < 0 ? QStringLiteral("(no summary)") : output_.mid(at).section('\n', 0, 0);
    }

private:
    QProcess process_;
    QString path_;
    QString output_;
};

// The serial component with the time spent in each call added up.
class TimedComm : public Comm {
public:
    explicit TimedComm(Comm &inner) : inner_(inner) {}
    void StartComm() override {
        Time(reopenNs, [this] { inner_.StartComm(); });
    }
    void StopComm() override {
        Time(reopenNs, [this] { inner_.StopComm(); });
    }
    void Reopen() override {
        Time(reopenNs, [this] { inner_.Reopen(); });
    }
    void SetPromptDelivery(bool prompt) override { inner_.SetPromptDelivery(prompt); }
    // The send path holds deliveries for the length of each of its pauses.
    void HoldDelivery(bool hold) override {
        inner_.HoldDelivery(hold);
        if (hold) {
            ++holds;
            holdClock.start();
        } else if (holdClock.isValid()) {
            heldNs += holdClock.nsecsElapsed();
            holdClock.invalidate();
        }
    }
    bool WriteCommData(const uint8_t *bytes, uint16_t count) override {
        bool written = false;
        Time(writeNs, [&] { written = inner_.WriteCommData(bytes, count); });
        ++writes;
        bytesWritten += count;
        lastWriteEnd.restart();
        return written;
    }

    qint64 reopenNs = 0;
    qint64 writeNs = 0;
    qint64 writes = 0;
    qint64 bytesWritten = 0;
    qint64 holds = 0;
    qint64 heldNs = 0;
    QElapsedTimer lastWriteEnd;
    QElapsedTimer holdClock;

private:
    template <typename Call> void Time(qint64 &total, Call call) {
        QElapsedTimer clock;
        clock.start();
        call();
        total += clock.nsecsElapsed();
    }
    Comm &inner_;
};

struct Run {
    bool ok = false; // claimed, and the image arrived byte for byte
    qint64 elapsedNs = 0;
    bool claimed = false; // the sender said it succeeded
};

QStringList SimOptionsOf(const Options &options) {
    QStringList sim = options.loader.simOptions;
    if (options.loader.name == "noisy")
        sim << "--fault-seed" << QString::number(options.faultSeed);
    return sim;
}

// Image bytes per second over the line's bytes per second.
double Efficiency(const Run &run, const Options &options) {
    const double lineBytesPerSecond = double(options.baud) / BitsPerByte;
    return double(options.size) / Seconds(run.elapsedNs) / lineBytesPerSecond;
}

void PrintEfficiency(const char *who, const Run &run, const Options &options) {
    std::printf("%-9s elapsed %8.2f s, efficiency %.3f\n", who, Seconds(run.elapsedNs),
                Efficiency(run, options));
}

// The tool's stack, wired as the main window wires it, against a paced simulator.
Run RunTool(const Options &options, UploadPace pace, const QString &imagePath,
            const QByteArray &image, const QString &outDir) {
    Simulator sim(QStringList{"--baud", QString::number(options.baud), "--image-out", outDir} +
                  SimOptionsOf(options));
    if (sim.Path().isEmpty()) {
        std::printf("tool: the simulator did not start\n");
        return {};
    }
    TComm port;
    port.CommName = sim.Path();
    port.BaudRate = options.baud;
    TimedComm comm(port);
    const uint8_t portOpen = 1;
    SendPath send(comm, portOpen);
    test::RecordingOperator ui;
    test::RecordingProgress progress;
    QTimer timer1;
    timer1.setTimerType(Qt::PreciseTimer); // as the window's
    UploadEngine engine(send, ui, progress, timer1);
    engine.SetPace(pace);
    QObject::connect(&timer1, &QTimer::timeout, [&] { engine.Timer1Timer(); });

    // From the end of a write to the chunk that answers it: wire, simulator and chunk silence.
    qint64 chunks = 0;
    qint64 bytesRead = 0;
    qint64 answerNs = 0;
    qint64 handlerNs = 0;
    ReceivePath receive(
        nullptr, [&](const uint8_t *chunk, size_t length) { engine.OnUploadChunk(chunk, length); });
    port.OnReceiveData = [&](const uint8_t *bytes, uint16_t count) {
        ++chunks;
        bytesRead += count;
        answerNs += comm.lastWriteEnd.nsecsElapsed();
        // What the handler spends in the send path is counted there.
        const qint64 sendingBefore = comm.reopenNs + comm.writeNs;
        QElapsedTimer clock;
        clock.start();
        receive.Comm1ReceiveData(bytes, count);
        handlerNs += clock.nsecsElapsed() - (comm.reopenNs + comm.writeNs - sendingBefore);
    };
    port.StartComm();
    if (!engine.SelectUpgradeFile(imagePath)) {
        std::printf("tool: cannot load the image: %s\n", qPrintable(ui.status));
        return {};
    }
    QEventLoop loop;
    ui.onStatus = [&](const QString &text) {
        if (text != QStringLiteral("Upgrade Program..."))
            loop.quit();
    };
    QTimer::singleShot(TransferLimitMs, &loop, &QEventLoop::quit);
    QElapsedTimer clock;
    clock.start();
    engine.StartUpload(options.size);
    if (engine.UploadState() != UploadEngine::Idle)
        loop.exec();
    Run run{ui.status == QStringLiteral("Upgrade Successfully!"), clock.nsecsElapsed()};
    run.claimed = run.ok;
    port.StopComm();

    const bool same = test::ReadFile(outDir + "/fw.bin") == image;
    std::printf("%s: %s, image %s; simulator: %s\n", PaceName(pace), qPrintable(ui.status),
                same ? "received byte for byte" : "NOT received intact", qPrintable(sim.Summary()));
    run.ok = run.ok && same;
    PrintEfficiency(PaceName(pace), run, options);

    const double byteNs = 1e9 * BitsPerByte / options.baud;
    const qint64 wireNs = qint64(double(comm.bytesWritten + bytesRead) * byteNs);
    // The deliberate waits: every pause of the send path as it was held (standard pace: 10 ms
    // a packet, 100 ms after the start byte, 500 ms at the end; fast pace: 100 ms after the
    // start byte), and the 10 ms of silence that ends every chunk (standard pace only).
    const int silenceMs = port.PromptDelivery() ? 0 : TComm::ReadIntervalTimeoutMs;
    const qint64 pausesNs = comm.heldNs + chunks * silenceMs * 1'000'000;
    const double packets = double(comm.writes);
    const double beyondMs = double(run.elapsedNs - wireNs - pausesNs) / 1e6 / packets;
    std::printf("       %lld packets (%lld bytes) out, %lld chunks (%lld bytes) in\n", comm.writes,
                comm.bytesWritten, chunks, bytesRead);
    std::printf("       wire %.2f s, deliberate pauses %.2f s, beyond both %.2f ms a packet\n",
                Seconds(wireNs), Seconds(pausesNs), beyondMs);
    const double chunkCount = double(chunks);
    const double wirePerAnswerNs = double(comm.bytesWritten + bytesRead) * byteNs / chunkCount;
    std::printf("       per packet: close and reopen %.2f ms, write %.2f ms; %lld pauses held "
                "%.2f ms in all\n",
                double(comm.reopenNs) / 1e6 / packets, double(comm.writeNs) / 1e6 / packets,
                comm.holds, double(comm.heldNs) / 1e6);
    std::printf("       per answer: arrival after the write beyond wire and silence %.2f ms, "
                "engine and receive path %.2f ms\n",
                (double(answerNs) / chunkCount - wirePerAnswerNs) / 1e6 - silenceMs,
                double(handlerNs) / 1e6 / chunkCount);
    return run;
}

// lrzsz's sz on the terminal of a simulator that starts in its boot loader.
Run RunSz(const Options &options, const QString &sz, const QString &imagePath,
          const QByteArray &image, const QString &outDir) {
    Simulator sim(QStringList{"--baud", QString::number(options.baud), "--boot-loader",
                              "--image-out", outDir} +
                  SimOptionsOf(options));
    if (sim.Path().isEmpty()) {
        std::printf("sz: the simulator did not start\n");
        return {};
    }
    QProcess process;
    process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    QElapsedTimer clock;
    clock.start();
    process.start(
        QStringLiteral("/bin/sh"),
        {"-c", "exec \"$0\" --ymodem -k -q \"$1\" <\"$2\" >\"$2\"", sz, imagePath, sim.Path()});
    const bool finished = process.waitForFinished(TransferLimitMs);
    Run run{finished && process.exitCode() == 0, clock.nsecsElapsed()};
    run.claimed = run.ok;
    const bool same = test::ReadFile(outDir + "/fw.bin") == image;
    std::printf("sz:   exit %d, image %s; simulator: %s\n", process.exitCode(),
                same ? "received byte for byte" : "NOT received intact", qPrintable(sim.Summary()));
    run.ok = run.ok && same;
    PrintEfficiency("sz", run, options);
    return run;
}

// Each sender options.noisyRuns times on the noisy line, every run with other faults: one
// summary line per sender.
QStringList RunNoisy(Options options, const QString &sz, const QString &imagePath,
                     const QByteArray &image, const QTemporaryDir &dir) {
    QStringList senders;
    for (const UploadPace pace : options.paces)
        senders << PaceName(pace);
    if (options.sz && !sz.isEmpty())
        senders << QStringLiteral("sz");
    QStringList lines;
    for (const QString &sender : senders) {
        int exact = 0;
        int falseSuccess = 0;
        for (int seed = 1; seed <= options.noisyRuns; ++seed) {
            options.faultSeed = seed;
            std::printf("\n%s on the noisy line at %u bit/s, faults seeded %d\n",
                        qPrintable(sender), options.baud, seed);
            const QString out =
                dir.filePath(QString("noisy-%1-%2-%3").arg(sender).arg(options.baud).arg(seed));
            QDir().mkpath(out);
            const Run run =
                sender == "sz"
                    ? RunSz(options, sz, imagePath, image, out)
                    : RunTool(options, sender == "fast" ? UploadPace::Fast : UploadPace::Standard,
                              imagePath, image, out);
            exact += run.ok ? 1 : 0;
            falseSuccess += run.claimed && !run.ok ? 1 : 0;
            std::fflush(stdout);
        }
        lines << QString::asprintf("%7u bit/s  %-8s  %d of %d exact (%.0f %%), %d false successes",
                                   options.baud, qPrintable(sender), exact, options.noisyRuns,
                                   100.0 * exact / options.noisyRuns, falseSuccess);
    }
    return lines;
}

} // namespace

int main(int argc, char **argv) {
    QCoreApplication app(argc, argv);
    const Options options = ParseArguments(app.arguments());
    QTemporaryDir dir;
    QByteArray image(qsizetype(options.size), Qt::Uninitialized);
    QRandomGenerator random(20240607);
    for (char &byte : image)
        byte = char(random.bounded(256));
    const QString imagePath = dir.filePath("fw.bin");
    QFile file(imagePath);
    if (!file.open(QIODevice::WriteOnly) || file.write(image) != image.size()) {
        std::printf("cannot write %s\n", qPrintable(imagePath));
        return 1;
    }
    file.close();
    const QString sz = QStandardPaths::findExecutable(QStringLiteral("sz"));
    bool allOk = true;
    QStringList summary;
    QStringList beyond;
    QStringList noisy;
    // Elapsed seconds of the successful runs, by rate, boot loader and sender.
    QMap<QString, double> seconds;
    const auto key = [](quint32 baud, const QString &loader, const char *who) {
        return QString("%1 %2 %3").arg(baud).arg(loader, QLatin1String(who));
    };
    for (const quint32 baud : options.bauds) {
        for (const Loader &loader : options.loaders) {
            Options run = options;
            run.baud = baud;
            run.loader = loader;
            if (loader.name == "noisy") {
                noisy << RunNoisy(run, sz, imagePath, image, dir);
                continue;
            }
            std::printf("\nUpload of %u bytes at %u bit/s (%u bytes/s on the line), %s boot "
                        "loader\n",
                        run.size, baud, baud / BitsPerByte, qPrintable(loader.name));
            std::fflush(stdout);
            QList<std::pair<UploadPace, Run>> tools;
            for (const UploadPace pace : options.paces) {
                const QString out = dir.filePath(
                    QString("%1-%2-%3").arg(PaceName(pace)).arg(baud).arg(loader.name));
                QDir().mkpath(out);
                tools.append({pace, RunTool(run, pace, imagePath, image, out)});
                allOk = allOk && tools.last().second.ok;
                if (tools.last().second.ok)
                    seconds[key(baud, loader.name, PaceName(pace))] =
                        Seconds(tools.last().second.elapsedNs);
                std::fflush(stdout);
            }
            if (!options.sz)
                continue;
            if (sz.isEmpty()) {
                std::printf("sz not found (Debian package lrzsz): no comparison\n");
                continue;
            }
            const QString out = dir.filePath(QString("sz-%1-%2").arg(baud).arg(loader.name));
            QDir().mkpath(out);
            const Run peer = RunSz(run, sz, imagePath, image, out);
            allOk = allOk && peer.ok;
            if (peer.ok)
                seconds[key(baud, loader.name, "sz")] = Seconds(peer.elapsedNs);
            for (const auto &[pace, tool] : tools) {
                if (!tool.ok || !peer.ok)
                    continue;
                summary << QString::asprintf(
                    "%7u bit/s  %-8s  %-8s  %7.2f s  efficiency %.3f  /sz %.3f", baud,
                    qPrintable(loader.name), PaceName(pace), Seconds(tool.elapsedNs),
                    Efficiency(tool, run), double(tool.elapsedNs) / double(peer.elapsedNs));
            }
            summary << QString::asprintf("%7u bit/s  %-8s  %-8s  %7.2f s  efficiency %.3f", baud,
                                         qPrintable(loader.name), "sz", Seconds(peer.elapsedNs),
                                         Efficiency(peer, run));
            std::fflush(stdout);
        }
        // What each boot loader costs beyond one that answers at once, sender by sender.
        QStringList who{QStringLiteral("sz")};
        for (const UploadPace pace : options.paces)
            who << PaceName(pace);
        for (const Loader &loader : options.loaders) {
            for (const QString &sender : who) {
                const QString plain = key(baud, QStringLiteral("plain"), qPrintable(sender));
                const QString with = key(baud, loader.name, qPrintable(sender));
                if (loader.name == "plain" || !seconds.contains(plain) || !seconds.contains(with))
                    continue;
                beyond << QString::asprintf("%7u bit/s  %-8s  %-8s  %+7.2f s", baud,
                                            qPrintable(loader.name), qPrintable(sender),
                                            seconds[with] - seconds[plain]);
            }
        }
    }
    if (!summary.isEmpty())
        std::printf("\nSummary (time ratio to sz: below 1 is faster)\n%s\n",
                    qPrintable(summary.join(u'\n')));
    if (!noisy.isEmpty())
        std::printf("\nNoisy line (bytes toward the sender doubled at 1e-3): uploads that ended "
                    "exact, and successes claimed without the exact image\n%s\n",
                    qPrintable(noisy.join(u'\n')));
    if (!beyond.isEmpty())
        std::printf("\nBeyond the plain boot loader (same rate, same sender)\n%s\n",
                    qPrintable(beyond.join(u'\n')));
    return allOk ? 0 : 1;
}
