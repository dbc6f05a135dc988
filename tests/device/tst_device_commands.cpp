// Request commands and their resends, with Timer2's ticks driven by hand.

#include "device/device_commands.h"
#include "device/wire/receive_path.h"
#include "tests/common/recording_comm.h"
#include "tests/common/recording_operator.h"
#include "tests/common/sim_frames.h"

#include <QTest>

using namespace kestrane;
using namespace kestrane::test;

namespace {

using sim_frames::CpuIdReply;

// The requests as the recording line logs their writes.
const QString ReadCpuId = "write " + sim_frames::ReadCpuId;
const QString ReadKeyFirst = "write " + sim_frames::ReadKey;
const QString ReadKeyResend = "write " + sim_frames::ReadKeyResend;

// Close, reopen and the 10 ms pause before every write.
QStringList Transmissions(const QStringList &writes) {
    QStringList log;
    for (const QString &write : writes)
        log << "stop"
            << "start"
            << "sleep 10" << write;
    return log;
}

struct Fixture {
    RecordingLink link;
    RecordingOperator ui;
    QTimer timer2;
    DeviceCommands commands{timer2, link.sendPath, ui};
    QStringList reactions;
    ReceivePath receive{[this](const uint8_t *frame) { commands.HandleReply(frame); }};

    Fixture() {
        timer2.setInterval(DeviceCommands::Timer2IntervalMs);
        commands.SetReplyReaction(
            [this](const uint8_t *frame) { reactions << QString::number(FrameCommand(frame)); });
    }
    void Receive(const QString &hex) {
        const std::vector<uint8_t> bytes = Bytes(hex);
        receive.Comm1ReceiveData(bytes.data(), static_cast<uint16_t>(bytes.size()));
    }
    void Ticks(int count) {
        for (int i = 0; i < count; ++i)
            commands.Timer2Timer();
    }
};

} // namespace

class TestDeviceCommands : public QObject {
    Q_OBJECT
private slots:
    void readCpuIdSendsOneRequest();
    void unansweredRequestGivesUpAfterFiveTransmissions_data();
    void unansweredRequestGivesUpAfterFiveTransmissions();
    void replyAfterSecondResendStopsTheSeries();
    void damagedReplyKeepsTheResendsGoing();
    void replyToAnotherCommandKeepsTheResendsGoing_data();
    void replyToAnotherCommandKeepsTheResendsGoing();
    void replyTooLongForTheReplyAreaIsTakenAsDamaged();
    void portClosedSendsNothing();
    void portClosedDuringResends();
    void requestDuringASeriesJoinsIt();
    void failedReopenAbandonsTheSend();
    void lineLostDuringResendsEndsTheSeriesOnce_data();
    void lineLostDuringResendsEndsTheSeriesOnce();
    void pauseOnTheTimerHoldsTheFrameAndTheReplyTime();
};

// The application's send path: the 10 ms pause runs on a timer (ended here by calling its
// handler), the port's deliveries are held meanwhile, and Timer2 counts from the write.
void TestDeviceCommands::pauseOnTheTimerHoldsTheFrameAndTheReplyTime() {
    RecordingComm comm;
    comm.lineRate = 9600;
    const uint8_t portOpen = 1;
    SendPath path(comm, portOpen);
    RecordingOperator ui;
    QTimer timer2;
    DeviceCommands commands(timer2, path, ui);

    const auto before = SendPath::Clock::now();
    commands.ReadCpuId();
    QCOMPARE(comm.log, (QStringList{"stop", "start", "hold"}));
    QVERIFY(path.Pausing());
    QVERIFY(!timer2.isActive());
    // Seven bytes at 9,600 baud after the pause: the answer time counts from there.
    QVERIFY(path.LineClearAt() >= before + std::chrono::microseconds(10000 + 7292));

    path.FinishPause();
    QCOMPARE(comm.log, (QStringList{"stop", "start", "hold", ReadCpuId, "release"}));
    QVERIFY(timer2.isActive());

    // A second request inside the pause of the first lets the first go before its reopen.
    commands.Timer2Timer();
    commands.Timer2Timer();
    path.FinishPause();
    QCOMPARE(comm.log.mid(5), (QStringList{"stop", "start", "hold", ReadCpuId, "release", "stop",
                                           "start", "hold", ReadCpuId, "release"}));
    QCOMPARE(comm.writes.size(), 3);
}

void TestDeviceCommands::readCpuIdSendsOneRequest() {
    Fixture f;
    f.ui.SetStatus("Read Key");
    f.commands.ReadCpuId();
    QCOMPARE(f.link.comm.log, Transmissions({ReadCpuId}));
    QCOMPARE(f.ui.status, QString());
    QVERIFY(f.timer2.isActive());
    QCOMPARE(f.commands.LastCommand(), 1);
    QCOMPARE(f.commands.RetryCount(), 0);
}

