// The device ledger against a private PostgreSQL server: the schema and its versions,
// records from two stations at once, answers lost after a commit, keys released and refused,
// imports refused and taken, the export split across workbooks, the report's open releases,
// and the station roles of the ledger guide (docs/ledger.md).

#include "ledger/key_release.h"
#include "ledger/ledger.h"
#include "ledger/ledger_books.h"
#include "ledger/ledger_schema.h"
#include "ledger/ledger_transfer.h"
#include "ledger/pg_connection.h"
#include "tests/common/doc_block.h"
#include "tests/common/pg_ledger.h"
#include "tests/common/pg_suite.h"
#include "tests/ledger/ledger_workbooks.h"
#include "workbook/workbook_connection.h"

#include <QFile>
#include <QProcess>

#include <QTemporaryDir>
#include <QTest>

#include <algorithm>
#include <barrier>
#include <functional>
#include <memory>
#include <thread>

using namespace kestrane;
using namespace kestrane::ledger;
using kestrane::test::CreateLedger;
using kestrane::test::DocBlock;
using kestrane::test::PgCluster;
using kestrane::test::WriteWorkbook;

namespace {

const QString IdA = QStringLiteral("1A2B3C4D5E6F708192A3B4C5");
const QString IdB = QStringLiteral("3C00000000000000000000A3");
const QString KeyA =
    QStringLiteral("5e1f0a9b3c7d2e8f4a6b1c0d9e2f7a3b5c8d4e6f0a1b9c2d7e3f5a8b6c4d0e19");
const QString KeyB =
    QStringLiteral("00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff");

QByteArray Python(const QString &script, const QStringList &args) {
    QProcess python;
    python.start(QStringLiteral("/usr/bin/python3"), QStringList{"-c", script} + args);
    if (!python.waitForFinished(60000) || python.exitCode() != 0)
        return {};
    return python.readAllStandardOutput();
}

} // namespace

class TestLedger : public QObject {
    Q_OBJECT

    std::unique_ptr<PgCluster> cluster_;
    QTemporaryDir dir_;
    int serial_ = 0;
    QString db_;

    // A fresh database with the schema, for each test that needs one.
    QString FreshLedger(bool init = true) {
        db_ = QStringLiteral("t%1").arg(++serial_);
        if (init)
            return CreateLedger(*cluster_, db_);
        return cluster_->CreateDatabase(db_) ? cluster_->Conninfo(db_) : QString();
    }
    QString Sql(const QString &sql) { return QString::fromUtf8(cluster_->Sql(sql, db_)).trimmed(); }
    void AddKey(const QString &id, const QString &key) {
        Sql(QStringLiteral("INSERT INTO keys (cpu_id, key, source) VALUES ('%1', "
                           "decode('%2', 'hex'), 'test')")
                .arg(id, key));
    }
    // The next record's answer is lost after its statement ran, and the server goes away.
    void LoseAnswerAndServer(Ledger &ledger) {
        ledger.AfterRecordStatement = [this, &ledger](PgConnection &connection) {
            connection.Close();
            QVERIFY(cluster_->Stop());
            ledger.AfterRecordStatement = nullptr;
        };
    }
    // A run of station line-1 that records IdA on ttyUSB0, loses the answer and the server,
    // and ends with the record unsettled in file (the server stays stopped).
    void LeaveUnsettled(const QString &conninfo, const QString &file) {
        Ledger ledger(conninfo, "line-1");
        ledger.KeepUnsettledIn(file);
        LoseAnswerAndServer(ledger);
        QVERIFY_THROWS_EXCEPTION(LedgerError, ledger.Record(IdA, "ttyUSB0"));
    }
    QString Fresh(const QString &suffix) {
        return dir_.filePath(QStringLiteral("f%1%2").arg(++serial_).arg(suffix));
    }

private slots:
    void initTestCase() {
        QVERIFY(dir_.isValid());
        KESTRANE_START_PG_CLUSTER(cluster_);
    }
    void cleanupTestCase() { cluster_.reset(); }

    // A password never travels in the connection text, and is never printed with it.
    void conninfo_data() {
        QTest::addColumn<QString>("conninfo");
        QTest::addColumn<bool>("refused");
        QTest::newRow("uri") << "postgresql://station@db.example:5433/kestrane" << false;
        QTest::newRow("key/value") << "host=/run/postgresql dbname=kestrane" << false;
        QTest::newRow("uri with password") << "postgresql://station:S3cretPw@db/kestrane" << true;
        QTest::newRow("uri query password") << "postgresql://db/k?password=S3cretPw" << true;
        QTest::newRow("key/value password") << "host=db password=S3cretPw" << true;
        QTest::newRow("ssl key passphrase") << "host=db sslpassword=S3cretPw" << true;
        QTest::newRow("unparsable") << "host='unclosed S3cretPw" << true;
    }
    void conninfo() {
        QFETCH(QString, conninfo);
        QFETCH(bool, refused);
        const QString reason = RefusedConninfo(conninfo);
        QCOMPARE(!reason.isEmpty(), refused);
        QVERIFY(!reason.contains("S3cretPw"));
        QVERIFY(!DescribeConninfo(conninfo).contains("S3cretPw"));
    }

    // init creates the schema and may run again; a station refuses a database without it, and
    // a ledger newer than it knows, saying what to do.
    void schemaVersions() {
        const QString conninfo = FreshLedger(false);
        QVERIFY(!conninfo.isEmpty());
        PgConnection connection;
        connection.Open(conninfo);
        try {
            CheckSchema(connection);
            QFAIL("an empty database was taken for a ledger");
        } catch (const SchemaError &error) {
            QVERIFY2(QString(error.what()).contains("ledger init"), error.what());
        }
        QCOMPARE(InitSchema(connection), 0);
        QCOMPARE(InitSchema(connection), SchemaVersion);
        CheckSchema(connection);
        QCOMPARE(Sql("SELECT version FROM schema_version"), QString::number(SchemaVersion));

        Sql(QStringLiteral("UPDATE schema_version SET version = %1").arg(SchemaVersion + 1));
        for (const bool init : {false, true}) {
            try {
                init ? void(InitSchema(connection)) : CheckSchema(connection);
                QFAIL("a newer ledger was taken");
            } catch (const SchemaError &error) {
                QVERIFY2(QString(error.what()).contains("newer"), error.what());
            }
        }
        Ledger ledger(conninfo, "line-1");
        QVERIFY_THROWS_EXCEPTION(SchemaError, ledger.Connect());
    }

