// The ledger's waits bounded by the client against a private PostgreSQL server: a listener
// that never answers, a backend stopped with SIGSTOP, a row lock held by another session, an
// interrupt from another thread; the TCP settings each connection gets; the kinds of errors.

#include "ledger/interrupter.h"
#include "ledger/ledger.h"
#include "ledger/ledger_schema.h"
#include "ledger/pg_connection.h"
#include "tests/common/pg_ledger.h"
#include "tests/common/pg_suite.h"
#include "tests/common/silent_server.h"

#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>

#include <signal.h>
#include <unistd.h>

#include <memory>
#include <thread>

using namespace kestrane::ledger;
using kestrane::test::CreateLedger;
using kestrane::test::PgCluster;
using kestrane::test::SilentListener;
using kestrane::test::StoppedBackend;
using Kind = LedgerError::Kind;

Q_DECLARE_METATYPE(LedgerError::Kind)

namespace {

const QString IdA = QStringLiteral("1A2B3C4D5E6F708192A3B4C5");

// Bounds far below the defaults, far above what a loaded machine needs to notice them.
constexpr int ShortMs = 300;
// A wait that ended within this was ended by its bound, not by the server or by chance.
constexpr int WellWithinMs = 3000;

struct Failure {
    Kind kind = Kind::Local;
    QString what;
    qint64 ms = -1;
};

// What call threw, and after how long; kind Local and ms -1 when it did not throw.
template <typename Call> Failure FailureOf(Call &&call) {
    QElapsedTimer clock;
    clock.start();
    try {
        call();
    } catch (const LedgerError &error) {
        return {error.ErrorKind(), QString::fromUtf8(error.what()), clock.elapsed()};
    }
    return {};
}

} // namespace

class TestLedgerBounds : public QObject {
    Q_OBJECT

    std::unique_ptr<PgCluster> cluster_;
    QTemporaryDir dir_;
    int serial_ = 0;
    QString db_;

    QString FreshLedger() {
        db_ = QStringLiteral("b%1").arg(++serial_);
        return CreateLedger(*cluster_, db_);
    }
    QString Sql(const QString &sql) { return QString::fromUtf8(cluster_->Sql(sql, db_)).trimmed(); }
    // The backend of the newest connection of ours to the test's database.
    int NewestBackend() {
        return Sql("SELECT pid FROM pg_stat_activity WHERE datname = current_database() AND "
                   "application_name = 'kestrane-station' ORDER BY backend_start DESC LIMIT 1")
            .toInt();
    }
    // Waits (briefly, polling) until the server's cancel (SIGINT) waits for backend pid, which
    // is stopped.
    static bool CancelArrived(int pid) {
        return QTest::qWaitFor(
            [&] {
                QFile status(QStringLiteral("/proc/%1/status").arg(pid));
                if (!status.open(QIODevice::ReadOnly))
                    return false;
                for (const QByteArray &line : status.readAll().split('\n'))
                    if (line.startsWith("ShdPnd:") || line.startsWith("SigPnd:"))
                        if (line.mid(7).trimmed().toULongLong(nullptr, 16) & (1ull << (SIGINT - 1)))
                            return true;
                return false;
            },
            10000);
    }
    // Waits (briefly, polling) until backend pid has ended.
    bool Ended(int pid) {
        return QTest::qWaitFor(
            [&] {
                return Sql(QStringLiteral("SELECT count(*) FROM pg_stat_activity WHERE pid = %1")
                               .arg(pid)) == "0";
            },
            10000);
    }

private slots:
    void initTestCase() {
        QVERIFY(dir_.isValid());
        KESTRANE_START_PG_CLUSTER(cluster_);
    }
    void cleanupTestCase() { cluster_.reset(); }

