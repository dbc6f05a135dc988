// Key custody and the line's record against a station that plays tricks with its own login
// (the ledger guide's roles, a private PostgreSQL server): releases rolled back in every framing,
// rows forged past the functions, texts of any size, the conversion to wrapped keys while
// another session holds an old snapshot, refusals told for what they are.

#include "ledger/key_purge.h"
#include "ledger/ledger.h"
#include "ledger/ledger_figures.h"
#include "ledger/ledger_schema.h"
#include "ledger/ledger_transfer.h"
#include "ledger/pg_connection.h"
#include "tests/common/doc_block.h"
#include "tests/common/pg_ledger.h"
#include "tests/common/pg_suite.h"

#include <QDirIterator>
#include <QFile>
#include <QHash>
#include <QTest>

#include <memory>

using namespace kestrane::ledger;
using kestrane::test::DocBlock;
using kestrane::test::PgCluster;

namespace {

const QString LedgerGuide = QStringLiteral("docs/ledger.md");

// The grants a ledger of version 4 gave its stations' group and its viewer, as that version's
// README said (roles of other names, beside the ledger guide's of today): an upgrade takes the
// writes away and gives the functions.
const char *const Version4Grants = R"sql(
CREATE ROLE v4_station NOLOGIN;
GRANT CONNECT ON DATABASE v4 TO v4_station;
GRANT USAGE ON SCHEMA public TO v4_station;
GRANT SELECT ON schema_version, devices TO v4_station;
GRANT SELECT (token), INSERT ON key_writes, attempts TO v4_station;
GRANT INSERT (cpu_id, station, port, attempt_token) ON devices TO v4_station;
GRANT EXECUTE ON FUNCTION release_key(text, text, text), key_released(text) TO v4_station;
CREATE ROLE "line-v4" LOGIN IN ROLE v4_station;
CREATE ROLE v4_viewer LOGIN;
GRANT CONNECT ON DATABASE v4 TO v4_viewer;
GRANT USAGE ON SCHEMA public TO v4_viewer;
GRANT SELECT ON schema_version TO v4_viewer;
GRANT SELECT (id, at, station, slot, port, job, code, message, cpu_id, duration_ms)
    ON attempts TO v4_viewer;
)sql";

// A device's key in this suite: its ID's digits, repeated.
QString KeyOf(const QString &id) {
    return id.toLower().repeated(64).left(64);
}

// A stand-in for the token's key wrap: 40 bytes that hold no byte run of the key.
QByteArray ToyWrap(const QByteArray &clear) {
    QByteArray sealed(8, '\xA6');
    for (const char byte : clear)
        sealed += char(byte ^ 0x5C);
    return sealed;
}

} // namespace

class TestLedgerCustody : public QObject {
    Q_OBJECT

    std::unique_ptr<PgCluster> cluster_;
    // The ledger guide's database, kestrane, with its roles, shared by the tests (each with devices
    // of its own), or a database of a test's own.
    QString db_;
    int serial_ = 0;