void TestDeviceCommands::unansweredRequestGivesUpAfterFiveTransmissions_data() {
    QTest::addColumn<int>("code");
    QTest::addColumn<int>("flag");
    QTest::addColumn<QStringList>("writes");
    QTest::newRow("read CPU ID") << 1 << 1
                                 << QStringList{ReadCpuId, ReadCpuId, ReadCpuId, ReadCpuId,
                                                ReadCpuId};
    QTest::newRow("read key: resends carry flag 1")
        << 4 << 0
        << QStringList{ReadKeyFirst, ReadKeyResend, ReadKeyResend, ReadKeyResend, ReadKeyResend};
}

void TestDeviceCommands::unansweredRequestGivesUpAfterFiveTransmissions() {
    QFETCH(int, code);
    QFETCH(int, flag);
    QFETCH(QStringList, writes);
    Fixture f;
    f.commands.SendCommand(uint8_t(code), uint8_t(flag));
    f.Ticks(4);
    QCOMPARE(f.link.comm.log, Transmissions(writes));
    QVERIFY(f.timer2.isActive());
    QCOMPARE(f.commands.RetryCount(), 4);
    QCOMPARE(f.ui.status, QString());

    f.Ticks(1);
    QCOMPARE(f.link.comm.writes.size(), 5);
    QCOMPARE(f.ui.status, QString("Response Timeout!"));
    QVERIFY(!f.timer2.isActive());
    QCOMPARE(f.commands.RetryCount(), 0);
    QVERIFY(f.ui.boxes.empty());
}

void TestDeviceCommands::replyAfterSecondResendStopsTheSeries() {
    Fixture f;
    f.commands.ReadCpuId();
    f.Ticks(2);
    f.Receive(CpuIdReply);
    QVERIFY(!f.timer2.isActive());
    QCOMPARE(f.commands.RetryCount(), 0);
    QCOMPARE(f.reactions, QStringList{"1"});
    QCOMPARE(f.link.comm.writes.size(), 3);
}

void TestDeviceCommands::damagedReplyKeepsTheResendsGoing() {
    Fixture f;
    f.commands.ReadCpuId();
    f.Ticks(1);
    f.Receive("68 01 01 00 1A 21 00 0C 1A 2B 3C 4D 5E 6F 70 81 92 A3 B4 C5 10");
    QVERIFY(f.timer2.isActive());
    QCOMPARE(f.commands.RetryCount(), 1);
    QVERIFY(f.reactions.isEmpty());
    QCOMPARE(f.ui.status, QString());
}

void TestDeviceCommands::replyToAnotherCommandKeepsTheResendsGoing_data() {
    QTest::addColumn<QString>("stray"); // a well-formed frame that answers another command
    QTest::newRow("an unknown command") << "68 07 01 00 95 E7 00 01 01 10";
    QTest::newRow("a key frame's answer") << sim_frames::KeyStoredReply;
    QTest::newRow("a read-back key") << sim_frames::StoredKeyReply;
}

// Only the answer to the request out ends its resends: any other frame, however well formed,
// would leave the job waiting for ever.
void TestDeviceCommands::replyToAnotherCommandKeepsTheResendsGoing() {
    QFETCH(QString, stray);
    {
        Fixture f;
        f.commands.ReadCpuId();
        f.Ticks(1);
        f.Receive(stray);
        QVERIFY(f.timer2.isActive());
        QCOMPARE(f.commands.RetryCount(), 1);
        QVERIFY(f.reactions.isEmpty());
        f.Ticks(4);
        QCOMPARE(f.ui.status, QString("Response Timeout!"));
        QVERIFY(!f.timer2.isActive());
    }
    // The right answer after it still ends the series.
    Fixture f;
    f.commands.ReadCpuId();
    f.Receive(stray);
    f.Receive(CpuIdReply);
    QVERIFY(!f.timer2.isActive());
    QCOMPARE(f.reactions, QStringList{"1"});
}

void TestDeviceCommands::replyTooLongForTheReplyAreaIsTakenAsDamaged() {
    Fixture f;
    f.commands.ReadCpuId();
    f.Ticks(1);
    // 33 data bytes, checksum field zero (accepted by the parser unchecked).
    f.Receive("68 01 01 00 00 00 00 21 " + QString("AB ").repeated(33) + "10");
    QVERIFY(f.timer2.isActive());
    QCOMPARE(f.commands.RetryCount(), 1);
    QVERIFY(f.reactions.isEmpty());
    // 32 data bytes still fit.
    f.Receive("68 01 01 00 00 00 00 20 " + QString("AB ").repeated(32) + "10");
    QVERIFY(!f.timer2.isActive());
    QCOMPARE(f.reactions, QStringList{"1"});
}

