// kestrane-station on the device ledger, against the device simulator and a private
// PostgreSQL server: every job's outcome and the rows it leaves, two stations recording one
// device at once, the server going away in the middle of a loop, the ledger actions, keys
// released and refused, stations' own roles, and the password and key kept out of everything
// printed.

#include "tests/common/doc_block.h"
#include "tests/common/pg_suite.h"
#include "tests/common/silent_server.h"
#include "tests/common/sim_harness.h"
#include "tests/common/test_files.h"
#include "tests/station/station_run.h"

#include <QCryptographicHash>
#include <QDeadlineTimer>
#include <QDir>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>
#include <memory>

using namespace kestrane::test;

namespace {

// The CPU ID the simulator answers with when a test gives it neither --cpu-id nor --devices. Tests
// that start a plain SimProcess seed rows and compare results with this value, so it has to stay
// the same as the simulator's own default.
const QString DefaultId = QStringLiteral("1A2B3C4D5E6F708192A3B4C5");
// Mixed case on purpose: neither case may be printed.
const QString Key =
    QStringLiteral("5E1F0a9B3c7D2e8F4a6B1c0D9e2F7a3B5c8D4e6F0a1B9c2D7e3F5a8B6c4D0e19");

// Works out the expected key fingerprint without the station's help: SHA-256 over the decoded key
// bytes, not over the hex text, cut to the first 16 hex digits (8 bytes). Since the hex is decoded
// first, the mixed case of Key makes no difference to the result.
QString Fingerprint(const QString &key) {
    return QString::fromLatin1(
        QCryptographicHash::hash(QByteArray::fromHex(key.toLatin1()), QCryptographicHash::Sha256)
            .toHex()
            .left(16));
}

} // namespace

// Runs the station program as a child process and checks it from outside: exit status, JSON lines,
// log file, simulator frames and the rows in PostgreSQL. One server serves all the tests, but a
// test that needs a ledger makes its own database through FreshLedger, which is why the tests can
// compare whole tables and plain row counts.
class TestStationLedger : public QObject {
    Q_OBJECT

    std::unique_ptr<PgCluster> cluster_;
    // Holds each log, frame record, image, workbook and password file of the run; QTemporaryDir
    // removes the folder with its contents when the test object goes.
    QTemporaryDir dir_;
    // Found out once in initTestCase; without the Python module ledgerActions skips, as it can
    // neither make nor read a workbook.
    bool openpyxl_ = false;
    // Shared by Fresh and FreshLedger and only ever counted up, so neither a file name nor a
    // database name comes twice in one run, also across the rows of a data-driven test.
    int serial_ = 0;
    // The database FreshLedger made last. Sql and AddKey work on it without being told, so a test
    // that called FreshLedger twice would reach only the second one through them.
    QString db_;

    // Only makes up a path and creates nothing: with serial_ at 4, Fresh(".log") gives f5.log in
    // the temporary folder. Each call gives another path, so a caller has to keep the result to
    // read the file later.
    QString Fresh(const QString &suffix) {
        return dir_.filePath(QStringLiteral("f%1%2").arg(++serial_).arg(suffix));
    }
    // A fresh database, made a ledger by the station's own init; its URI.
    QString FreshLedger(bool init = true) {
        // Set before the database exists, because Sql reads db_ and each test queries right after
        // this call. An empty return value stands for a failed step, which the callers check with
        // QVERIFY before they go on.
        db_ = QStringLiteral("s%1").arg(++serial_);
        if (!cluster_->CreateDatabase(db_))
            return {};
        const QString uri = cluster_->Uri(db_);
        // With init false the database stays empty, without a single ledger table; unknownSchema
        // and ledgerActions need that state.
        if (init && RunStation({"ledger", "init", "--ledger", uri}).exit != 0)
            return {};
        return uri;
    }
    // A firmware image for an upload; empty when it could not be written.
    QString Image() {
        const QString path = Fresh(".bin");
        // The content is 3000 equal bytes; the tests here look at how the upload ends, not at what
        // the image holds.
        return WriteFile(path, QByteArray(3000, 'k')) ? path : QString();
    }
    // Gives the rows as text, columns joined by '|' and rows by a newline, which is the form the
    // expected values are built in. Trimming takes off outer white space only, so an empty last
    // column still shows as a closing '|'. A failed statement and an empty result look alike here;
    // where the difference matters, the tests call cluster_->Sql and check isNull().
    QString Sql(const QString &sql) { return QString::fromUtf8(cluster_->Sql(sql, db_)).trimmed(); }
    // Puts a key in directly, without a workbook, so the key tests do not depend on openpyxl. The
    // hex text is decoded to bytes by the server, so its case is lost. Both arguments go into the
    // statement unescaped and must be plain hex.
    void AddKey(const QString &id, const QString &key) {
        Sql(QStringLiteral("INSERT INTO keys (cpu_id, key, source) VALUES ('%1', decode('%2', "
                           "'hex'), 'test')")
                .arg(id, key));
    }

private slots:
    void initTestCase() {
        QVERIFY(dir_.isValid());
        KESTRANE_START_PG_CLUSTER(cluster_);
        // Asked once for the whole run, since the answer does not change between tests.
        openpyxl_ = HaveOpenpyxl();
    }
    // Lets go of the cluster while the test object still exists, before dir_ is removed by its
    // destructor.
    void cleanupTestCase() { cluster_.reset(); }

