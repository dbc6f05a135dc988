// No device key lingers in a station's memory: a write-key loop against the device simulator
// and a private PostgreSQL server (and a private SoftHSM2 token for wrapped keys) writes one
// key, then a core of the station taken with gdb's gcore is searched for that key in every
// form it could have had (its bytes, its hex text of either case, as 8-bit or UTF-16 text).
// The core is taken as root, who may read any process's memory: what root's core holds is what
// a crash or an attacker with the station's rights could have found.

#include "pg_cluster.h"
#include "sim_harness.h"
#include "softhsm_token.h"
#include "station_run.h"
#include "test_files.h"

#include <QDir>
#include <QFile>
#include <QJsonObject>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>
#include <memory>
#include <unistd.h>

using namespace kestrane::test;

namespace {

const QString DefaultId = QStringLiteral("1A2B3C4D5E6F708192A3B4C5");
// Letters in every other digit, so that either case of its hex text is its own text.
const QString Key =
    QStringLiteral("5e1f0a9b3c7d2e8f4a6b1c0d9e2f7a3b5c8d4e6f0a1b9c2d7e3f5a8b6c4d0e19");
const QString Kek = QStringLiteral("line-kek");

// Every form of the key a program could leave in memory, named for the message.
QList<QPair<QString, QByteArray>> KeyForms() {
    QList<QPair<QString, QByteArray>> forms{{"bytes", QByteArray::fromHex(Key.toLatin1())}};
    for (const QString &text : {Key.toLower(), Key.toUpper()}) {
        forms.append({"hex text " + text.left(4), text.toLatin1()});
        const QByteArray utf16(reinterpret_cast<const char *>(text.utf16()), text.size() * 2);
        forms.append({"UTF-16 hex text " + text.left(4), utf16});
    }
    return forms;
}

// The forms of the key found in bytes; empty when none is.
QStringList KeyFormsIn(const QByteArray &bytes) {
    QStringList found;
    for (const auto &[name, form] : KeyForms()) {
        QStringList offsets;
        for (qsizetype at = bytes.indexOf(form); at >= 0; at = bytes.indexOf(form, at + 1))
            offsets << QString::number(at);
        if (!offsets.isEmpty())
            found << QStringLiteral("%1 at offsets %2").arg(name, offsets.join(u','));
    }
    return found;
}

// The line of /proc/PID/limits that names what, as the kernel wrote it.
QString LimitLine(qint64 pid, const QString &what) {
    const QString limits =
        QString::fromLatin1(ReadFile(QStringLiteral("/proc/%1/limits").arg(pid)));
    for (const QString &line : limits.split(u'\n'))
        if (line.startsWith(what))
            return line.simplified();
    return {};
}

} // namespace

class TestStationMemory : public QObject {
    Q_OBJECT

    std::unique_ptr<PgCluster> cluster_;
    std::unique_ptr<SoftHsmToken> token_;
    QTemporaryDir dir_;
    int serial_ = 0;
    QString db_;
    QString gcore_;