    // A ledger made by an older version keeps its rows, and once upgraded takes key writes
    // kept as started and releases the keys it holds.
    void upgrade_data() {
        QTest::addColumn<int>("from");
        QTest::newRow("version 1") << 1;
        QTest::newRow("version 2") << 2;
    }
    void upgrade() {
        QFETCH(int, from);
        const QString conninfo = FreshLedger(false);
        PgConnection connection;
        connection.Open(conninfo);
        QCOMPARE(InitSchema(connection, from), 0);
        Sql("INSERT INTO key_writes (written_at, station, port, cpu_id, key_fingerprint, outcome, "
            "token) VALUES (now(), 'line-1', 'p', '" +
            IdA + "', 'f', 'verified', 't1')");
        Sql("INSERT INTO devices (cpu_id, station, port, attempt_token) VALUES ('" + IdB +
            "', 'line-1', 'p', 't2')");
        AddKey(IdB, KeyB);
        QVERIFY_THROWS_EXCEPTION(SchemaError, CheckSchema(connection));
        QCOMPARE(InitSchema(connection), from);
        CheckSchema(connection);
        Ledger ledger(conninfo, "line-1");
        ledger.Connect();
        QCOMPARE(ledger.ReleaseKey(IdB, "ttyUSB0").key.toHex(), KeyB.toLatin1());
        QVERIFY(ledger.AddKeyWrite(
            {QDateTime::currentDateTimeUtc(), "p", IdB, "f2", QStringLiteral("started")}));
        QCOMPARE(Sql("SELECT outcome FROM key_writes ORDER BY id"), QString("verified\nstarted"));
    }

    // The database refuses a repeat: from the same station, and from two at once.
    void recordAndRepeat() {
        const QString conninfo = FreshLedger();
        Ledger one(conninfo, "line-1");
        Ledger two(conninfo, "line-2");
        QCOMPARE(one.Record(IdA, "ttyUSB0"), Ledger::Recorded::New);
        QCOMPARE(one.Record(IdA, "ttyUSB0"), Ledger::Recorded::Repeat);
        QCOMPARE(two.Record(IdA, "ttyUSB3"), Ledger::Recorded::Repeat);
        QCOMPARE(two.Record(IdB, "ttyUSB3"), Ledger::Recorded::New);
        QCOMPARE(Sql("SELECT cpu_id, station, port FROM devices ORDER BY cpu_id"),
                 IdA + "|line-1|ttyUSB0\n" + IdB + "|line-2|ttyUSB3");
    }

    // Through the workflow's interfaces: a repeat is a repeat, a key is found and given as 64
    // hex digits, a missing key gives "0".
    void books() {
        const QString conninfo = FreshLedger();
        Sql(QStringLiteral("INSERT INTO keys (cpu_id, key, source) VALUES ('%1', "
                           "decode('%2', 'hex'), 'test')")
                .arg(IdA, KeyA));
        Ledger ledger(conninfo, "line-1");
        LedgerRecorder recorder(ledger, "ttyUSB0");
        LedgerKeys books(ledger, "ttyUSB0");
        const QByteArray id = QByteArray::fromHex(IdA.toLatin1());
        const auto *bytes = reinterpret_cast<const uint8_t *>(id.constData());
        QCOMPARE(recorder.Record(bytes, int(id.size())), RecordResult::Recorded);
        QCOMPARE(recorder.Record(bytes, int(id.size())), RecordResult::Repeat);
        QVERIFY(books.LookUpKey(bytes, int(id.size())));
        QCOMPARE(books.KeyToSend(), KeyA.toUpper());
        QCOMPARE(books.KeyToVerify(), KeyA.toUpper());
        // Not recorded: refused, and nothing is left to send.
        const QByteArray other = QByteArray::fromHex(IdB.toLatin1());
        try {
            books.LookUpKey(reinterpret_cast<const uint8_t *>(other.constData()),
                            int(other.size()));
            QFAIL("the key of a device not recorded was released");
        } catch (const LedgerError &error) {
            QCOMPARE(error.ErrorKind(), LedgerError::Kind::KeyRefused);
        }
        QCOMPARE(books.KeyToSend(), QString("0"));
        QCOMPARE(books.KeyToVerify(), KeyA.toUpper());
    }

    // A record whose connection breaks around its statement is settled by the ID's token on a
    // new connection: never two rows, never a repeat for our own row.
    void lostAnswer_data() {
        QTest::addColumn<QString>("otherStation"); // holds the ID before, when not empty
        QTest::addColumn<QString>("when");         // "after" the statement or "before" it
        QTest::addColumn<bool>("repeat");
        QTest::newRow("ours committed, answer lost") << ""
                                                     << "after" << false;
        QTest::newRow("another's row, answer lost") << "line-9"
                                                    << "after" << true;
        QTest::newRow("backend ended before the statement") << ""
                                                            << "before" << false;
        QTest::newRow("backend ended, another's row") << "line-9"
                                                      << "before" << true;
    }
    void lostAnswer() {
        QFETCH(QString, otherStation);
        QFETCH(QString, when);
        QFETCH(bool, repeat);
        const QString conninfo = FreshLedger();
        if (!otherStation.isEmpty())
            QCOMPARE(Ledger(conninfo, otherStation).Record(IdA, "ttyS0"), Ledger::Recorded::New);
        Ledger ledger(conninfo, "line-1");
        ledger.Connect();
        int calls = 0;
        if (when == "after") {
            ledger.AfterRecordStatement = [&](PgConnection &connection) {
                if (calls++ == 0)
                    connection.Close();
            };
        } else {
            // The server ends our backend: the statement meets a dead connection.
            PgConnection admin;
            admin.Open(conninfo);
            admin.Exec("SELECT pg_terminate_backend(pid) FROM pg_stat_activity "
                       "WHERE application_name = 'kestrane-station' AND pid <> pg_backend_pid()");
        }
        QCOMPARE(ledger.Record(IdA, "ttyUSB0"),
                 repeat ? Ledger::Recorded::Repeat : Ledger::Recorded::New);
        QCOMPARE(Sql(QStringLiteral("SELECT count(*) FROM devices WHERE cpu_id = '%1'").arg(IdA)),
                 QString("1"));
        QCOMPARE(Sql("SELECT station FROM devices"),
                 otherStation.isEmpty() ? QString("line-1") : otherStation);
    }