    // Each job on the ledger: its code and exit status, the rows it leaves and the key the
    // device got. A key goes out only for a device recorded in the ledger, within its release
    // limit, and every answer of the ledger is kept. read-id and upload leave their attempt
    // alone: no device recorded, no key asked for. The port is a fixture slot, which its
    // attempt keeps.
    void jobs_data() {
        QTest::addColumn<QString>("job");
        QTest::addColumn<QStringList>("simOptions");
        // Read with contains(), so the words can be combined in any order. "spent" has an effect
        // only together with "recorded", because it updates the row that "recorded" inserts.
        QTest::addColumn<QString>("prepare"); // "recorded", "key", "spent" (limit reached): any
        QTest::addColumn<QString>("code");
        QTest::addColumn<int>("exit");
        QTest::addColumn<QString>("keyWrite"); // the key_writes outcome, or none
        QTest::addColumn<QString>("release");  // the key_releases outcome, or none
        // Matched as a part of the message; an empty text matches every message, so those rows
        // check the code and status alone.
        QTest::addColumn<QString>("says");     // in the result's message
        const QStringList none;
        QTest::newRow("read-id") << "read-id" << none << ""
                                 << "ok" << 0 << ""
                                 << ""
                                 << "";
        // Even with a device on record and a key waiting for it, read-id must leave key_releases
        // and key_writes empty.
        QTest::newRow("read-id of a recorded device with a key")
            << "read-id" << none << "recorded key"
            << "ok" << 0 << ""
            << ""
            << "";
        QTest::newRow("upload") << "upload" << none << ""
                                << "ok" << 0 << ""
                                << ""
                                << "Upgrade Successfully!";
        // The only row that fails without the ledger having a part in it; its attempt is still
        // expected in the ledger, with the code upload_failed.
        QTest::newRow("upload, no boot loader") << "upload" << QStringList{"--no-boot-loader"} << ""
                                                << "upload_failed" << 8 << ""
                                                << ""
                                                << "";
        QTest::newRow("record") << "record" << none << ""
                                << "ok" << 0 << ""
                                << ""
                                << "";
        // The earlier record belongs to line-9 on ttyS9, and a duplicate must leave it so: the
        // second station gets exit 5 and does not take the device over.
        QTest::newRow("record repeat") << "record" << none << "recorded"
                                       << "duplicate" << 5 << ""
                                       << ""
                                       << "";
        QTest::newRow("write-key verified") << "write-key" << none << "recorded key"
                                            << "ok" << 0 << "verified"
                                            << "released"
                                            << "";
        // The key has already gone to the device when the comparison fails, so the release stays
        // "released" and only key_writes tells of the bad ending.
        QTest::newRow("write-key read back wrong")
            << "write-key" << QStringList{"--wrong-read-key"} << "recorded key"
            << "key_mismatch" << 7 << "read_back_wrong"
            << "released"
            << "";
        // The device turns the key down with a status of 1. As with a wrong read-back, the release
        // counts, since the key left the ledger.
        QTest::newRow("write-key refused")
            << "write-key" << QStringList{"--key-status", "1"} << "recorded key"
            << "device_refused" << 7 << "refused"
            << "released"
            << "";
        // This row and the next differ only in whether a key was imported, and expect the same
        // code, outcome and message. The answer for an unrecorded device must not give away that a
        // key for it exists.
        QTest::newRow("write-key not recorded, key imported")
            << "write-key" << none << "key"
            << "key_refused" << 15 << ""
            << "not_recorded"
            << "CPU ID " + DefaultId + " is not recorded in the ledger";
        QTest::newRow("write-key not recorded, no key")
            << "write-key" << none << ""
            << "key_refused" << 15 << ""
            << "not_recorded"
            << "CPU ID " + DefaultId + " is not recorded in the ledger";
        // For a recorded device the message may speak of the key, unlike in the two rows above;
        // the refusal is kept as a release row with the outcome no_key.
        QTest::newRow("write-key recorded, no key") << "write-key" << none << "recorded"
                                                    << "key_refused" << 15 << ""
                                                    << "no_key"
                                                    << "no key was imported";
        // The count is set to 3 directly in the table, which is the limit the message names, so
        // the very next request is the one refused.
        QTest::newRow("write-key release limit reached")
            << "write-key" << none << "recorded key spent"
            << "key_refused" << 15 << ""
            << "limit_reached"
            << "release limit 3 is reached";
    }
    void jobs() {
        QFETCH(QString, job);
        QFETCH(QStringList, simOptions);
        QFETCH(QString, prepare);
        QFETCH(QString, code);
        QFETCH(int, exit);
        QFETCH(QString, keyWrite);
        QFETCH(QString, release);
        QFETCH(QString, says);
        const QString uri = FreshLedger();
        QVERIFY(!uri.isEmpty());
        // The earlier record is given another station and port than the run uses (line-9 and ttyS9
        // against line-1), so a later look at devices shows which of the two wrote the row.
        if (prepare.contains("recorded"))
            Sql("INSERT INTO devices (cpu_id, station, port, attempt_token) VALUES ('" + DefaultId +
                "', 'line-9', 'ttyS9', 'earlier')");
        if (prepare.contains("key"))
            AddKey(DefaultId, Key);
        // Without a WHERE clause this touches the one device row inserted above; the database is
        // fresh and holds no other.
        if (prepare.contains("spent"))
            Sql("UPDATE devices SET release_count = 3");
        const QString frames = Fresh(".frames");
        // The simulator writes down the frames it receives, keys included, so the test can tell
        // what really reached the device apart from what the station claims.
        SimProcess sim(simOptions + QStringList{"--record", frames, "--record-keys"});
        QVERIFY(!sim.Path().isEmpty());
        const QString log = Fresh(".log");
        QStringList args{job,         "--slot",   "bench-1=" + sim.Path(),
                         "--json",    "--ledger", uri,
                         "--station", "line-1",   "--log",
                         log};
        // An upload reads no CPU ID.
        const QString cpuId = job == "upload" ? QString() : DefaultId;
        // The image is the job's positional argument, so it comes after the named options.
        if (job == "upload")
            args << Image();
        // A boot loader that never answers times out at once.
        const StationRun run =
            RunStation(args, simOptions.contains("--no-boot-loader") ? FastTimers : QStringList());
        // Checked before the JSON, so a run that broke off early shows its exit status instead of
        // a puzzling count of results.
        QCOMPARE(run.exit, exit);
        const std::vector<QJsonObject> results = Results(run.out);
        // One port without --loop means exactly one result line; the checks below index it
        // directly.
        QCOMPARE(results.size(), size_t(1));
        QCOMPARE(results[0].value("code").toString(), code);
        QCOMPARE(results[0].value("cpu_id").toString(), cpuId);
        QCOMPARE(results[0].value("slot").toString(), QString("bench-1"));
        const QString message = results[0].value("message").toString();
        QVERIFY2(message.contains(says), qPrintable(message));
        // Nothing is said of a key of a device the ledger does not know.
        if (release == "not_recorded")
            QVERIFY2(!message.contains("key", Qt::CaseInsensitive), qPrintable(message));

        // Compares the whole table, so a second attempt row would fail as well. For an upload the
        // cpu_id is empty and the expected text ends in '|'.
        QCOMPARE(Sql("SELECT station, port, slot, job, code, cpu_id FROM attempts"),
                 QStringList({"line-1", sim.Path(), "bench-1", job, code, cpuId}).join('|'));
        // Only a record that ended ok may change this table. In every other row it holds the
        // earlier line-9 record or nothing.
        const QString device = Sql("SELECT station, port FROM devices");
        if (job == "record" && code == "ok")
            QCOMPARE(device, "line-1|" + sim.Path());
        else
            QCOMPARE(device, prepare.contains("recorded") ? QString("line-9|ttyS9") : QString());
        // A refusal leaves a row just as a release does, with the refusal's name as outcome. The
        // login role is postgres here because the cluster's own URI is used; stationRoles covers
        // other roles.
        QCOMPARE(
            Sql("SELECT outcome, station, port, login_role, cpu_id FROM key_releases"),
            release.isEmpty()
                ? QString()
                : QStringList({release, "line-1", sim.Path(), "postgres", DefaultId}).join('|'));
        // A key that went out was on record as started before it did.
        const auto keyWriteRow = [&](const QString &outcome) {
            // Both rows of one write share everything but the outcome, so a verified write reads
            // "started|fingerprint|line-1|path|id" and then the same with "verified".
            return QStringList({outcome, Fingerprint(Key), "line-1", sim.Path(), DefaultId})
                .join('|');
        };
        // Ordered by id, the order of insertion, because the point is that "started" comes first.
        // A refused release must leave no row at all.
        QCOMPARE(Sql("SELECT outcome, key_fingerprint, station, port, cpu_id FROM key_writes "
                     "ORDER BY id"),
                 keyWrite.isEmpty() ? QString()
                                    : keyWriteRow("started") + '\n' + keyWriteRow(keyWrite));
        // Each log line is cut down to event and fingerprint. A line without the fingerprint field
        // gives an empty string, hence the expected "result " with its closing blank.
        QStringList events;
        for (const QJsonObject &line : JsonLines(ReadFile(log)))
            events << line.value("event").toString() + " " +
                          line.value("key_fingerprint").toString();
        const QStringList expected = keyWrite.isEmpty()
                                         ? QStringList{"result "}
                                         : QStringList{"key_write_started " + Fingerprint(Key),
                                                       "result " + Fingerprint(Key)};
        QCOMPARE(events, expected);
        // The device got the ledger's key, and only when it was released.
        const QString sent = RecordLines(frames).join('\n');
        // The frame record is upper-case hex, so the key is raised to match. The comparison runs
        // both ways: a release means the key was sent, also when the write then failed, and any
        // other outcome means it was not.
        QCOMPARE(sent.contains(Key.toUpper()), release == "released");
        const QByteArray printed = run.out + run.err + ReadFile(log);
        // Looks for the first 32 of the key's 64 digits, with both sides in upper case, so a key
        // printed in part or in another case is caught too. Output, errors and log are searched
        // together.
        QVERIFY(!printed.toUpper().contains(Key.toUpper().left(32).toLatin1()));
    }