    QString Sql(const QString &sql) { return QString::fromUtf8(cluster_->Sql(sql, db_)).trimmed(); }
    QString As(const QString &role) const {
        return QStringLiteral("host=%1 dbname=%2 user=%3").arg(cluster_->SocketDir(), db_, role);
    }
    // A new device of this suite with its key (KeyOf) imported; recorded as by an import.
    QString NewDevice(bool recorded = true) {
        const QString id = QStringLiteral("A%1").arg(++serial_, 7, 10, QLatin1Char('0'));
        Sql("INSERT INTO keys (cpu_id, key, source) VALUES ('" + id + "', decode('" + KeyOf(id) +
            "', 'hex'), 'test')");
        if (recorded)
            Sql("INSERT INTO devices (cpu_id, station, port, attempt_token) VALUES ('" + id +
                "', 'import', 'ids.xlsx', 't" + id + "')");
        return id;
    }
    // A new database of the ledger's schema, named for the test, as db_.
    void OwnLedger() {
        db_ = QStringLiteral("own%1").arg(++serial_);
        QVERIFY(!kestrane::test::CreateLedger(*cluster_, db_).isEmpty());
    }
    // The files of the database's relations (tables, indexes, TOAST, and the ones a rewrite
    // left behind) that hold key in bytes or in hex of either case, after a checkpoint wrote
    // every page out: every file of its folder, named by pg_relation_filepath where it is a
    // relation of today.
    QStringList FilesHolding(const QByteArray &key) {
        Sql("CHECKPOINT");
        QHash<QString, QString> names;
        for (const QString &row : Sql("SELECT pg_relation_filepath(oid), relname FROM pg_class "
                                      "WHERE pg_relation_filepath(oid) IS NOT NULL")
                                      .split(u'\n', Qt::SkipEmptyParts))
            names.insert(row.section(u'|', 0, 0), row.section(u'|', 1));
        const QString folder =
            cluster_->DataDir() + QStringLiteral("/base/%1")
                                      .arg(Sql("SELECT oid FROM pg_database WHERE datname = "
                                               "current_database()"));
        const QByteArray forms[] = {key, key.toHex(), key.toHex().toUpper()};
        QStringList holding;
        QDirIterator files(folder, QDir::Files);
        while (files.hasNext()) {
            QFile file(files.next());
            if (!file.open(QIODevice::ReadOnly))
                continue;
            const QByteArray bytes = file.readAll();
            const QString path = file.fileName().mid(cluster_->DataDir().size() + 1);
            for (const QByteArray &form : forms)
                if (bytes.contains(form))
                    holding << names.value(path.section(u'.', 0, 0), path);
        }
        holding.removeDuplicates();
        return holding;
    }

private slots:
    void initTestCase() {
        KESTRANE_START_PG_CLUSTER(cluster_);
        db_ = "kestrane";
        QVERIFY(!kestrane::test::CreateLedger(*cluster_, db_).isEmpty());
        for (const char *block : {"station role", "station login", "viewer role"}) {
            const QString sql = DocBlock(LedgerGuide, block);
            QVERIFY2(!sql.isEmpty(), block);
            QVERIFY2(!cluster_->Sql(sql, db_).isNull(), qPrintable(cluster_->LastOutput()));
        }
        QVERIFY(!cluster_->Sql("CREATE ROLE \"line-3\" LOGIN IN ROLE kestrane_station").isNull());
    }
    void init() { db_ = "kestrane"; }
    void cleanupTestCase() { cluster_.reset(); }

