// A key write through the ledger's release and the token's unwrap, against a key write from a
// key workbook: what the ledger and the key-encryption key add to each device. Two
// `kestrane-station write-key --loop --json` stations run side by side for the whole run, one
// with --keys (a key workbook made by openpyxl), one with --ledger and --kek (a private
// PostgreSQL 15 server committing durably, its keys imported wrapped under a key-encryption key
// in a private SoftHSM2 token, the station logged in with a role of its own as the ledger guide
// makes it, every device recorded beforehand). Each station has a simulator presenting the same run
// of devices; the devices are taken in turn, one station then the other, so that whatever else
// loads the machine falls on both alike, and the next device is plugged in (SIGUSR1) only once
// the last one's result is in: one job on the machine at a time. The stations' start-up (ledger
// connection, token login) is outside every figure, and so is the run's first device, a warm-up
// whose job pays for first uses (the server's first plan of release_key, the token's first
// unwrap); its figures are printed apart.
//
// A job's time is taken here, from the arrival of its start event to the arrival of its result
// event (both lines are flushed as printed), to the microsecond, the port's closing after the
// job included; the station's own duration_ms (whole milliseconds, truncated, and ending
// before that closing) is printed beside it as a check. Prints the machine's load average, N, the
// median and 99th percentile (interpolated between the two nearest ranks) of each book, the added
// latency (the difference of the medians and of the 99th percentiles) and whether both stay under
// 20 ms: PASS or FAIL, printed, not asserted. Checks that every job ended ok and that every device
// received its own key from both stations (compared here, never shown).
//
// bench_station_key_release [--devices N]
// (N = 200 by default; each device waits for a poll of each loop, which comes every second:
// about two seconds a device for both books, seven minutes for 200. Skipped, with a message
// and exit 0, where PostgreSQL 15, SoftHSM2 or Debian's python3-openpyxl is not installed.)

#include "tests/common/doc_block.h"
#include "tests/common/pg_cluster.h"
#include "tests/common/sim_harness.h"
#include "tests/common/softhsm_token.h"
#include "tests/common/test_files.h"
#include "tests/station/station_run.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QThread>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <vector>

namespace {

using namespace kestrane::test;

// The ledger guide's station login: the ledger's station logs in with the role of this name.
const QString StationName = QStringLiteral("line-2");
const QString Kek = QStringLiteral("line-kek");
const QString Database = QStringLiteral("kestrane");
// The requirement: what the ledger and the unwrap add to a device, median and 99th percentile.
constexpr double AddedLimitMs = 20;
// Longest wait for one device's result: a poll of the loop comes every second.
constexpr int DeviceWaitMs = 30000;

QString LoadAverage() {
    QFile file(QStringLiteral("/proc/loadavg"));
    return file.open(QIODevice::ReadOnly) ? QString::fromLatin1(file.readAll()).section(' ', 0, 2)
                                          : QStringLiteral("unknown");
}

// What keeps the benchmark from running here; empty when everything is installed.
QString MissingPart() {
    if (!QFile::exists(PgCluster::BinDir + QStringLiteral("/initdb")))
        return QStringLiteral("PostgreSQL 15 is not installed (no %1/initdb)")
            .arg(PgCluster::BinDir);
    if (!QFile::exists(SoftHsmToken::ModulePath))
        return QStringLiteral("SoftHSM2 is not installed (no %1)").arg(SoftHsmToken::ModulePath);
    if (!HaveOpenpyxl())
        return QStringLiteral("Debian's python3-openpyxl is not installed (it makes the key "
                              "workbook)");
    return {};
}

// count CPU IDs in ascending order (the key workbook's order), 24 hex digits each.
QStringList DeviceIds(int count) {
    QStringList ids;
    for (int i = 0; i < count; ++i)
        ids << QStringLiteral("B0%1").arg(i, 6, 16, QLatin1Char('0')).toUpper() +
                   QStringLiteral("5E6F708192A3B4C5");
    return ids;
}

// "ID,KEY" rows with a fresh random key each; the keys stay in this process and its files.
QStringList KeyRows(const QStringList &ids) {
    QStringList rows;
    for (const QString &id : ids) {
        QByteArray key(32, Qt::Uninitialized);
        QRandomGenerator::system()->generate(key.begin(), key.end());
        rows << id + u',' + QString::fromLatin1(key.toHex());
    }
    return rows;
}

// The q-quantile (q from 0 to 1) of sorted values, interpolated between the two nearest ranks.
double Quantile(const std::vector<double> &sorted, double q) {
    if (sorted.empty())
        return 0;
    const double position = q * double(sorted.size() - 1);
    const size_t below = size_t(std::floor(position));
    const size_t above = std::min(below + 1, sorted.size() - 1);
    return sorted[below] + (position - double(below)) * (sorted[above] - sorted[below]);
}

struct Spread {
    double median = 0;
    double p99 = 0;
};

Spread SpreadOf(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return {Quantile(values, 0.5), Quantile(values, 0.99)};
}

// One book's station in --loop mode on a simulator of its own that presents the run's devices;
// each job timed as its events arrive.
class LoopStation {
public:
    struct Job {
        double ms = 0;      // start event to result event, as they arrived here
        int durationMs = 0; // the station's own figure
        bool apart = true;  // false: both events came in one read, ms is the station's figure
    };