    // Two ports, one of them a slot: the ledger keeps the slot with its attempt and none (NULL)
    // with the other's, and the line's figures come for that slot of the station as well.
    void slotsInTheLedger() {
        const QString uri = FreshLedger();
        QVERIFY(!uri.isEmpty());
        SimProcess slotted({"--cpu-id", "3C00000000000000000000A3"});
        SimProcess other({"--cpu-id", "1A00000000000000000000B4"});
        QVERIFY(!slotted.Path().isEmpty() && !other.Path().isEmpty());
        const StationRun run =
            RunStation({"read-id", "--slot", "left=" + slotted.Path(), "--port", other.Path(),
                        "--json", "--ledger", uri, "--station", "line-1"});
        QCOMPARE(run.exit, 0);
        // The C collation sorts by bytes whatever locale the server was made with, and coalesce
        // turns a missing slot into the word NULL, as an empty column would be hard to tell from
        // an empty text.
        QCOMPARE(Sql("SELECT cpu_id || ' ' || coalesce(slot, 'NULL') FROM attempts ORDER BY "
                     "cpu_id COLLATE \"C\""),
                 QString("1A00000000000000000000B4 NULL\n3C00000000000000000000A3 left"));
        QCOMPARE(Sql("SELECT count(*) FROM devices"), QString("0"));

        const StationRun report = RunStation({"ledger", "report", "--ledger", uri, "--json"});
        QCOMPARE(report.exit, 0);
        QStringList figures;
        // Only the "figures" lines matter here. The defaults "line" and "-" show where the field
        // is absent: no station means the whole line's figures, no slot means the whole station's.
        for (const QJsonObject &line : JsonLines(report.out))
            if (line.value("event").toString() == "figures")
                figures << QStringLiteral("%1 %2/%3 %4/%5")
                               .arg(line.value("job").toString(),
                                    line.value("station").toString("line"),
                                    line.value("slot").toString("-"))
                               .arg(line.value("passed").toInt())
                               .arg(line.value("attempts").toInt());
        // Both attempts count for the line and for line-1, but only one for the slot: 2/2, 2/2 and
        // 1/1. The port without a slot gets no line of its own, only its share in the station's
        // total.
        QCOMPARE(figures, (QStringList{"read-id line/- 2/2", "read-id line-1/- 2/2",
                                       "read-id line-1/left 1/1"}));
    }

    // Stations with roles of their own, as the ledger guide makes them: the station's name is its
    // role's (also without --station), a key goes out end to end, and another name is refused
    // with the name to give; a role outside the stations' group is told that it lacks the
    // group's rights.
    void stationRoles() {
        const QString uri = FreshLedger();
        QVERIFY(!uri.isEmpty());
        // The SQL is taken from the guide itself, so the test fails when the guide's statements no
        // longer work. Only the database name is replaced, as the guide speaks of kestrane and the
        // test has a fresh database.
        const QString roles = DocBlock("docs/ledger.md", "station role")
                                  .replace("DATABASE kestrane", "DATABASE " + db_) +
                              DocBlock("docs/ledger.md", "station login");
        // Makes sure the blocks were found and still create the role line-2, which the URI below
        // logs in with.
        QVERIFY2(roles.contains("line-2"), qPrintable(roles));
        // Goes past the Sql helper, because a null result is what tells a failed statement from
        // one that returns no rows.
        QVERIFY2(!cluster_->Sql(roles, db_).isNull(), qPrintable(cluster_->LastOutput()));
        AddKey(DefaultId, Key);
        // Connects over the cluster's socket folder as line-2 instead of the administrator, so the
        // server's own rights apply to every query of the station.
        const QString asStation =
            QStringLiteral("postgresql:///%1?host=%2&user=line-2").arg(db_, cluster_->SocketDir());
        const QString frames = Fresh(".frames");
        SimProcess sim({"--record", frames, "--record-keys"});
        QVERIFY(!sim.Path().isEmpty());
        // Starts a separate station process for each call, all on the same simulated device. An
        // empty station leaves --station out, and an empty URI means the line-2 login.
        const auto run = [&](const QString &job, const QString &station,
                             const QString &uri = QString()) {
            QStringList args{job,      "--port",   sim.Path(),
                             "--json", "--ledger", uri.isEmpty() ? asStation : uri};
            if (!station.isEmpty())
                args << "--station" << station;
            return RunStation(args);
        };

        // A role that can log in but was never put in the stations' group, which is a different
        // refusal from giving a wrong station name.
        QVERIFY(!cluster_->Sql("CREATE ROLE outsider LOGIN", db_).isNull());
        // The URI is copied before the replacement, since replace() changes the string in place
        // and asStation is needed again below.
        const StationRun outsider =
            run("record", "", QString(asStation).replace("line-2", "outsider"));
        QCOMPARE(outsider.exit, 10);
        QVERIFY2(Results(outsider.out)
                     .at(0)
                     .value("message")
                     .toString()
                     .startsWith("the ledger role outsider lacks the station group's rights"),
                 outsider.out.constData());

        const StationRun posing = run("record", "line-9");
        QCOMPARE(posing.exit, 10);
        QVERIFY2(Results(posing.out)
                     .at(0)
                     .value("message")
                     .toString()
                     .startsWith(
                         "this station's ledger role line-2 may only write rows of station line-2: "
                         "give --station line-2"),
                 posing.out.constData());
        // Also proves that the two refused runs recorded nothing: with a row left by either, this
        // would end as a duplicate with exit 5.
        QCOMPARE(run("record", "").exit, 0);
        QCOMPARE(Sql("SELECT station FROM devices"), QString("line-2"));
        // Refused before any key is asked for; the release list below holds one entry, the one of
        // the run that follows.
        QCOMPARE(run("write-key", "line-9").exit, 10);
        QCOMPARE(run("write-key", "line-2").exit, 0);
        // The frame file covers all the runs above, but only the last one was allowed to send the
        // key.
        QVERIFY(RecordLines(frames).join('\n').contains(Key.toUpper()));
        // login_role is compared next to the outcome, as it names the role that was logged in and
        // not a name given on the command line.
        QCOMPARE(Sql("SELECT string_agg(outcome || ' ' || login_role, ', ' ORDER BY id) FROM "
                     "key_releases"),
                 QString("released line-2"));
        QCOMPARE(Sql("SELECT string_agg(outcome || ' ' || station, ', ' ORDER BY id) FROM "
                     "key_writes"),
                 QString("started line-2, verified line-2"));
        // The refused runs claimed line-9 or no station at all, and neither may leave an attempt
        // under another name; DISTINCT brings the table down to the names in it.
        QCOMPARE(Sql("SELECT string_agg(DISTINCT station, ', ') FROM attempts"), QString("line-2"));
    }