    // However the station's own login frames a release (a transaction it rolls back, a
    // savepoint, a cursor, a device it records in the same transaction), the key is given only
    // for a release committed before, in another transaction, once: inside the framing
    // released_key refuses, and a release that was rolled back leaves no key to take.
    void releaseFramings_data() {
        QTest::addColumn<QStringList>("steps");
        QTest::addColumn<bool>("recorded"); // the device was recorded before
        QTest::addColumn<QString>("count"); // release_count afterwards ("" for no device)
        QTest::addColumn<bool>("keyAfter"); // the token gives the key afterwards
        QTest::newRow("rolled back")
            << QStringList{"BEGIN", "RELEASE", "KEY", "ROLLBACK"} << true << "0" << false;
        QTest::newRow("savepoint rolled back")
            << QStringList{"BEGIN", "SAVEPOINT s", "RELEASE", "KEY", "ROLLBACK TO SAVEPOINT s",
                           "COMMIT"}
            << true << "0" << false;
        QTest::newRow("cursor rolled back")
            << QStringList{"BEGIN", "CURSOR", "KEY", "ROLLBACK"} << true << "0" << false;
        QTest::newRow("device recorded in the same transaction")
            << QStringList{"BEGIN", "RECORD", "RELEASE", "KEY", "ROLLBACK"} << false << "" << false;
        QTest::newRow("committed")
            << QStringList{"BEGIN", "RELEASE", "KEY", "COMMIT"} << true << "1" << true;
    }
    void releaseFramings() {
        QFETCH(QStringList, steps);
        QFETCH(bool, recorded);
        QFETCH(QString, count);
        QFETCH(bool, keyAfter);
        const QString id = NewDevice(recorded);
        PgConnection station;
        station.Open(As("line-2"));
        const QByteArray release =
            "SELECT release FROM release_key('" + id.toUtf8() + "', 'line-2', 'ttyUSB0', 'rq1')";
        const auto keyOf = [&](const QByteArray &token) {
            return station.Exec("SELECT encode(key, 'hex') FROM released_key($1, 'line-2')",
                                {token});
        };
        QByteArray token;
        for (const QString &step : steps) {
            if (step == "RELEASE") {
                token = station.Exec(release.constData()).Value(0, 0);
            } else if (step == "CURSOR") {
                station.Exec(("DECLARE c CURSOR FOR " + release).constData());
                token = station.Exec("FETCH c").Value(0, 0);
            } else if (step == "RECORD") {
                station.Exec("SELECT record_device($1, 'line-2', 'ttyUSB0', 'rec1')",
                             {id.toUtf8()});
            } else if (step == "KEY") {
                // Not in the transaction that made the release.
                station.Exec("SAVEPOINT k");
                QVERIFY(!token.isEmpty());
                QVERIFY_THROWS_EXCEPTION(LedgerError, keyOf(token));
                QCOMPARE(station.LastState(), QByteArray("KS003"));
                station.Exec("ROLLBACK TO SAVEPOINT k");
            } else {
                station.Exec(step.toUtf8().constData());
            }
        }
        QCOMPARE(Sql("SELECT release_count FROM devices WHERE cpu_id = '" + id + "'"), count);
        QCOMPARE(Sql("SELECT count(*) FROM key_releases WHERE outcome = 'released' AND cpu_id = '" +
                     id + "'"),
                 keyAfter ? QString("1") : QString("0"));
        if (!keyAfter) {
            QVERIFY_THROWS_EXCEPTION(LedgerError, keyOf(token));
            return;
        }
        // Another station's role gets nothing of it; its own gets the key once.
        PgConnection other;
        other.Open(As("line-3"));
        QVERIFY_THROWS_EXCEPTION(LedgerError,
                                 other.Exec("SELECT key FROM released_key($1, 'line-3')", {token}));
        QCOMPARE(QString::fromLatin1(keyOf(token).Value(0, 0)), KeyOf(id));
        QVERIFY_THROWS_EXCEPTION(LedgerError, keyOf(token));
    }

    // The station's Ledger takes its key in the two steps, and a release the ledger refuses
    // has no second step.
    void releaseThroughLedger() {
        const QString recorded = NewDevice();
        const QString unknown = NewDevice(false);
        Ledger station(As("line-2"), "line-2");
        const KeyRelease release = station.ReleaseKey(recorded, "ttyUSB0");
        QCOMPARE(release.outcome, KeyRelease::Outcome::Released);
        QCOMPARE(QString::fromLatin1(release.key.toHex()), KeyOf(recorded));
        QCOMPARE(station.ReleaseKey(unknown, "ttyUSB0").outcome, KeyRelease::Outcome::NotRecorded);
        QCOMPARE(Sql("SELECT string_agg(outcome || ' ' || (key_taken_at IS NOT NULL)::text, ', ' "
                     "ORDER BY id) FROM key_releases WHERE cpu_id IN ('" +
                     recorded + "', '" + unknown + "')"),
                 QString("released true, not_recorded false"));
    }