    LoopStation(const QString &name, const QStringList &ids, const QString &recordPath)
        : name_(name),
          sim_({"--devices", ids.join(u','), "--record", recordPath, "--record-keys", "--quiet"}) {}

    const QString &Name() const { return name_; }
    const QString &SimPath() const { return sim_.Path(); }
    const std::vector<Job> &Jobs() const { return jobs_; }
    const QString &Failure() const { return failure_; }

    // Starts the station with args on the simulator's port.
    void Start(const QStringList &args) {
        station_ = std::make_unique<Station>(args + QStringList{"--port", sim_.Path()});
        clock_.start();
    }

    // Waits for the result of the device on the line, after plugging in the next one when
    // plug is set (the run's first device is there from the start); false, with Failure(),
    // when the job did not end ok on the device expected.
    bool Take(const QString &expectedId, bool plug) {
        if (plug)
            ::kill(pid_t(sim_.Process().processId()), SIGUSR1);
        return WaitForResult(expectedId);
    }

    // Ends the loop with SIGINT; its exit status, and what it said on standard error.
    int Stop(QByteArray &errors) {
        const StationRun run = station_->Interrupt({}, SimWaitMs);
        errors = run.err;
        return run.exit;
    }

private:
    bool WaitForResult(const QString &expectedId) {
        const QDeadlineTimer deadline(DeviceWaitMs);
        qint64 startNs = -1;
        while (!deadline.hasExpired()) {
            if (!station_->canReadLine() &&
                !station_->waitForReadyRead(int(deadline.remainingTime()))) {
                if (station_->state() == QProcess::NotRunning)
                    break;
                continue;
            }
            const qint64 nowNs = clock_.nsecsElapsed();
            while (station_->canReadLine()) {
                const QJsonObject event = QJsonDocument::fromJson(station_->readLine()).object();
                if (event.value("event") == "start")
                    startNs = nowNs;
                if (event.value("event") != "result")
                    continue;
                return Taken(event, expectedId, startNs, nowNs);
            }
        }
        failure_ =
            QStringLiteral("no result for %1 within %2 s").arg(expectedId).arg(DeviceWaitMs / 1000);
        return false;
    }

    bool Taken(const QJsonObject &result, const QString &expectedId, qint64 startNs, qint64 nowNs) {
        if (result.value("code") != "ok" || result.value("cpu_id") != expectedId) {
            failure_ =
                QStringLiteral("device %1: %2 on %3 (%4)")
                    .arg(expectedId, result.value("code").toString(),
                         result.value("cpu_id").toString(), result.value("message").toString());
            return false;
        }
        // Both lines in one read would make no time of their own: the station's figure then.
        const int durationMs = result.value("duration_ms").toInt();
        const bool apart = startNs >= 0 && startNs < nowNs;
        jobs_.push_back(
            {apart ? double(nowNs - startNs) / 1e6 : double(durationMs), durationMs, apart});
        return true;
    }

