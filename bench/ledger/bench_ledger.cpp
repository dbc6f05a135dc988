// A line of eight stations recording into one ledger, against one station recording into a
// workbook. Each station is a process of its own (this program started again with
// --station), recording 500 CPU IDs through LedgerRecorder (the ledger as a recorder of IDs);
// a tenth of its IDs are recorded by its neighbour station too, at the same places in both
// lists, so that the two meet at about the same moment. The server is a private cluster on a
// Unix socket, run once committing durably (fsync on, as a line's server) and once without
// fsync (as the tests run it). Checks that every ID is in the ledger once, that
// every repeat was refused once and that none was lost; prints the record latency (median, 99th
// percentile), the records per second of the whole line, those of one station recording into a
// workbook (saved after each record, as the station does; once into a new workbook, once into
// one filling up to its 4,998 IDs, as a station's workbook does), and the ratios.
//
// Then the same through the real program, device-bound: each station a thread that runs
// `kestrane-station record --ledger` once per device, each device a simulator of its own
// (started before the clock runs), against one station running `record --workbook`.
//
// bench_ledger [--stations N] [--ids N] [--jobs N]

#include "ledger/ledger.h"
#include "ledger/ledger_books.h"
#include "ledger/ledger_schema.h"
#include "ledger/pg_connection.h"
#include "tests/common/pg_cluster.h"
#include "tests/common/recording_operator.h"
#include "tests/common/sim_harness.h"
#include "workbook/cpu_id_table.h"
#include "workbook/workbook_books.h"
#include "workbook/workbook_connection.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QHash>
#include <QProcess>
#include <QSet>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace kestrane;

constexpr int SharedEvery = 10; // one ID in ten is also recorded by the neighbour

// The ID at place i of station s's list; at every tenth place the pair of stations (0 and 1,
// 2 and 3, ...) shares it.
QByteArray IdOf(int station, int i) {
    const bool shared = i % SharedEvery == SharedEvery - 1;
    const int owner = shared ? station & ~1 : station;
    return QByteArray::number(quint64(shared ? 0xA0000000u : 0xB0000000u) +
                                  quint64(owner) * 100000 + quint64(i),
                              16)
               .toUpper() +
           "00112233445566778899";
}

double Percentile(std::vector<double> values, double p) {
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, size_t(p * double(values.size() - 1) + 0.5))];
}

// A station process: connects, says "ready", waits for a line on standard input, records its
// IDs and prints "L <microseconds>" per record and "N <id>" or "R <id>" for new and repeat.
int Station(const QString &conninfo, int station, int ids) {
    ledger::Ledger ledger(conninfo, QStringLiteral("line-%1").arg(station));
    ledger::LedgerRecorder books(ledger, QStringLiteral("ttyUSB0"));
    try {
        ledger.Connect();
    } catch (const std::exception &error) {
        std::fprintf(stderr, "station %d: %s\n", station, error.what());
        return 1;
    }
    std::puts("ready");
    std::fflush(stdout);
    std::string go;
    std::getline(std::cin, go);
    std::string out;
    for (int i = 0; i < ids; ++i) {
        const QByteArray id = QByteArray::fromHex(IdOf(station, i));
        QElapsedTimer clock;
        clock.start();
        bool recorded = false;
        try {
            recorded = books.Record(reinterpret_cast<const uint8_t *>(id.constData()),
                                    int(id.size())) == RecordResult::Recorded;
        } catch (const std::exception &error) {
            std::fprintf(stderr, "station %d: %s\n", station, error.what());
            return 1;
        }
        out += "L " + std::to_string(double(clock.nsecsElapsed()) / 1000) + "\n";
        out += (recorded ? "N " : "R ") + id.toHex().toUpper().toStdString() + "\n";
    }
    std::fwrite(out.data(), 1, out.size(), stdout);
    return 0;
}

