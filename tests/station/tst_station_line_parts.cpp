// The station's side of the ledger without a server: records settled after their answer was
// lost, as the operator hears of them and as the ledger keeps them.

#include "station/line/ledger_link.h"

#include <QHash>
#include <QTest>

using namespace kestrane;
using namespace kestrane::station;

class TestStationLineParts : public QObject {
    Q_OBJECT

private slots:
    // A record settled after its answer was lost: the operator hears of an earlier run's only,
    // and the ledger keeps it as the record job's result would have been, with the slot of this
    // run's port (an earlier run's slot is not known); one that did not happen is a device to do
    // again, and no attempt.
    void settlements_data() {
        QTest::addColumn<int>("result");
        QTest::addColumn<bool>("earlier");
        QTest::addColumn<QString>("port");
        QTest::addColumn<QString>("notice"); // a part of it; empty for none
        QTest::addColumn<QString>("code");   // of the attempt; empty for none
        QTest::addColumn<QString>("message");
        QTest::addColumn<QString>("slot");
        using R = ledger::Settlement::Result;
        QTest::newRow("earlier, recorded") << int(R::Recorded) << true << "ttyUSB1"
                                           << "the record of an earlier run is in the ledger"
                                           << "ok"
                                           << "Read CPU ID Successfully! (settled by a later run"
                                           << "";
        QTest::newRow("earlier, another record") << int(R::AlreadyThere) << true << "ttyUSB1"
                                                 << "found another record of it"
                                                 << "duplicate"
                                                 << "CPU ID Repeat! (settled by a later run"
                                                 << "";
        QTest::newRow("earlier, not recorded") << int(R::NotRecorded) << true << "ttyUSB1"
                                               << "do this device again"
                                               << ""
                                               << ""
                                               << "";
        QTest::newRow("this run, recorded") << int(R::Recorded) << false << "ttyUSB1"
                                            << ""
                                            << "ok"
                                            << "Read CPU ID Successfully! (settled on reconnect"
                                            << "left";
        QTest::newRow("this run, a port without a slot")
            << int(R::Recorded) << false << "ttyUSB2"
            << ""
            << "ok"
            << "Read CPU ID Successfully! (settled on reconnect"
            << "";
        QTest::newRow("this run, not recorded") << int(R::NotRecorded) << false << "ttyUSB1"
                                                << ""
                                                << ""
                                                << ""
                                                << "";
    }
    void settlements() {
        QFETCH(int, result);
        QFETCH(bool, earlier);
        QFETCH(QString, notice);
        QFETCH(QString, code);
        QFETCH(QString, message);
        QFETCH(QString, port);
        QFETCH(QString, slot);
        const ledger::Settlement settlement{"1A2B3C4D", port, earlier,
                                            ledger::Settlement::Result(result)};
        const QString told = SettlementNotice(settlement);
        QCOMPARE(told.isEmpty(), notice.isEmpty());
        QVERIFY2(notice.isEmpty() ||
                     (told.startsWith("1A2B3C4D (port " + port + "): ") && told.contains(notice)),
                 qPrintable(told));
        // This run's slots: ttyUSB1 is one, ttyUSB2 is none.
        const QHash<QString, QString> slotNames{{"ttyUSB1", "left"}, {"ttyUSB3", "right"}};
        const std::optional<ledger::AttemptRow> attempt = SettledAttempt(settlement, slotNames);
        QCOMPARE(attempt.has_value(), !code.isEmpty());
        if (!attempt)
            return;
        QCOMPARE(attempt->job, QString("record"));
        QCOMPARE(attempt->code, code);
        QVERIFY2(attempt->message.startsWith(message), qPrintable(attempt->message));
        QCOMPARE(attempt->cpuId, QString("1A2B3C4D"));
        QCOMPARE(attempt->port, port);
        QCOMPARE(attempt->slot, slot);
    }
};

QTEST_GUILESS_MAIN(TestStationLineParts)
#include "tst_station_line_parts.moc"
