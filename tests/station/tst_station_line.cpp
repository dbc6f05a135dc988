// A line of three stations on one ledger, each with fixture slots whose devices fail on
// purpose at known rates (a silent device, a key read back wrong, an upload refused), and a board
// moved to another fixture: the ledger's figures equal what the attempts it holds give when counted
// apart from it, and the rates the slots were made to have.

#include "ledger/ledger_figures.h"
#include "ledger/pg_connection.h"
#include "tests/common/figure_counts.h"
#include "tests/common/pg_suite.h"
#include "tests/common/sim_harness.h"
#include "tests/station/station_run.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>
#include <memory>

using namespace kestrane::test;
using namespace kestrane::ledger;

namespace {

constexpr int Rounds = 4;

// Timers short enough for the silent devices, long enough for a loaded machine's answers.
const QStringList ShortTimers{QStringLiteral("KESTRANE_STATION_TIMER_SCALE=0.15")};

// The CPU IDs of a slot's run of devices.
QStringList Ids(const QString &prefix) {
    QStringList ids;
    for (int i = 1; i <= Rounds; ++i)
        ids << QStringLiteral("%1%2").arg(prefix).arg(i, 18, 10, QChar('0'));
    return ids;
}

// A slot's simulated device: a run of devices, plugged one after the other.
struct Slot {
    QString name;
    QStringList ids;
    std::unique_ptr<SimProcess> sim;
    int plugged = 0;

    Slot(const QString &slot, const QStringList &devices, const QStringList &options)
        : name(slot), ids(devices),
          sim(std::make_unique<SimProcess>(QStringList{"--devices", devices.join(',')} + options)) {
    }
    QString Arg() const { return name + QLatin1Char('=') + sim->Path(); }
    // The next device is plugged in once the simulator says so.
    bool Next() {
        ++plugged;
        ::kill(pid_t(sim->Process().processId()), SIGUSR1);
        const QDeadlineTimer deadline(SimWaitMs);
        while (!deadline.hasExpired()) {
            if (sim->Output().count(ids[plugged % ids.size()]) > (plugged >= ids.size() ? 1 : 0))
                return true;
            QTest::qWait(10);
        }
        return false;
    }
};

const QString Key = QStringLiteral("00112233445566778899AABBCCDDEEFF00112233445566778899AABBCCDD");

} // namespace

class TestStationLine : public QObject {
    Q_OBJECT

    std::unique_ptr<PgCluster> cluster_;
    QTemporaryDir dir_;

    QString Sql(const QString &sql) {
        return QString::fromUtf8(cluster_->Sql(sql, "line")).trimmed();
    }

private slots:
    void initTestCase() {
        QVERIFY(dir_.isValid());
        KESTRANE_START_PG_CLUSTER(cluster_);
    }
    void cleanupTestCase() { cluster_.reset(); }

