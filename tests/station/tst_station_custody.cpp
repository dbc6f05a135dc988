// Keys at rest under the line's key-encryption key: kestrane-station against a private
// PostgreSQL server, a private SoftHSM2 token and the device simulator. The ledger and its dumps
// hold no key, a station opens the key the ledger releases for the device in front of it, and a
// station with the wrong token, PIN or key writes nothing; a token that goes away costs no
// release, and no key is left in a station's memory.

#include "tests/common/pg_suite.h"
#include "tests/common/sim_harness.h"
#include "tests/common/softhsm_token.h"
#include "tests/common/test_files.h"
#include "tests/station/station_run.h"

#include <QDir>
#include <QJsonObject>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QUrl>

#include <csignal>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

using namespace kestrane::test;

namespace {

const QString DefaultId = QStringLiteral("1A2B3C4D5E6F708192A3B4C5");
const QString Key =
    QStringLiteral("5e1f0a9b3c7d2e8f4a6b1c0d9e2f7a3b5c8d4e6f0a1b9c2d7e3f5a8b6c4d0e19");
const QString Kek = QStringLiteral("line-kek");

// The event of a JSON run whose "event" is name; empty when there is none.
QJsonObject EventOf(const QByteArray &out, const QString &name) {
    for (const QJsonObject &line : JsonLines(out))
        if (line.value("event").toString() == name)
            return line;
    return {};
}

// Every form of the key a program could leave in memory, named for the message: its bytes,
// its hex text of either case as 8-bit and as UTF-16 text.
QList<QPair<QString, QByteArray>> KeyForms() {
    QList<QPair<QString, QByteArray>> forms{{"bytes", QByteArray::fromHex(Key.toLatin1())}};
    for (const QString &text : {Key.toLower(), Key.toUpper()}) {
        forms.append({"hex text " + text.left(4), text.toLatin1()});
        const QByteArray utf16(reinterpret_cast<const char *>(text.utf16()), text.size() * 2);
        forms.append({"UTF-16 hex text " + text.left(4), utf16});
    }
    return forms;
}

// The forms of the key found in bytes, with their offsets; empty when none is.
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

// The line of /proc/PID/limits that starts with what, blanks made single.
QString LimitLine(qint64 pid, const QString &what) {
    const QString limits =
        QString::fromLatin1(ReadFile(QStringLiteral("/proc/%1/limits").arg(pid)));
    for (const QString &line : limits.split(u'\n'))
        if (line.startsWith(what))
            return line.simplified();
    return {};
}

} // namespace

class TestStationCustody : public QObject {
    Q_OBJECT

    std::unique_ptr<PgCluster> cluster_;
    std::unique_ptr<SoftHsmToken> token_;
    QTemporaryDir dir_;
    int serial_ = 0;
    QString db_;

    QString Fresh(const QString &suffix) {
        return dir_.filePath(QStringLiteral("f%1%2").arg(++serial_).arg(suffix));
    }
    QString FreshLedger() {
        db_ = QStringLiteral("c%1").arg(++serial_);
        if (!cluster_->CreateDatabase(db_))
            return {};
        return cluster_->Uri(db_);
    }
    QString Sql(const QString &sql) { return QString::fromUtf8(cluster_->Sql(sql, db_)).trimmed(); }
    void Record(const QString &id) {
        Sql("INSERT INTO devices (cpu_id, station, port, attempt_token) VALUES ('" + id +
            "', 'line-9', 'ttyS9', 'earlier')");
    }
    // The ledger's whole dump, as an administrator's backup would hold it: plain SQL, and the
    // custom format uncompressed (where a bytea is its bytes).
    QByteArray Dumps() {
        QByteArray dumps;
        for (const QStringList &format : {QStringList{"-Fp"}, QStringList{"-Fc", "-Z0"}}) {
            QProcess dump;
            dump.start(PgCluster::BinDir + "/pg_dump",
                       format + QStringList{"-h", cluster_->SocketDir(), "-U", "postgres", db_});
            if (!dump.waitForFinished(60000) || dump.exitCode() != 0)
                return {};
            dumps += dump.readAllStandardOutput();
        }
        return dumps;
    }
    // No form of the key in bytes: hex of either case, or the key's own bytes.
    static bool HoldsKey(const QByteArray &bytes) {
        return bytes.toLower().contains(Key.toLatin1()) ||
               bytes.contains(QByteArray::fromHex(Key.toLatin1()));
    }
    // A ledger at the current schema with DefaultId's key imported, wrapped by the token's
    // key-encryption key (made by init); its URI.
    QString WrappedLedger() {
        const QString uri = FreshLedger();
        if (uri.isEmpty())
            return {};
        const StationRun init =
            RunStation({"ledger", "init", "--ledger", uri, "--kek", token_->Uri(Kek), "--json"});
        const QString workbook = Fresh(".xlsx");
        if (init.exit != 0 || !MakeKeyWorkbook(workbook, {DefaultId + "," + Key}))
            return {};
        const StationRun import = RunStation({"ledger", "import-keys", workbook, "--ledger", uri,
                                              "--kek", token_->Uri(Kek), "--json"});
        return import.exit == 0 ? uri : QString();
    }

private slots:
    void initTestCase() {
        QVERIFY(dir_.isValid());
        KESTRANE_START_PG_CLUSTER(cluster_);
        token_ = std::make_unique<SoftHsmToken>();
        // Every token before the module's first use: the stations read the folder at start.
        if (!token_->Ok() || !token_->AddToken("other-line", "2323-other"))
            QSKIP(qPrintable(QStringLiteral("no SoftHSM2 token: ") + token_->Error()));
        if (!HaveOpenpyxl())
            QSKIP("Debian's python3-openpyxl is needed to make the key workbook");
    }
    void cleanupTestCase() {
        cluster_.reset();
        token_.reset();
    }