    // A listener that takes the connection and never answers ends the connect within its
    // bound, for a plain connection and for a station's record alike.
    void silentListener_data() {
        QTest::addColumn<bool>("throughLedger");
        QTest::newRow("connection") << false;
        QTest::newRow("ledger record") << true;
    }
    void silentListener() {
        QFETCH(bool, throughLedger);
        const SilentListener listener;
        if (listener.Port() == 0)
            QSKIP("no TCP socket on 127.0.0.1 here");
        const LedgerBounds bounds{ShortMs, ShortMs};
        Ledger ledger(listener.Conninfo(), "line-1", bounds);
        PgConnection connection(bounds);
        const Failure failure = FailureOf([&] {
            if (throughLedger)
                ledger.Record(IdA, "ttyUSB0");
            else
                connection.Open(listener.Conninfo());
        });
        QCOMPARE(failure.kind, Kind::Unreachable);
        QVERIFY2(failure.ms >= ShortMs - 50 && failure.ms < WellWithinMs,
                 qPrintable(QString::number(failure.ms)));
        QVERIFY2(failure.what.startsWith("cannot reach the ledger") &&
                     failure.what.contains("no answer within 0.3 s"),
                 qPrintable(failure.what));
        QVERIFY(!connection.IsOpen());
    }

    // connect_timeout in the connection text wins over the bound, as libpq reads it.
    void connectTimeoutInText() {
        const SilentListener listener;
        if (listener.Port() == 0)
            QSKIP("no TCP socket on 127.0.0.1 here");
        PgConnection connection({60000, ShortMs});
        // libpq takes 1 s as 2 s: the shortest a text can ask for.
        const Failure failure =
            FailureOf([&] { connection.Open(listener.Conninfo() + " connect_timeout=1"); });
        QCOMPARE(failure.kind, Kind::Unreachable);
        QVERIFY2(failure.what.contains("within 2 s") && failure.ms < 2000 + WellWithinMs,
                 qPrintable(failure.what));
    }

    // A statement on a stopped backend ends within its bound and closes the session; the
    // server itself is fine, and a new connection works.
    void stoppedBackend_data() {
        QTest::addColumn<bool>("script");
        QTest::newRow("statement") << false;
        QTest::newRow("script") << true;
    }
    void stoppedBackend() {
        QFETCH(bool, script);
        const QString conninfo = FreshLedger();
        PgConnection connection({LedgerBounds::DefaultConnectMs, ShortMs});
        connection.Open(conninfo);
        StoppedBackend stopped(connection.BackendPid());
        if (!stopped.Stopped())
            QSKIP("cannot stop the server's backend from this user");
        const Failure failure = FailureOf([&] {
            if (script)
                connection.ExecScript("SELECT 1; SELECT 2");
            else
                connection.Exec("SELECT $1::int", {QByteArray("1")});
        });
        QCOMPARE(failure.kind, Kind::NoAnswer);
        QVERIFY2(failure.ms >= ShortMs - 50 && failure.ms < WellWithinMs,
                 qPrintable(QString::number(failure.ms)));
        QVERIFY2(failure.what.contains("did not answer within 0.3 s"), qPrintable(failure.what));
        QVERIFY(!connection.IsOpen());
        stopped.Resume();
        PgConnection again;
        again.Open(conninfo);
        QCOMPARE(again.Exec("SELECT 41 + 1").Value(0, 0), QByteArray("42"));
    }