    // Both books at once, a password in the URI, --create on a ledger: usage errors, and the
    // password is never repeated.
    void usageErrors_data() {
        QTest::addColumn<QStringList>("args");
        // Nothing listens at this socket folder, and "x" is no port. A usage error has to be found
        // before either is touched, otherwise the run would end with the ledger's exit 10 and not
        // with 2.
        const QString uri = "postgresql:///kestrane?host=/nowhere";
        QTest::newRow("record with both")
            << QStringList{"record", "--port", "x", "--ledger", uri, "--workbook", "a.xlsx"};
        QTest::newRow("write-key with both")
            << QStringList{"write-key", "--port", "x", "--ledger", uri, "--keys", "a.xlsx"};
        QTest::newRow("create on a ledger")
            << QStringList{"record", "--port", "x", "--ledger", uri, "--create"};
        // The password is given in the three forms the rows cover: in a URI for a job, as a
        // key/value string, and in a URI for a ledger action. Each has to be noticed by itself.
        QTest::newRow("password in the URI")
            << QStringList{"record", "--port", "x", "--ledger", "postgresql://u:Pw0rd7@h/k"};
        QTest::newRow("password in key/value")
            << QStringList{"write-key", "--port", "x", "--ledger", "host=h password=Pw0rd7"};
        QTest::newRow("ledger action with password")
            << QStringList{"ledger", "report", "--ledger", "postgresql://u:Pw0rd7@h/k"};
        QTest::newRow("ledger without URI") << QStringList{"ledger", "init"};
        QTest::newRow("unknown action") << QStringList{"ledger", "drop", "--ledger", uri};
        QTest::newRow("import without workbook")
            << QStringList{"ledger", "import-keys", "--ledger", uri};
        QTest::newRow("export without workbook")
            << QStringList{"ledger", "export", "--ledger", uri};
        QTest::newRow("report since no time")
            << QStringList{"ledger", "report", "--ledger", uri, "--since", "yesterday"};
        // The end, 06:00, lies two hours before the start, 08:00, so no moment falls into the
        // window.
        QTest::newRow("report empty window") << QStringList{
            "ledger",  "report",           "--ledger", uri, "--since", "2026-12-18T08:00Z",
            "--until", "2026-12-18T06:00Z"};
        QTest::newRow("report bad shifts")
            << QStringList{"ledger", "report", "--ledger", uri, "--shifts", "6,14,22"};
    }
    void usageErrors() {
        QFETCH(QStringList, args);
        const StationRun run = RunStation(args + QStringList{"--json"});
        QCOMPARE(run.exit, 2);
        // Usage errors go to the error stream alone, so a program reading the results from
        // standard output finds nothing there to mistake for a result.
        QVERIFY(run.out.isEmpty());
        const std::vector<QJsonObject> errors = JsonLines(run.err);
        QCOMPARE(errors.size(), size_t(1));
        QCOMPARE(errors[0].value("code").toString(), QString("usage"));
        QVERIFY(!run.err.contains("Pw0rd7"));
        // Refusing the password is not enough; the message has to name the environment variable to
        // use instead.
        if (args.join(' ').contains("Pw0rd7"))
            QVERIFY(errors[0].value("message").toString().contains("PGPASSWORD"));
    }

    // A database without the ledger, or with a schema the station does not know: the run
    // stops before any job, saying what to do, exit 10.
    void unknownSchema_data() {
        QTest::addColumn<QString>("job");
        QTest::addColumn<bool>("init");
        QTest::addColumn<QString>("says");
        // read-id and upload are here beside record because they write attempts too, so the check
        // of the schema must stop them as well.
        for (const char *job : {"record", "read-id", "upload"}) {
            QTest::addRow("%s, no ledger", job) << job << false << "ledger init";
            QTest::addRow("%s, newer schema", job) << job << true << "newer";
        }
    }
    void unknownSchema() {
        QFETCH(QString, job);
        QFETCH(bool, init);
        QFETCH(QString, says);
        const QString uri = FreshLedger(init);
        QVERIFY(!uri.isEmpty());
        // One above the version the station itself just made, so the test holds for whatever
        // version that is.
        if (init)
            Sql("UPDATE schema_version SET version = version + 1");
        const QString frames = Fresh(".frames");
        SimProcess sim({"--record", frames});
        QVERIFY(!sim.Path().isEmpty());
        QStringList args{job, "--port", sim.Path(), "--json", "--ledger", uri};
        // Gives the upload a valid image, so that the ledger is the only thing left to stop it.
        if (job == "upload")
            args << Image();
        const StationRun run = RunStation(args);
        QCOMPARE(run.exit, 10);
        // The failure belongs to the run and not to a port: no result line on standard output, one
        // error on the error stream.
        QVERIFY(Results(run.out).empty());
        const std::vector<QJsonObject> errors = JsonLines(run.err);
        QCOMPARE(errors.size(), size_t(1));
        QCOMPARE(errors[0].value("code").toString(), QString("ledger_error"));
        QVERIFY2(errors[0].value("message").toString().contains(says), run.err.constData());
        // No job began: the device heard nothing.
        QCOMPARE(RecordLines(frames), QStringList());
        // Only asked where init made the tables; in the other rows there is no devices table to
        // count.
        if (init)
            QCOMPARE(Sql("SELECT count(*) FROM devices"), QString("0"));
    }

    void unreachable_data() {
        QTest::addColumn<bool>("log");
        QTest::newRow("without a log") << false;
        QTest::newRow("with a log") << true;
    }

    // No server: the job fails with ledger_error, exit 10, and nothing is written anywhere.
    // The end of the run says where its result is (the log, or nowhere) and which device to
    // do again.
    void unreachable() {
        QFETCH(bool, log);
        SimProcess sim({});
        QVERIFY(!sim.Path().isEmpty());
        // Each row gets an empty folder of its own. The URI points at a "no-server" entry in it
        // that does not exist, and the folder must still be empty at the end, so a file the
        // station left beside its missing server would show up.
        QDir folder(dir_.filePath(log ? "unreachable-log" : "unreachable"));
        QVERIFY(folder.mkpath("."));
        QStringList args{"record",   "--port",
                         sim.Path(), "--json",
                         "--ledger", "postgresql:///kestrane?host=" + folder.filePath("no-server")};
        // The log lies outside the watched folder, otherwise it would itself break the check that
        // nothing was written there.
        if (log)
            args << "--log" << dir_.filePath("unreachable.log");
        const StationRun run = RunStation(args, {});
        QCOMPARE(run.exit, 10);
        const std::vector<QJsonObject> results = Results(run.out);
        QCOMPARE(results.size(), size_t(1));
        QCOMPARE(results[0].value("code").toString(), QString("ledger_error"));
        QVERIFY(results[0].value("message").toString().contains("cannot reach the ledger"));
        QVERIFY(folder.entryList(QDir::NoDotAndDotDot | QDir::AllEntries).isEmpty());
        QStringList errors;
        for (const QJsonObject &error : JsonLines(run.err))
            errors << error.value("message").toString();
        // Two messages in a fixed order: first the results that may be missing, then the devices
        // to do again. The first is checked in three parts, so the wording between them is left
        // open.
        QCOMPARE(errors.size(), 2);
        QVERIFY2(errors[0].startsWith("1 results of this run may be missing from the ledger") &&
                     errors[0].contains(log ? "the --log file has them, nothing else"
                                            : "nothing else has them (no --log was given)") &&
                     errors[0].endsWith(sim.Path() + " record ledger_error " + DefaultId),
                 qPrintable(errors[0]));
        QCOMPARE(errors[1], "do these devices again, their job failed on the ledger: " + DefaultId +
                                " (" + sim.Path() + ")");
    }