    // init makes the key-encryption key in the token, an import stores the key wrapped, and
    // a station with the key-encryption key writes the device's own key; no dump of the ledger
    // and nothing printed or logged holds the key.
    void wrappedEndToEnd() {
        const QString uri = FreshLedger();
        QVERIFY(!uri.isEmpty());
        StationRun run =
            RunStation({"ledger", "init", "--ledger", uri, "--kek", token_->Uri(Kek), "--json"});
        QCOMPARE(run.exit, 0);
        QCOMPARE(EventOf(run.out, "kek").value("created").toBool(), true);
        run = RunStation({"ledger", "init", "--ledger", uri, "--kek", token_->Uri(Kek), "--json"});
        QCOMPARE(run.exit, 0);
        QCOMPARE(EventOf(run.out, "kek").value("created").toBool(), false);
        const QString workbook = Fresh(".xlsx");
        QVERIFY(MakeKeyWorkbook(workbook, {DefaultId + "," + Key}));
        run = RunStation({"ledger", "import-keys", workbook, "--ledger", uri, "--kek",
                          token_->Uri(Kek), "--json"});
        QCOMPARE(run.exit, 0);
        QCOMPARE(Sql("SELECT key IS NULL, octet_length(wrapped_key), kek FROM keys"),
                 "t|40|kestrane-line/" + Kek);
        // Imported again: the same key wraps to the same text, so it is there already.
        run = RunStation({"ledger", "import-keys", workbook, "--ledger", uri, "--kek",
                          token_->Uri(Kek), "--json"});
        QCOMPARE(run.exit, 0);
        QCOMPARE(EventOf(run.out, "import").value("already_there").toInt(), 1);
        Record(DefaultId);

        const QString frames = Fresh(".frames");
        SimProcess sim({"--record", frames, "--record-keys"});
        QVERIFY(!sim.Path().isEmpty());
        const QString log = Fresh(".log");
        run = RunStation({"write-key", "--port", sim.Path(), "--json", "--ledger", uri, "--kek",
                          token_->Uri(Kek), "--station", "line-1", "--log", log});
        QCOMPARE(run.exit, 0);
        QCOMPARE(Results(run.out).at(0).value("code").toString(), QString("ok"));
        QVERIFY(RecordLines(frames).join('\n').contains(Key.toUpper()));
        QCOMPARE(Sql("SELECT outcome FROM key_writes ORDER BY id"), "started\nverified");

        const QByteArray dumps = Dumps();
        QVERIFY(dumps.contains("wrapped_key"));
        QVERIFY(!HoldsKey(dumps));
        QVERIFY(!HoldsKey(run.out + run.err + ReadFile(log)));
        QVERIFY(!(run.out + run.err).contains(token_->Pin().toUtf8()));
    }