    // A record that got no answer in time (its backend stopped, or waiting for a row another
    // session holds) fails within the bound and is cancelled on the server. A backend that waits
    // for the row takes the cancel and ends: the record is settled as not made. A stopped one
    // takes it only when it runs again, and a cancel that comes before the statement is read is
    // no cancel: meanwhile the record stays unsettled however often the station connects, and
    // once that backend is gone it is settled: its row found by its token.
    void recordWithoutAnswer_data() {
        QTest::addColumn<bool>("stopBackend");
        QTest::newRow("backend stopped") << true;
        QTest::newRow("row held by another session") << false;
    }
    void recordWithoutAnswer() {
        QFETCH(bool, stopBackend);
        const QString conninfo = FreshLedger();
        const QString file = dir_.filePath(QStringLiteral("u%1").arg(++serial_));
        Ledger ledger(conninfo, "line-1", {LedgerBounds::DefaultConnectMs, ShortMs});
        ledger.KeepUnsettledIn(file);
        ledger.Connect();
        const int backend = NewestBackend();
        QVERIFY(backend > 0);
        PgConnection other;
        other.Open(conninfo);
        StoppedBackend stopped(stopBackend ? backend : 0);
        if (stopBackend && !stopped.Stopped())
            QSKIP("cannot stop the server's backend from this user");
        if (!stopBackend) {
            other.Exec("BEGIN");
            other.Exec("INSERT INTO devices (cpu_id, station, port, attempt_token) "
                       "VALUES ($1, 'line-2', 'ttyUSB9', 'other')",
                       {IdA.toUtf8()});
        }
        const Failure failure = FailureOf([&] { ledger.Record(IdA, "ttyUSB0"); });
        QCOMPARE(failure.kind, Kind::NoAnswer);
        QVERIFY2(failure.ms >= ShortMs - 50 && failure.ms < WellWithinMs,
                 qPrintable(QString::number(failure.ms)));
        QVERIFY2(failure.what.contains("settled when the ledger answers again"),
                 qPrintable(failure.what));
        if (!stopBackend) {
            QVERIFY(Ended(backend));
            other.Exec("ROLLBACK");
            ledger.Connect();
            QVERIFY(!QFileInfo::exists(file));
            QCOMPARE(Sql("SELECT count(*) FROM devices"), QString("0"));
            const std::vector<Settlement> settled = ledger.TakeSettlements();
            QCOMPARE(settled.size(), size_t(1));
            QCOMPARE(settled[0].result, Settlement::Result::NotRecorded);
            return;
        }

        // A new connection while the backend left waiting is there settles nothing.
        ledger.Connect();
        ledger.Connect();
        QVERIFY(QFileInfo(file).size() > 0);
        QCOMPARE(Sql("SELECT count(*) FROM attempts"), QString("0"));
        QVERIFY(ledger.TakeSettlements().empty());

        // Resumed, or the row given up: the backend left waiting writes our row and ends.
        stopped.Resume();
        if (!stopBackend)
            other.Exec("ROLLBACK");
        QVERIFY(Ended(backend));
        ledger.Connect();
        QVERIFY(!QFileInfo::exists(file));
        QCOMPARE(Sql("SELECT station, port FROM devices"), QString("line-1|ttyUSB0"));
        const std::vector<Settlement> settled = ledger.TakeSettlements();
        QCOMPARE(settled.size(), size_t(1));
        QCOMPARE(settled[0].port, QString("ttyUSB0"));
        QVERIFY(!settled[0].earlier);
        QCOMPARE(settled[0].result, Settlement::Result::Recorded);
    }

    // A release given up on at the statement bound while its backend was frozen is cancelled
    // on the server: a backend stopped while it waited for the device's row takes the cancel
    // when it runs again and counts nothing. One stopped before it read the release takes it as
    // no cancel (nothing was under way) and counts it when it runs again: the end of the run
    // says which, as the ledger kept it.
    void releaseAbandoned_data() {
        QTest::addColumn<bool>("waitsForRow");
        QTest::addColumn<QString>("count");
        QTest::addColumn<QString>("told");
        QTest::newRow("stopped waiting for the device's row") << true << "0"
                                                              << "did not count";
        QTest::newRow("stopped before it read the release")
            << false << "1"
            << "counts as one of the device's releases";
    }
    void releaseAbandoned() {
        QFETCH(bool, waitsForRow);
        QFETCH(QString, count);
        QFETCH(QString, told);
        const QString conninfo = FreshLedger();
        Sql("INSERT INTO devices (cpu_id, station, port, attempt_token) VALUES ('" + IdA +
            "', 'import', 'ids.xlsx', 't0')");
        Sql("INSERT INTO keys (cpu_id, key, source) VALUES ('" + IdA +
            "', decode(repeat('5a', 32), 'hex'), 'test')");
        // Time enough to stop the backend once it waits, also on a loaded machine.
        Ledger ledger(conninfo, "line-1",
                      {LedgerBounds::DefaultConnectMs, waitsForRow ? WellWithinMs : ShortMs});
        ledger.Connect();
        const int backend = NewestBackend();
        PgConnection other;
        other.Open(conninfo);
        PgConnection watcher;
        watcher.Open(conninfo);
        std::unique_ptr<StoppedBackend> stopped;
        if (waitsForRow) {
            other.Exec("BEGIN");
            other.Exec("SELECT 1 FROM devices FOR UPDATE");
        } else {
            stopped = std::make_unique<StoppedBackend>(backend);
        }
        Failure failure;
        std::thread releasing(
            [&] { failure = FailureOf([&] { ledger.ReleaseKey(IdA, "ttyUSB0"); }); });
        bool waiting = true;
        if (waitsForRow) {
            waiting = QTest::qWaitFor(
                [&] {
                    return watcher
                               .Exec("SELECT wait_event_type FROM pg_stat_activity WHERE pid = $1",
                                     {QByteArray::number(backend)})
                               .Value(0, 0) == "Lock";
                },
                WellWithinMs);
            stopped = std::make_unique<StoppedBackend>(backend);
        }
        releasing.join();
        QVERIFY(waiting);
        if (!stopped->Stopped())
            QSKIP("cannot stop the server's backend from this user");
        QCOMPARE(failure.kind, Kind::NoAnswer);
        const bool cancelled = CancelArrived(backend);
        if (waitsForRow)
            other.Exec("ROLLBACK");
        stopped->Resume();
        QVERIFY(Ended(backend));
        QCOMPARE(Sql("SELECT release_count FROM devices"), count);
        QVERIFY(cancelled);
        const QStringList lines = ledger.AbandonedReleases();
        QCOMPARE(lines.size(), 1);
        QVERIFY2(lines[0].contains(told), qPrintable(lines[0]));
        QVERIFY(ledger.AbandonedReleases().isEmpty());
    }