    const QString name_;
    SimProcess sim_;
    std::unique_ptr<Station> station_;
    QElapsedTimer clock_;
    std::vector<Job> jobs_;
    QString failure_;
};

// The ledger of the run: its schema and the key-encryption key, every key imported wrapped,
// the station roles as the ledger guide makes them and every device recorded. The URI the station
// logs in with as its own role; empty, with why in error, when it could not be made.
QString MakeLedger(PgCluster &cluster, const SoftHsmToken &token, const QString &workbook,
                   const QStringList &ids, QString &error) {
    if (!cluster.CreateDatabase(Database)) {
        error = QStringLiteral("no database: ") + cluster.LastOutput();
        return {};
    }
    const QString admin = cluster.Uri(Database);
    for (const QStringList &job :
         {QStringList{"ledger", "init"}, QStringList{"ledger", "import-keys", workbook}}) {
        const StationRun run =
            RunStation(job + QStringList{"--ledger", admin, "--kek", token.Uri(Kek)});
        if (run.exit != 0) {
            error = QStringLiteral("%1 ended with %2: %3")
                        .arg(job.join(u' '))
                        .arg(run.exit)
                        .arg(QString::fromUtf8(run.err).trimmed());
            return {};
        }
    }
    const QString roles =
        DocBlock("docs/ledger.md", "station role") + DocBlock("docs/ledger.md", "station login");
    if (!roles.contains(u'"' + StationName + u'"')) {
        error = QStringLiteral("the ledger guide's station role blocks do not make %1")
                    .arg(StationName);
        return {};
    }
    QStringList devices;
    for (const QString &id : ids)
        devices << QStringLiteral("('%1', '%2', 'bench', 'bench')").arg(id, StationName);
    if (cluster
            .Sql(roles +
                     QStringLiteral("INSERT INTO devices (cpu_id, station, port, "
                                    "attempt_token) VALUES ") +
                     devices.join(QStringLiteral(", ")),
                 Database)
            .isNull()) {
        error = QStringLiteral("roles and devices: ") + cluster.LastOutput();
        return {};
    }
    return QStringLiteral("postgresql:///%1?host=%2&user=%3")
        .arg(Database, cluster.SocketDir(), StationName);
}

// True when every key of rows ("ID,KEY") reached the simulator, by its record of the frames
// it received (key frames whole).
bool EveryKeyArrived(const QString &recordPath, const QStringList &rows) {
    const QByteArray record = ReadFile(recordPath).toUpper();
    return std::all_of(rows.begin(), rows.end(), [&](const QString &row) {
        return record.contains(row.section(u',', 1).toUpper().toLatin1());
    });
}

// Waits until the ledger holds count verified key writes; false when it did not within
// DeviceWaitMs.
bool EveryWriteNoted(PgCluster &cluster, int count) {
    const QDeadlineTimer deadline(DeviceWaitMs);
    const QString sql =
        QStringLiteral("SELECT count(*) FROM key_writes WHERE outcome = 'verified'");
    while (cluster.Sql(sql, Database).trimmed().toInt() < count) {
        if (deadline.hasExpired())
            return false;
        QThread::msleep(20);
    }
    return true;
}

// The counted jobs' figures (all but the warm-up): own times, the station's, and how many were
// timed by the station's figure alone.
struct BookFigures {
    Spread own;
    Spread station;
    int together = 0;
};

BookFigures FiguresOf(const std::vector<LoopStation::Job> &jobs) {
    std::vector<double> own, station;
    BookFigures figures;
    for (size_t i = 1; i < jobs.size(); ++i) {
        own.push_back(jobs[i].ms);
        station.push_back(jobs[i].durationMs);
        figures.together += jobs[i].apart ? 0 : 1;
    }
    figures.own = SpreadOf(own);
    figures.station = SpreadOf(station);
    return figures;
}

void PrintBook(const char *name, const BookFigures &figures) {
    std::printf("%-16s median %7.3f ms, p99 %7.3f ms  (station's duration_ms: median %.1f, "
                "p99 %.1f)%s\n",
                name, figures.own.median, figures.own.p99, figures.station.median,
                figures.station.p99,
                figures.together > 0
                    ? qPrintable(QStringLiteral("; %1 timed by duration_ms alone, both events "
                                                "in one read")
                                     .arg(figures.together))
                    : "");
}

int Fail(const QString &why) {
    std::printf("FAILED: %s\n", qPrintable(why));
    return 1;
}

} // namespace