    // What a station's login writes goes through the functions, which refuse forged server
    // values, oversized and control-character texts and times far from the server's clock,
    // each with a reason.
    void forgedRows_data() {
        QTest::addColumn<QString>("sql");
        QTest::addColumn<QString>("state");
        QTest::addColumn<QString>("reason");
        const QString attempt = "SELECT add_attempt(%1, 'line-2', %2, 'record', 'ok', 'm', "
                                "NULL, 5, NULL, 'tok1', %3)";
        QTest::newRow("attempt with a forged id")
            << "INSERT INTO attempts (id, at, station, port, job, code, message, token) "
               "OVERRIDING SYSTEM VALUE SELECT g, now(), 'line-2', 'p', 'record', 'ok', 'm', "
               "'t' || g FROM generate_series(1000, 1100) g"
            << "42501"
            << "permission denied";
        QTest::newRow("key write with a forged time of arrival")
            << "INSERT INTO key_writes (cpu_id, key_fingerprint, outcome, written_at, station, "
               "port, token, received_at) VALUES ('A0000000', 'f', 'verified', now(), "
               "'line-2', 'p', 'k1', '2099-01-01')"
            << "42501"
            << "permission denied";
        QTest::newRow("device written directly")
            << "INSERT INTO devices (cpu_id, station, port, attempt_token) VALUES ('AB', "
               "'line-2', 'p', 't')"
            << "42501"
            << "permission denied";
        QTest::newRow("port of 5 MB")
            << attempt.arg("now()", "repeat('x', 5 * 1024 * 1024)", "NULL") << "22023"
            << "the port is 5242880 characters long";
        QTest::newRow("port that moves the terminal")
            << attempt.arg("now()", "E'ttyUSB1\\r\\033[2K'", "NULL") << "22023"
            << "the port holds a control character";
        QTest::newRow("release for a port that moves the terminal")
            << "SELECT release_key('A0000000', 'line-2', E'ttyUSB1\\r\\033[2K', 'r1')"
            << "22023"
            << "the port holds a control character";
        QTest::newRow("slot of another form") << attempt.arg("now()", "'p'", "'A 1'") << "22023"
                                              << "the slot is not of the form";
        QTest::newRow("attempt dated 2001")
            << attempt.arg("'2001-01-01'", "'p'", "NULL") << "22023"
            << "more than a week before or an hour after the ledger's time";
        QTest::newRow("another station's name")
            << attempt.arg("now()", "'p'", "NULL").replace("'line-2'", "'line-9'") << "KS001"
            << "may only write rows of station line-2";
        QTest::newRow("key write of a key not released to it")
            << "SELECT add_key_write(now(), 'line-2', 'p', 'A0000000', 'abcd', 'verified', 'k2')"
            << "KS002"
            << "no key of CPU ID";
    }
    void forgedRows() {
        QFETCH(QString, sql);
        QFETCH(QString, state);
        QFETCH(QString, reason);
        const QString before =
            Sql("SELECT (SELECT count(*) FROM attempts) + (SELECT count(*) FROM key_writes)");
        PgConnection station;
        station.Open(As("line-2"));
        try {
            station.Exec(sql.toUtf8().constData());
            QFAIL("the ledger took it");
        } catch (const LedgerError &error) {
            QCOMPARE(QString::fromLatin1(error.SqlState()), state);
            QVERIFY2(QString(error.what()).contains(reason), error.what());
        }
        QCOMPARE(Sql("SELECT (SELECT count(*) FROM attempts) + (SELECT count(*) FROM key_writes)"),
                 before);
    }

    // A station names a bounded number of fixture slots; the figures stay a screen's worth.
    void slotsBounded() {
        PgConnection station;
        station.Open(As("line-2"));
        const char *const named =
            "SELECT count(add_attempt(now(), 'line-2', 'p', 'record', 'ok', 'm', NULL, 5, NULL, "
            "'t' || g, 's' || g)) FROM generate_series($1::int, $2::int) g";
        QCOMPARE(station.Exec(named, {"1", "256"}).Value(0, 0), QByteArray("256"));
        // Slots it named before are taken again.
        station.Exec(named, {"1", "1"});
        try {
            station.Exec(named, {"257", "20000"});
            QFAIL("a station named 20,000 slots");
        } catch (const LedgerError &error) {
            QVERIFY2(QString(error.what()).contains("256 fixture slots"), error.what());
        }
        QCOMPARE(Sql("SELECT count(DISTINCT slot) FROM attempts WHERE station = 'line-2'"),
                 QString("256"));
    }