    // A ledger of clear keys from before: imports with a key-encryption key are refused with
    // the step to take, init with one wraps every clear key and leaves none in the table's
    // pages, and from then on keys need the key-encryption key.
    void clearLedgerIsConverted() {
        const QString uri = FreshLedger();
        QVERIFY(!uri.isEmpty());
        QCOMPARE(RunStation({"ledger", "init", "--ledger", uri}).exit, 0);
        Sql("INSERT INTO keys (cpu_id, key, source) VALUES ('" + DefaultId + "', decode('" + Key +
            "', 'hex'), 'before')");
        Record(DefaultId);
        const QString workbook = Fresh(".xlsx");
        QVERIFY(MakeKeyWorkbook(workbook, {"0011223344556677," + Key.left(62) + "aa"}));
        StationRun run = RunStation({"ledger", "import-keys", workbook, "--ledger", uri, "--kek",
                                     token_->Uri(Kek), "--json"});
        QCOMPARE(run.exit, 10);
        QVERIFY2(run.err.contains("run ledger init --kek URI first"), run.err.constData());

        run = RunStation({"ledger", "init", "--ledger", uri, "--kek", token_->Uri(Kek), "--json"});
        QCOMPARE(run.exit, 0);
        QCOMPARE(EventOf(run.out, "kek").value("wrapped").toInt(), 1);
        QCOMPARE(Sql("SELECT count(*) FROM keys WHERE key IS NOT NULL"), "0");
        QVERIFY(!HoldsKey(Dumps()));

        // Without the key-encryption key: an import is refused, a key write is refused before
        // any release (none of the device's releases is used up), three times over.
        run = RunStation({"ledger", "import-keys", workbook, "--ledger", uri, "--json"});
        QCOMPARE(run.exit, 10);
        QVERIFY2(run.err.contains("give it with --kek URI"), run.err.constData());
        SimProcess sim({"--record", Fresh(".frames"), "--record-keys"});
        QVERIFY(!sim.Path().isEmpty());
        for (int i = 0; i < 3; ++i) {
            run = RunStation({"write-key", "--port", sim.Path(), "--json", "--ledger", uri,
                              "--station", "line-1"});
            QCOMPARE(run.exit, 16);
            QCOMPARE(JsonLines(run.err).at(0).value("code").toString(), QString("kek_error"));
            QVERIFY2(
                JsonLines(run.err).at(0).value("message").toString().contains("give --kek URI"),
                run.err.constData());
        }
        QCOMPARE(Sql("SELECT count(*) FROM key_releases"), "0");
        // With it, the converted key is the device's.
        const QString frames = Fresh(".frames");
        SimProcess second({"--record", frames, "--record-keys"});
        QVERIFY(!second.Path().isEmpty());
        run = RunStation({"write-key", "--port", second.Path(), "--json", "--ledger", uri, "--kek",
                          token_->Uri(Kek), "--station", "line-1"});
        QCOMPARE(run.exit, 0);
        QVERIFY(RecordLines(frames).join('\n').contains(Key.toUpper()));
    }

