// The station's run without a device program: key fingerprints, the operator's answers,
// the routing of the shared workbook's reports, a loop's port session stopped or timed, and
// the run log when its file is rotated, full or left unfinished.

#include "station/run/job_books.h"
#include "station/run/port_session.h"
#include "station/run/run_log.h"
#include "station/run/station_operator.h"
#include "tests/common/pty_pair.h"
#include "tests/common/sim_frames.h"
#include "tests/common/test_files.h"

#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>
#include <sys/resource.h>

using namespace kestrane;
using namespace kestrane::station;

namespace {

JobResult ResultOn(const QString &port) {
    return {port,          "read-id", ResultCode::Ok, "Read CPU ID Successfully!", "1A2B", 12, {},
            Outcome::None, {}};
}

// The ports of the log's lines, in order; "?" for a line that is not a JSON object.
QStringList PortsIn(const QString &path) {
    QStringList ports;
    for (const QByteArray &line : test::ReadFile(path).split('\n')) {
        if (line.isEmpty())
            continue;
        const QJsonDocument doc = QJsonDocument::fromJson(line);
        ports << (doc.isObject() ? doc.object().value("port").toString() : QString("?"));
    }
    return ports;
}

// A loop's read-id on a port whose device the test plays; the session's results land in
// results.
struct LoopPort {
    test::PtyPair pty;
    StationOperator fallback;
    RoutedOperator router{fallback};
    FixedBooks books{nullptr, nullptr};
    PortSession session{pty.SlavePath(), QString(), 115200, books, router, Job::ReadId, 1};
    QSet<QString> handled;
    std::vector<JobResult> results;

    LoopPort() {
        QObject::connect(&session, &PortSession::Finished, &session,
                         [this](const JobResult &result) { results.push_back(result); });
    }
    // Starts the loop and waits for its first request; true when it came.
    bool Polled() {
        session.StartLoop(handled);
        // The request leaves after the send path's pause, which runs on the event loop.
        QByteArray request;
        QElapsedTimer clock;
        clock.start();
        while (request.size() < 10 && clock.elapsed() < 3000) {
            QCoreApplication::processEvents();
            request += pty.Read(10 - int(request.size()), 20);
        }
        return request.toHex(' ').toUpper() == test::sim_frames::ReadCpuId.toLatin1();
    }
    void Answer() { pty.Write(QByteArray::fromHex(test::sim_frames::CpuIdReply.toLatin1())); }
};

} // namespace

class TestStationRunParts : public QObject {
    Q_OBJECT

private slots:
    void fingerprint_data() {
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("fingerprint");
        // SHA-256 of the bytes 00 01 ... 1F, computed elsewhere.
        const QString key =
            QStringLiteral("000102030405060708090A0B0C0D0E0F101112131415161718191A1B1C1D1E1F");
        QTest::newRow("uppercase") << key << "630dcd2966c43366";
        QTest::newRow("lowercase") << key.toLower() << "630dcd2966c43366";
        QTest::newRow("63 digits") << key.left(63) << "";
        QTest::newRow("not hex") << QString(key).replace(0, 1, u'G') << "";
        QTest::newRow("empty") << QString() << "";
    }
    void fingerprint() {
        QFETCH(QString, key);
        QFETCH(QString, fingerprint);
        QCOMPARE(KeyFingerprint(key), fingerprint);
    }

    // A box that tells is answered OK, a question No: the station never overwrites.
    void operatorAnswers() {
        StationOperator ui;
        QStringList statuses;
        ui.OnStatus = [&](const QString &text) { statuses << text; };
        QCOMPARE(
            ui.PlainMessageBox("Please Open Excel!", "Prompt", BoxIcon::Warning, BoxButtons::Ok),
            BoxAnswer::Ok);
        QCOMPARE(ui.AppMessageBox("Excel File Exists,Whether To Cover?", "Notice",
                                  BoxIcon::Question, BoxButtons::YesNo),
                 BoxAnswer::No);
        QCOMPARE(ui.LastBox(), QString("Excel File Exists,Whether To Cover?"));
        ui.SetStatus("Read Key");
        QCOMPARE(ui.Status(), QString("Read Key"));
        QCOMPARE(statuses, QStringList{"Read Key"});
    }

    // A device that answered before the stop gets its result: the answer already on the line
    // is read before the port goes.
    void stopTakesAnAnswerAlreadyThere() {
        LoopPort port;
        QVERIFY(port.pty.IsValid());
        QVERIFY(port.Polled());
        port.Answer();
        // The answer is on its way through the terminal; the stop comes before the event loop
        // has looked at it, as a signal may.
        QThread::msleep(20);
        port.session.Stop(ResultCode::Interrupted, "Interrupted");
        QTRY_COMPARE(port.results.size(), size_t(1));
        QCOMPARE(port.results[0].code, ResultCode::Ok);
        QCOMPARE(port.results[0].cpuId, QString("1A2B3C4D5E6F708192A3B4C5"));
    }