    void lineFigures() {
        QVERIFY(cluster_->CreateDatabase("line"));
        const QString uri = cluster_->Uri("line");
        QCOMPARE(RunStation({"ledger", "init", "--ledger", uri}).exit, 0);

        // line-1 records: A1 answers, A2 never does.
        std::vector<Slot> recordSlots;
        recordSlots.emplace_back("A1", Ids("A1"), QStringList{});
        recordSlots.emplace_back("A2", Ids("A2"), QStringList{"--silent", "100000"});
        // line-2 writes keys: B1 writes them, B2 reads back a wrong one. B2's first device is
        // tried again on B1 in the last round, as an operator moves a board to another fixture.
        std::vector<Slot> keySlots;
        QStringList b1 = Ids("B1");
        b1.last() = Ids("B2").first();
        keySlots.emplace_back("B1", b1, QStringList{});
        keySlots.emplace_back("B2", Ids("B2"), QStringList{"--wrong-read-key"});
        // line-3 uploads: C1 takes the image, C2 refuses its first block every time.
        std::vector<Slot> uploadSlots;
        uploadSlots.emplace_back("C1", Ids("C1"), QStringList{});
        uploadSlots.emplace_back("C2", Ids("C2"), QStringList{"--nak-block", "1:1000"});
        for (const auto *group : {&recordSlots, &keySlots, &uploadSlots})
            for (const Slot &slot : *group)
                QVERIFY(!slot.sim->Path().isEmpty());
        // The devices of line-2 are recorded and have keys (each its own).
        int serial = 0;
        for (const QString &id : Ids("B1").mid(0, Rounds - 1) + Ids("B2")) {
            Sql(QStringLiteral("INSERT INTO devices (cpu_id, station, port, attempt_token) "
                               "VALUES ('%1', 'import', 'keys.xlsx', 'i%1')")
                    .arg(id));
            Sql(QStringLiteral("INSERT INTO keys (cpu_id, key, source) VALUES ('%1', "
                               "decode('%2%3', 'hex'), 'test')")
                    .arg(id, Key)
                    .arg(++serial, 4, 16, QChar('0')));
        }
        QFile firmware(dir_.filePath("firmware.bin"));
        QVERIFY(firmware.open(QIODevice::WriteOnly));
        firmware.write(QByteArray(3000, '\x5a'));
        firmware.close();

        const QDateTime since = QDateTime::currentDateTimeUtc().addSecs(-1);
        const auto args = [&](const QString &job, const QString &station,
                              const std::vector<Slot> &group) {
            QStringList list{job, "--ledger", uri, "--station", station, "--json"};
            for (const Slot &slot : group)
                list << "--slot" << slot.Arg();
            return list;
        };
        // read-id once on line-1's slots, then the rounds, the three stations at once.
        QVERIFY(RunStation(args("read-id", "line-1", recordSlots), ShortTimers).exit > 0);
        for (int round = 0; round < Rounds; ++round) {
            Station record(args("record", "line-1", recordSlots), ShortTimers);
            Station keys(args("write-key", "line-2", keySlots), ShortTimers);
            Station upload(args("upload", "line-3", uploadSlots) << firmware.fileName(),
                           ShortTimers);
            for (Station *station : {&record, &keys, &upload}) {
                const StationRun run = station->Finish();
                QVERIFY2(run.exit > 0, run.err.constData());
            }
            for (Slot &slot : recordSlots)
                QVERIFY(slot.Next());
            for (Slot &slot : uploadSlots)
                QVERIFY(slot.Next());
            for (Slot &slot : keySlots)
                QVERIFY(slot.Next());
        }
        const QDateTime until = QDateTime::currentDateTimeUtc().addSecs(1);
        QTest::qWait(1100); // the window is over before the figures are read

        // The attempts as the ledger holds them, counted apart from it.
        const QString rows = Sql("SELECT id, to_char(at AT TIME ZONE 'UTC', "
                                 "'YYYY-MM-DD\"T\"HH24:MI:SS.MS\"Z\"'), station, "
                                 "coalesce(slot, ''), job, code, coalesce(cpu_id, ''), "
                                 "coalesce(duration_ms::text, '') FROM attempts ORDER BY id");
        std::vector<Attempt> attempts;
        for (const QString &row : rows.split('\n', Qt::SkipEmptyParts)) {
            const QStringList f = row.split('|');
            QCOMPARE(f.size(), 8);
            std::optional<qint64> duration;
            if (!f[7].isEmpty())
                duration = f[7].toLongLong();
            attempts.push_back({f[0].toLongLong(), QDateTime::fromString(f[1], Qt::ISODateWithMs),
                                f[2], f[3], f[4], f[5], f[6], duration});
        }
        QCOMPARE(attempts.size(), size_t(2 + Rounds * 6));
        PgConnection connection;
        connection.Open(cluster_->Conninfo("line"));
        const Figures figures = ReadFigures(connection, {since, until});
        const double hours = double(since.msecsTo(until)) / 3600000.0;
        const QStringList differences =
            FigureDifferences(figures.jobs, CountGroups(attempts, since, until, hours));
        QVERIFY2(differences.isEmpty(), qPrintable(differences.join('\n')));

        // And the rates the slots were made to have.
        const auto row = [&](const QString &job, const QString &station, const QString &slot) {
            for (const JobFigures &f : figures.jobs)
                if (f.job == job && f.station == station && f.slot == slot)
                    return f;
            return JobFigures{};
        };
        struct Expected {
            const char *job, *station, *slot;
            qint64 attempts, passed, devices, firstPassed, retested;
        };
        const Expected expected[] = {
            {"read-id", "line-1", "A1", 1, 1, 1, 1, 0},
            {"read-id", "line-1", "A2", 1, 0, 1, 0, 0},
            {"record", "line-1", "A1", Rounds, Rounds, Rounds, Rounds, 0},
            {"record", "line-1", "A2", Rounds, 0, Rounds, 0, 0},
            {"record", "line-1", "", 2 * Rounds, Rounds, 2 * Rounds, Rounds, 0},
            {"write-key", "line-2", "B1", Rounds, Rounds, Rounds, Rounds, 0},
            {"write-key", "line-2", "B2", Rounds, 0, Rounds, 0, 0},
            {"write-key", "line-2", "", 2 * Rounds, Rounds, 2 * Rounds - 1, Rounds - 1, 1},
            {"upload", "line-3", "C1", Rounds, Rounds, Rounds, Rounds, 0},
            {"upload", "line-3", "C2", Rounds, 0, Rounds, 0, 0},
            {"upload", "", "", 2 * Rounds, Rounds, 2 * Rounds, Rounds, 0},
        };
        for (const Expected &e : expected) {
            const JobFigures f = row(e.job, e.station, e.slot);
            QVERIFY2(f.attempts == e.attempts && f.passed == e.passed && f.devices == e.devices &&
                         f.firstPassed == e.firstPassed && f.retested == e.retested,
                     qPrintable(Describe(f) +
                                QStringLiteral(" (%1 %2 %3)").arg(e.job, e.station, e.slot)));
        }
        // The failures of each kind, as many as were made.
        QStringList failures;
        for (const FailureCount &failure : figures.failures)
            if (failure.job.isEmpty())
                failures << QStringLiteral("%1 %2").arg(failure.code).arg(failure.count);
        QCOMPARE(failures, (QStringList{"timeout 5", "key_mismatch 4", "upload_failed 4"}));
    }
};

QTEST_GUILESS_MAIN(TestStationLine)
#include "tst_station_line.moc"
