// The station's parts that need no device: key fingerprints, exit codes, the operator's
// answers, the routing of the shared workbook's reports, and the run log when its file is
// rotated, full or left unfinished.

#include "exit_codes.h"
#include "job_books.h"
#include "ledger_link.h"
#include "run_log.h"
#include "station_operator.h"
#include "test_files.h"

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
    return {port, "read-id", "ok", "Read CPU ID Successfully!", "1A2B", 12, {}};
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

} // namespace

class TestStationParts : public QObject {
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

    void exitCodes_data() {
        QTest::addColumn<QString>("code");
        QTest::addColumn<int>("exit");
        QTest::newRow("ok") << "ok" << 0;
        QTest::newRow("port_error") << "port_error" << 3;
        QTest::newRow("timeout") << "timeout" << 4;
        QTest::newRow("duplicate") << "duplicate" << 5;
        QTest::newRow("no_key") << "no_key" << 6;
        QTest::newRow("key_format") << "key_format" << 6;
        QTest::newRow("key_mismatch") << "key_mismatch" << 7;
        QTest::newRow("device_refused") << "device_refused" << 7;
        QTest::newRow("upload_failed") << "upload_failed" << 8;
        QTest::newRow("workbook_error") << "workbook_error" << 9;
        QTest::newRow("log_error") << "log_error" << 11;
        QTest::newRow("interrupted") << "interrupted" << 12;
        // Never success for a word the table does not know.
        QTest::newRow("unknown") << "something_new" << 3;
    }
    void exitCodes() {
        QFETCH(QString, code);
        QFETCH(int, exit);
        QCOMPARE(ExitCodeFor(code), exit);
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

    // A record settled after its answer was lost: the operator hears of an earlier run's only,
    // and the ledger keeps it as the record job's result would have been; one that did not
    // happen is a device to do again, and no attempt.
    void settlements_data() {
        QTest::addColumn<int>("result");
        QTest::addColumn<bool>("earlier");
        QTest::addColumn<QString>("notice"); // a part of it; empty for none
        QTest::addColumn<QString>("code");   // of the attempt; empty for none
        QTest::addColumn<QString>("message");
        using R = ledger::Settlement::Result;
        QTest::newRow("earlier, recorded")
            << int(R::Recorded) << true << "the record of an earlier run is in the ledger"
            << "ok"
            << "Read CPU ID Successfully! (settled by a later run";
        QTest::newRow("earlier, another record")
            << int(R::AlreadyThere) << true << "found another record of it"
            << "duplicate"
            << "CPU ID Repeat! (settled by a later run";
        QTest::newRow("earlier, not recorded")
            << int(R::NotRecorded) << true << "do this device again"
            << ""
            << "";
        QTest::newRow("this run, recorded") << int(R::Recorded) << false << ""
                                            << "ok"
                                            << "Read CPU ID Successfully! (settled on reconnect";
        QTest::newRow("this run, not recorded") << int(R::NotRecorded) << false << ""
                                                << ""
                                                << "";
    }
    void settlements() {
        QFETCH(int, result);
        QFETCH(bool, earlier);
        QFETCH(QString, notice);
        QFETCH(QString, code);
        QFETCH(QString, message);
        const ledger::Settlement settlement{"1A2B3C4D", "ttyUSB1", earlier,
                                            ledger::Settlement::Result(result)};
        const QString told = SettlementNotice(settlement);
        QCOMPARE(told.isEmpty(), notice.isEmpty());
        QVERIFY2(notice.isEmpty() ||
                     (told.startsWith("1A2B3C4D (port ttyUSB1): ") && told.contains(notice)),
                 qPrintable(told));
        const std::optional<ledger::AttemptRow> attempt = SettledAttempt(settlement);
        QCOMPARE(attempt.has_value(), !code.isEmpty());
        if (!attempt)
            return;
        QCOMPARE(attempt->job, QString("record"));
        QCOMPARE(attempt->code, code);
        QVERIFY2(attempt->message.startsWith(message), qPrintable(attempt->message));
        QCOMPARE(attempt->cpuId, QString("1A2B3C4D"));
        QCOMPARE(attempt->port, QString("ttyUSB1"));
    }
};

QTEST_GUILESS_MAIN(TestStationParts)
#include "tst_station_parts.moc"