    // The server goes away between the commit and the answer: the job fails, and when the
    // same device comes again the row is known as ours, not as a repeat.
    void unsettledUntilBack() {
        const QString conninfo = FreshLedger();
        Ledger ledger(conninfo, "line-1");
        LoseAnswerAndServer(ledger);
        QVERIFY_THROWS_EXCEPTION(LedgerError, ledger.Record(IdA, "ttyUSB0"));
        // Held while the server is away, written after.
        QVERIFY(!ledger.AddAttempt({QDateTime::currentDateTimeUtc(),
                                    "ttyUSB0",
                                    "record",
                                    "ledger_error",
                                    "lost",
                                    IdA,
                                    5,
                                    {},
                                    {}}));
        QCOMPARE(ledger.Waiting(), size_t(1));
        QVERIFY(!ledger.WriteWaiting());
        QCOMPARE(ledger.Waiting(), size_t(1));
        QVERIFY(cluster_->Start());
        QCOMPARE(ledger.Record(IdA, "ttyUSB0"), Ledger::Recorded::New);
        QCOMPARE(ledger.Waiting(), size_t(0));
        QCOMPARE(ledger.Record(IdA, "ttyUSB0"), Ledger::Recorded::Repeat);
        QCOMPARE(Sql("SELECT count(*) FROM devices"), QString("1"));
        QCOMPARE(Sql("SELECT code, cpu_id FROM attempts"), "ledger_error|" + IdA);
    }

    // The server goes away between the statement and the answer; the next connection looks
    // the ID up and tells the outcome, once; the device presented again after that is a
    // repeat.
    void settledOnReconnect_data() {
        QTest::addColumn<QString>("otherStation"); // holds the ID before, when not empty
        QTest::addColumn<int>("result");
        QTest::newRow("ours") << "" << int(Settlement::Result::Recorded);
        QTest::newRow("another's") << "line-9" << int(Settlement::Result::AlreadyThere);
    }
    void settledOnReconnect() {
        QFETCH(QString, otherStation);
        QFETCH(int, result);
        const QString conninfo = FreshLedger();
        if (!otherStation.isEmpty())
            QCOMPARE(Ledger(conninfo, otherStation).Record(IdA, "ttyS0"), Ledger::Recorded::New);
        Ledger ledger(conninfo, "line-1");
        LoseAnswerAndServer(ledger);
        QVERIFY_THROWS_EXCEPTION(LedgerError, ledger.Record(IdA, "ttyUSB0"));
        QVERIFY(cluster_->Start());
        ledger.Connect();
        ledger.Connect();
        const std::vector<Settlement> settled = ledger.TakeSettlements();
        QCOMPARE(settled.size(), size_t(1));
        QCOMPARE(settled[0].cpuId, IdA);
        QCOMPARE(settled[0].port, QString("ttyUSB0"));
        QVERIFY(!settled[0].earlier);
        QCOMPARE(int(settled[0].result), result);
        QCOMPARE(ledger.Record(IdA, "ttyUSB0"), Ledger::Recorded::Repeat);
        QVERIFY(ledger.TakeSettlements().empty());
        QCOMPARE(Sql("SELECT station FROM devices"),
                 otherStation.isEmpty() ? QString("line-1") : otherStation);
    }

    void serverRestarted_data() {
        QTest::addColumn<QString>("mode");
        QTest::newRow("fast") << "fast";
        QTest::newRow("immediate") << "immediate";
    }

    // The server restarted between two jobs: the connection is dead without knowing it. The
    // next record and the next key look-up connect again and go through.
    void serverRestarted() {
        QFETCH(QString, mode);
        const QString conninfo = FreshLedger();
        Sql("INSERT INTO keys (cpu_id, key, source) VALUES ('" + IdB + "', decode('" + KeyB +
            "', 'hex'), 'test')");
        Ledger ledger(conninfo, "line-1");
        QCOMPARE(ledger.Record(IdA, "ttyUSB0"), Ledger::Recorded::New);
        QVERIFY(cluster_->Restart(mode));
        QCOMPARE(ledger.Record(IdB, "ttyUSB0"), Ledger::Recorded::New);
        QVERIFY(cluster_->Restart(mode));
        QCOMPARE(ledger.ReleaseKey(IdB, "ttyUSB0").key.toHex(), KeyB.toLatin1());
        QCOMPARE(Sql("SELECT count(*) FROM devices"), QString("2"));
        // The try on the dead connection never reached the server: one release counted.
        QCOMPARE(Sql("SELECT count(*) FROM key_releases"), QString("1"));
    }

    // A run that ends before its lost answer is settled leaves the record in its file: the
    // next run on the same ledger and station settles it at its first connection and tells
    // what became of it: recorded, or never reached the ledger (a device to do again). The
    // store writes no row of its own about it.
    void settledByALaterRun() {
        const QString conninfo = FreshLedger();
        const QString file = Fresh(".unsettled");
        LeaveUnsettled(conninfo, file);
        QVERIFY(QFileInfo(file).size() > 0);
        // And one that a killed run left before its statement reached the server.
        QFile left(file);
        QVERIFY(left.open(QIODevice::Append));
        left.write(IdB.toLatin1() +
                   " 0123456789abcdef0123456789abcdef /dev/serial/by-path/pci 1\n");
        left.close();
        QVERIFY(cluster_->Start());
        Ledger later(conninfo, "line-1");
        later.KeepUnsettledIn(file);
        later.Connect();
        std::vector<Settlement> settled = later.TakeSettlements();
        std::sort(settled.begin(), settled.end(),
                  [](const Settlement &a, const Settlement &b) { return a.cpuId < b.cpuId; });
        QCOMPARE(settled.size(), size_t(2));
        QCOMPARE(settled[0].cpuId, IdA);
        QCOMPARE(settled[0].port, QString("ttyUSB0"));
        QVERIFY(settled[0].earlier);
        QCOMPARE(settled[0].result, Settlement::Result::Recorded);
        QCOMPARE(settled[1].cpuId, IdB);
        QCOMPARE(settled[1].port, QString("/dev/serial/by-path/pci 1"));
        QCOMPARE(settled[1].result, Settlement::Result::NotRecorded);
        QVERIFY(later.TakeSettlements().empty());
        QCOMPARE(Sql("SELECT count(*) FROM attempts"), QString("0"));
        QVERIFY(!QFileInfo::exists(file));
    }