    // Every port's record against a server that accepts and never answers: all end with
    // ledger_error within the bound, together (not one bound after another), and the loop
    // goes on.
    void silentServerFailsEveryPortTogether() {
        const SilentListener silent;
        QVERIFY(silent.Port() > 0);
        std::vector<std::unique_ptr<SimProcess>> sims;
        // The one-second --ledger-wait is the bound being tested; each port's failure is measured
        // against it below.
        QStringList args{
            "record",
            "--loop",
            "--json",
            "--ledger-wait",
            "1",
            "--ledger",
            QStringLiteral("postgresql://127.0.0.1:%1/kestrane?user=station").arg(silent.Port())};
        // Four ports are needed to tell the two behaviours apart. If they waited in turn, the
        // third and fourth would need about 3 and 4 s, well over the 2500 ms allowed, while
        // together they all end after about 1 s.
        for (int i = 0; i < 4; ++i) {
            sims.push_back(std::make_unique<SimProcess>(QStringList{}));
            QVERIFY(!sims.back()->Path().isEmpty());
            args << "--port" << sims.back()->Path();
        }
        Station station(args);
        QByteArray out;
        // Gathers output into out until four results are there. The loop is still running at that
        // point, which shows that the failures did not end it.
        QVERIFY(WaitForResults(station, out, 4));
        station.Signal(SIGINT);
        const StationRun run = station.Finish(SimWaitMs);
        // Exit 1, not the 10 of a single failed record: a loop that finished jobs reports that
        // some failed. In the next test no job finishes, and there the status is 12.
        QCOMPARE(run.exit, 1);
        for (const QJsonObject &result : Results(out)) {
            QCOMPARE(result.value("code").toString(), QString("ledger_error"));
            // One bound after another would take 2, 3 and 4 s.
            QVERIFY2(result.value("duration_ms").toInt() < 2500,
                     qPrintable(QString::number(result.value("duration_ms").toInt())));
        }
    }

    // SIGINT while the run waits for a server that never answers (its first connection, with
    // a ten-minute bound) ends the run at once, with its summary and the interrupted status.
    void interruptEndsTheWaitForTheLedger() {
        const SilentListener silent;
        QVERIFY(silent.Port() > 0);
        SimProcess first({});
        SimProcess second({});
        QVERIFY(!first.Path().isEmpty() && !second.Path().isEmpty());
        Station station(
            {"record", "--loop", "--json", "--ledger-wait", "600", "--port", first.Path(), "--port",
             second.Path(), "--ledger",
             QStringLiteral("postgresql://127.0.0.1:%1/kestrane?user=station").arg(silent.Port())});
        QVERIFY(station.waitForStarted());
        // Gives the station time to open its connection and settle into the wait, so that the
        // signal meets the wait and not the start of the program.
        QTest::qWait(500);
        station.Signal(SIGINT);
        // Ten seconds against a bound of 600: only the interrupt can end the run in that time, not
        // the timeout.
        const StationRun run = station.Finish(10000);
        QCOMPARE(run.exit, 12);
        // Jobs cut off while waiting yield no result, yet the summary below must still come.
        QVERIFY(Results(run.out).empty());
        QVERIFY2(run.out.contains("\"event\":\"summary\""), run.out.constData());
    }

    // The station's backend stopped (SIGSTOP) in the middle of a loop on two ports: both
    // records end with ledger_error within the bound, and once it runs again the loop records
    // the next devices.
    void stoppedBackendInLoop() {
        const QString uri = FreshLedger();
        QVERIFY(!uri.isEmpty());
        // Three devices for each port, one for each phase: before the stop, during it, and after
        // it.
        SimProcess first({"--devices", "3C00000000000000000000A3,1A00000000000000000000B4,"
                                       "2B00000000000000000000C5"});
        SimProcess second({"--devices", "4D00000000000000000000D6,5E00000000000000000000E7,"
                                        "6F00000000000000000000F8"});
        QVERIFY(!first.Path().isEmpty() && !second.Path().isEmpty());
        Station station({"record", "--loop", "--json", "--ledger-wait", "1", "--port", first.Path(),
                         "--port", second.Path(), "--ledger", uri});
        // SIGUSR1 tells a simulator to swap in the next ID of its --devices list, as if an
        // operator had put in another device. It is sent only after the results of the round
        // before are in, otherwise a device would be skipped.
        const auto next = [&] {
            ::kill(pid_t(first.Process().processId()), SIGUSR1);
            ::kill(pid_t(second.Process().processId()), SIGUSR1);
        };
        QByteArray out;
        QVERIFY(WaitForResults(station, out, 2));
        // Finds the server process by the application name the station connects with; the test's
        // own query does not carry that name. There must be exactly one line, as both ports share
        // one connection, and stopping one process has to hold up both.
        const QString backend =
            Sql("SELECT pid FROM pg_stat_activity WHERE application_name = 'kestrane-station'");
        QVERIFY2(!backend.isEmpty() && !backend.contains('\n'), qPrintable(backend));
        // Stops the process and does not end it, so the connection stays open and simply goes
        // quiet; the station gets no error and has only its own bound to rely on.
        StoppedBackend stopped(backend.toInt());
        QVERIFY(stopped.Stopped());
        next();
        QVERIFY(WaitForResults(station, out, 4));
        // Resumed before the next devices go in, so the third round meets a working backend again.
        stopped.Resume();
        next();
        QVERIFY(WaitForResults(station, out, 6));
        StationRun run = station.Interrupt(out, SimWaitMs);
        QCOMPARE(run.exit, 1);
        QStringList codes;
        for (const QJsonObject &result : Results(run.out)) {
            codes << result.value("code").toString();
            // Each round is waited for in full, so results 3 and 4 are the two of the stop. Under
            // 2500 ms, with a bound of 1 s, means that they did not wait one after the other on
            // top of other delays.
            if (codes.size() == 3 || codes.size() == 4)
                QVERIFY(result.value("duration_ms").toInt() < 2500);
        }
        QCOMPARE(codes, (QStringList{"ok", "ok", "ledger_error", "ledger_error", "ok", "ok"}));
    }

    // Rows the server refuses do not stop the run nor the rows after them; the run says at
    // its end how many were refused and why.
    void refusedRowsAreCountedAtTheEnd() {
        const QString uri = FreshLedger();
        QVERIFY(!uri.isEmpty());
        // CHECK (false) turns down each new row of attempts, while NOT VALID only leaves out the
        // check of rows already there. The other tables are untouched, so the record itself goes
        // through.
        Sql("ALTER TABLE attempts ADD CONSTRAINT refuse_all CHECK (false) NOT VALID");
        SimProcess sim({});
        QVERIFY(!sim.Path().isEmpty());
        const StationRun run =
            RunStation({"record", "--port", sim.Path(), "--json", "--ledger", uri});
        // The device is recorded, so the job succeeded and the status stays 0. The lost attempt is
        // reported on the error stream and does not turn the job into a failure.
        QCOMPARE(run.exit, 0);
        QCOMPARE(Sql("SELECT count(*) FROM devices"), QString("1"));
        const std::vector<QJsonObject> errors = JsonLines(run.err);
        QCOMPARE(errors.size(), size_t(1));
        QCOMPARE(errors[0].value("code").toString(), QString("ledger_error"));
        QVERIFY2(errors[0].value("message").toString().contains("refused 1 rows"),
                 run.err.constData());
    }

