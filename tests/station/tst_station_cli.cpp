// kestrane-station's command line itself: the help and the exit statuses it lists.

#include "station_run.h"

#include <QRegularExpression>
#include <QTest>

using namespace kestrane::test;

class TestStationCli : public QObject {
    Q_OBJECT

private slots:
    // Restated from the README's table: scripts branch on these numbers and words.
    void helpListsEveryExitStatus_data() {
        QTest::addColumn<int>("exit");
        QTest::addColumn<QString>("codes");
        QTest::newRow("0") << 0 << "ok:";
        QTest::newRow("1") << 1 << "several ports";
        QTest::newRow("2") << 2 << "usage:";
        QTest::newRow("3") << 3 << "port_error:";
        QTest::newRow("4") << 4 << "timeout:";
        QTest::newRow("5") << 5 << "duplicate:";
        QTest::newRow("6") << 6 << "no_key or key_format:";
        QTest::newRow("7") << 7 << "key_mismatch or device_refused:";
        QTest::newRow("8") << 8 << "upload_failed:";
        QTest::newRow("9") << 9 << "workbook_error:";
        QTest::newRow("10") << 10 << "ledger_error:";
        QTest::newRow("11") << 11 << "log_error:";
        QTest::newRow("12") << 12 << "interrupted:";
        QTest::newRow("13") << 13 << "blocked:";
    }
    void helpListsEveryExitStatus() {
        QFETCH(int, exit);
        QFETCH(QString, codes);
        const StationRun run = RunStation({"--help"});
        QCOMPARE(run.exit, 0);
        const QRegularExpression line(
            QStringLiteral("\n *%1  %2 ?\\S").arg(exit).arg(QRegularExpression::escape(codes)));
        QVERIFY2(QString::fromUtf8(run.out).contains(line), run.out.constData());
    }
};

QTEST_GUILESS_MAIN(TestStationCli)
#include "tst_station_cli.moc"