    // The same device presented again in the next run: it is this station's own record, not a
    // repeat, whether it comes before the server could settle the record or after the
    // settlement found it. Presented once more after that, it is a repeat.
    void ownRecordAcrossRuns_data() {
        QTest::addColumn<bool>("settledFirst");
        QTest::newRow("device first") << false;
        QTest::newRow("settlement first") << true;
    }
    void ownRecordAcrossRuns() {
        QFETCH(bool, settledFirst);
        const QString conninfo = FreshLedger();
        const QString file = Fresh(".unsettled");
        LeaveUnsettled(conninfo, file);
        Ledger later(conninfo, "line-1");
        later.KeepUnsettledIn(file);
        QVERIFY(cluster_->Start());
        later.AfterRecordStatement = nullptr;
        if (settledFirst) {
            later.Connect();
            const std::vector<Settlement> settled = later.TakeSettlements();
            QCOMPARE(settled.size(), size_t(1));
            QCOMPARE(settled[0].result, Settlement::Result::Recorded);
        }
        QCOMPARE(later.Record(IdA, "ttyUSB0"), Ledger::Recorded::New);
        QCOMPARE(Sql("SELECT count(*) FROM devices"), QString("1"));
        QVERIFY(!QFileInfo::exists(file));
        QCOMPARE(later.Record(IdA, "ttyUSB1"), Ledger::Recorded::Repeat);
    }

    // An unreachable server fails at once with a reason that names it without password.
    void unreachable() {
        Ledger ledger(QStringLiteral("host=%1 dbname=none user=postgres connect_timeout=2")
                          .arg(dir_.filePath("no-server")),
                      "line-1");
        try {
            ledger.Record(IdA, "ttyUSB0");
            QFAIL("recorded without a server");
        } catch (const LedgerError &error) {
            QVERIFY2(QString(error.what()).contains("cannot reach the ledger"), error.what());
        }
    }

    // Bad rows refuse the whole file, each listed by its row; a good file is taken whole.
    void importKeys_data() {
        QTest::addColumn<QList<QStringList>>("rows");
        QTest::addColumn<QStringList>("bad"); // "row: words of the reason"
        const QString upper = KeyB.toUpper();
        QTest::newRow("good") << QList<QStringList>{{IdA, KeyA}, {IdB, upper}} << QStringList{};
        QTest::newRow("short key")
            << QList<QStringList>{{IdA, KeyA}, {IdB, KeyB.left(63)}} << QStringList{"3: 64 hex"};
        QTest::newRow("not hex") << QList<QStringList>{{IdA, "zz" + KeyA.mid(2)}, {IdB, KeyB}}
                                 << QStringList{"2: 64 hex"};
        QTest::newRow("id twice") << QList<QStringList>{{IdA, KeyA}, {IdA, KeyB}}
                                  << QStringList{"3: row 2"};
        QTest::newRow("key twice") << QList<QStringList>{{IdA, KeyA}, {IdB, KeyA.toUpper()}}
                                   << QStringList{"3: key of row 2"};
        QTest::newRow("key held by the ledger")
            << QList<QStringList>{{IdB, "ffeeddccbbaa99887766554433221100ffeeddccbbaa99887766554433"
                                        "221100"}}
            << QStringList{"2: gives the key to CPU ID 00110011"};
        QTest::newRow("id with another key in the ledger")
            << QList<QStringList>{{"00110011", KeyA}} << QStringList{"2: another key"};
        QTest::newRow("several") << QList<QStringList>{{IdA, ""}, {"", KeyB}, {"XYZ", KeyA}}
                                 << QStringList{"2: 64 hex", "3: no CPU ID", "4: hex digits"};
    }
    void importKeys() {
        QFETCH(QList<QStringList>, rows);
        QFETCH(QStringList, bad);
        const QString conninfo = FreshLedger();
        Sql("INSERT INTO keys (cpu_id, key, source) VALUES ('00110011', "
            "decode('ffeeddccbbaa998877665544"
            "33221100ffeeddccbbaa99887766554433221100', 'hex'), 'earlier')");
        const QString path = Fresh(".xlsx");
        WriteWorkbook(path, rows);
        PgConnection connection;
        connection.Open(conninfo);
        const ImportResult result = ImportKeys(connection, path);
        QCOMPARE(int(result.bad.size()), bad.size());
        for (int i = 0; i < bad.size(); ++i) {
            QCOMPARE(result.bad[i].row, bad[i].section(':', 0, 0).toInt());
            QVERIFY2(result.bad[i].reason.contains(bad[i].section(": ", 1)),
                     qPrintable(result.bad[i].reason));
            for (const QString &key : {KeyA, KeyB})
                QVERIFY(!result.bad[i].reason.contains(key.left(16), Qt::CaseInsensitive));
        }
        const QString held = Sql("SELECT count(*) FROM keys");
        if (!bad.isEmpty()) {
            QCOMPARE(result.taken, 0);
            QCOMPARE(held, QString("1"));
            return;
        }
        QCOMPARE(result.taken, rows.size());
        QCOMPARE(held, QString::number(rows.size() + 1));
        QCOMPARE(Sql("SELECT encode(key, 'hex') FROM keys WHERE cpu_id = '" + IdB + "'"), KeyB);
        // The same file again: nothing new, nothing refused.
        const ImportResult again = ImportKeys(connection, path);
        QVERIFY(again.bad.empty());
        QCOMPARE(again.taken, 0);
        QCOMPARE(again.alreadyThere, rows.size());
    }

    void importIdsAsWritten_data() {
        QTest::addColumn<QStringList>("cells"); // "A2:text" or "A2=formula" or "A2#number"
        QTest::addColumn<int>("taken");
        QTest::addColumn<QString>("bad"); // "row: words of the reason", or nothing
        QTest::newRow("no header: IDs from row 1")
            << QStringList{"A1:" + IdA, "A2:" + IdB} << 2 << "";
        QTest::newRow("a header") << QStringList{"A1:CPU ID", "A2:" + IdA} << 1 << "";
        QTest::newRow("a hex-looking header that is no ID")
            << QStringList{"A1:ABCD", "A2:" + IdA} << 1 << "";
        QTest::newRow("a number") << QStringList{"A1:CPU ID", "A2#123456", "A3:" + IdA} << 0
                                  << "2: a number";
        QTest::newRow("a number in row 1")
            << QStringList{"A1#12345678", "A2:" + IdA} << 0 << "1: a number";
        QTest::newRow("a formula without a saved value")
            << QStringList{"A1:CPU ID", "A2=A3", "A3:" + IdA} << 0 << "2: formula";
        QTest::newRow("two hex digits")
            << QStringList{"A1:CPU ID", "A2:AB"} << 0 << "2: 2 hex digits";
        QTest::newRow("a thousand hex digits")
            << QStringList{"A1:CPU ID", "A2:" + QString("AB").repeated(500)} << 0
            << "2: 1000 hex digits";
    }