    // Two stations record one device at the same moment: one record, one "CPU ID Repeat!".
    void twoStationsAtOnce() {
        const QString uri = FreshLedger();
        QVERIFY(!uri.isEmpty());
        const QStringList ids{"3C00000000000000000000A3", "1A00000000000000000000B4",
                              "2B00000000000000000000C5"};
        // The race is run three times with different IDs, since one round could by chance have the
        // two stations come one after the other.
        for (const QString &id : ids) {
            SimProcess first({"--cpu-id", id});
            SimProcess second({"--cpu-id", id});
            QVERIFY(!first.Path().isEmpty() && !second.Path().isEmpty());
            // A Station runs in the background from here, unlike RunStation, which waits for the
            // end. Both are started before either is waited for, so their records can overlap.
            Station a({"record", "--port", first.Path(), "--json", "--ledger", uri, "--station",
                       "line-1"});
            Station b({"record", "--port", second.Path(), "--json", "--ledger", uri, "--station",
                       "line-2"});
            const StationRun runA = a.Finish();
            const StationRun runB = b.Finish();
            QStringList codes{Results(runA.out).at(0).value("code").toString(),
                              Results(runB.out).at(0).value("code").toString()};
            // Either station may win, so the codes are sorted and the exit statuses compared in
            // both orders.
            codes.sort();
            QCOMPARE(codes, (QStringList{"duplicate", "ok"}));
            QCOMPARE(QList<int>({runA.exit, runB.exit}) == QList<int>({0, 5}) ||
                         QList<int>({runA.exit, runB.exit}) == QList<int>({5, 0}),
                     true);
            // The row must name the station that was told "ok"; a single row with the loser's name
            // would mean that the two were given the wrong answers.
            const QString winner = runA.exit == 0 ? "line-1" : "line-2";
            QCOMPARE(Sql("SELECT station FROM devices WHERE cpu_id = '" + id + "'"), winner);
        }
        QCOMPARE(Sql("SELECT count(*) FROM devices"), QString::number(ids.size()));
    }

    // The server stops and comes back in the middle of a loop: the job during the outage
    // fails with ledger_error, the loop goes on, every device done is in the ledger once, and
    // every result reaches it, the one of the outage after it.
    void serverRestartedInLoop() {
        const QString uri = FreshLedger();
        QVERIFY(!uri.isEmpty());
        const QStringList ids{"3C00000000000000000000A3", "1A00000000000000000000B4",
                              "2B00000000000000000000C5", "4D00000000000000000000D6"};
        SimProcess sim({"--devices", ids.join(',')});
        QVERIFY(!sim.Path().isEmpty());
        Station station({"record", "--loop", "--json", "--port", sim.Path(), "--ledger", uri,
                         "--station", "line-1"});
        QByteArray out;
        // Puts the simulator's next device in. Each call follows a WaitForResults, which ties each
        // device to one state of the server: up, stopped, started again, restarted.
        const auto next = [&] { ::kill(pid_t(sim.Process().processId()), SIGUSR1); };
        QVERIFY(WaitForResults(station, out, 1));
        QVERIFY(cluster_->Stop());
        // The server is already down when the second device appears, so its record has no chance
        // of getting through.
        next();
        QVERIFY(WaitForResults(station, out, 2));
        QVERIFY(cluster_->Start());
        next();
        QVERIFY(WaitForResults(station, out, 3));
        // Restarted between two jobs: the station's connection is dead without knowing it.
        QVERIFY(cluster_->Restart());
        next();
        QVERIFY(WaitForResults(station, out, 4));
        StationRun run = station.Interrupt(out, SimWaitMs);
        // One failed job among four is enough for exit 1, though the loop recovered.
        QCOMPARE(run.exit, 1);
        QStringList seen;
        for (const QJsonObject &result : Results(run.out))
            seen << result.value("cpu_id").toString() + " " + result.value("code").toString();
        QCOMPARE(seen, (QStringList{ids[0] + " ok", ids[1] + " ledger_error", ids[2] + " ok",
                                    ids[3] + " ok"}));
        // The second device is left out, as its record failed. Sorting the strings gives the same
        // order as the C collation, because the IDs are plain ASCII.
        QStringList recorded{ids[0], ids[2], ids[3]};
        recorded.sort();
        QCOMPARE(Sql("SELECT cpu_id FROM devices ORDER BY cpu_id COLLATE \"C\""),
                 recorded.join('\n'));
        // Every result reached the ledger; the device of the outage is to be done again. (The
        // last result may be on its way when the interrupt comes: it is then said to be missing,
        // and only then may it be absent.)
        QStringList errors;
        bool lastSaidMissing = false;
        for (const QJsonObject &error : JsonLines(run.err)) {
            // The error about missing results ends with the list of them. Only one that ends with
            // the last device's ok record is tolerated; everything else stays in errors and must
            // match exactly below.
            if (error.value("message").toString().endsWith(" record ok " + ids[3]))
                lastSaidMissing = true;
            else
                errors << error.value("message").toString();
        }
        QStringList attempts = seen;
        // Both signs are needed before the last entry is dropped: the station said it may be
        // missing, and the table is one short of four. If the row arrived after all, the full list
        // is compared.
        if (lastSaidMissing && Sql("SELECT count(*) FROM attempts") == "3") {
            qInfo("the last result was still on its way at the interrupt, and said so");
            attempts.removeLast();
        }
        // Sorted by the attempt's time, so the failed job has to stand second although its row
        // could be delivered only after the server was back. The time kept must be that of the
        // job.
        QCOMPARE(Sql("SELECT cpu_id || ' ' || code FROM attempts ORDER BY at"),
                 attempts.join('\n'));
        // With the tolerated message set aside, one error is left, naming the device to do again
        // and its port.
        QCOMPARE(errors, QStringList("do these devices again, their job failed on the ledger: " +
                                     ids[1] + " (" + sim.Path() + ")"));
    }

    // Keys written in a loop: each device's result carries the fingerprint of its own key,
    // none for a device without one, in the log and in the ledger.
    void loopKeyFingerprints() {
        const QString uri = FreshLedger();
        QVERIFY(!uri.isEmpty());
        // The first device is recorded and has a key, the second has neither. A fingerprint
        // carried over from the first job to the second would show at once.
        const QStringList ids{"3C00000000000000000000A3", "1A00000000000000000000B4"};
        Sql("INSERT INTO devices (cpu_id, station, port, attempt_token) VALUES ('" + ids[0] +
            "', 'line-9', 'ttyS9', 'earlier')");
        AddKey(ids[0], Key);
        SimProcess sim({"--devices", ids.join(',')});
        QVERIFY(!sim.Path().isEmpty());
        const QString log = Fresh(".log");
        Station station(
            {"write-key", "--loop", "--json", "--port", sim.Path(), "--ledger", uri, "--log", log});
        QByteArray out;
        // The second device goes in only after the first result, so the two jobs follow each other
        // in one process.
        QVERIFY(WaitForResults(station, out, 1));
        ::kill(pid_t(sim.Process().processId()), SIGUSR1);
        QVERIFY(WaitForResults(station, out, 2));
        station.Signal(SIGINT);
        // The refused key of the second device makes the loop end with 1.
        QCOMPARE(station.Finish(SimWaitMs).exit, 1);
        QStringList logged;
        QStringList started;
        for (const QJsonObject &line : JsonLines(ReadFile(log))) {
            // simplified() closes the gaps left by fields that are absent: a started line has no
            // code, a refused one no fingerprint, and both come out without double or trailing
            // blanks.
            const QString entry =
                (line.value("cpu_id").toString() + " " + line.value("code").toString() + " " +
                 line.value("key_fingerprint").toString())
                    .simplified();
            if (line.value("event").toString() == "key_write_started")
                started << entry;
            else
                logged << entry;
        }
        QCOMPARE(started, QStringList{ids[0] + " " + Fingerprint(Key)});
        QCOMPARE(logged,
                 (QStringList{ids[0] + " ok " + Fingerprint(Key), ids[1] + " key_refused"}));
        // The refused device's empty fingerprint leaves a blank at the end of the last row, which
        // Sql trims away; that is why the text can be compared with the log's lines directly.
        QCOMPARE(Sql("SELECT cpu_id || ' ' || code || ' ' || coalesce(key_fingerprint, '') "
                     "FROM attempts ORDER BY at"),
                 logged.join('\n'));
        QCOMPARE(Sql("SELECT cpu_id, outcome FROM key_writes ORDER BY id"),
                 ids[0] + "|started\n" + ids[0] + "|verified");
    }