    // A loop's job counts its time from its first byte to the device, the poll that found it,
    // to its outcome.
    void loopJobTimeIsTheJobs() {
        LoopPort port;
        QVERIFY(port.pty.IsValid());
        QVERIFY(port.Polled());
        constexpr int AnswerMs = 150;
        QTest::qWait(AnswerMs);
        port.Answer();
        QTRY_COMPARE(port.results.size(), size_t(1));
        QCOMPARE(port.results[0].code, ResultCode::Ok);
        QVERIFY2(port.results[0].durationMs >= AnswerMs,
                 qPrintable(QString::number(port.results[0].durationMs)));
        port.session.Stop(ResultCode::Interrupted, "Interrupted");
    }

    // Reports of the shared engines reach the port that is using them, and only for the call.
    void routing() {
        StationOperator fallback, first, second;
        RoutedOperator router(fallback);
        router.Route(&first);
        router.SetStatus("CPU ID Repeat!");
        router.Route(&second);
        router.PlainMessageBox("Please Open Excel!", "Prompt", BoxIcon::Question, BoxButtons::Ok);
        router.Route(nullptr);
        router.SetStatus("File Already Open!");
        QCOMPARE(first.Status(), QString("CPU ID Repeat!"));
        QCOMPARE(second.LastBox(), QString("Please Open Excel!"));
        QVERIFY(second.Status().isEmpty());
        QCOMPARE(fallback.Status(), QString("File Already Open!"));
    }

    void logRotated_data() {
        QTest::addColumn<QString>("rotation");
        QTest::newRow("renamed") << "rename";
        QTest::newRow("deleted") << "delete";
        QTest::newRow("copied and truncated") << "copytruncate";
    }

    // A log rotated while the station runs: the next results go to the file at the log's
    // path, not into one that was moved away or deleted.
    void logRotated() {
        QFETCH(QString, rotation);
        QTemporaryDir dir;
        const QString path = dir.filePath("station.log");
        const QString old = dir.filePath("station.log.1");
        RunLog log;
        QVERIFY(log.Open(path));
        QVERIFY(log.Append(ResultOn("p1"), "line-1"));
        if (rotation == "rename")
            QVERIFY(QFile::rename(path, old));
        if (rotation == "delete")
            QVERIFY(QFile::remove(path));
        if (rotation == "copytruncate") {
            QVERIFY(QFile::copy(path, old));
            QFile file(path);
            QVERIFY(file.resize(0));
        }
        QVERIFY(log.Append(ResultOn("p2"), "line-1"));
        QVERIFY(log.Append(ResultOn("p3"), "line-1"));
        QCOMPARE(PortsIn(path), QStringList({"p2", "p3"}));
        if (rotation != "delete")
            QCOMPARE(PortsIn(old), QStringList({"p1"}));
    }

    // A line a killed run left unfinished: the next run's lines stand on their own.
    void logLeftUnfinished() {
        QTemporaryDir dir;
        const QString path = dir.filePath("station.log");
        QVERIFY(test::WriteFile(path, "{\"port\":\"p0\"}\n{\"port\":\"p1\",\"ti"));
        RunLog log;
        QVERIFY(log.Open(path));
        QVERIFY(log.Append(ResultOn("p2"), "line-1"));
        QCOMPARE(PortsIn(path), QStringList({"p0", "?", "p2"}));
    }

    // A disk that fills up halfway through a line: the station stops (false), and the half line
    // is taken back, so that the log holds whole lines only.
    void logFullHalfwayThroughALine() {
        QTemporaryDir dir;
        const QString path = dir.filePath("station.log");
        RunLog log;
        QVERIFY(log.Open(path));
        QVERIFY(log.Append(ResultOn("p1"), "line-1"));
        const qint64 size = QFileInfo(path).size();
        // The file size limit plays the full disk: a write past it stops short (EFBIG).
        rlimit before{};
        QVERIFY(::getrlimit(RLIMIT_FSIZE, &before) == 0);
        const auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
        rlimit limited = before;
        limited.rlim_cur = rlim_t(size + 20);
        QVERIFY(::setrlimit(RLIMIT_FSIZE, &limited) == 0);
        const bool appended = log.Append(ResultOn("p2"), "line-1");
        QVERIFY(::setrlimit(RLIMIT_FSIZE, &before) == 0);
        std::signal(SIGXFSZ, oldHandler);
        QVERIFY(!appended);
        QVERIFY2(log.Error().contains(path), qPrintable(log.Error()));
        QCOMPARE(QFileInfo(path).size(), size);
        QCOMPARE(PortsIn(path), QStringList({"p1"}));
    }
};

QTEST_GUILESS_MAIN(TestStationRunParts)
#include "tst_station_run_parts.moc"