    // Workbooks written by another program (openpyxl): row 1 is a header only when it holds
    // no ID, and a cell that cannot hold an ID as written refuses the file, naming its row.
    void importIdsAsWritten() {
        QFETCH(QStringList, cells);
        QFETCH(int, taken);
        QFETCH(QString, bad);
        const QString path = Fresh(".xlsx");
        const QByteArray written = Python("import sys, openpyxl\n"
                                          "book = openpyxl.Workbook()\n"
                                          "for cell in sys.argv[2:]:\n"
                                          "    ref, kind, value = cell[:2], cell[2], cell[3:]\n"
                                          "    book.active[ref] = int(value) if kind == '#' else "
                                          "('=' + value if kind == '=' else value)\n"
                                          "book.save(sys.argv[1])\n"
                                          "print('written')\n",
                                          QStringList{path} + cells);
        if (written.isEmpty())
            QSKIP("Debian's python3-openpyxl is needed to write these workbooks");
        PgConnection connection;
        connection.Open(FreshLedger());
        const ImportResult result = ImportIds(connection, path);
        QCOMPARE(result.taken, taken);
        if (bad.isEmpty()) {
            QVERIFY(result.bad.empty());
            return;
        }
        QCOMPARE(int(result.bad.size()), 1);
        QCOMPARE(result.bad[0].row, bad.section(':', 0, 0).toInt());
        QVERIFY2(result.bad[0].reason.contains(bad.section(": ", 1)),
                 qPrintable(result.bad[0].reason));
        QCOMPARE(Sql("SELECT count(*) FROM devices"), QString("0"));
    }

    // IDs of a CPU ID workbook: a bad row refuses the file; otherwise taken, the ones the
    // ledger holds left alone.
    void importIds() {
        const QString conninfo = FreshLedger();
        QCOMPARE(Ledger(conninfo, "line-1").Record(IdB, "ttyUSB0"), Ledger::Recorded::New);
        PgConnection connection;
        connection.Open(conninfo);
        const QString bad = Fresh(".xlsx");
        WriteWorkbook(bad, {{IdA}, {"12G4"}, {IdA}});
        const ImportResult refused = ImportIds(connection, bad);
        QCOMPARE(int(refused.bad.size()), 2);
        QCOMPARE(refused.bad[0].row, 3);
        QCOMPARE(refused.bad[1].row, 4);
        QCOMPARE(Sql("SELECT count(*) FROM devices"), QString("1"));

        const QString good = Fresh(".xlsx");
        WriteWorkbook(good, {{IdA.toLower()}, {}, {IdB}});
        const ImportResult taken = ImportIds(connection, good);
        QVERIFY(taken.bad.empty());
        QCOMPARE(taken.taken, 1);
        QCOMPARE(taken.alreadyThere, 1);
        QCOMPARE(Sql("SELECT cpu_id, station, port FROM devices ORDER BY cpu_id"),
                 IdA + "|import|" + QFileInfo(good).fileName() + "\n" + IdB + "|line-1|ttyUSB0");
    }

    void exportFiles_data() {
        QTest::addColumn<int>("count");
        QTest::addColumn<QStringList>("files");
        QTest::newRow("empty") << 0 << QStringList{"ids.xlsx"};
        QTest::newRow("full") << 4998 << QStringList{"ids.xlsx"};
        QTest::newRow("one more") << 4999 << QStringList{"ids.xlsx", "ids-2.xlsx"};
        QTest::newRow("three") << 9997 << QStringList{"ids.xlsx", "ids-2.xlsx", "ids-3.xlsx"};
    }
    void exportFiles() {
        QFETCH(int, count);
        QFETCH(QStringList, files);
        QCOMPARE(ExportFiles("ids.xlsx", count), files);
    }

    // Past 4,998 IDs the export goes on in a numbered file; another program reads every ID
    // back, sorted by bytes, once.
    void exportSplit() {
        if (Python("import openpyxl; print(1)", {}).isEmpty())
            QSKIP("Debian's python3-openpyxl is needed to read the export back");
        const QString conninfo = FreshLedger();
        // 5,001 IDs in an order that is not the sorted one.
        Sql("INSERT INTO devices (cpu_id, station, port, attempt_token) "
            "SELECT upper(lpad(to_hex((i * 7919) % 100003), 8, '0')) || 'AB', 'line-1', 'p', "
            "i::text FROM generate_series(1, 5001) AS i");
        PgConnection connection;
        connection.Open(conninfo);
        const QString file = Fresh(".xlsx");
        int count = 0;
        const QStringList files = ExportIds(connection, file, &count);
        QCOMPARE(count, 5001);
        QCOMPARE(files.size(), 2);
        QVERIFY(files[1].endsWith("-2.xlsx"));
        const QByteArray out = Python("import openpyxl,sys\n"
                                      "for f in sys.argv[1:]:\n"
                                      "    ws = openpyxl.load_workbook(f).active\n"
                                      "    rows = list(ws.iter_rows(values_only=True))\n"
                                      "    print('#', rows[0][0], rows[0][1], len(rows) - 1)\n"
                                      "    for r in rows[1:]: print(r[0])\n",
                                      files);
        const QStringList lines = QString::fromUtf8(out).split('\n', Qt::SkipEmptyParts);
        QCOMPARE(lines.value(0), QString("# CPU ID Key Value 4998"));
        QCOMPARE(lines.value(4999), QString("# CPU ID Key Value 3"));
        QStringList ids = lines;
        ids.removeAt(4999);
        ids.removeAt(0);
        QStringList expected =
            Sql("SELECT cpu_id FROM devices ORDER BY cpu_id COLLATE \"C\"").split('\n');
        QCOMPARE(ids, expected);
    }

