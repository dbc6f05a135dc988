#pragma once
// A private PostgreSQL 15 cluster for a test: made in a temporary folder, listening only on a
// Unix socket there (never a network address, never the system's service), stopped and
// removed when the object goes. As root the server runs as the user "postgres" (it refuses
// root), which then owns the folder.

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <pwd.h>
#include <unistd.h>

namespace kestrane::test {

// The login name of this process's user: the role that peer authentication lets it be.
inline QString LoginName() {
    const passwd *entry = ::getpwuid(::geteuid());
    return entry ? QString::fromLocal8Bit(entry->pw_name) : QString();
}

class PgCluster {
public:
    static inline const QString BinDir = QStringLiteral("/usr/lib/postgresql/15/bin");
    static constexpr int WaitMs = 60000;

    // Makes and starts the cluster; Error() says why when it could not (Ok() false). Tests
    // run without fsync; a benchmark asks for the durable commits of a real server.
    explicit PgCluster(bool durable = false)
        : dir_(QDir::tempPath() + QStringLiteral("/kestrane-pg-XXXXXX")), durable_(durable) {
        if (!QFile::exists(BinDir + QStringLiteral("/initdb"))) {
            error_ = QStringLiteral("PostgreSQL 15 is not installed (%1/initdb); "
                                    "scripts/install-deps.sh installs it")
                         .arg(BinDir);
            return;
        }
        if (!dir_.isValid()) {
            error_ = QStringLiteral("no temporary folder: %1").arg(dir_.errorString());
            return;
        }
        // The server's user must reach its socket and data below the folder.
        if (::geteuid() == 0 && !Run({"chown", "postgres:postgres", dir_.path()}, false)) {
            error_ = QStringLiteral("cannot give the folder to the user postgres: ") + output_;
            return;
        }
        if (!Run({BinDir + "/initdb", "-D", DataDir(), "-A", "trust", "-U", "postgres", "-N", "-E",
                  "UTF8", "--locale=C"})) {
            error_ = QStringLiteral("initdb failed: ") + output_;
            return;
        }
        if (!Start())
            error_ = QStringLiteral("the server did not start: ") + output_;
    }
    ~PgCluster() {
        if (running_)
            Stop();
    }
    PgCluster(const PgCluster &) = delete;
    PgCluster &operator=(const PgCluster &) = delete;

    bool Ok() const { return error_.isEmpty(); }
    const QString &Error() const { return error_; }
    // The folder that holds the socket.
    QString SocketDir() const { return dir_.path(); }

    // libpq key/value text for database db as the superuser postgres.
    QString Conninfo(const QString &db = QStringLiteral("postgres")) const {
        return QStringLiteral("host=%1 dbname=%2 user=postgres").arg(dir_.path(), db);
    }
    // The same as a URI.
    QString Uri(const QString &db = QStringLiteral("postgres")) const {
        return QStringLiteral("postgresql:///%1?host=%2&user=postgres").arg(db, dir_.path());
    }

    bool Start() {
        running_ =
            Run({BinDir + "/pg_ctl", "-D", DataDir(), "-l", dir_.filePath("server.log"), "-o",
                 QStringLiteral("-k %1 -c listen_addresses='' -c fsync=%2 "
                                "-c max_connections=60")
                     .arg(dir_.path(), durable_ ? "on" : "off"),
                 "-w", "-t", "60", "start"});
        return running_;
    }
    // mode: pg_ctl's shutdown mode; "immediate" ends the backends without a word to clients.
    bool Stop(const QString &mode = QStringLiteral("fast")) {
        const bool stopped =
            Run({BinDir + "/pg_ctl", "-D", DataDir(), "-m", mode, "-w", "-t", "60", "stop"});
        running_ = running_ && !stopped;
        return stopped;
    }
    bool Restart(const QString &mode = QStringLiteral("fast")) { return Stop(mode) && Start(); }

    // From now on role must give its password on the socket (SCRAM); everyone else is still
    // trusted.
    bool RequirePassword(const QString &role) {
        QFile hba(DataDir() + QStringLiteral("/pg_hba.conf"));
        if (!hba.open(QIODevice::ReadWrite))
            return false;
        const QByteArray rest = hba.readAll();
        hba.seek(0);
        hba.write("local all " + role.toUtf8() + " scram-sha-256\n" + rest);
        hba.close();
        return Run({BinDir + "/pg_ctl", "-D", DataDir(), "reload"});
    }

    // From now on the socket takes peer authentication only, as Debian's cluster does: each
    // user is the role of its login name. A test that is not root may also be "postgres",
    // which it cannot become as an administrator would (sudo -u postgres).
    bool RequirePeer() {
        QByteArray ident = "local /^(.*)$ \\1\n";
        if (::geteuid() != 0)
            ident += "local " + LoginName().toUtf8() + " postgres\n";
        return WriteConf(QStringLiteral("pg_ident.conf"), ident) &&
               WriteConf(QStringLiteral("pg_hba.conf"), "local all all peer map=local\n") &&
               Run({BinDir + "/pg_ctl", "-D", DataDir(), "reload"});
    }

    // Runs sql with psql in database db: the rows, one per line, fields split by '|'; a null
    // array (and a warning) when psql failed.
    QByteArray Sql(const QString &sql, const QString &db = QStringLiteral("postgres")) {
        if (!Run({BinDir + "/psql", "-X", "-q", "-At", "-v", "ON_ERROR_STOP=1", "-h", dir_.path(),
                  "-U", "postgres", "-d", db, "-c", sql}))
            return {};
        return stdout_.isNull() ? QByteArray("") : stdout_;
    }
    // The standard error of the last command run (psql's message for a refused statement).
    const QString &LastOutput() const { return output_; }

    // A fresh empty database; false when it could not be made.
    bool CreateDatabase(const QString &db) {
        return !Sql(QStringLiteral("CREATE DATABASE \"%1\"").arg(db)).isNull();
    }
    // The cluster's data folder (owned by the server's user).
    QString DataDir() const { return dir_.filePath(QStringLiteral("data")); }

private:
    // Replaces a configuration file of the cluster (root may write the server user's files).
    bool WriteConf(const QString &name, const QByteArray &text) {
        QFile file(DataDir() + u'/' + name);
        return file.open(QIODevice::WriteOnly | QIODevice::Truncate) &&
               file.write(text) == text.size();
    }

    // Runs the program as the server's user (root) or as ourselves.
    bool Run(QStringList command, bool asServerUser = true) {
        if (asServerUser && ::geteuid() == 0)
            command = QStringList{"runuser", "-u", "postgres", "--"} + command;
        QProcess process;
        process.setWorkingDirectory(dir_.path());
        process.start(command.takeFirst(), command);
        const bool finished = process.waitForFinished(WaitMs);
        stdout_ = process.readAllStandardOutput();
        output_ = QString::fromLocal8Bit(process.readAllStandardError());
        if (!finished) {
            process.kill();
            process.waitForFinished();
            return false;
        }
        if (process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) {
            qWarning("%s", qPrintable(output_));
            return false;
        }
        return true;
    }

    QTemporaryDir dir_;
    QString error_;
    QString output_;
    QByteArray stdout_;
    const bool durable_;
    bool running_ = false;
};

} // namespace kestrane::test