int main(int argc, char *argv[]) {
    QCoreApplication app(argc, argv);
    int devices = 200;
    const QStringList args = app.arguments();
    for (qsizetype i = 1; i + 1 < args.size(); i += 2)
        if (args[i] == "--devices")
            devices = std::max(1, args[i + 1].toInt());
    std::printf("load average %s at start\n", qPrintable(LoadAverage()));
    std::fflush(stdout);
    if (const QString missing = MissingPart(); !missing.isEmpty()) {
        std::printf("SKIP: %s\n", qPrintable(missing));
        return 0;
    }

    QTemporaryDir dir;
    // A line's server commits durably; the tests' fsync=off would flatter the release.
    PgCluster cluster(true);
    if (!dir.isValid() || !cluster.Ok())
        return Fail(QStringLiteral("no private PostgreSQL server: ") + cluster.Error());
    SoftHsmToken token;
    if (!token.Ok())
        return Fail(QStringLiteral("no SoftHSM2 token: ") + token.Error());
    // The first device of the run is the warm-up.
    const QStringList ids = DeviceIds(devices + 1);
    const QStringList rows = KeyRows(ids);
    const QString workbook = dir.filePath(QStringLiteral("keys.xlsx"));
    if (!MakeKeyWorkbook(workbook, rows))
        return Fail(QStringLiteral("openpyxl did not make the key workbook"));
    QString error;
    const QString ledger = MakeLedger(cluster, token, workbook, ids, error);
    if (ledger.isEmpty())
        return Fail(error);

    LoopStation fromWorkbook(QStringLiteral("workbook"), ids, dir.filePath("workbook.frames"));
    LoopStation fromLedger(QStringLiteral("ledger"), ids, dir.filePath("ledger.frames"));
    if (fromWorkbook.SimPath().isEmpty() || fromLedger.SimPath().isEmpty())
        return Fail(QStringLiteral("a simulator did not start"));
    const QStringList common{"write-key", "--loop", "--json", "--station", StationName};
    fromWorkbook.Start(common + QStringList{"--keys", workbook});
    fromLedger.Start(common + QStringList{"--ledger", ledger, "--kek", token.Uri(Kek)});
    QElapsedTimer clock;
    clock.start();
    bool ok = true;
    for (qsizetype i = 0; i < ids.size() && ok; ++i)
        for (LoopStation *station : {&fromWorkbook, &fromLedger})
            ok = ok && station->Take(ids[i], i > 0);
    const double runS = double(clock.elapsed()) / 1000;
    // The station notes its results in the ledger after printing them, and an interrupt drops
    // the notes still under way: the end waits until the ledger holds every verified write.
    const bool allNoted = ok && EveryWriteNoted(cluster, int(ids.size()));
    QByteArray workbookErrors, ledgerErrors;
    const int workbookExit = fromWorkbook.Stop(workbookErrors);
    const int ledgerExit = fromLedger.Stop(ledgerErrors);
    for (const LoopStation *station : {&fromWorkbook, &fromLedger})
        if (!station->Failure().isEmpty())
            return Fail(station->Name() + QStringLiteral(" station: ") + station->Failure());
    if (!EveryKeyArrived(dir.filePath("workbook.frames"), rows) ||
        !EveryKeyArrived(dir.filePath("ledger.frames"), rows))
        return Fail(QStringLiteral("a device did not receive its key from both stations"));
    if (!allNoted)
        return Fail(QStringLiteral("the ledger did not note every verified key write within %1 s")
                        .arg(DeviceWaitMs / 1000));

    const BookFigures a = FiguresOf(fromWorkbook.Jobs());
    const BookFigures b = FiguresOf(fromLedger.Jobs());
    const double addedMedian = b.own.median - a.own.median;
    const double addedP99 = b.own.p99 - a.own.p99;
    const bool pass = addedMedian < AddedLimitMs && addedP99 < AddedLimitMs;
    std::printf("N = %d devices per book, taken in turn (%.0f s), after one warm-up device each "
                "(not counted: workbook %d ms, ledger %d ms by duration_ms)\n",
                devices, runS, fromWorkbook.Jobs().front().durationMs,
                fromLedger.Jobs().front().durationMs);
    std::printf("key write job, from its start event to its result event as they arrived "
                "here:\n");
    PrintBook("(a) workbook:", a);
    PrintBook("(b) ledger+kek:", b);
    std::printf("added latency (b - a): median %+.3f ms, p99 %+.3f ms; limit %.0f ms: %s\n",
                addedMedian, addedP99, AddedLimitMs, pass ? "PASS" : "FAIL");
    std::printf("every job ok, every device got its key from both books, the ledger noted every "
                "verified write; stations ended "
                "with %d and %d; load average %s at the end\n",
                workbookExit, ledgerExit, qPrintable(LoadAverage()));
    for (const QByteArray *errors : {&workbookErrors, &ledgerErrors})
        if (!errors->trimmed().isEmpty())
            std::printf("a station's standard error:\n%s\n", errors->trimmed().constData());
    return workbookExit == 0 && ledgerExit == 0 ? 0 : 1;
}