    // The ledger guide's station role records and reads, but changes and deletes nothing.
    // The ledger releases a key only for a recorded device, at most its limit times, and keeps
    // every answer; a refusal for a device not recorded reads the same whether a key exists.
    void releases_data() {
        QTest::addColumn<bool>("recorded");
        QTest::addColumn<bool>("key");
        QTest::addColumn<int>("limit");
        QTest::addColumn<int>("before"); // releases before this one
        QTest::addColumn<QString>("outcome");
        QTest::addColumn<QString>("says");
        QTest::newRow("recorded, key") << true << true << 3 << 0 << "released"
                                       << "";
        QTest::newRow("third of three") << true << true << 3 << 2 << "released"
                                        << "";
        QTest::newRow("fourth of three") << true << true << 3 << 3 << "limit_reached"
                                         << "release limit 3 is reached";
        QTest::newRow("limit raised") << true << true << 5 << 3 << "released"
                                      << "";
        QTest::newRow("limit 0") << true << true << 0 << 0 << "limit_reached"
                                 << "limit 0";
        QTest::newRow("recorded, no key") << true << false << 3 << 0 << "no_key"
                                          << "no key was imported";
        QTest::newRow("not recorded, key imported") << false << true << 3 << 0 << "not_recorded"
                                                    << "is not recorded in the ledger";
        QTest::newRow("not recorded, no key") << false << false << 3 << 0 << "not_recorded"
                                              << "is not recorded in the ledger";
    }
    void releases() {
        QFETCH(bool, recorded);
        QFETCH(bool, key);
        QFETCH(int, limit);
        QFETCH(int, before);
        QFETCH(QString, outcome);
        QFETCH(QString, says);
        const QString conninfo = FreshLedger();
        Ledger ledger(conninfo, "line-1");
        if (recorded)
            QCOMPARE(ledger.Record(IdA, "ttyUSB0"), Ledger::Recorded::New);
        if (key)
            AddKey(IdA, KeyA);
        for (int i = 0; i < before; ++i)
            QCOMPARE(ledger.ReleaseKey(IdA, "ttyUSB0").outcome, KeyRelease::Outcome::Released);
        Sql(QStringLiteral("UPDATE ledger_settings SET release_limit = %1").arg(limit));

        const KeyRelease release = ledger.ReleaseKey(IdA, "ttyUSB1");
        QCOMPARE(OutcomeWord(release.outcome), outcome);
        QCOMPARE(release.key.toHex(), outcome == "released" ? KeyA.toLatin1() : QByteArray());
        QVERIFY(release.wrapped.isEmpty());
        const QString text = RefusalText(release, IdA);
        QVERIFY2(text.contains(says), qPrintable(text));
        if (outcome == "not_recorded")
            QCOMPARE(text, RefusalText(KeyRelease{}, IdA));
        try {
            const QByteArray clear = ReleasedKey(release, IdA, {});
            QCOMPARE(outcome, QString("released"));
            QCOMPARE(clear.toHex(), KeyA.toLatin1());
        } catch (const LedgerError &error) {
            QCOMPARE(error.ErrorKind(), LedgerError::Kind::KeyRefused);
            QCOMPARE(QString::fromUtf8(error.what()), text);
        }
        QCOMPARE(Sql("SELECT station, port, login_role, outcome FROM key_releases ORDER BY id "
                     "DESC LIMIT 1"),
                 "line-1|ttyUSB1|postgres|" + outcome);
        QCOMPARE(Sql("SELECT count(*) FROM key_releases"), QString::number(before + 1));
    }

    // A key rests clear or wrapped, never both nor neither, and one wrapped key is given to one
    // device only; a wrapped key goes to the unwrapper with its key-encryption key's label, and
    // without one the station is told what to give.
    void wrappedKeys() {
        const QString conninfo = FreshLedger();
        const QString wrapped = QString(KeyA).left(16) + KeyA; // 40 bytes
        const auto insert = [&](const QString &id, const QString &values) {
            return !cluster_
                        ->Sql("INSERT INTO keys (cpu_id, key, wrapped_key, kek, source) "
                              "VALUES ('" +
                                  id + "', " + values + ", 'test')",
                              db_)
                        .isNull();
        };
        const QString clear = "decode('" + KeyB + "', 'hex')";
        const QString blob = "decode('" + wrapped + "', 'hex')";
        QVERIFY(!insert(IdA, clear + ", " + blob + ", 'kek-1'"));
        QVERIFY(!insert(IdA, "NULL, NULL, NULL"));
        QVERIFY(!insert(IdA, "NULL, " + blob + ", NULL"));
        QVERIFY(!insert(IdA, "NULL, decode('" + KeyB + "', 'hex'), 'kek-1'"));
        QVERIFY(insert(IdA, "NULL, " + blob + ", 'kek-1'"));
        QVERIFY(!insert(IdB, "NULL, " + blob + ", 'kek-1'"));

        Ledger ledger(conninfo, "line-1");
        ledger.Record(IdA, "ttyUSB0");
        const KeyRelease release = ledger.ReleaseKey(IdA, "ttyUSB0");
        QCOMPARE(release.outcome, KeyRelease::Outcome::Released);
        QVERIFY(release.key.isEmpty());
        QCOMPARE(release.wrapped.toHex(), wrapped.toLatin1());
        QCOMPARE(release.kek, QString("kek-1"));
        try {
            ReleasedKey(release, IdA, {});
            QFAIL("a wrapped key was taken without an unwrapper");
        } catch (const LedgerError &error) {
            QCOMPARE(error.ErrorKind(), LedgerError::Kind::Kek);
            QVERIFY2(QString(error.what()).contains("give --kek URI"), error.what());
        }
        QByteArray seen;
        QString seenKek;
        const KeyUnwrapper unwrap =
            [&](const QByteArray &blob,
                const QString &kek) -> std::optional<std::array<uint8_t, 32>> {
            seen = blob;
            seenKek = kek;
            std::array<uint8_t, 32> key{};
            const QByteArray bytes = QByteArray::fromHex(KeyB.toLatin1());
            std::copy(bytes.begin(), bytes.end(), key.begin());
            return key;
        };
        QCOMPARE(ReleasedKey(release, IdA, unwrap).toHex(), KeyB.toLatin1());
        QCOMPARE(seen.toHex(), wrapped.toLatin1());
        QCOMPARE(seenKek, QString("kek-1"));
        QVERIFY_THROWS_EXCEPTION(LedgerError,
                                 ReleasedKey(release, IdA, [](const QByteArray &, const QString &) {
                                     return std::optional<std::array<uint8_t, 32>>();
                                 }));
    }