    // Texts a station wrote into the ledger (a port, a message) reach the administrator's
    // terminal escaped: a carriage return and an erase-line there would hide the line that
    // lists an open release; a title sequence would retitle the window.
    void plainReportEscapesControlCharacters() {
        const QString uri = FreshLedger();
        QVERIFY(!uri.isEmpty());
        // A complete PostgreSQL escape string, quotes included, so it goes into the statements
        // without further quoting. The server turns \r and \033 into the real control characters,
        // and these are what the table holds.
        const QString port = "E'ttyUSB1\\r\\033[2K'";
        Sql("INSERT INTO devices (cpu_id, station, port, attempt_token) VALUES ('" + DefaultId +
            "', 'line-1', " + port + ", 'earlier')");
        // A release without any key_writes row is what the report lists as open, and that is the
        // line the control characters in the port could hide.
        Sql("INSERT INTO key_releases (cpu_id, station, port, login_role, outcome) VALUES ('" +
            DefaultId + "', 'line-1', " + port + ", 'line-1', 'released')");
        Sql("INSERT INTO attempts (at, station, port, job, code, message, cpu_id, token) VALUES "
            "(now(), 'line-1', " +
            port + ", 'write-key', 'ok', E'done\\033]0;owned\\007\\n', '" + DefaultId + "', 't1')");
        // Without --json, as this concerns the plain text meant for a terminal.
        const StationRun run = RunStation({"ledger", "report", "--ledger", uri});
        QCOMPARE(run.exit, 0);
        const QByteArray printed = run.out + run.err;
        // Allows the newline and every byte from 0x20 up except DEL (0x7F). The cast matters:
        // where char is signed, the bytes of a UTF-8 character are negative and would look like
        // control characters. The failure text is percent-encoded so that it does not print the
        // raw bytes itself.
        for (const char c : printed)
            QVERIFY2(uchar(c) >= 0x20 ? uchar(c) != 0x7F : c == '\n',
                     qPrintable(QStringLiteral("raw control byte 0x%1 in:\n%2")
                                    .arg(uchar(c), 2, 16, QChar(u'0'))
                                    .arg(QString::fromUtf8(printed.toPercentEncoding(" \n")))));
        QVERIFY2(run.out.contains("key released, no verified write after  " + DefaultId.toLatin1()),
                 run.out.constData());
        // The escaped form has to be readable, not just removed: the carriage return appears as \r
        // and the escape character as \e, with the rest of the sequence as plain text.
        QVERIFY2(run.out.contains("line-1  ttyUSB1\\r\\e[2K"), run.out.constData());
    }

    // The password comes from PGPASSWORD or a password file, never from the command line;
    // a wrong one fails the job with ledger_error, and neither is ever printed.
    void passwordFromEnvironment() {
        const QString uri = FreshLedger();
        QVERIFY(!uri.isEmpty());
        const QString password = "Pw-L3dger-ok";
        // This role gets only SELECT and EXECUTE here, with no INSERT on any table, and its
        // records below are still expected to succeed.
        Sql("CREATE ROLE pwstation LOGIN PASSWORD '" + password + "'");
        Sql("GRANT SELECT ON ALL TABLES IN SCHEMA public TO pwstation");
        Sql("GRANT EXECUTE ON ALL FUNCTIONS IN SCHEMA public TO pwstation");
        // Makes the server ask this role for its password; otherwise a wrong one could pass
        // unnoticed.
        QVERIFY(cluster_->RequirePassword("pwstation"));
        const QString asRole = QStringLiteral("postgresql:///%1?host=%2&user=pwstation")
                                   .arg(db_, cluster_->SocketDir());
        const QString passFile = Fresh(".pgpass");
        // The format of a libpq password file, host:port:database:user:password, with wildcards
        // for the first three fields.
        QVERIFY(WriteFile(passFile, "*:*:*:pwstation:" + password.toUtf8() + "\n"));
        // libpq ignores a password file that group or others can read, so the rights are cut down
        // to the owner.
        QVERIFY(QFile::setPermissions(passFile, QFile::ReadOwner | QFile::WriteOwner));

        struct Case {
            QString id;
            QStringList env;
            int exit;
        };
        // Where the variable is tested, PGPASSFILE points at nothing, so a password from a file
        // cannot help out. Each case has its own CPU ID, so no success turns into a duplicate of
        // the one before.
        const QList<Case> cases{
            {"3C00000000000000000000A3", {"PGPASSWORD=" + password, "PGPASSFILE=/nonexistent"}, 0},
            {"1A00000000000000000000B4", {"PGPASSFILE=" + passFile}, 0},
            {"2B00000000000000000000C5", {"PGPASSWORD=Wr0ng-Pw-9", "PGPASSFILE=/nonexistent"}, 10},
        };
        for (const Case &each : cases) {
            SimProcess sim({"--cpu-id", each.id});
            QVERIFY(!sim.Path().isEmpty());
            const QString log = Fresh(".log");
            // HOME is moved to the temporary folder to keep a .pgpass of the user running the
            // tests out of play.
            const StationRun run = RunStation({"record", "--port", sim.Path(), "--json", "--ledger",
                                               asRole, "--station", "pwstation", "--log", log},
                                              each.env + QStringList{"HOME=" + dir_.path()});
            QCOMPARE(run.exit, each.exit);
            const QByteArray printed = run.out + run.err + ReadFile(log);
            // Both passwords are looked for in every case, the right one and the wrong one, in
            // output, errors and log alike.
            QVERIFY(!printed.contains(password.toUtf8()));
            QVERIFY(!printed.contains("Wr0ng-Pw-9"));
            if (each.exit == 10)
                QCOMPARE(Results(run.out).at(0).value("code").toString(), QString("ledger_error"));
        }
        // Two of the three cases had the right password; the refused login must not have left a
        // device.
        QCOMPARE(Sql("SELECT count(*) FROM devices"), QString("2"));
    }

