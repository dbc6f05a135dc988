// The station's parts that need no device: key fingerprints, exit codes, the operator's
// answers and the routing of the shared workbook's reports.

#include "exit_codes.h"
#include "job_books.h"
#include "station_operator.h"

#include <QTest>

using namespace kestrane;
using namespace kestrane::station;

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

    // The IAP reminder is answered OK, a question No: the station never overwrites.
    void operatorAnswers() {
        StationOperator ui;
        QStringList statuses;
        ui.OnStatus = [&](const QString &text) { statuses << text; };
        QCOMPARE(ui.PlainMessageBox("Make Sure Machine In IAP Mode!", "Prompt", BoxIcon::Question,
                                    BoxButtons::Ok),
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
};

QTEST_GUILESS_MAIN(TestStationParts)
#include "tst_station_parts.moc"