    // A station's texts are kept as the ledger takes them: a message's control characters shown
    // escaped and its length cut, the server's times for arrival and for "Last results".
    void stationRowsKept() {
        // A ledger of the version before, where a station forged a row at the top of the
        // results, then upgraded: the stations' rights follow.
        db_ = "v4";
        QVERIFY(cluster_->CreateDatabase(db_));
        {
            PgConnection owner;
            owner.Open(cluster_->Conninfo(db_));
            QCOMPARE(InitSchema(owner, 4), 0);
        }
        QVERIFY2(!cluster_->Sql(Version4Grants, db_).isNull(), qPrintable(cluster_->LastOutput()));
        PgConnection forger;
        forger.Open(As("line-v4"));
        forger.Exec("INSERT INTO attempts (id, at, station, port, job, code, message, token) "
                    "OVERRIDING SYSTEM VALUE VALUES (9223372036854775807, '2001-01-01', "
                    "'line-v4', 'p', 'record', 'ok', 'forged', 'f1')");
        {
            PgConnection owner;
            owner.Open(cluster_->Conninfo(db_));
            QCOMPARE(InitSchema(owner), 4);
        }
        QCOMPARE(Sql("SELECT has_table_privilege('line-v4', 'attempts', 'INSERT'), "
                     "has_column_privilege('line-v4', 'devices', 'cpu_id', 'INSERT'), "
                     "has_function_privilege('line-v4', 'release_key(text, text, text, text)', "
                     "'EXECUTE'), has_column_privilege('v4_viewer', 'attempts', "
                     "'received_at', 'SELECT')"),
                 QString("f|f|t|t"));

        const QString id = NewDevice(false);
        Ledger station(As("line-v4"), "line-v4");
        QCOMPARE(station.Record(id, "ttyUSB0"), Ledger::Recorded::New);
        QCOMPARE(station.ReleaseKey(id, "ttyUSB0").key.toHex(), KeyOf(id).toLatin1());
        const QString message = QStringLiteral("line\r\n\033[2K") + QString(3000, u'x');
        QVERIFY(station.AddAttempt({QDateTime::currentDateTimeUtc().addSecs(-5),
                                    "ttyUSB0",
                                    "record",
                                    "ok",
                                    message,
                                    id,
                                    5,
                                    {},
                                    {}}));
        QCOMPARE(station.Refused(), size_t(0));
        QCOMPARE(Sql("SELECT left(message, 20), length(message) FROM attempts WHERE "
                     "message <> 'forged'"),
                 QString("line\\x0d\\x0a\\x1b[2Kx|2000"));

        PgConnection viewer;
        viewer.Open(As("v4_viewer"));
        const QDateTime now = QDateTime::currentDateTimeUtc();
        const Figures figures = ReadFigures(viewer, {now.addSecs(-3600), now.addSecs(60)}, 2);
        QCOMPARE(figures.recent.size(), size_t(2));
        QCOMPARE(figures.recent[0].cpuId, id);
    }