    // Another thread's interrupt ends a wait the server would never end, well before its
    // bound, and closes the connection.
    void interrupted_data() {
        QTest::addColumn<bool>("connecting");
        QTest::newRow("statement on a stopped backend") << false;
        QTest::newRow("connect to a silent listener") << true;
    }
    void interrupted() {
        QFETCH(bool, connecting);
        const SilentListener listener;
        PgConnection connection({60000, 60000});
        std::unique_ptr<StoppedBackend> stopped;
        if (!connecting) {
            connection.Open(FreshLedger());
            stopped = std::make_unique<StoppedBackend>(connection.BackendPid());
            if (!stopped->Stopped())
                QSKIP("cannot stop the server's backend from this user");
        } else if (listener.Port() == 0) {
            QSKIP("no TCP socket on 127.0.0.1 here");
        }
        Interrupter interrupter;
        connection.SetInterrupter(&interrupter);
        std::thread signaller([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            interrupter.Signal();
        });
        const Failure failure = FailureOf([&] {
            if (connecting)
                connection.Open(listener.Conninfo());
            else
                connection.Exec("SELECT 1");
        });
        signaller.join();
        QCOMPARE(failure.kind, Kind::Interrupted);
        QVERIFY2(failure.ms < 1000, qPrintable(QString::number(failure.ms)));
        QVERIFY2(failure.what.contains("interrupted"), qPrintable(failure.what));
        QVERIFY(!connection.IsOpen());
        // Signalled, every wait ends at once; reset, they run again.
        QVERIFY(interrupter.Signalled());
        interrupter.Reset();
        QVERIFY(!interrupter.Signalled());
    }

    // Every connection gets keepalives and a user timeout unless its text says otherwise.
    void tcpSettings_data() {
        QTest::addColumn<QString>("extra"); // appended to the key/value text; "uri:" a query
        QTest::addColumn<QString>("keyword");
        QTest::addColumn<QString>("value");
        QTest::newRow("keepalives") << ""
                                    << "keepalives"
                                    << "1";
        QTest::newRow("idle") << ""
                              << "keepalives_idle"
                              << "5";
        QTest::newRow("interval") << ""
                                  << "keepalives_interval"
                                  << "2";
        QTest::newRow("count") << ""
                               << "keepalives_count"
                               << "3";
        QTest::newRow("user timeout") << ""
                                      << "tcp_user_timeout"
                                      << "10000";
        QTest::newRow("application") << ""
                                     << "application_name"
                                     << "kestrane-station";
        QTest::newRow("idle given") << " keepalives_idle=30"
                                    << "keepalives_idle"
                                    << "30";
        QTest::newRow("keepalives off") << " keepalives=0"
                                        << "keepalives"
                                        << "0";
        QTest::newRow("user timeout in a URI") << "uri:tcp_user_timeout=2500"
                                               << "tcp_user_timeout"
                                               << "2500";
    }
    void tcpSettings() {
        QFETCH(QString, extra);
        QFETCH(QString, keyword);
        QFETCH(QString, value);
        const QString conninfo = extra.startsWith("uri:") ? cluster_->Uri() + u'&' + extra.mid(4)
                                                          : cluster_->Conninfo() + extra;
        PgConnection connection;
        connection.Open(conninfo);
        QCOMPARE(connection.Setting(keyword.toLatin1().constData()), value.toLatin1());
    }