// One station recording the same number of IDs into a new workbook; records per second.
// rows: the IDs the workbook holds before (spread over the ID space, so that the new ones go
// in between them): a station's workbook grows to 4,998 IDs, and each record costs more the
// more it holds.
double WorkbookRate(const QTemporaryDir &dir, int ids, int rows) {
    const QString path = dir.filePath(QStringLiteral("ids-%1.xlsx").arg(rows));
    NewWorkbook prepared = NewCpuIdWorkbook();
    for (int row = 0; row < rows; ++row)
        prepared.SetValue(
            uint32_t(row + 2), 1,
            QStringLiteral("%1")
                    .arg(quint64(row) * 0xFFFFFFFFu / quint64(rows), 8, 16, QLatin1Char('0'))
                    .toUpper()
                    .toStdString() +
                "0123456789ABCDEF");
    prepared.SaveAs(path.toStdString());
    test::RecordingOperator ui;
    WorkbookConnection connection(ui);
    connection.OpenWorkbook(path);
    CpuIdTable table(connection, ui);
    TableBooks books(connection, table);
    QElapsedTimer clock;
    clock.start();
    for (int i = 0; i < ids; ++i) {
        const QByteArray id = QByteArray::fromHex(IdOf(0, i));
        if (books.Record(reinterpret_cast<const uint8_t *>(id.constData()), int(id.size())) !=
            RecordResult::Recorded)
            return 0;
    }
    const double seconds = double(clock.nsecsElapsed()) / 1e9;
    connection.CloseWorkbook();
    return ids / seconds;
}

// Record jobs through the program: each job's wall time in milliseconds, whether every job
// ended as it must (ok, or duplicate for an ID another station has), and the records per
// second (of a line: the sum of its stations', each counting only the time in its jobs, not
// the starting of simulators in between).
struct JobFigures {
    std::vector<double> jobMs;
    double rate = 0;
    bool ok = true;
};

// One station's jobs: station s records jobs devices through the program with books (the
// arguments naming the ledger or the workbook).
JobFigures StationJobs(int s, int jobs, const QStringList &books) {
    JobFigures figures;
    for (int i = 0; i < jobs; ++i) {
        test::SimProcess sim({"--cpu-id", QString::fromLatin1(IdOf(s, i))});
        if (sim.Path().isEmpty())
            return figures.ok = false, figures;
        QElapsedTimer clock;
        clock.start();
        QProcess station;
        station.start(QStringLiteral(KESTRANE_STATION_PROGRAM),
                      QStringList{"record", "--port", sim.Path(), "--station",
                                  QStringLiteral("line-%1").arg(s)} +
                          books);
        station.waitForFinished(-1);
        figures.jobMs.push_back(double(clock.nsecsElapsed()) / 1e6);
        const bool shared = i % SharedEvery == SharedEvery - 1;
        const int exit = station.exitStatus() == QProcess::NormalExit ? station.exitCode() : -1;
        figures.ok = figures.ok && (exit == 0 || (shared && exit == 5));
    }
    double busyMs = 0;
    for (const double ms : figures.jobMs)
        busyMs += ms;
    figures.rate = busyMs > 0 ? double(figures.jobMs.size()) * 1000 / busyMs : 0;
    return figures;
}

// stations threads at once, each running its jobs through the program on the ledger.
JobFigures LineThroughProgram(int stations, int jobs, const QString &uri) {
    std::vector<JobFigures> each(size_t(stations), JobFigures{});
    std::vector<std::thread> threads;
    for (int s = 0; s < stations; ++s)
        threads.emplace_back([&, s] { each[size_t(s)] = StationJobs(s, jobs, {"--ledger", uri}); });
    for (std::thread &thread : threads)
        thread.join();
    JobFigures line;
    for (const JobFigures &figures : each) {
        line.ok = line.ok && figures.ok;
        line.rate += figures.rate;
        line.jobMs.insert(line.jobMs.end(), figures.jobMs.begin(), figures.jobMs.end());
    }
    return line;
}

struct LineFigures {
    bool ok = false;
    int shared = 0, rows = 0, repeats = 0, records = 0;
    double seconds = 0, medianMs = 0, p99Ms = 0;
    double Rate() const { return seconds > 0 ? records / seconds : 0; }
};

