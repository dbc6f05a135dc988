// The ledger guide's set-up of a line's ledger (docs/ledger.md), run as a new administrator
// runs it on the server: its shell blocks as written, against a private cluster with Debian's peer
// authentication. Stand-ins take the place of the system's cluster tools (the private cluster runs
// already) and, for a test that is not root, of sudo; libpq finds the private server through
// PGHOST.

#include "ledger/ledger_schema.h"
#include "tests/common/doc_block.h"
#include "tests/common/pg_suite.h"
#include "tests/common/test_files.h"
#include "tests/ledger/ledger_workbooks.h"

#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

#include <unistd.h>

using namespace kestrane;
using namespace kestrane::test;

namespace {

const QString LedgerGuide = QStringLiteral("docs/ledger.md");
const QString IdA = QStringLiteral("1A2B3C4D5E6F708192A3B4C5");
const QString IdB = QStringLiteral("3C00000000000000000000A3");
const QString KeyA =
    QStringLiteral("5e1f0a9b3c7d2e8f4a6b1c0d9e2f7a3b5c8d4e6f0a1b9c2d7e3f5a8b6c4d0e19");

// The cluster runs: every pg_ctlcluster action has nothing to do, and the list shows it up.
const QByteArray PgCtlcluster = "#!/bin/sh\nexit 0\n";
const QByteArray PgLsclusters =
    "#!/bin/sh\necho '15 main 5432 online postgres (a private test cluster)'\n";
// sudo -u USER COMMAND...: the test's user cannot become USER; as "postgres" it takes that
// role, which the private cluster lets it be.
const QByteArray Sudo = "#!/bin/sh\n"
                        "[ \"$1\" = -u ] || { echo \"sudo stand-in: $*\" >&2; exit 64; }\n"
                        "[ \"$2\" = postgres ] && export PGUSER=postgres\n"
                        "shift 2\n"
                        "exec \"$@\"\n";

} // namespace

class TestLedgerSetup : public QObject {
    Q_OBJECT

    std::unique_ptr<PgCluster> cluster_;
    // The stand-ins, where the user postgres reaches them too (runuser keeps PATH).
    QTemporaryDir tools_;
    // Where the administrator works: a folder of theirs alone, as a home is.
    QTemporaryDir work_;
    QByteArray said_; // what the last Shell printed

    bool AddTool(const QString &name, const QByteArray &script) {
        const QString path = tools_.filePath(name);
        return WriteFile(path, script) &&
               QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner |
                                               QFile::ReadOther | QFile::ExeOther);
    }

    // Runs script with sh -e in the work folder, as the administrator would: the stand-ins and
    // the station first on PATH, no libpq setting of the caller's but PGHOST, the private
    // server. input goes to its standard input. True when it ended with 0.
    bool Shell(const QString &script, const QByteArray &input = {},
               const QStringList &extraEnv = {}) {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        for (const QString &name : env.keys())
            if (name.startsWith(QLatin1String("PG")))
                env.remove(name);
        env.insert("PGHOST", cluster_->SocketDir());
        env.insert("PATH", tools_.path() + u':' +
                               QFileInfo(QStringLiteral(KESTRANE_STATION_PROGRAM)).absolutePath() +
                               u':' + env.value("PATH"));
        for (const QString &entry : extraEnv)
            env.insert(entry.section(u'=', 0, 0), entry.section(u'=', 1));
        QProcess shell;
        shell.setProcessEnvironment(env);
        shell.setWorkingDirectory(work_.path());
        shell.setProcessChannelMode(QProcess::MergedChannels);
        shell.start(QStringLiteral("/bin/sh"), {"-e", "-c", script});
        shell.write(input);
        shell.closeWriteChannel();
        const bool finished = shell.waitForFinished(PgCluster::WaitMs);
        const QByteArray output = shell.readAll();
        said_ = output;
        if (finished && shell.exitStatus() == QProcess::NormalExit && shell.exitCode() == 0)
            return true;
        qWarning("%s\n-- said:\n%s", qPrintable(script), output.constData());
        return false;
    }

    QString Sql(const QString &sql) {
        return QString::fromUtf8(cluster_->Sql(sql, QStringLiteral("kestrane"))).trimmed();
    }