    // A station whose key-encryption key cannot be used says why before any port is touched:
    // the ledger releases nothing and the device gets nothing. One whose key did not wrap the
    // ledger's keys finds it out on the ledger's check value, before any release, as one of
    // another name does.
    void wrongKeyEncryptionKey_data() {
        QTest::addColumn<QString>("kek"); // what is wrong with the --kek given
        QTest::addColumn<QString>("says");
        QTest::addColumn<bool>("released");
        QTest::newRow("wrong PIN") << "wrong pin"
                                   << "PIN" << false;
        QTest::newRow("no such token") << "no token"
                                       << "no token" << false;
        QTest::newRow("no such key") << "no key"
                                     << "no key named" << false;
        // A FIFO with no writer would block the open for good.
        QTest::newRow("PIN file a FIFO") << "fifo"
                                         << "is a FIFO, not a regular file" << false;
        QTest::newRow("another token's key") << "other"
                                             << "wrapped by the key-encryption key" << false;
        QTest::newRow("a key of the same name that did not wrap them")
            << "same name"
            << "does not open the ledger's keys" << false;
    }
    void wrongKeyEncryptionKey() {
        QFETCH(QString, kek);
        QFETCH(QString, says);
        QFETCH(bool, released);
        const QString uri = WrappedLedger();
        QVERIFY(!uri.isEmpty());
        const QString ledgerDb = db_;
        Record(DefaultId);
        QString kekUri = token_->Uri(Kek);
        if (kek == "wrong pin") {
            const QString pinFile = token_->Dir() + "/wrong.pin";
            QVERIFY(WriteFile(pinFile, "0000-wrong\n"));
            QVERIFY(QFile::setPermissions(pinFile, QFile::ReadOwner | QFile::WriteOwner));
            kekUri.replace(QString(QUrl::toPercentEncoding(token_->PinFile(), "/")),
                           QString(QUrl::toPercentEncoding(pinFile, "/")));
        } else if (kek == "fifo") {
            const QString fifo = token_->Dir() + "/fifo.pin";
            QVERIFY(QFile::exists(fifo) ||
                    ::mkfifo(QFile::encodeName(fifo).constData(), 0600) == 0);
            kekUri.replace(QString(QUrl::toPercentEncoding(token_->PinFile(), "/")),
                           QString(QUrl::toPercentEncoding(fifo, "/")));
        } else if (kek == "no token") {
            kekUri.replace("token=kestrane-line", "token=no-such-line");
        } else if (kek == "no key") {
            kekUri.replace("object=" + Kek, "object=never-made");
        } else if (kek == "same name") {
            // What another key of this label wrapped: the check value, not a device's key.
            Sql("UPDATE kek_canary SET wrapped = decode(repeat('3c', 40), 'hex')");
        } else {
            // The other token's key of the same name, made there by an init of its own.
            kekUri = token_->Uri(Kek, "other-line");
            const QString otherLedger = FreshLedger();
            QCOMPARE(RunStation({"ledger", "init", "--ledger", otherLedger, "--kek", kekUri}).exit,
                     0);
            db_ = ledgerDb;
        }
        const QString frames = Fresh(".frames");
        SimProcess sim({"--record", frames, "--record-keys"});
        QVERIFY(!sim.Path().isEmpty());
        const StationRun run = RunStation({"write-key", "--port", sim.Path(), "--json", "--ledger",
                                           uri, "--kek", kekUri, "--station", "line-1"});
        QCOMPARE(run.exit, 16);
        const QString said = released ? Results(run.out).at(0).value("message").toString()
                                      : JsonLines(run.err).at(0).value("message").toString();
        QVERIFY2(said.contains(says), qPrintable(said));
        QCOMPARE(Sql("SELECT count(*) FROM key_releases"), released ? "1" : "0");
        QCOMPARE(Sql("SELECT count(*) FROM key_writes"), "0");
        QVERIFY(!RecordLines(frames).join('\n').contains(Key.toUpper()));
        const QByteArray printed = run.out + run.err;
        QVERIFY(!HoldsKey(printed));
        QVERIFY(!printed.contains(token_->Pin().toUtf8()) && !printed.contains("0000-wrong"));
    }

    // The token's folder goes away during a loop and comes back: the device in front of the
    // station meanwhile is refused before its key is asked of the ledger (no release used, no
    // key write), and once the token is back the next device gets its key.
    void tokenAwayAndBack() {
        const QStringList ids{"3C00000000000000000000A3", "1A00000000000000000000B4",
                              "2B00000000000000000000C5"};
        const QString keys[] = {Key, Key.left(62) + "b1", Key.left(62) + "c2"};
        const QString uri = FreshLedger();
        QVERIFY(!uri.isEmpty());
        QCOMPARE(RunStation({"ledger", "init", "--ledger", uri, "--kek", token_->Uri(Kek)}).exit,
                 0);
        const QString workbook = Fresh(".xlsx");
        QVERIFY(MakeKeyWorkbook(
            workbook, {ids[1] + "," + keys[1], ids[2] + "," + keys[2], ids[0] + "," + keys[0]}));
        QCOMPARE(RunStation({"ledger", "import-keys", workbook, "--ledger", uri, "--kek",
                             token_->Uri(Kek)})
                     .exit,
                 0);
        for (const QString &id : ids)
            Record(id);
        const QString frames = Fresh(".frames");
        SimProcess sim({"--devices", ids.join(','), "--record", frames, "--record-keys"});
        QVERIFY(!sim.Path().isEmpty());
        Station station({"write-key", "--loop", "--json", "--port", sim.Path(), "--ledger", uri,
                         "--kek", token_->Uri(Kek), "--station", "line-1"});
        const auto next = [&] { ::kill(pid_t(sim.Process().processId()), SIGUSR1); };
        QByteArray out;
        QVERIFY(WaitForResults(station, out, 1));
        const QString tokens = token_->Dir() + "/tokens";
        QVERIFY(QDir().rename(tokens, tokens + ".away"));
        next();
        const bool away = WaitForResults(station, out, 2);
        QVERIFY(QDir().rename(tokens + ".away", tokens));
        QVERIFY(away);
        next();
        QVERIFY(WaitForResults(station, out, 3));
        const StationRun run = station.Interrupt(out, SimWaitMs);
        QCOMPARE(run.exit, 1);
        QStringList results;
        for (const QJsonObject &result : Results(run.out))
            results << result.value("cpu_id").toString() + " " + result.value("code").toString();
        QCOMPARE(results, (QStringList{ids[0] + " ok", ids[1] + " kek_error", ids[2] + " ok"}));
        const QString said = Results(run.out).at(1).value("message").toString();
        QVERIFY2(said.contains("no key was asked of the ledger"), qPrintable(said));
        QCOMPARE(Sql("SELECT cpu_id FROM key_releases ORDER BY id"), ids[0] + "\n" + ids[2]);
        QCOMPARE(Sql("SELECT count(*) FROM key_writes WHERE cpu_id = '" + ids[1] + "'"), "0");
        const QString sent = RecordLines(frames).join('\n');
        QVERIFY(sent.contains(keys[0].toUpper()) && sent.contains(keys[2].toUpper()));
        QVERIFY(!sent.contains(keys[1].toUpper()));
    }