// One line of stations against a fresh private server; durable: the server flushes every
// commit to disk (fsync on, as a line's server does), otherwise not (as the tests run it).
LineFigures RunLine(const QString &program, int stations, int ids, bool durable) {
    LineFigures figures;
    test::PgCluster cluster(durable);
    if (!cluster.Ok() || !cluster.CreateDatabase("bench")) {
        std::fprintf(stderr, "no private PostgreSQL server: %s\n", qPrintable(cluster.Error()));
        return figures;
    }
    const QString conninfo = cluster.Conninfo("bench");
    {
        ledger::PgConnection owner;
        owner.Open(conninfo);
        ledger::InitSchema(owner);
    }
    std::vector<std::unique_ptr<QProcess>> processes;
    for (int s = 0; s < stations; ++s) {
        processes.push_back(std::make_unique<QProcess>());
        processes.back()->setProcessChannelMode(QProcess::ForwardedErrorChannel);
        processes.back()->start(program, {"--station", QString::number(s), "--ids",
                                          QString::number(ids), "--ledger", conninfo});
    }
    for (auto &process : processes) {
        if (!process->waitForReadyRead(30000) || !process->readLine().startsWith("ready")) {
            std::fprintf(stderr, "a station did not start\n");
            return figures;
        }
    }
    QElapsedTimer clock;
    clock.start();
    for (auto &process : processes) {
        process->write("go\n");
        process->closeWriteChannel();
    }
    for (auto &process : processes)
        process->waitForFinished(-1);
    const double lineSeconds = double(clock.nsecsElapsed()) / 1e9;

    std::vector<double> latencies;
    QHash<QByteArray, int> news;
    QHash<QByteArray, int> repeats;
    bool ok = true;
    for (auto &process : processes) {
        ok = ok && process->exitStatus() == QProcess::NormalExit && process->exitCode() == 0;
        for (const QByteArray &line : process->readAllStandardOutput().split('\n')) {
            if (line.startsWith("L "))
                latencies.push_back(line.mid(2).toDouble());
            else if (line.startsWith("N "))
                ++news[line.mid(2)];
            else if (line.startsWith("R "))
                ++repeats[line.mid(2)];
        }
    }
    // What must come out: each ID new once; each shared one refused once more.
    QSet<QByteArray> expected;
    QSet<QByteArray> shared;
    for (int s = 0; s < stations; ++s)
        for (int i = 0; i < ids; ++i) {
            expected.insert(IdOf(s, i));
            if (i % SharedEvery == SharedEvery - 1 && (s | 1) < stations)
                shared.insert(IdOf(s, i));
        }
    for (const QByteArray &id : expected)
        ok = ok && news.value(id) == 1 && repeats.value(id) == (shared.contains(id) ? 1 : 0);
    ok = ok && news.size() == expected.size() && repeats.size() == shared.size();
    QSet<QByteArray> stored;
    for (const QByteArray &id : cluster.Sql("SELECT cpu_id FROM devices", "bench").split('\n'))
        if (!id.isEmpty())
            stored.insert(id), ++figures.rows;
    figures.ok = ok && stored == expected && figures.rows == expected.size();
    figures.shared = int(shared.size());
    figures.repeats = int(repeats.size());
    figures.records = int(latencies.size());
    figures.seconds = lineSeconds;
    figures.medianMs = Percentile(latencies, 0.5) / 1000;
    figures.p99Ms = Percentile(latencies, 0.99) / 1000;
    return figures;
}

} // namespace