    QString Fresh(const QString &suffix) {
        return dir_.filePath(QStringLiteral("f%1%2").arg(++serial_).arg(suffix));
    }
    QString Sql(const QString &sql) { return QString::fromUtf8(cluster_->Sql(sql, db_)).trimmed(); }
    // A ledger with DefaultId recorded and its key imported, clear or wrapped by the token's
    // key-encryption key; its URI.
    QString Ledger(bool wrapped) {
        db_ = QStringLiteral("m%1").arg(++serial_);
        if (!cluster_->CreateDatabase(db_))
            return {};
        const QString uri = cluster_->Uri(db_);
        QStringList init{"ledger", "init", "--ledger", uri};
        if (wrapped)
            init << "--kek" << token_->Uri(Kek);
        if (RunStation(init).exit != 0)
            return {};
        if (wrapped) {
            const QString workbook = Fresh(".xlsx");
            if (!MakeKeyWorkbook(workbook, {DefaultId + "," + Key}) ||
                RunStation(
                    {"ledger", "import-keys", workbook, "--ledger", uri, "--kek", token_->Uri(Kek)})
                        .exit != 0)
                return {};
        } else {
            Sql("INSERT INTO keys (cpu_id, key, source) VALUES ('" + DefaultId + "', decode('" +
                Key + "', 'hex'), 'test')");
        }
        Sql("INSERT INTO devices (cpu_id, station, port, attempt_token) VALUES ('" + DefaultId +
            "', 'line-9', 'ttyS9', 'earlier')");
        return uri;
    }
    // The core of the running process pid, taken by gdb's gcore; empty when none was made.
    QByteArray Core(qint64 pid) {
        const QString prefix = Fresh(".core");
        QProcess gcore;
        gcore.setProcessChannelMode(QProcess::MergedChannels);
        gcore.start(gcore_, {"-o", prefix, QString::number(pid)});
        if (!gcore.waitForFinished(120000))
            return {};
        const QString path = prefix + "." + QString::number(pid);
        const QByteArray core = ReadFile(path);
        QFile::remove(path);
        if (core == "<missing>") {
            qWarning("gcore made no core: %s", gcore.readAll().constData());
            return {};
        }
        return core;
    }

private slots:
    void initTestCase() {
        QVERIFY(dir_.isValid());
        // The key forms searched for are not in this program's own image by accident.
        gcore_ = QStandardPaths::findExecutable("gcore");
        if (gcore_.isEmpty())
            QSKIP("gdb's gcore is needed to take a station's core (Debian's gdb)");
        if (::geteuid() != 0)
            QSKIP("taking the core of a station that is not dumpable needs root");
        cluster_ = std::make_unique<PgCluster>();
        if (!cluster_->Ok())
            QSKIP(qPrintable(QStringLiteral("no private PostgreSQL server: ") + cluster_->Error()));
        token_ = std::make_unique<SoftHsmToken>();
        if (!token_->Ok())
            QSKIP(qPrintable(QStringLiteral("no SoftHSM2 token: ") + token_->Error()));
        if (!HaveOpenpyxl())
            QSKIP("Debian's python3-openpyxl is needed to make the key workbook");
    }
    void cleanupTestCase() {
        cluster_.reset();
        token_.reset();
    }

    // After one verified key write in a loop, the station's memory holds no form of the key,
    // whether the ledger kept it clear or wrapped; and a crash would write no core.
    void noKeyInTheCore_data() {
        QTest::addColumn<bool>("wrapped");
        QTest::newRow("clear-key ledger") << false;
        QTest::newRow("wrapped keys") << true;
    }
    void noKeyInTheCore() {
        QFETCH(bool, wrapped);
        const QString uri = Ledger(wrapped);
        QVERIFY(!uri.isEmpty());
        SimProcess sim({});
        QVERIFY(!sim.Path().isEmpty());
        QStringList args{"write-key", "--loop", "--json",    "--port", sim.Path(),
                         "--ledger",  uri,      "--station", "line-1"};
        if (wrapped)
            args << "--kek" << token_->Uri(Kek);
        Station station(args);
        QByteArray out;
        QVERIFY(WaitForResults(station, out, 1));
        QCOMPARE(Results(out).at(0).value("code").toString(), QString("ok"));
        QCOMPARE(Sql("SELECT outcome FROM key_writes ORDER BY id"), QString("started\nverified"));

        const qint64 pid = station.processId();
        const QByteArray core = Core(pid);
        QVERIFY(!core.isEmpty());
        // The core is the station's: its CPU ID is in it, as it should be.
        QVERIFY(core.contains(DefaultId.toLatin1()));
        const QStringList found = KeyFormsIn(core);
        QVERIFY2(found.isEmpty(), qPrintable(found.join("; ")));
        // Nor may a crash write a core, or the station raise its own limit again.
        QCOMPARE(LimitLine(pid, "Max core file size"), QString("Max core file size 0 0 bytes"));

        const StationRun run = station.Interrupt(out, SimWaitMs);
        QCOMPARE(run.exit, 0);
    }
};

QTEST_GUILESS_MAIN(TestStationMemory)
#include "tst_station_memory.moc"