    // Callers at a barrier asking for one device's key at the same moment, round after round,
    // each on a connection of its own: never more releases than the limit.
    void releasesAtOnce() {
        constexpr int Callers = 8;
        constexpr int Rounds = 12;
        const QString conninfo = FreshLedger();
        QStringList ids;
        for (int round = 0; round < Rounds; ++round)
            ids << QStringLiteral("C0FFEE%1").arg(round, 18, 16, QChar(u'0')).toUpper();
        Sql("INSERT INTO devices (cpu_id, station, port, attempt_token) SELECT id, 'line-1', "
            "'ttyUSB0', id FROM unnest(string_to_array('" +
            ids.join(',') +
            "', ',')) id; "
            "INSERT INTO keys (cpu_id, key, source) SELECT cpu_id, sha256(cpu_id::bytea), 't' "
            "FROM devices");
        std::vector<std::unique_ptr<Ledger>> ledgers;
        for (int i = 0; i < Callers; ++i) {
            ledgers.push_back(std::make_unique<Ledger>(conninfo, QStringLiteral("line-%1").arg(i)));
            ledgers.back()->Connect();
        }
        std::vector<std::vector<QString>> outcomes(Rounds, std::vector<QString>(Callers));
        std::barrier together(Callers);
        std::vector<std::thread> callers;
        for (int i = 0; i < Callers; ++i)
            callers.emplace_back([&, i] {
                for (int round = 0; round < Rounds; ++round) {
                    together.arrive_and_wait();
                    try {
                        outcomes[round][i] =
                            OutcomeWord(ledgers[i]
                                            ->ReleaseKey(ids[round], QStringLiteral("p%1").arg(i))
                                            .outcome);
                    } catch (const LedgerError &error) {
                        outcomes[round][i] = QString::fromUtf8(error.what());
                    }
                }
            });
        for (std::thread &caller : callers)
            caller.join();
        for (int round = 0; round < Rounds; ++round) {
            QStringList sorted(outcomes[round].begin(), outcomes[round].end());
            sorted.sort();
            QCOMPARE(sorted, QStringList({"limit_reached", "limit_reached", "limit_reached",
                                          "limit_reached", "limit_reached", "released", "released",
                                          "released"}));
        }
        QCOMPARE(Sql("SELECT count(*) FROM key_releases WHERE outcome = 'released'"),
                 QString::number(3 * Rounds));
        QCOMPARE(Sql("SELECT DISTINCT release_count FROM devices"), QString("3"));
    }

    // The report lists each device whose key went out without a verified write after its last
    // release: how often, and the last station and port.
    void openReleases() {
        const QString conninfo = FreshLedger();
        const QString idC = QStringLiteral("5C00000000000000000000C5");
        Ledger ledger(conninfo, "line-1");
        for (const QString &id : {IdA, IdB, idC}) {
            ledger.Record(id, "ttyUSB0");
            AddKey(id, id == IdA ? KeyA : id == IdB ? KeyB : QString(KeyA).replace('5', '6'));
        }
        const auto verified = [&](const QString &id) {
            QVERIFY(ledger.AddKeyWrite(
                {QDateTime::currentDateTimeUtc(), "ttyUSB0", id, "f", QStringLiteral("verified")}));
        };
        ledger.ReleaseKey(IdA, "ttyUSB0");
        ledger.ReleaseKey(IdA, "ttyUSB0");
        verified(IdA);
        ledger.ReleaseKey(IdB, "ttyUSB2");
        ledger.ReleaseKey(idC, "ttyUSB0");
        verified(idC);
        Ledger(conninfo, "line-2").ReleaseKey(idC, "ttyUSB7");

        PgConnection connection;
        connection.Open(conninfo);
        const Report report = ReadReport(connection);
        QStringList open;
        for (const OpenRelease &release : report.openReleases) {
            QVERIFY(release.lastRelease.isValid());
            open << QStringLiteral("%1 %2 %3 %4")
                        .arg(release.cpuId)
                        .arg(release.releases)
                        .arg(release.station, release.port);
        }
        QCOMPARE(open, QStringList({IdB + " 1 line-1 ttyUSB2", idC + " 2 line-2 ttyUSB7"}));
    }