void TestDeviceCommands::portClosedSendsNothing() {
    Fixture f;
    f.commands.SendCommand(4, 0);
    f.commands.StopResends();
    f.link.comm.log.clear();
    f.link.portOpen = 0;
    f.ui.SetStatus("Read Key");

    f.commands.ReadCpuId();
    QVERIFY(f.link.comm.log.isEmpty());
    QCOMPARE(f.ui.status, QString());
    QCOMPARE(f.ui.boxes.size(), 1);
    QCOMPARE(f.ui.boxes[0].plain, false);
    QCOMPARE(f.ui.boxes[0].text, QString("Please Open Port!"));
    QCOMPARE(f.ui.boxes[0].caption, QString("Error!"));
    QCOMPARE(f.ui.boxes[0].icon, BoxIcon::Error);
    QCOMPARE(f.ui.boxes[0].buttons, BoxButtons::Ok);
    QVERIFY(!f.timer2.isActive());
    QCOMPARE(f.commands.LastCommand(), 4);
}

void TestDeviceCommands::portClosedDuringResends() {
    // Closing the port does not stop Timer2: every resend asks for the port, and the fifth
    // tick still ends the series.
    Fixture f;
    f.commands.ReadCpuId();
    f.link.portOpen = 0;
    f.Ticks(4);
    QCOMPARE(f.link.comm.writes.size(), 1);
    QCOMPARE(f.ui.boxes.size(), 4);
    f.Ticks(1);
    QCOMPARE(f.ui.boxes.size(), 4);
    QCOMPARE(f.ui.status, QString("Response Timeout!"));
    QVERIFY(!f.timer2.isActive());
}

void TestDeviceCommands::requestDuringASeriesJoinsIt() {
    // A second request before the reply keeps the count and replaces the command resent.
    Fixture f;
    f.commands.ReadCpuId();
    f.Ticks(2);
    f.commands.SendCommand(4, 0);
    QCOMPARE(f.commands.RetryCount(), 2);
    QCOMPARE(f.commands.LastCommand(), 4);
    f.Ticks(3);
    QCOMPARE(f.link.comm.log, Transmissions({ReadCpuId, ReadCpuId, ReadCpuId, ReadKeyFirst,
                                             ReadKeyResend, ReadKeyResend}));
    QCOMPARE(f.ui.status, QString("Response Timeout!"));
}

void TestDeviceCommands::failedReopenAbandonsTheSend() {
    Fixture f;
    f.link.comm.failStart = true;
    QVERIFY_THROWS_EXCEPTION(CommError, f.commands.ReadCpuId());
    QVERIFY(f.link.comm.writes.empty());
    QVERIFY(!f.timer2.isActive());
    QCOMPARE(f.commands.LastCommand(), 1);
}

void TestDeviceCommands::lineLostDuringResendsEndsTheSeriesOnce_data() {
    QTest::addColumn<int>("ticksBeforeLoss");
    QTest::newRow("first resend") << 0;
    QTest::newRow("last resend") << 3;
}

// The adapter is unplugged while a request waits for its reply: the first resend that cannot
// reopen the port reports it and ends the series; no further resend, no "Response Timeout!".
void TestDeviceCommands::lineLostDuringResendsEndsTheSeriesOnce() {
    QFETCH(int, ticksBeforeLoss);
    Fixture f;
    f.commands.ReadCpuId();
    f.Ticks(ticksBeforeLoss);
    f.link.comm.failStart = true;
    QVERIFY_THROWS_EXCEPTION(CommError, f.commands.Timer2Timer());
    QVERIFY(!f.timer2.isActive());
    QCOMPARE(f.commands.RetryCount(), 0);
    QCOMPARE(f.link.comm.writes.size(), 1 + ticksBeforeLoss);
    QCOMPARE(f.ui.statuses.count("Response Timeout!"), 0);

    // The key frame's send path ends the same way.
    f.link.comm.failStart = false;
    f.commands.ReadCpuId();
    f.link.comm.failStart = true;
    const uint8_t frame[] = {0x68, 0x03};
    QVERIFY_THROWS_EXCEPTION(CommError, f.commands.SendFrame(frame, 2));
    QVERIFY(!f.timer2.isActive());
}

QTEST_GUILESS_MAIN(TestDeviceCommands)
#include "tst_device_commands.moc"
