// The dashboard reached from another PC: TLS and a login from a web configuration file, with a
// certificate made by the test (openssl req) and a bcrypt hash made by Debian's htpasswd, tried
// with curl and headless chromium against a private ledger; web configurations that must be
// refused; and a browser sent to the dashboard under a foreign name (DNS rebinding's way in).
// Skipped where openssl, htpasswd, curl, chromium or PostgreSQL 15 is missing.

#include "tests/common/pg_suite.h"
#include "tests/dashboard/dashboard_process.h"

#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <sys/stat.h>

using namespace kestrane;
using namespace kestrane::test;

namespace {

const QString Password = QStringLiteral("right horse battery");

// The standard output of program with arguments, or a null array when it failed.
QByteArray Run(const QString &program, const QStringList &arguments, int *exit = nullptr) {
    QProcess process;
    process.start(program, arguments);
    if (!process.waitForFinished(60000)) {
        process.kill();
        process.waitForFinished();
        return {};
    }
    if (exit)
        *exit = process.exitCode();
    else if (process.exitCode() != 0)
        return {};
    const QByteArray out = process.readAllStandardOutput();
    return out.isNull() ? QByteArray("") : out;
}

bool WriteFile(const QString &file, const QByteArray &text, int mode) {
    QFile out(file);
    return out.open(QIODevice::WriteOnly | QIODevice::Truncate) && out.write(text) == text.size() &&
           (out.close(), ::chmod(QFile::encodeName(file).constData(), mode_t(mode)) == 0);
}

} // namespace

class TestDashboardTls : public QObject {
    Q_OBJECT

    std::unique_ptr<PgCluster> cluster_;
    QTemporaryDir dir_;
    QByteArray hash_;
    std::unique_ptr<Dashboard> dashboard_; // with TLS and the login

    QString Uri() const { return cluster_->Uri(QStringLiteral("kestrane")); }
    QString File(const char *name) const { return dir_.filePath(QLatin1String(name)); }

    QByteArray Config(const QByteArray &users) const {
        return "# the line manager's PC reaches the page\ntls_server_config:\n  cert_file: "
               "cert.pem\n  key_file: \"key.pem\"\nbasic_auth_users:\n" +
               users;
    }

    // curl's status code for url with user:password (none when empty), and its exit code.
    int Curl(const QString &url, const QString &login, const QStringList &extra = {},
             int *exit = nullptr) {
        QStringList arguments{"-sk", "-o", "/dev/null", "-w", "%{http_code}", "-m", "10"};
        if (!login.isEmpty())
            arguments << "-u" << login;
        int code = 0;
        const QByteArray out =
            Run(QStringLiteral("curl"), arguments + extra + QStringList{url}, &code);
        if (exit)
            *exit = code;
        return out.toInt();
    }

private slots:
    void initTestCase() {
        for (const char *tool : {"/usr/bin/openssl", "/usr/bin/htpasswd", "/usr/bin/curl"})
            if (!QFile::exists(QLatin1String(tool)))
                QSKIP(qPrintable(QStringLiteral("%1 is not installed (scripts/install-deps.sh "
                                                "--tests installs it)")
                                     .arg(QLatin1String(tool))));
        KESTRANE_START_PG_CLUSTER(cluster_);
        QVERIFY(MakeLedger(*cluster_, LineSql(2)));
        QVERIFY(
            !Run(QStringLiteral("openssl"),
                 {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                  "-nodes", "-keyout", File("key.pem"), "-out", File("cert.pem"), "-days", "2",
                  "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1,DNS:localhost"})
                 .isNull());
        QVERIFY(::chmod(QFile::encodeName(File("key.pem")).constData(), 0600) == 0);
        // Cost 4, the least bcrypt takes: the same check as cost 10, sooner.
        hash_ = Run(QStringLiteral("htpasswd"), {"-nbBC", "4", "manager", Password}).trimmed();
        QVERIFY(hash_.startsWith("manager:$2y$04$"));
        QVERIFY(WriteFile(File("web.yml"), Config("  " + hash_.replace(':', ": ") + '\n'), 0600));
        dashboard_ = std::make_unique<Dashboard>(
            Uri(), QStringList{"--web-config", File("web.yml")}, FastLimits);
        QVERIFY(dashboard_->Port() > 0);
        QVERIFY(dashboard_->Url().startsWith("https://127.0.0.1:"));
    }

    void cleanupTestCase() {
        if (dashboard_)
            QCOMPARE(dashboard_->Stop().exit, 0);
    }

    void login_data() {
        QTest::addColumn<QString>("login");
        QTest::addColumn<int>("status");
        QTest::newRow("none") << QString() << 401;
        QTest::newRow("a wrong password") << QStringLiteral("manager:right horse") << 401;
        QTest::newRow("an unknown user") << "operator:" + Password << 401;
        QTest::newRow("the password of another's name") << "Manager:" + Password << 401;
        QTest::newRow("the right password") << "manager:" + Password << 200;
    }

    // Only a user of the configuration with the right password gets the page, the figures or
    // the metrics.
    void login() {
        QFETCH(QString, login);
        QFETCH(int, status);
        for (const char *path : {"", "api/figures", "metrics"})
            QCOMPARE(Curl(dashboard_->Url() + QLatin1String(path), login), status);
    }