private slots:
    void initTestCase() {
        KESTRANE_START_PG_CLUSTER(cluster_);
        QVERIFY(cluster_->RequirePeer());
        QVERIFY(tools_.isValid() && work_.isValid());
        QVERIFY(QFile::setPermissions(tools_.path(), QFile::ReadOwner | QFile::WriteOwner |
                                                         QFile::ExeOwner | QFile::ReadOther |
                                                         QFile::ExeOther));
        QVERIFY(AddTool("pg_ctlcluster", PgCtlcluster));
        QVERIFY(AddTool("pg_lsclusters", PgLsclusters));
        // Root becomes postgres by runuser, for real.
        if (::geteuid() != 0)
            QVERIFY(AddTool("sudo", Sudo));
    }

    // The set-up, the station role, the password and the administrator's imports, export and
    // report, in the guide's order, each as the administrator runs it.
    void guideSetUp() {
        const QString setup = DocBlock(LedgerGuide, "ledger setup");
        QVERIFY2(setup.contains("ledger init"), "the ledger guide's set-up block is missing");
        // A server named in the block would be the system's, not the private one.
        QVERIFY2(!setup.contains("host=") && !setup.contains("/run/postgresql"),
                 "the set-up must take the server from libpq's default (PGHOST here)");
        QVERIFY(Shell(setup));
        // The work folder is closed to postgres, as root's home is: the guide's commands must
        // not make its tools complain about it.
        QVERIFY2(!said_.contains("could not change directory"), said_.constData());

        // The administrator's own role owns the ledger and may create roles, and no more.
        const QString admin = LoginName();
        QCOMPARE(Sql("SELECT pg_get_userbyid(datdba) FROM pg_database WHERE datname = "
                     "'kestrane'"),
                 admin);
        QCOMPARE(
            Sql("SELECT rolsuper, rolcreaterole FROM pg_roles WHERE rolname = '" + admin + "'"),
            QString("f|t"));
        QCOMPARE(Sql("SELECT version FROM schema_version"), QString::number(ledger::SchemaVersion));

        // The stations' group, a station's role and its password, given by the administrator
        // in psql; a grant that the administrator may not give is only a warning, so the
        // privileges are looked at.
        const QString role = DocBlock(LedgerGuide, "station role");
        const QString login = DocBlock(LedgerGuide, "station login");
        QVERIFY(Shell("psql -X -q -v ON_ERROR_STOP=1 -d kestrane",
                      (role + login + "ALTER ROLE \"line-2\" PASSWORD 'line-2';\n").toUtf8()));
        QCOMPARE(Sql("SELECT has_column_privilege('line-2', 'devices', 'cpu_id', 'INSERT'), "
                     "has_table_privilege('line-2', 'keys', 'SELECT'), "
                     "has_table_privilege('line-2', 'attempts', 'INSERT'), "
                     "has_function_privilege('line-2', 'release_key(text, text, text, text)', "
                     "'EXECUTE'), "
                     "has_function_privilege('line-2', 'add_attempt(timestamptz, text, text, "
                     "text, text, text, text, bigint, text, text, text)', 'EXECUTE'), "
                     "has_function_privilege('public', 'release_key(text, text, text, text)', "
                     "'EXECUTE'), "
                     "rolpassword IS NOT NULL FROM pg_authid WHERE rolname = 'line-2'"),
                 QString("f|f|f|t|t|f|t"));
        // The functions that write for stations are the administrator's, so are their rights.
        QCOMPARE(Sql("SELECT DISTINCT pg_get_userbyid(proowner) FROM pg_proc WHERE proname IN "
                     "('release_key', 'released_key', 'key_released', 'record_device', "
                     "'add_attempt', 'add_key_write', 'kek_check')"),
                 admin);
        const QString lost = DocBlock(LedgerGuide, "station lost");
        QVERIFY(Shell("psql -X -q -v ON_ERROR_STOP=1 -d kestrane", lost.toUtf8()));
        QCOMPARE(Sql("SELECT has_function_privilege('line-2', 'release_key(text, text, text, "
                     "text)', 'EXECUTE'), rolcanlogin FROM pg_roles WHERE rolname = 'line-2'"),
                 QString("f|f"));

        WriteWorkbook(work_.filePath("ids.xlsx"), {{IdA}, {IdB}});
        WriteWorkbook(work_.filePath("keys.xlsx"), {{IdA, KeyA}});
        const QString data = DocBlock(LedgerGuide, "ledger data");
        QVERIFY2(data.contains("ledger export"), "the ledger guide's data block is missing");
        QVERIFY(Shell(data));
        QCOMPARE(Sql("SELECT count(*) FROM devices"), QString("2"));
        QCOMPARE(Sql("SELECT count(*) FROM keys"), QString("1"));
        // The export is the administrator's, where they ran it.
        const QFileInfo exported(work_.filePath("out.xlsx"));
        QVERIFY(exported.isFile() && exported.size() > 0);
        QCOMPARE(exported.ownerId(), ::geteuid());
    }

    // After the set-up above: the administrator's token and key-encryption key, made as the
    // guide makes them, wrap the key the ledger held in the clear.
    void guideTokenSetUp() {
        if (!QFile::exists(QStringLiteral("/usr/lib/softhsm/libsofthsm2.so")))
            QSKIP("SoftHSM2 is not installed (scripts/install-deps.sh --tests installs it)");
        if (Sql("SELECT count(*) FROM keys WHERE key IS NOT NULL") != "1")
            QSKIP("the ledger guide's set-up did not run");
        const QString token = DocBlock(LedgerGuide, "token setup");
        QVERIFY2(token.contains("ledger init") && token.contains("--kek"),
                 "the ledger guide's token block is missing");
        // The administrator's home: the work folder, theirs alone.
        QVERIFY(Shell(token, {}, {"HOME=" + work_.path(), "SOFTHSM2_CONF="}));
        QCOMPARE(Sql("SELECT count(*) FILTER (WHERE key IS NULL), "
                     "count(*) FILTER (WHERE octet_length(wrapped_key) = 40) FROM keys"),
                 QString("1|1"));
        QCOMPARE(Sql("SELECT DISTINCT kek FROM keys"), QString("line-token/line-kek"));
        const QFileInfo pin(work_.filePath("kestrane-token/pin"));
        QCOMPARE(pin.permissions() & (QFile::ReadGroup | QFile::ReadOther), QFile::Permissions());
    }
};

QTEST_GUILESS_MAIN(TestLedgerSetup)
#include "tst_ledger_setup.moc"