    // Converting clear keys to wrapped ones leaves no clear key in any relation file once the
    // table is rewritten; a session that can still see the clear rows is waited for (and
    // named), and one still there at the bound stops the rewrite with its name.
    void conversionPurges_data() {
        QTest::addColumn<int>("holderEndsAfterS"); // -1: no holder; 0: never
        QTest::addColumn<int>("waitMs");
        QTest::addColumn<bool>("purged");
        QTest::newRow("no other session") << -1 << 500 << true;
        QTest::newRow("a snapshot that ends meanwhile") << 1 << 5000 << true;
        QTest::newRow("a snapshot held past the bound") << 0 << 500 << false;
    }
    void conversionPurges() {
        QFETCH(int, holderEndsAfterS);
        QFETCH(int, waitMs);
        QFETCH(bool, purged);
        OwnLedger();
        const QString id = NewDevice();
        NewDevice(false);
        const QByteArray key = QByteArray::fromHex(KeyOf(id).toLatin1());
        PgConnection holder;
        if (holderEndsAfterS >= 0) {
            // A role that reads nothing of the keys: its snapshot alone keeps their old rows.
            holder.Open(As("kestrane_viewer"));
            if (holderEndsAfterS > 0)
                holder.Exec(QStringLiteral("SET idle_in_transaction_session_timeout = '%1s'")
                                .arg(holderEndsAfterS)
                                .toUtf8()
                                .constData());
            holder.Exec("BEGIN ISOLATION LEVEL REPEATABLE READ");
            holder.Exec("SELECT 1");
        }
        PgConnection admin(LedgerBounds::Admin());
        admin.Open(cluster_->Conninfo(db_));
        QCOMPARE(WrapClearKeys(admin, {ToyWrap, QStringLiteral("toy/kek")}), 2);
        std::vector<SnapshotHolder> told;
        try {
            PurgeOldKeyRows(admin, waitMs,
                            [&](const std::vector<SnapshotHolder> &holders) { told = holders; });
            QVERIFY(purged);
        } catch (const LedgerError &error) {
            QVERIFY2(!purged, error.what());
            QVERIFY2(QString(error.what())
                         .contains(QStringLiteral("pid %1 (role kestrane_viewer, application "
                                                  "kestrane-station)")
                                       .arg(holder.BackendPid())),
                     error.what());
            holder.Exec("ROLLBACK");
            PurgeOldKeyRows(admin, waitMs, {});
        }
        QCOMPARE(FilesHolding(key), QStringList());
        if (holderEndsAfterS > 0) {
            QCOMPARE(told.size(), size_t(1));
            QCOMPARE(told[0].role, QString("kestrane_viewer"));
        }
        QCOMPARE(Sql("SELECT count(*) FROM keys WHERE key IS NULL AND kek = 'toy/kek'"),
                 QString("2"));
        QCOMPARE(Sql("SELECT kek, octet_length(wrapped) FROM kek_canary"), QString("toy/kek|40"));
    }

    // A role without the station group's rights is told so, not told to change --station; a
    // station name other than the role's is told which to give.
    void refusalsTold_data() {
        QTest::addColumn<QString>("role");
        QTest::addColumn<QString>("station");
        QTest::addColumn<QString>("told");
        QTest::newRow("the viewer as a station")
            << "kestrane_viewer"
            << "kestrane_viewer"
            << "the ledger role kestrane_viewer lacks the station group's rights";
        QTest::newRow("another station's name")
            << "line-2"
            << "line-9"
            << "this station's ledger role line-2 may only write rows of station line-2: give "
               "--station line-2";
    }
    void refusalsTold() {
        QFETCH(QString, role);
        QFETCH(QString, station);
        QFETCH(QString, told);
        const QString id = NewDevice();
        Ledger ledger(As(role), station);
        for (const auto &call :
             std::vector<std::function<void()>>{[&] { ledger.Record(NewDevice(false), "ttyUSB0"); },
                                                [&] { ledger.ReleaseKey(id, "ttyUSB0"); }}) {
            try {
                call();
                QFAIL("the ledger took it");
            } catch (const LedgerError &error) {
                QVERIFY2(QString(error.what()).startsWith(told), error.what());
            }
        }
    }

    // Without --station a station takes the role it logs in as.
    void stationFromRole_data() {
        QTest::addColumn<QString>("conninfo");
        QTest::addColumn<QString>("role");
        QTest::newRow("URI") << "postgresql://line-2@db.example/kestrane"
                             << "line-2";
        QTest::newRow("key=value") << "host=db user=line-3 dbname=kestrane"
                                   << "line-3";
        QTest::newRow("PGUSER") << "postgresql://db.example/kestrane"
                                << "line-4";
    }
    void stationFromRole() {
        QFETCH(QString, conninfo);
        QFETCH(QString, role);
        const QByteArray before = qgetenv("PGUSER");
        qputenv("PGUSER", "line-4");
        QCOMPARE(ConninfoUser(conninfo), role);
        qputenv("PGUSER", before);
    }
};

QTEST_GUILESS_MAIN(TestLedgerCustody)
#include "tst_ledger_custody.moc"