    // The ledger guide's roles, run as given: a station's role writes under its own name only, keys
    // only through release_key (whatever it puts in its own temporary schema), key writes only
    // of keys released to it, and changes or deletes nothing; a lost station's role, taken out
    // of the group, can do nothing more even on a session still open.
    void stationRole() {
        const QString roleSql = DocBlock("docs/ledger.md", "station role");
        const QString loginSql = DocBlock("docs/ledger.md", "station login");
        const QString lostSql = DocBlock("docs/ledger.md", "station lost");
        const QString limitSql = DocBlock("docs/ledger.md", "release limit");
        QVERIFY2(roleSql.contains("CREATE ROLE") && loginSql.contains("CREATE ROLE") &&
                     lostSql.contains("REVOKE"),
                 "the ledger guide's station role SQL is missing");
        // The guide's database is named kestrane.
        db_ = "kestrane";
        QVERIFY(cluster_->CreateDatabase(db_));
        {
            PgConnection owner;
            owner.Open(cluster_->Conninfo(db_));
            InitSchema(owner);
        }
        for (const QString &sql : {limitSql, roleSql, loginSql})
            QVERIFY2(!cluster_->Sql(sql, db_).isNull(), qPrintable(cluster_->LastOutput()));
        QCOMPARE(Sql("SELECT release_limit FROM ledger_settings"), QString("5"));
        AddKey(IdA, KeyA);
        AddKey(IdB, KeyB);

        const QString asStation =
            QStringLiteral("host=%1 dbname=kestrane user=line-2").arg(cluster_->SocketDir());
        Ledger ledger(asStation, "line-2");
        QCOMPARE(ledger.Record(IdA, "ttyUSB0"), Ledger::Recorded::New);
        QCOMPARE(ledger.Record(IdA, "ttyUSB0"), Ledger::Recorded::Repeat);
        QCOMPARE(ledger.ReleaseKey(IdA, "ttyUSB0").key.toHex(), KeyA.toLatin1());
        QCOMPARE(ledger.ReleaseKey(IdB, "ttyUSB0").outcome, KeyRelease::Outcome::NotRecorded);
        QVERIFY(ledger.AddAttempt({QDateTime::currentDateTimeUtc(),
                                   "ttyUSB0",
                                   "record",
                                   "ok",
                                   "Read CPU ID Successfully!",
                                   IdA,
                                   5,
                                   {},
                                   {}}));
        for (const char *outcome : {"started", "verified"})
            QVERIFY(ledger.AddKeyWrite(
                {QDateTime::currentDateTimeUtc(), "ttyUSB0", IdA, "0123456789abcdef", outcome}));
        QCOMPARE(ledger.Refused(), size_t(0));
        // A key not released to it: no key write of it is taken.
        ledger.AddKeyWrite(
            {QDateTime::currentDateTimeUtc(), "ttyUSB0", IdB, "0123456789abcdef", "verified"});
        QCOMPARE(ledger.Refused(), size_t(1));

        // Another station's name: refused, and the station says which to give.
        Ledger posing(asStation, "line-9");
        for (const auto &call :
             std::vector<std::function<void()>>{[&] { posing.Record(IdB, "ttyUSB0"); },
                                                [&] { posing.ReleaseKey(IdA, "ttyUSB0"); }}) {
            try {
                call();
                QFAIL("a row naming another station was taken");
            } catch (const LedgerError &error) {
                QCOMPARE(error.SqlState(), QByteArray("KS001"));
                QVERIFY2(QString(error.what())
                             .startsWith(
                                 "this station's ledger role line-2 may only write rows of station "
                                 "line-2: give --station line-2"),
                         error.what());
            }
        }
        posing.AddAttempt(
            {QDateTime::currentDateTimeUtc(), "ttyUSB0", "record", "ok", "x", IdA, 5, {}, {}});
        QCOMPARE(posing.Refused(), size_t(1));
        QVERIFY2(posing.LastRefusal().contains("give --station line-2"),
                 qPrintable(posing.LastRefusal()));

        PgConnection station;
        station.Open(asStation);
        const QString row = "'" + IdB + "', 'f', '%1', now(), '%2', 'p', 'tok-%3'";
        const QString keyWrite = "INSERT INTO key_writes (cpu_id, key_fingerprint, outcome, "
                                 "written_at, station, port, token) VALUES (" +
                                 row + ")";
        const QStringList refused{
            "SELECT * FROM keys",
            "SELECT count(*) FROM keys",
            "SELECT * FROM key_releases",
            "SELECT * FROM ledger_settings",
            "UPDATE ledger_settings SET release_limit = 100",
            "INSERT INTO devices (cpu_id, station, port, attempt_token) VALUES ('" + IdB +
                "', 'line-9', 'p', 't')",
            "INSERT INTO devices (cpu_id, station, port, attempt_token, release_count) VALUES ('" +
                IdB + "', 'line-2', 'p', 't', 0)",
            "UPDATE devices SET release_count = 0",
            "INSERT INTO attempts (at, station, port, job, code, message, token) VALUES (now(), "
            "'line-9', 'p', 'record', 'ok', 'm', 'tok-a')",
            keyWrite.arg("started", "line-9").arg(1),
            keyWrite.arg("verified", "line-9").arg(2),
            keyWrite.arg("verified", "line-2").arg(3),
            QString(keyWrite).replace(IdB, IdA).arg("verified", "line-9").arg(4),
            "INSERT INTO key_releases (cpu_id, station, port, login_role, outcome) VALUES ('" +
                IdA + "', 'line-2', 'p', 'line-2', 'released')",
            "UPDATE devices SET station = 'x'",
            "DELETE FROM devices",
            "TRUNCATE devices",
            "DELETE FROM keys",
            "UPDATE keys SET source = 'x'",
            "DELETE FROM attempts",
            "UPDATE key_writes SET outcome = 'refused'",
            "DELETE FROM schema_version",
            "INSERT INTO keys (cpu_id, key, source) VALUES ('00', decode(repeat('00', 32), "
            "'hex'), 'x')",
        };
        for (const QString &sql : refused) {
            QVERIFY_THROWS_EXCEPTION(LedgerError, station.Exec(sql.toUtf8().constData()));
            QVERIFY2(station.LastState() == "42501", qPrintable(sql));
        }
        QVERIFY_THROWS_EXCEPTION(LedgerError, station.Exec("DROP TABLE devices"));

        // Tables of the station's own, named as the ledger's, first on its search_path: the
        // release function reads the ledger's all the same.
        Sql("UPDATE ledger_settings SET release_limit = 1");
        for (const char *sql :
             {"CREATE TEMP TABLE devices (cpu_id text, release_count integer)",
              "CREATE TEMP TABLE keys (cpu_id text, key bytea, wrapped_key bytea, kek text)",
              "CREATE TEMP TABLE ledger_settings (release_limit integer)",
              "CREATE TEMP TABLE key_releases (cpu_id text, station text, port text, "
              "login_role text, outcome text)",
              "INSERT INTO ledger_settings VALUES (1000)", "SET search_path = pg_temp, public"})
            station.Exec(sql);
        for (const QString &id : {IdA, IdB}) {
            station.Exec("INSERT INTO devices VALUES ($1, 0)", {id.toUtf8()});
            station.Exec("INSERT INTO keys VALUES ($1, decode(repeat('ab', 32), 'hex'))",
                         {id.toUtf8()});
        }
        const auto released = [&](const QString &id) {
            return QString::fromUtf8(
                station
                    .Exec("SELECT outcome || ' ' || coalesce(release, '-') FROM "
                          "public.release_key($1, 'line-2', 'p', 'r1')",
                          {id.toUtf8()})
                    .Value(0, 0));
        };
        QCOMPARE(released(IdA), QString("limit_reached -"));
        QCOMPARE(released(IdB), QString("not_recorded -"));
        QCOMPARE(Sql("SELECT count(*) FROM key_releases WHERE login_role = 'line-2'"),
                 QString("4"));

        QCOMPARE(Sql("SELECT station FROM devices"), QString("line-2"));
        QCOMPARE(Sql("SELECT count(*) FROM attempts"), QString("1"));
        QCOMPARE(Sql("SELECT string_agg(outcome, ' ' ORDER BY id) FROM key_writes"),
                 QString("started verified"));

        // The station is lost: its session still open can do nothing more.
        QVERIFY2(!cluster_->Sql(lostSql, db_).isNull(), qPrintable(cluster_->LastOutput()));
        QVERIFY_THROWS_EXCEPTION(LedgerError, released(IdA));
        QCOMPARE(station.LastState(), QByteArray("42501"));
        QVERIFY_THROWS_EXCEPTION(LedgerError,
                                 station.Exec("INSERT INTO public.devices (cpu_id, station, port, "
                                              "attempt_token) VALUES ('0A', 'line-2', 'p', 't')"));
        QVERIFY_THROWS_EXCEPTION(LedgerError, Ledger(asStation, "line-2").Connect());
    }
};

QTEST_GUILESS_MAIN(TestLedger)
#include "tst_ledger.moc"