    // Plain HTTP to the TLS port gets no answer; neither does TLS older than 1.2.
    void onlyTls12AndLater() {
        QCOMPARE(Exchange(dashboard_->Port(),
                          "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n", false,
                          10000)
                     .status,
                 0);
        int exit = 0;
        QCOMPARE(Curl(dashboard_->Url(), "manager:" + Password, {"--tls-max", "1.1"}, &exit), 0);
        QVERIFY(exit != 0);
        QCOMPARE(Curl(dashboard_->Url(), "manager:" + Password, {"--tls-max", "1.2"}), 200);
    }

    // The line manager's browser logs in and gets the page with its figures; a wrong password
    // gets neither.
    void browserLogsIn() {
        if (!QFile::exists(Chromium))
            QSKIP("chromium is not installed (scripts/install-deps.sh --tests installs it)");
        QTemporaryDir profile;
        QString url = dashboard_->Url();
        url.replace(
            QStringLiteral("https://"),
            QStringLiteral("https://manager:%1@").arg(QString(Password).replace(' ', "%20")));
        const QStringList tls{"--ignore-certificate-errors", "--dump-dom"};
        const QString dom = QString::fromUtf8(BrowseHeadless(url, tls, profile.path()));
        QVERIFY2(dom.contains("Updated ") && dom.contains("line-1"), qPrintable(dom.left(1500)));
        QTemporaryDir other;
        url.replace(QStringLiteral("horse"), QStringLiteral("donkey"));
        const QString refused = QString::fromUtf8(BrowseHeadless(url, tls, other.path()));
        QVERIFY(!refused.contains("line-1"));
    }

    // A browser sent to the dashboard under a foreign name gets nothing of the figures.
    void browserUnderAForeignName() {
        if (!QFile::exists(Chromium))
            QSKIP("chromium is not installed (scripts/install-deps.sh --tests installs it)");
        Dashboard plain(Uri());
        QVERIFY(plain.Port() > 0);
        QTemporaryDir profile;
        const QString dom = QString::fromUtf8(
            BrowseHeadless(QStringLiteral("http://attacker.example:%1/").arg(plain.Port()),
                           {"--host-resolver-rules=MAP attacker.example 127.0.0.1", "--dump-dom"},
                           profile.path()));
        QVERIFY2(!dom.contains("line-1") && !dom.contains("Updated "), qPrintable(dom.left(1500)));
        QVERIFY(dom.contains("misdirected_request"));
        QCOMPARE(plain.Stop().exit, 0);
    }

    void refusedConfigs_data() {
        QTest::addColumn<QByteArray>("config");
        QTest::addColumn<int>("mode");
        QTest::addColumn<QString>("listen");
        QTest::addColumn<QString>("why");
        const QByteArray good = "  manager: $2y$04$" + QByteArray(53, 'a') + '\n';
        QTest::newRow("readable by others") << Config(good) << 0644 << "127.0.0.1:0"
                                            << "may be read by others";
        QTest::newRow("a clear password")
            << Config("  manager: " + Password.toUtf8() + '\n') << 0600 << "127.0.0.1:0"
            << "is not a bcrypt hash";
        QTest::newRow("an unknown section")
            << QByteArray("http_server_config:\n  http2: false\n") << 0600 << "127.0.0.1:0"
            << "http_server_config is not taken here";
        QTest::newRow("a tab") << QByteArray("basic_auth_users:\n\tmanager: x\n") << 0600
                               << "127.0.0.1:0"
                               << "a tab";
        QTest::newRow("a user twice")
            << QByteArray("basic_auth_users:\n" + good + good) << 0600 << "127.0.0.1:0"
            << "given twice";
        QTest::newRow("a login over plain HTTP beyond loopback")
            << QByteArray("basic_auth_users:\n" + good) << 0600 << "0.0.0.0:0"
            << "give tls_server_config too";
    }

    // A configuration the dashboard must not run with ends it at start (exit 2), saying why
    // and never showing the password.
    void refusedConfigs() {
        QFETCH(QByteArray, config);
        QFETCH(int, mode);
        QFETCH(QString, listen);
        QFETCH(QString, why);
        const QString file = File("refused.yml");
        QVERIFY(WriteFile(file, config, mode));
        Station station(
            {"ledger", "dashboard", "--ledger", Uri(), "--listen", listen, "--web-config", file},
            {});
        const StationRun run = station.Finish(30000);
        QCOMPARE(run.exit, 2);
        QVERIFY2(run.err.contains(why.toUtf8()), run.err.constData());
        QVERIFY(!run.err.contains(Password.toUtf8()));
    }

    // A key file that others may read is refused too.
    void looseKeyRefused() {
        QVERIFY(QFile::copy(File("key.pem"), File("loose.pem")));
        QVERIFY(::chmod(QFile::encodeName(File("loose.pem")).constData(), 0644) == 0);
        QVERIFY(WriteFile(File("loose.yml"),
                          "tls_server_config:\n  cert_file: cert.pem\n  key_file: loose.pem\n",
                          0600));
        Station station(
            {"ledger", "dashboard", "--ledger", Uri(), "--web-config", File("loose.yml")}, {});
        const StationRun run = station.Finish(30000);
        QCOMPARE(run.exit, 2);
        QVERIFY2(run.err.contains("may be read by others"), run.err.constData());
    }
};

QTEST_GUILESS_MAIN(TestDashboardTls)
#include "tst_dashboard_tls.moc"