    // The ledger actions through the program: init, an import refused with its bad rows, one
    // taken, the export read by another program, and the report.
    void ledgerActions() {
        if (!openpyxl_)
            QSKIP("Debian's python3-openpyxl is needed to make and read the workbooks");
        // Starts from a database without tables, since init itself is under test here.
        const QString uri = FreshLedger(false);
        QVERIFY(!uri.isEmpty());
        const StationRun init = RunStation({"ledger", "init", "--ledger", uri, "--json"});
        QCOMPARE(init.exit, 0);
        // A job without ports starts with a start event of its own, which carries the version.
        const std::vector<QJsonObject> initLines = JsonLines(init.out);
        QCOMPARE(initLines.size(), size_t(2));
        QCOMPARE(initLines[0].value("event").toString(), QString("start"));
        QCOMPARE(initLines[0].value("job").toString(), QString("ledger init"));
        QCOMPARE(initLines[0].value("schema").toInt(), 1);
        // Zero stands for a database that had no ledger before.
        QCOMPARE(initLines[1].value("previous_version").toInt(), 0);
        // A second init on a finished ledger must succeed as well, so it can be repeated without
        // harm to the exit status.
        QCOMPARE(RunStation({"ledger", "init", "--ledger", uri}).exit, 0);

        const QString bad = Fresh(".xlsx");
        // Row 1 of the sheet is the heading, so the entries are rows 2 to 4. Row 3 has a key of 60
        // digits instead of 64, and row 4 repeats the key of row 2 for another device; these two
        // are the bad rows expected below.
        QVERIFY(
            MakeKeyWorkbook(bad, {DefaultId + "," + Key, "2B00000000000000000000C5," + Key.left(60),
                                  "3C00000000000000000000A3," + Key}));
        const StationRun refused =
            RunStation({"ledger", "import-keys", bad, "--ledger", uri, "--json"});
        QCOMPARE(refused.exit, 9);
        QStringList badRows;
        for (const QJsonObject &line : JsonLines(refused.out))
            if (line.value("event") == "bad_row")
                badRows << QString::number(line.value("row").toInt());
        QCOMPARE(badRows, (QStringList{"3", "4"}));
        QVERIFY(!refused.out.toUpper().contains(Key.toUpper().left(32).toLatin1()));
        // Row 2 was good on its own and is still not imported: an import is taken as a whole or
        // not at all.
        QCOMPARE(Sql("SELECT count(*) FROM keys"), QString("0"));

        const QString keys = Fresh(".xlsx");
        QVERIFY(MakeKeyWorkbook(keys, {DefaultId + "," + Key}));
        QCOMPARE(RunStation({"ledger", "import-keys", keys, "--ledger", uri}).exit, 0);
        const QString ids = Fresh(".xlsx");
        // The empty field after the comma leaves the key out; only the IDs count for import-ids.
        QVERIFY(MakeKeyWorkbook(ids, {"3C00000000000000000000A3,", "1A00000000000000000000B4,"}));
        QCOMPARE(RunStation({"ledger", "import-ids", ids, "--ledger", uri}).exit, 0);

        SimProcess sim({});
        QVERIFY(!sim.Path().isEmpty());
        QCOMPARE(
            RunStation({"record", "--port", sim.Path(), "--ledger", uri, "--station", "line-2"})
                .exit,
            0);
        // Needs both steps before it: the key import and the record of the same device. Without
        // either, the ledger would refuse the key with exit 15.
        QCOMPARE(
            RunStation({"write-key", "--port", sim.Path(), "--ledger", uri, "--station", "line-2"})
                .exit,
            0);

        const QString exported = Fresh(".xlsx");
        QCOMPARE(RunStation({"ledger", "export", "--workbook", exported, "--ledger", uri}).exit, 0);
        // Two imported devices and the recorded one, sorted by CPU ID and not in the order they
        // were entered, where 3C stood before 1A.
        QCOMPARE(WorkbookIds(exported),
                 (QStringList{"1A00000000000000000000B4", DefaultId, "3C00000000000000000000A3"}));

        const StationRun report = RunStation({"ledger", "report", "--ledger", uri, "--json"});
        QCOMPARE(report.exit, 0);
        QStringList lines;
        // Each kind of event is turned into a short line and kept in the order of the report, so
        // the comparison below covers order as well as content.
        for (const QJsonObject &line : JsonLines(report.out)) {
            const QString event = line.value("event").toString();
            if (event == "devices")
                lines << "devices " + line.value("station").toString() + " " +
                             QString::number(line.value("count").toInt());
            if (event == "attempts")
                lines << "attempts " + line.value("station").toString() + " " +
                             line.value("job").toString() + " " + line.value("code").toString() +
                             " " + QString::number(line.value("count").toInt());
            if (event == "unverified")
                lines << "unverified " + line.value("cpu_id").toString();
            if (event == "open_release")
                lines << "open release " + line.value("cpu_id").toString();
            if (event == "summary")
                lines << QStringLiteral("summary %1 %2")
                             .arg(line.value("devices").toInt())
                             .arg(line.value("unverified").toInt());
        }
        // Imported IDs count under the station "import" and stay unverified, as no key was written
        // to them. The device written by line-2 is verified, so it is missing from that list, no
        // open release appears, and the summary gives 3 devices with 2 unverified.
        QCOMPARE(lines, (QStringList{
                            "devices import 2", "devices line-2 1", "attempts line-2 record ok 1",
                            "attempts line-2 write-key ok 1", "unverified 1A00000000000000000000B4",
                            "unverified 3C00000000000000000000A3", "summary 3 2"}));

        // The figures of today, also as a shift report workbook that another program reads.
        const QString shift = Fresh(".xlsx");
        const StationRun figures =
            RunStation({"ledger", "report", "--ledger", uri, "--json", "--xlsx", shift});
        QCOMPARE(figures.exit, 0);
        QStringList seen;
        // Again the absent station stands for the whole line. The imports add nothing here, since
        // figures count attempts and an import is none.
        for (const QJsonObject &line : JsonLines(figures.out)) {
            const QString event = line.value("event").toString();
            if (event == "figures")
                seen << QStringLiteral("%1 %2 %3/%4 %5")
                            .arg(line.value("job").toString(),
                                 line.value("station").toString(QStringLiteral("line")))
                            .arg(line.value("passed").toInt())
                            .arg(line.value("attempts").toInt())
                            .arg(line.value("pass_rate").toDouble());
            if (event == "file")
                seen << "file " + line.value("file").toString();
        }
        QCOMPARE(seen,
                 (QStringList{"record line 1/1 1", "record line-2 1/1 1", "write-key line 1/1 1",
                              "write-key line-2 1/1 1", "file " + shift}));
        // Read with openpyxl instead of the project's own code, to show that another program can
        // open the file. Row 1 is the heading and is passed over; the first five columns and the
        // eleventh are printed.
        const QByteArray sheets = RunPython(
            "import openpyxl,sys\n"
            "b=openpyxl.load_workbook(sys.argv[1])\n"
            "print(b.sheetnames)\n"
            "for r in b['Figures'].iter_rows(min_row=2, values_only=True): print(r[:5], r[10])\n",
            {shift});
        QCOMPARE(sheets, QByteArray("['Figures', 'Failures', 'Hourly', 'Window']\n"
                                    "('record', '(all)', None, 1, 1) 1\n"
                                    "('record', 'line-2', '(all)', 1, 1) 1\n"
                                    "('write-key', '(all)', None, 1, 1) 1\n"
                                    "('write-key', 'line-2', '(all)', 1, 1) 1\n"));
        // A window before anything was done has no figures.
        const StationRun before = RunStation({"ledger", "report", "--ledger", uri, "--since",
                                              "2020-01-01", "--until", "2020-01-02"});
        QCOMPARE(before.exit, 0);
        // Compares the date only up to the first digit of the day, leaving open how the report
        // writes the rest of the window.
        QVERIFY(before.out.contains("figures from 2020-01-0"));
        // The heading has one blank after "figures", a row of figures has two, so the longer text
        // finds rows only.
        QVERIFY2(!before.out.contains("figures  "), before.out.constData());
    }
};

// The test has no windows, so it runs on a core application and needs no display. The .moc file is
// included below because the Q_OBJECT class is defined in this source and not in a header.
QTEST_GUILESS_MAIN(TestStationLedger)
#include "tst_station_ledger.moc"