    // Callers tell failures apart by kind: refused keeps the SQLSTATE and the session; a
    // session the server ended is lost; no server is unreachable.
    void errorKinds_data() {
        QTest::addColumn<QString>("fault");
        QTest::addColumn<Kind>("kind");
        QTest::addColumn<QByteArray>("state"); // "*": either 57P01 or none, as the race goes
        QTest::addColumn<bool>("stillOpen");
        QTest::newRow("refused") << "no table" << Kind::Refused << QByteArray("42P01") << true;
        QTest::newRow("ended by the server")
            << "terminated" << Kind::ConnectionLost << QByteArray("*") << false;
        QTest::newRow("no server") << "no server" << Kind::Unreachable << QByteArray() << false;
    }
    // A server that answers and will not let the role in is told apart from one out of reach,
    // naming what to check; its password is never in the message.
    void loginRefused_data() {
        QTest::addColumn<QString>("user");
        QTest::addColumn<QString>("db");
        QTest::addColumn<QByteArray>("password"); // PGPASSWORD; empty: none anywhere
        QTest::addColumn<QString>("why");
        QTest::newRow("wrong password")
            << "pw_role"
            << "postgres" << QByteArray("hunter2-wrong") << "authentication failed";
        QTest::newRow("no password") << "pw_role"
                                     << "postgres" << QByteArray() << "password";
        QTest::newRow("unknown role") << "nobody_here"
                                      << "postgres" << QByteArray() << "role";
        QTest::newRow("unknown database") << "postgres"
                                          << "no_such_db" << QByteArray() << "database";
    }
    void loginRefused() {
        QFETCH(QString, user);
        QFETCH(QString, db);
        QFETCH(QByteArray, password);
        QFETCH(QString, why);
        static const bool prepared =
            !cluster_->Sql("CREATE ROLE pw_role LOGIN PASSWORD 'right-one'").isNull() &&
            cluster_->RequirePassword("pw_role");
        QVERIFY(prepared);
        const QByteArray passfile = qgetenv("PGPASSFILE");
        qputenv("PGPASSFILE", dir_.filePath("no-pgpass").toUtf8());
        if (password.isEmpty())
            qunsetenv("PGPASSWORD");
        else
            qputenv("PGPASSWORD", password);
        const struct Restore {
            QByteArray passfile;
            ~Restore() {
                qunsetenv("PGPASSWORD");
                if (passfile.isNull())
                    qunsetenv("PGPASSFILE");
                else
                    qputenv("PGPASSFILE", passfile);
            }
        } restore{passfile};
        PgConnection connection;
        try {
            connection.Open(
                QStringLiteral("host=%1 dbname=%2 user=%3").arg(cluster_->SocketDir(), db, user));
            QFAIL("the login was let in");
        } catch (const LedgerError &error) {
            const QString message = QString::fromUtf8(error.what());
            QCOMPARE(error.ErrorKind(), Kind::LoginRefused);
            QVERIFY2(message.contains("refused the login") && message.contains(why) &&
                         message.contains("pg_hba.conf") && !message.contains("cannot reach"),
                     qPrintable(message));
            QVERIFY(!message.contains("hunter2"));
        }
    }

    void errorKinds() {
        QFETCH(QString, fault);
        QFETCH(Kind, kind);
        QFETCH(QByteArray, state);
        QFETCH(bool, stillOpen);
        PgConnection connection;
        const QString conninfo = fault == "no server"
                                     ? QStringLiteral("host=%1 dbname=none user=postgres")
                                           .arg(dir_.filePath("no-server"))
                                     : cluster_->Conninfo();
        try {
            connection.Open(conninfo);
            if (fault == "terminated")
                cluster_->Sql(
                    QStringLiteral("SELECT pg_terminate_backend(%1)").arg(connection.BackendPid()));
            connection.Exec("SELECT * FROM no_such_table");
            QFAIL("no failure");
        } catch (const LedgerError &error) {
            QCOMPARE(error.ErrorKind(), kind);
            // The server's last word, or a send that found the socket closed first.
            if (state == "*")
                QVERIFY(error.SqlState() == "57P01" || error.SqlState().isEmpty());
            else
                QCOMPARE(error.SqlState(), state);
        }
        QCOMPARE(connection.IsOpen(), stillOpen);
    }
};

QTEST_GUILESS_MAIN(TestLedgerBounds)
#include "tst_ledger_bounds.moc"