    // No key lingers in a station's memory: after one verified key write in a loop, a core of
    // the station taken with gdb's gcore holds no form of the key, whether the ledger kept it
    // clear or wrapped, and a crash would write no core at all. The core is taken as root, who
    // may read any process's memory: what it holds is what a crash or an attacker with the
    // station's rights could have found.
    void noKeyInTheCore_data() {
        QTest::addColumn<bool>("wrapped");
        QTest::newRow("clear-key ledger") << false;
        QTest::newRow("wrapped keys") << true;
    }
    void noKeyInTheCore() {
        QFETCH(bool, wrapped);
#ifdef __SANITIZE_ADDRESS__
        QSKIP("a station built with AddressSanitizer maps terabytes of shadow memory and keeps "
              "freed memory aside: its core is searched in the normal build");
#endif
        const QString gcore = QStandardPaths::findExecutable("gcore");
        if (gcore.isEmpty())
            QSKIP("gdb's gcore is needed to take a station's core (Debian's gdb)");
        if (::geteuid() != 0)
            QSKIP("taking the core of a station that is not dumpable needs root");
        QString uri;
        if (wrapped) {
            uri = WrappedLedger();
        } else {
            uri = FreshLedger();
            QVERIFY(!uri.isEmpty());
            QCOMPARE(RunStation({"ledger", "init", "--ledger", uri}).exit, 0);
            Sql("INSERT INTO keys (cpu_id, key, source) VALUES ('" + DefaultId + "', decode('" +
                Key + "', 'hex'), 'test')");
        }
        QVERIFY(!uri.isEmpty());
        Record(DefaultId);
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
        const QString prefix = Fresh(".core");
        QProcess taking;
        taking.setProcessChannelMode(QProcess::MergedChannels);
        taking.start(gcore, {"-o", prefix, QString::number(pid)});
        QVERIFY(taking.waitForFinished(120000));
        const QString path = prefix + "." + QString::number(pid);
        const QByteArray core = ReadFile(path);
        QFile::remove(path);
        QVERIFY2(core != "<missing>", taking.readAll().constData());
        // The core is the station's: its CPU ID is in it, as it should be.
        QVERIFY(core.contains(DefaultId.toLatin1()));
        const QStringList found = KeyFormsIn(core);
        QVERIFY2(found.isEmpty(), qPrintable(found.join("; ")));
        QCOMPARE(LimitLine(pid, "Max core file size"), QString("Max core file size 0 0 bytes"));
        QCOMPARE(station.Interrupt(out, SimWaitMs).exit, 0);
    }

    // A PIN in the URI itself is refused like a password in a ledger URI, and never echoed.
    void pinInTheUriIsRefused() {
        const StationRun run =
            RunStation({"ledger", "init", "--ledger", "postgresql:///kestrane", "--json", "--kek",
                        "pkcs11:token=kestrane-line;object=line-kek?pin-value=7331-secret"});
        QCOMPARE(run.exit, 2);
        QCOMPARE(JsonLines(run.err).at(0).value("code").toString(), QString("usage"));
        QVERIFY(!(run.out + run.err).contains("7331-secret"));
    }
};

QTEST_GUILESS_MAIN(TestStationCustody)
#include "tst_station_custody.moc"