int main(int argc, char *argv[]) {
    QCoreApplication app(argc, argv);
    int stations = 8;
    int ids = 500;
    int station = -1;
    int jobs = 25;
    QString conninfo;
    const QStringList args = app.arguments();
    for (qsizetype i = 1; i + 1 < args.size(); i += 2) {
        if (args[i] == "--stations")
            stations = args[i + 1].toInt();
        else if (args[i] == "--ids")
            ids = args[i + 1].toInt();
        else if (args[i] == "--jobs")
            jobs = args[i + 1].toInt();
        else if (args[i] == "--station")
            station = args[i + 1].toInt();
        else if (args[i] == "--ledger")
            conninfo = args[i + 1];
    }
    if (station >= 0)
        return Station(conninfo, station, ids);

    QTemporaryDir dir;
    const int fullRows = std::max(0, 4998 - ids);
    const double emptyRate = WorkbookRate(dir, ids, 0);
    const double fullRate = WorkbookRate(dir, ids, fullRows);
    bool ok = true;
    for (const bool durable : {true, false}) {
        const LineFigures line = RunLine(app.applicationFilePath(), stations, ids, durable);
        ok = ok && line.ok;
        std::printf("== server %s ==\n", durable ? "committing to disk (fsync on, as in a line)"
                                                 : "without fsync (as the tests run it)");
        std::printf("%d stations x %d IDs (%d shared with a neighbour), %d in the ledger, "
                    "%d repeats refused: %s\n",
                    stations, ids, line.shared, line.rows, line.repeats,
                    line.ok ? "every ID once, every repeat refused once, none lost"
                            : "CHECK FAILED");
        std::printf(
            "record latency: median %.2f ms, 99th percentile %.2f ms (target under 10 ms)\n",
            line.medianMs, line.p99Ms);
        std::printf("line: %.0f records/s (%d records in %.2f s)\n", line.Rate(), line.records,
                    line.seconds);
        std::printf("ratio line / one station into a workbook (target at least 10): %.1f "
                    "(new workbook), %.1f (workbook filling up)\n",
                    emptyRate > 0 ? line.Rate() / emptyRate : 0.0,
                    fullRate > 0 ? line.Rate() / fullRate : 0.0);
    }
    std::printf("one station into a workbook (saved to disk after each record): %.1f records/s "
                "into a new one, %.1f records/s from %d to %d IDs\n",
                emptyRate, fullRate, fullRows, fullRows + ids);

    // Through the program: the figures include starting it and the exchange with the device.
    test::PgCluster cluster(true);
    if (!cluster.Ok() || !cluster.CreateDatabase("line")) {
        std::fprintf(stderr, "no private PostgreSQL server: %s\n", qPrintable(cluster.Error()));
        return 1;
    }
    const QString uri = cluster.Uri("line");
    {
        ledger::PgConnection owner;
        owner.Open(uri);
        ledger::InitSchema(owner);
    }
    const JobFigures line = LineThroughProgram(stations, jobs, uri);
    const int rows = cluster.Sql("SELECT count(*) FROM devices", "line").trimmed().toInt();
    int unique = 0;
    for (int s = 0; s < stations; ++s)
        for (int i = 0; i < jobs; ++i)
            unique += i % SharedEvery == SharedEvery - 1 && (s & 1) ? 0 : 1;
    const bool lineOk = line.ok && rows == unique;
    // One station alone, on a ledger of its own and on a workbook, at the same load.
    if (!cluster.CreateDatabase("alone"))
        return 1;
    {
        ledger::PgConnection owner;
        owner.Open(cluster.Uri("alone"));
        ledger::InitSchema(owner);
    }
    const JobFigures aloneLedger = StationJobs(0, jobs, {"--ledger", cluster.Uri("alone")});
    const JobFigures alone =
        StationJobs(0, jobs, {"--workbook", dir.filePath("program.xlsx"), "--create"});
    std::printf("== through kestrane-station record (a process per job, the device simulated; "
                "fsync on) ==\n");
    std::printf("%d stations x %d jobs on the ledger: %d devices recorded, %s\n", stations, jobs,
                rows, lineOk ? "each once, repeats refused" : "CHECK FAILED");
    std::printf("job time: median %.1f ms, 99th percentile %.1f ms; line %.1f records/s\n",
                Percentile(line.jobMs, 0.5), Percentile(line.jobMs, 0.99), line.rate);
    std::printf("one station on a ledger: median %.1f ms, %.1f records/s%s\n",
                Percentile(aloneLedger.jobMs, 0.5), aloneLedger.rate,
                aloneLedger.ok ? "" : " CHECK FAILED");
    std::printf("one station on a workbook: median %.1f ms, %.1f records/s%s\n",
                Percentile(alone.jobMs, 0.5), alone.rate, alone.ok ? "" : " CHECK FAILED");
    std::printf("ratio line / one station on a workbook: %.1f\n",
                alone.rate > 0 ? line.rate / alone.rate : 0.0);
    return ok && lineOk && alone.ok && aloneLedger.ok ? 0 : 1;
}
