// The upload engine driven by hand: replies through OnUploadReply, time through
// Timer1Timer, the line through a recording serial component, pauses recorded.

#include "tests/common/paces.h"
#include "tests/upgrade/upload_rig.h"
#include "upgrade/ymodem/ymodem_packets.h"

#include <QtTest>

using namespace kestrane;
using namespace kestrane::test;

namespace {

const QByteArray StartByte = QByteArray::fromHex("31");
const QByteArray EotByte = QByteArray::fromHex("04");
const QByteArray FinalBlock = QByteArray::fromHex("0100FF") + QByteArray(130, '\0');

uint16_t Crc(const QByteArray &bytes) {
    return Crc16Xmodem(reinterpret_cast<const uint8_t *>(bytes.constData()), bytes.size());
}

// Checks the frame of a data block numbered number and appends the data it carries.
void TakeDataBlock(const QByteArray &packet, int number, QByteArray &data) {
    const bool stx = packet.at(0) == '\x02';
    const int length = stx ? 1024 : 128;
    QVERIFY2(stx || packet.at(0) == '\x01', "a data block starts with STX or SOH");
    QCOMPARE(packet.size(), length + 5);
    QCOMPARE(uint8_t(packet.at(1)), uint8_t(number));
    QCOMPARE(uint8_t(packet.at(2)), uint8_t(~number));
    const QByteArray carried = packet.mid(3, length);
    const uint16_t crc = Crc(carried);
    QCOMPARE(uint8_t(packet.at(3 + length)), uint8_t(crc >> 8));
    QCOMPARE(uint8_t(packet.at(4 + length)), uint8_t(crc & 0xFF));
    data += carried;
}

QByteArray BlockZero(const QByteArray &name, int size) {
    QByteArray data = name + '\0' + QByteArray::number(size);
    data += QByteArray(128 - data.size(), '\0');
    const uint16_t crc = Crc(data);
    return QByteArray::fromHex("0100FF") + data + char(crc >> 8) + char(crc & 0xFF);
}

// Answers ACK to every packet until the engine is idle again.
int AckToTheEnd(UploadRig &rig) {
    int acks = 0;
    while (rig.engine.UploadState() != UploadEngine::Idle && acks < 5000) {
        rig.Ack();
        ++acks;
    }
    return acks;
}

// Checks that data block number block is out, sent blockSent times and after retries
// resends, and that the start byte, block 0 and the data blocks before it went once each.
void CheckBlockOut(UploadRig &rig, int block, int blockSent, uint retries) {
    QCOMPARE(rig.comm.writes.size(), 2 + block - 1 + blockSent);
    for (int i = 2; i < rig.comm.writes.size(); ++i)
        QCOMPARE(uint8_t(rig.comm.writes.at(i).at(1)), uint8_t(std::min(i - 1, block)));
    QCOMPARE(rig.engine.BlockRetries(), uint32_t(retries));
    QCOMPARE(rig.engine.BlockNumber(), uint16_t(block));
    QCOMPARE(rig.engine.UploadState(), uint8_t{2});
}

// The image carried by the data blocks of a recorded upload that begins at write first
// (block 0); checks the whole sequence around them, which ends with the final block and, in the
// standard pace (lastEot), one more EOT.
QByteArray UploadedImage(const QList<QByteArray> &writes, int first, int size,
                         const QByteArray &name, bool lastEot = true) {
    QByteArray data;
    [&] {
        QCOMPARE(writes.at(first - 1), StartByte);
        QCOMPARE(writes.at(first), BlockZero(name, size));
        QVERIFY(writes.size() >= first + 4);
        const int last = writes.size() - (lastEot ? 3 : 2);
        for (int i = first + 1; i < last; ++i)
            TakeDataBlock(writes.at(i), i - first, data);
        QCOMPARE(writes.at(last), EotByte);
        QCOMPARE(writes.at(last + 1), FinalBlock);
        if (lastEot)
            QCOMPARE(writes.at(last + 2), EotByte);
    }();
    const QByteArray padding = data.mid(size);
    if (padding != QByteArray(padding.size(), '\x1A'))
        return "filler is not 0x1A";
    return data.left(size);
}

} // namespace

class TestUploadEngine : public QObject {
    Q_OBJECT

private slots:
    void fullRun_data();
    void fullRun();
    void tenNaksEndWithUpgradeError();
    void naksOfBlockZeroEndLikeResends();
    void nakOfEotWaitsForTheTick();
    void noReplyTimesOut_data();
    void noReplyTimesOut();
    void timer1WaitsForTheWireAndTheAnswer_data();
    void timer1WaitsForTheWireAndTheAnswer();
    void otherCopysAnswerNeverComing();
    void restOfAChunkGoesWithADiscard();
    void refusalsByCEndLikeNaks();
    void ackFollowedByC_data();
    void ackFollowedByC();
    void strayByteWhileABlockIsOutIsIgnored_data();
    void strayByteWhileABlockIsOutIsIgnored();
    void ackWhileIdleDoesNothing_data();
    void ackWhileIdleDoesNothing();
    void fileChosenMidUploadIsRefused();
    void fileChosenAfterStopEndsThatUpload();
    void restartAfterUpgradeErrorGetsFullTickBudget();
    void noFileChosen();
    void barPositions_data();
    void barPositions();
    void closedProgressWindowComesBack();
    void lostLineStopsOnce_data();
    void lostLineStopsOnce();
    void successOnlyOnceTheEndHasLeft_data();
    void successOnlyOnceTheEndHasLeft();
    void fastPaceWritesStraightAway();
    void fastPaceTickResendDiscardsWhatIsPending();
    void fastPaceLooksAtEveryByte_data();
    void fastPaceLooksAtEveryByte();
    void fastPaceLineClosedUnderIt_data();
    void fastPaceLineClosedUnderIt();
    void fastPaceNextUploadKeepsItsWindow();
    void receiverCancels_data();
    void receiverCancels();
    void uploadName_data();
    void uploadName();
    void longNameKeepsSizeWhole();
    void startPauseRunsOnTheTimer_data();
    void startPauseRunsOnTheTimer();
    void restartInsideTheStartPauseSendsOneBlockZero();
    void standardEndShowsTheFullBarForThePauseThenTheResult();
};

void TestUploadEngine::startPauseRunsOnTheTimer_data() {
    AddPaceRows();
}

// The pause after the start byte holds block 0 and what the port receives, not the event loop:
// the upload counts as running meanwhile, and block 0 goes when the pause's timer ends it.
void TestUploadEngine::startPauseRunsOnTheTimer() {
    QFETCH(bool, fast);
    UploadRig rig(true);
    rig.engine.SetPace(fast ? UploadPace::Fast : UploadPace::Standard);
    QVERIFY(rig.Select(PatternImage(2000)));
    rig.engine.StartUpload(2000);
    QCOMPARE(rig.comm.writes, QList<QByteArray>{StartByte});
    QVERIFY(rig.send.Pausing());
    QVERIFY(rig.comm.held);
    QVERIFY(rig.engine.Busy());
    QVERIFY(!rig.timer1.isActive());
    QVERIFY(!rig.progress.BarSetShowing());
    QVERIFY(!rig.Select(PatternImage(10)));
    QCOMPARE(rig.ui.status, QString("Upgrade Running, File Not Changed!"));

    rig.EndPauses();
    QCOMPARE(rig.comm.writes, (QList<QByteArray>{StartByte, BlockZero("fw.bin", 2000)}));
    QVERIFY(!rig.comm.held);
    QVERIFY(rig.timer1.isActive());
    QVERIFY(rig.progress.BarSetShowing());
}

void TestUploadEngine::restartInsideTheStartPauseSendsOneBlockZero() {
    UploadRig rig(true);
    rig.engine.SetPace(UploadPace::Fast);
    QVERIFY(rig.Select(PatternImage(100)));
    rig.engine.StartUpload(100);
    rig.engine.StartUpload(100);
    rig.EndPauses();
    QCOMPARE(rig.comm.writes, (QList<QByteArray>{StartByte, StartByte, BlockZero("fw.bin", 100)}));
}

// The standard pace shows the full bar for half a second and only then the result; the loop
// (and every other port) runs on meanwhile.
void TestUploadEngine::standardEndShowsTheFullBarForThePauseThenTheResult() {
    UploadRig rig(true);
    QVERIFY(rig.Select(PatternImage(100)));
    rig.engine.StartUpload(100);
    rig.EndPauses();
    for (int packet = 0; packet < 10 && rig.engine.UploadState() != UploadEngine::Idle; ++packet) {
        rig.Ack();
        if (rig.engine.UploadState() != UploadEngine::Idle)
            rig.EndPauses();
    }
    QCOMPARE(rig.engine.UploadState(), uint8_t(UploadEngine::Idle));
    QCOMPARE(rig.comm.writes.last(), EotByte);
    QVERIFY(rig.send.Pausing());
    QVERIFY(rig.progress.BarSetShowing());
    QCOMPARE(rig.progress.positions.last(), 100);
    QVERIFY(!rig.ui.statuses.contains("Upgrade Successfully!"));

    rig.EndPauses();
    QCOMPARE(rig.ui.status, QString("Upgrade Successfully!"));
    QVERIFY(!rig.progress.BarSetShowing());
    QCOMPARE(UploadedImage(rig.comm.writes, 1, 100, "fw.bin"), PatternImage(100));
}

void TestUploadEngine::fullRun_data() {
    QTest::addColumn<int>("size");
    QTest::addColumn<int>("dataBlocks");
    QTest::newRow("1024: one STX block") << 1024 << 1;
    QTest::newRow("1025: STX, then SOH") << 1025 << 2;
    QTest::newRow("2000: STX, 8 SOH") << 2000 << 9;
    QTest::newRow("100: one padded SOH") << 100 << 1;
}

void TestUploadEngine::fullRun() {
    QFETCH(int, size);
    QFETCH(int, dataBlocks);
    UploadRig rig;
    const QByteArray image = PatternImage(size);
    QVERIFY(rig.Start(image));

    // The boot loader's prompt is the front end's: the engine asks nothing.
    QVERIFY(rig.ui.boxes.isEmpty());

    QCOMPARE(AckToTheEnd(rig), dataBlocks + 3);
    QCOMPARE(rig.comm.writes.size(), dataBlocks + 5);
    QCOMPARE(UploadedImage(rig.comm.writes, 1, size, "fw.bin"), image);
    // Every write went through a reopen and its 10 ms pause.
    QCOMPARE(rig.comm.opens, rig.comm.writes.size());
    QCOMPARE(rig.comm.sleeps.count(10), rig.comm.writes.size());
    QCOMPARE(rig.comm.sleeps.at(1), 100);
    QCOMPARE(rig.comm.sleeps.last(), 500);

    QCOMPARE(rig.ui.statuses, QStringList({"Upgrade File Has Been Selected!", "Upgrade Program...",
                                           "Upgrade Successfully!"}));
    QCOMPARE(rig.ui.outcomes, QList<Outcome>{Outcome::UploadDone});
    QCOMPARE(rig.progress.windows, 1);
    QCOMPARE(rig.progress.closes, 1);
    QCOMPARE(rig.progress.positions.last(), 100);
    QCOMPARE(rig.progress.shownSize, uint32_t(size));
    QCOMPARE(rig.progress.shownPath, rig.dir.filePath("fw.bin"));
    QVERIFY(!rig.timer1.isActive());
    QCOMPARE(rig.engine.UploadState(), uint8_t{255});
    QCOMPARE(rig.engine.AwaitingReply(), uint8_t{0});
    QCOMPARE(rig.engine.UploadRunning(), uint8_t{0});
    QCOMPARE(rig.engine.BlockNumber(), uint16_t{0});
    QCOMPARE(rig.engine.BytesLeft(), 0u);
    QCOMPARE(rig.engine.BlockSize(), 0u);
    QVERIFY(!rig.engine.Busy());
}

void TestUploadEngine::tenNaksEndWithUpgradeError() {
    UploadRig rig;
    QVERIFY(rig.Start(PatternImage(4096)));
    rig.Ack();
    const QByteArray block1 = rig.LastWrite();
    const int before = rig.comm.writes.size();
    for (uint32_t i = 1; i <= 9; ++i) {
        rig.Nak();
        QCOMPARE(rig.engine.BlockRetries(), i);
        QVERIFY(rig.timer1.isActive());
    }
    QCOMPARE(rig.ui.status, QString("Upgrade Program..."));
    rig.Nak();
    QCOMPARE(rig.comm.writes.size(), before + 10);
    for (int i = before; i < before + 10; ++i)
        QCOMPARE(rig.comm.writes.at(i), block1);
    QCOMPARE(rig.ui.status, QString("Upgrade Error!"));
    QCOMPARE(rig.ui.outcomes, QList<Outcome>{Outcome::UploadFailed});
    QVERIFY(!rig.timer1.isActive());
    QCOMPARE(rig.engine.UploadRunning(), uint8_t{0});
    QCOMPARE(rig.engine.BlockRetries(), 0u);
    QCOMPARE(rig.engine.UploadState(), uint8_t{2});

    // The stop holds against a device that keeps refusing...
    rig.Nak();
    rig.Chunk({'C'});
    QCOMPARE(rig.comm.writes.size(), before + 10);
    QVERIFY(!rig.timer1.isActive());
    // ...while a late ACK of the last resend still moves the upload on.
    rig.Ack();
    QCOMPARE(rig.comm.writes.size(), before + 11);
    QCOMPARE(uint8_t(rig.LastWrite().at(1)), uint8_t{2});
}

// Each copy of block 0 gets its whole answer time, so a boot loader refusing it for ever would
// never meet Timer1: its NAKs count as Timer1's resends do.
void TestUploadEngine::naksOfBlockZeroEndLikeResends() {
    UploadRig rig;
    QVERIFY(rig.Start(PatternImage(300)));
    const QByteArray block0 = rig.LastWrite();
    for (int i = 1; i <= 10; ++i) {
        rig.Nak();
        QCOMPARE(rig.engine.ResendTicks(), i);
        QCOMPARE(rig.ui.status, QString("Upgrade Program..."));
    }
    QCOMPARE(rig.comm.writes.size(), 2 + 10);
    QCOMPARE(rig.LastWrite(), block0);
    QCOMPARE(rig.engine.BlockRetries(), 0u);
    rig.Nak();
    QCOMPARE(rig.comm.writes.size(), 2 + 10);
    QCOMPARE(rig.ui.status, QString("Send Timeout!"));
    QCOMPARE(rig.ui.outcomes, QList<Outcome>{Outcome::UploadTimeout});
    QVERIFY(!rig.timer1.isActive());
}

void TestUploadEngine::nakOfEotWaitsForTheTick() {
    UploadRig rig;
    QVERIFY(rig.Start(PatternImage(300)));
    for (int i = 0; i < 4; ++i) // block 0 and the three SOH blocks
        rig.Ack();
    QCOMPARE(rig.LastWrite(), EotByte);
    const int before = rig.comm.writes.size();
    rig.Nak();
    QCOMPARE(rig.comm.writes.size(), before);
    rig.engine.Timer1Timer();
    QCOMPARE(rig.comm.writes.size(), before + 1);
    QCOMPARE(rig.LastWrite(), EotByte);
    rig.Ack();
    QCOMPARE(rig.LastWrite(), FinalBlock);
}

void TestUploadEngine::noReplyTimesOut_data() {
    QTest::addColumn<bool>("portOpen");
    QTest::newRow("port open") << true;
    QTest::newRow("port closed: nothing goes out, same timing") << false;
}

void TestUploadEngine::noReplyTimesOut() {
    QFETCH(bool, portOpen);
    UploadRig rig;
    rig.portOpen = portOpen ? 1 : 0;
    QVERIFY(rig.Start(PatternImage(2000)));
    const QByteArray block0 = rig.LastWrite();
    QCOMPARE(rig.comm.writes.size(), portOpen ? 2 : 0);
    for (int tick = 1; tick <= 10; ++tick) {
        rig.engine.Timer1Timer();
        QCOMPARE(rig.comm.writes.size(), portOpen ? 2 + tick : 0);
        QCOMPARE(rig.ui.status, QString("Upgrade Program..."));
    }
    QCOMPARE(rig.LastWrite(), block0);
    rig.engine.Timer1Timer();
    QCOMPARE(rig.ui.status, QString("Send Timeout!"));
    QVERIFY(!rig.timer1.isActive());
    QCOMPARE(rig.engine.AwaitingReply(), uint8_t{0});
    QCOMPARE(rig.engine.ResendTicks(), 0);
    QCOMPARE(rig.engine.UploadState(), uint8_t{0});
    rig.engine.Timer1Timer();
    QCOMPARE(rig.comm.writes.size(), portOpen ? 12 : 0);
}

void TestUploadEngine::timer1WaitsForTheWireAndTheAnswer_data() {
    QTest::addColumn<int>("baud");
    QTest::addColumn<int>("blockZeroMs");
    QTest::addColumn<int>("dataBlockMs");
    QTest::addColumn<int>("eotMs");
    // 133 bytes of block 0, 1,029 of a data block, 1 of EOT, 10 bits each; then 10 s for block
    // 0 (the boot loader erases), 1 s for the others, and 50 ms for the answer's way back.
    QTest::newRow("9,600 baud") << 9600 << 139 + 10050 << 1072 + 1050 << 2 + 1050;
    QTest::newRow("115,200 baud") << 115200 << 12 + 10050 << 90 + 1050 << 1 + 1050;
    QTest::newRow("921,600 baud") << 921600 << 2 + 10050 << 12 + 1050 << 1 + 1050;
    QTest::newRow("no rate known") << 0 << 10050 << 1050 << 1050;
}

// A packet counts as unanswered only once it has crossed the line and the boot loader had its
// time to answer: at 9,600 baud a data block alone takes longer than a second.
void TestUploadEngine::timer1WaitsForTheWireAndTheAnswer() {
    QFETCH(int, baud);
    QFETCH(int, blockZeroMs);
    QFETCH(int, dataBlockMs);
    QFETCH(int, eotMs);
    for (const bool fast : {false, true}) {
        UploadRig rig;
        rig.engine.SetPace(fast ? UploadPace::Fast : UploadPace::Standard);
        rig.comm.lineRate = uint32_t(baud);
        auto now = SendPath::Clock::time_point{} + std::chrono::hours(1);
        rig.send.SetClock([&now] { return now; });
        // Each answer comes the moment its packet has crossed the line.
        const auto answer = [&] {
            now = std::max(now, rig.send.LineClearAt());
            rig.Ack();
        };
        QVERIFY(rig.Start(PatternImage(1024)));
        QCOMPARE(rig.timer1.interval(), blockZeroMs);
        QVERIFY(rig.timer1.isSingleShot());
        answer();
        QCOMPARE(rig.timer1.interval(), dataBlockMs);
        answer();
        QCOMPARE(rig.LastWrite(), EotByte);
        QCOMPARE(rig.timer1.interval(), eotMs);
    }
}

// The other copy's answer was lost: the next packet goes when its time has passed, and that
// wait is no resend.
void TestUploadEngine::otherCopysAnswerNeverComing() {
    for (const bool fast : {false, true}) {
        UploadRig rig;
        QVERIFY(rig.Start(fast ? UploadPace::Fast : UploadPace::Standard, PatternImage(3000)));
        rig.Ack();
        rig.engine.Timer1Timer(); // block 1 again
        rig.Ack();
        QVERIFY(rig.engine.Draining());
        QCOMPARE(uint8_t(rig.LastWrite().at(1)), uint8_t{1});
        // Nothing but the copy's answer counts while waiting.
        rig.Chunk({0xFF});
        rig.Chunk({'C'});
        QVERIFY(rig.engine.Draining());
        rig.engine.Timer1Timer();
        QVERIFY(!rig.engine.Draining());
        QCOMPARE(uint8_t(rig.LastWrite().at(1)), uint8_t{2});
        QCOMPARE(rig.engine.ResendTicks(), 0);
        QCOMPARE(rig.engine.BlockRetries(), 0u);
        QVERIFY(rig.timer1.isActive());
        QCOMPARE(rig.ui.status, QString("Upgrade Program..."));
        // And the upload goes on to its end.
        AckToTheEnd(rig);
        QCOMPARE(rig.ui.status, QString("Upgrade Successfully!"));
    }
}

// The fast pace throws away what was received before the packet that follows a drain: a third
// ACK in the chunk that ended it answers no packet of this upload's.
void TestUploadEngine::restOfAChunkGoesWithADiscard() {
    UploadRig rig;
    QVERIFY(rig.Start(UploadPace::Fast, PatternImage(6000)));
    rig.Receive(QByteArray("\x06"
                           "C"));
    rig.engine.Timer1Timer(); // block 1 again: two copies out
    rig.Receive(QByteArray("\x06\x06\x06"));
    QCOMPARE(rig.engine.BlockNumber(), uint16_t{2});
    QCOMPARE(uint8_t(rig.LastWrite().at(1)), uint8_t{2});
    QCOMPARE(rig.engine.CopiesUnanswered(), 1u);
}

// A "C" while a data block is out refuses it; refused ten times, the upload ends as after ten
// NAKs, instead of resending for as long as the device keeps asking.
void TestUploadEngine::refusalsByCEndLikeNaks() {
    UploadRig rig;
    QVERIFY(rig.Start(UploadPace::Fast, PatternImage(4096)));
    rig.Receive(QByteArray("\x06"
                           "C"));
    const int before = rig.comm.writes.size();
    for (int i = 0; i < 9; ++i)
        rig.Receive("C");
    QCOMPARE(rig.ui.status, QString("Upgrade Program..."));
    rig.Receive("C");
    QCOMPARE(rig.comm.writes.size(), before + 10);
    QCOMPARE(rig.ui.status, QString("Upgrade Error!"));
    QVERIFY(!rig.timer1.isActive());
}

void TestUploadEngine::ackFollowedByC_data() {
    QTest::addColumn<QList<QByteArray>>("chunks");
    QTest::addColumn<int>("block");     // the data block out at the end
    QTest::addColumn<int>("blockSent"); // how often it went out
    QTest::addColumn<uint>("retries");
    const QByteArray ack("\x06");
    const QByteArray c("C");
    const QByteArray nak("\x15");
    QTest::newRow("in one chunk") << QList<QByteArray>{ack + c} << 1 << 1 << 0u;
    // The receiver's request for block 1, split from its ACK by the adapter's latency timer.
    QTest::newRow("in a later chunk") << QList<QByteArray>{ack, c} << 1 << 1 << 0u;
    QTest::newRow("a later chunk, blocks later")
        << QList<QByteArray>{ack, ack, ack, c} << 3 << 1 << 0u;
    QTest::newRow("a second C refuses the block") << QList<QByteArray>{ack, c, c} << 1 << 2 << 1u;
    // The receiver's request for the file may come late, after a NAK too: a resend on it would
    // be acknowledged twice. Only a second "C" refuses.
    QTest::newRow("the first C after a NAK asks for the file")
        << QList<QByteArray>{ack, nak, c} << 1 << 2 << 1u;
    QTest::newRow("a second C after a NAK refuses the block")
        << QList<QByteArray>{ack, nak, c, c} << 1 << 3 << 2u;
}

void TestUploadEngine::ackFollowedByC() {
    QFETCH(QList<QByteArray>, chunks);
    QFETCH(int, block);
    QFETCH(int, blockSent);
    QFETCH(uint, retries);
    UploadRig rig;
    QVERIFY(rig.Start(PatternImage(6000)));
    for (const QByteArray &chunk : chunks)
        rig.engine.OnUploadReply(uint8_t(chunk.at(0)));
    CheckBlockOut(rig, block, blockSent, retries);
}

void TestUploadEngine::strayByteWhileABlockIsOutIsIgnored_data() {
    QTest::addColumn<int>("stray");
    for (const int byte : {0xFF, 0x00, 0x18, 0x04, 0x31, 0x11, 0x63, 0x86, 0x95})
        QTest::newRow(qPrintable(QString("0x%1").arg(byte, 2, 16, QChar('0')))) << byte;
}

// Line noise must not make the engine resend: the receiver would acknowledge the copy too,
// and the engine would take that ACK for the next block's.
void TestUploadEngine::strayByteWhileABlockIsOutIsIgnored() {
    QFETCH(int, stray);
    UploadRig rig;
    const QByteArray image = PatternImage(3000);
    QVERIFY(rig.Start(image));
    rig.Chunk({0x06, 'C'});
    rig.engine.OnUploadReply(uint8_t(stray));
    QCOMPARE(rig.comm.writes.size(), 3);
    QCOMPARE(rig.engine.BlockRetries(), 0u);
    QCOMPARE(rig.engine.UploadState(), uint8_t{2});
    rig.Ack();
    rig.engine.OnUploadReply(uint8_t(stray));
    QCOMPARE(rig.comm.writes.size(), 4);
    QCOMPARE(uint8_t(rig.LastWrite().at(1)), uint8_t{2});
    AckToTheEnd(rig);
    QCOMPARE(UploadedImage(rig.comm.writes, 1, image.size(), "fw.bin"), image);
}

void TestUploadEngine::ackWhileIdleDoesNothing_data() {
    QTest::addColumn<bool>("uploadFirst");
    QTest::newRow("never uploaded") << false;
    QTest::newRow("after a finished upload") << true;
}

void TestUploadEngine::ackWhileIdleDoesNothing() {
    QFETCH(bool, uploadFirst);
    UploadRig rig;
    QVERIFY(rig.Select(PatternImage(500)));
    if (uploadFirst) {
        rig.engine.UploadImage();
        AckToTheEnd(rig);
    }
    const int writes = rig.comm.writes.size();
    const QStringList statuses = rig.ui.statuses;
    const int windows = rig.progress.windows;
    rig.Ack();
    rig.Ack();
    QCOMPARE(rig.comm.writes.size(), writes);
    QCOMPARE(rig.ui.statuses, statuses);
    QCOMPARE(rig.progress.windows, windows);
    QVERIFY(!rig.progress.showing);
    QVERIFY(!rig.timer1.isActive());
    QCOMPARE(rig.engine.UploadState(), uint8_t{255});
}

void TestUploadEngine::fileChosenMidUploadIsRefused() {
    UploadRig rig;
    const QByteArray first = PatternImage(3000, 1);
    QVERIFY(rig.Start(first, "first.bin"));
    rig.Ack();
    QVERIFY(rig.engine.Busy());
    QVERIFY(!rig.Select(PatternImage(5000, 2), "second.bin"));
    QCOMPARE(rig.ui.status, QString("Upgrade Running, File Not Changed!"));
    QCOMPARE(rig.engine.Image().FileName(), rig.dir.filePath("first.bin"));
    QCOMPARE(rig.engine.Image().ImageSize(), 3000u);

    AckToTheEnd(rig);
    QCOMPARE(UploadedImage(rig.comm.writes, 1, 3000, "first.bin"), first);
    QCOMPARE(rig.ui.status, QString("Upgrade Successfully!"));
}

void TestUploadEngine::fileChosenAfterStopEndsThatUpload() {
    UploadRig rig;
    QVERIFY(rig.Start(PatternImage(3000, 1), "first.bin"));
    rig.Ack();
    for (int tick = 0; tick < 11; ++tick)
        rig.engine.Timer1Timer();
    QCOMPARE(rig.ui.status, QString("Send Timeout!"));
    QVERIFY(!rig.engine.Busy());

    const QByteArray second = PatternImage(1500, 2);
    QVERIFY(rig.Select(second, "second.bin"));
    QCOMPARE(rig.ui.status, QString("Upgrade File Has Been Selected!"));
    QCOMPARE(rig.engine.UploadState(), uint8_t{255});
    QVERIFY(!rig.progress.showing);
    // A late ACK for the old upload no longer sends anything from the new file.
    const int writes = rig.comm.writes.size();
    rig.Ack();
    QCOMPARE(rig.comm.writes.size(), writes);

    rig.engine.UploadImage();
    AckToTheEnd(rig);
    const QList<QByteArray> upload = rig.comm.writes.mid(writes);
    QCOMPARE(UploadedImage(upload, 1, 1500, "second.bin"), second);
}

void TestUploadEngine::restartAfterUpgradeErrorGetsFullTickBudget() {
    UploadRig rig;
    QVERIFY(rig.Start(PatternImage(3000)));
    rig.Ack();
    for (int tick = 0; tick < 5; ++tick)
        rig.engine.Timer1Timer();
    // Six copies of block 1 are out: the first five NAKs answer copies whose successors are
    // on their way, the next ten each bring a resend.
    for (int i = 0; i < 5 + 10; ++i)
        rig.Nak();
    QCOMPARE(rig.ui.status, QString("Upgrade Error!"));
    QCOMPARE(rig.engine.ResendTicks(), 5);

    rig.engine.UploadImage();
    QCOMPARE(rig.engine.ResendTicks(), 0);
    QCOMPARE(rig.engine.UploadState(), uint8_t{0});
    QVERIFY(rig.timer1.isActive());
    const int writes = rig.comm.writes.size();
    for (int tick = 1; tick <= 10; ++tick) {
        rig.engine.Timer1Timer();
        QCOMPARE(rig.ui.status, QString("Upgrade Program..."));
    }
    QCOMPARE(rig.comm.writes.size(), writes + 10);
    rig.engine.Timer1Timer();
    QCOMPARE(rig.ui.status, QString("Send Timeout!"));
}

void TestUploadEngine::noFileChosen() {
    UploadRig rig;
    rig.engine.UploadImage();
    QVERIFY(rig.ui.boxes.isEmpty());
    QCOMPARE(rig.ui.statuses, QStringList({"Upgrade Program...", "Please Select Upgrade File!"}));
    QVERIFY(rig.comm.writes.isEmpty());
    QCOMPARE(rig.progress.windows, 0);
    QVERIFY(!rig.timer1.isActive());
    QCOMPARE(rig.engine.UploadState(), uint8_t{255});
}

void TestUploadEngine::barPositions_data() {
    QTest::addColumn<int>("size");
    QTest::addColumn<QList<int>>("first");
    QTest::addColumn<int>("last");
    QTest::newRow("102400: block k shows k") << 102400 << QList<int>{1, 1, 2, 3, 4} << 100;
    QTest::newRow("500: full from the first packet")
        << 500 << QList<int>{100, 100, 100, 100} << 100;
}

// first: the bar with block 0 out, then with each data block out; last: with the last data
// block out.
void TestUploadEngine::barPositions() {
    QFETCH(int, size);
    QFETCH(QList<int>, first);
    QFETCH(int, last);
    UploadRig rig;
    QVERIFY(rig.Start(PatternImage(size)));
    QList<int> seen{rig.progress.positions.last()};
    while (rig.engine.UploadState() == 0 || rig.engine.UploadState() == 2) {
        rig.Ack();
        if (rig.engine.UploadState() == 2)
            seen << rig.progress.positions.last();
    }
    QCOMPARE(seen.mid(0, first.size()), first);
    QCOMPARE(seen.last(), last);
    QVERIFY(*std::max_element(seen.begin(), seen.end()) <= 100);
}

void TestUploadEngine::closedProgressWindowComesBack() {
    UploadRig rig;
    QVERIFY(rig.Start(PatternImage(3000)));
    rig.progress.showing = false; // the operator closed it
    rig.Ack();
    QCOMPARE(rig.progress.windows, 2);
    QCOMPARE(rig.progress.shownSize, 3000u);
    QCOMPARE(rig.engine.UploadState(), uint8_t{2});
}

void TestUploadEngine::lostLineStopsOnce_data() {
    QTest::addColumn<int>("acksBefore");
    QTest::addColumn<QString>("trigger");
    QTest::newRow("at the start byte") << -1 << "start";
    QTest::newRow("at a tick's resend of block 0") << 0 << "tick";
    QTest::newRow("at a NAK's resend of a data block") << 1 << "nak";
    QTest::newRow("at the next block after an ACK") << 1 << "ack";
}

void TestUploadEngine::lostLineStopsOnce() {
    QFETCH(int, acksBefore);
    QFETCH(QString, trigger);
    UploadRig rig;
    QVERIFY(rig.Select(PatternImage(5000)));
    if (trigger == "start")
        rig.comm.failOpensFrom = 0;
    rig.engine.UploadImage();
    for (int i = 0; i < acksBefore; ++i)
        rig.Ack();
    rig.comm.failOpensFrom = rig.comm.opens;
    if (trigger == "tick")
        rig.engine.Timer1Timer();
    else if (trigger == "nak")
        rig.Nak();
    else if (trigger == "ack")
        rig.Ack();

    QCOMPARE(rig.ui.status, QString("Upgrade Stopped, Port Lost!"));
    QCOMPARE(rig.ui.outcomes, QList<Outcome>{Outcome::UploadPortLost});
    QCOMPARE(rig.engine.UploadState(), uint8_t{255});
    QVERIFY(!rig.timer1.isActive());
    QVERIFY(!rig.progress.showing);
    QCOMPARE(rig.engine.BlockRetries(), 0u);
    const QStringList statuses = rig.ui.statuses;
    for (int tick = 0; tick < 15; ++tick)
        rig.engine.Timer1Timer();
    rig.Nak();
    rig.Ack();
    QCOMPARE(rig.ui.statuses, statuses);
    QCOMPARE(rig.ui.statuses.count("Upgrade Stopped, Port Lost!"), 1);
    QVERIFY(rig.ui.boxes.isEmpty());
}

// Only the start byte has its pause; every packet goes out as it is, without a pause (block 0
// after throwing away what the device said before it, the others without a reopen either), and
// the end does not hold up the event loop.
void TestUploadEngine::successOnlyOnceTheEndHasLeft_data() {
    QTest::addColumn<bool>("fast");
    QTest::addColumn<bool>("stuck"); // the driver never sends its last bytes
    for (const bool fast : {false, true})
        for (const bool stuck : {false, true})
            QTest::addRow("%s pace, %s", fast ? "fast" : "standard",
                          stuck ? "end stuck in the driver" : "end sent")
                << fast << stuck;
}

// The batch's last bytes must have left the port before the success: the program may end, or
// the port close, right after it. An end that never leaves is a failure that says so.
void TestUploadEngine::successOnlyOnceTheEndHasLeft() {
    QFETCH(bool, fast);
    QFETCH(bool, stuck);
    UploadRig rig;
    QVERIFY(rig.Start(fast ? UploadPace::Fast : UploadPace::Standard, PatternImage(1024)));
    rig.comm.outputQueued = stuck ? 1 : 0;
    // Block 0, block 1, EOT, the final block.
    QCOMPARE(AckToTheEnd(rig), 4);
    QCOMPARE(rig.ui.status, stuck ? UploadEngine::EndNotSentText : UploadEngine::UploadOkText);
    QCOMPARE(rig.ui.outcomes,
             QList<Outcome>{stuck ? Outcome::UploadPortLost : Outcome::UploadDone});
    // Waited for within its bound, then given up.
    int waited = 0;
    for (const int ms : rig.comm.sleeps)
        waited += ms == SendPath::SentPollMs ? ms : 0;
    QCOMPARE(waited >= UploadEngine::EndSentLimitMs, stuck);
    QVERIFY(waited <= UploadEngine::EndSentLimitMs + SendPath::SentPollMs);
}

void TestUploadEngine::fastPaceWritesStraightAway() {
    UploadRig rig;
    rig.engine.SetPace(UploadPace::Fast);
    QVERIFY(rig.comm.prompt);
    const QByteArray image = PatternImage(3000);
    QVERIFY(rig.Start(image));
    QCOMPARE(rig.comm.writes.size(), 2);
    const qsizetype blockZeroAt = rig.comm.log.size();
    // Block 0, 2 blocks of 1024 and 8 of 128, EOT, the final block.
    QCOMPARE(AckToTheEnd(rig), 1 + 10 + 2);

    // The final block ends the batch: nothing goes after it.
    QCOMPARE(UploadedImage(rig.comm.writes, 1, image.size(), "fw.bin", false), image);
    // Reopens throw away what the device said before the start byte and before block 0.
    QCOMPARE(rig.comm.opens, 2);
    QCOMPARE(rig.comm.sleeps, QList<int>({100}));
    for (const QString &entry : rig.comm.log.mid(blockZeroAt))
        QVERIFY2(entry.startsWith("write "), qPrintable(entry));
    QCOMPARE(rig.ui.statuses, QStringList({"Upgrade File Has Been Selected!", "Upgrade Program...",
                                           "Upgrade Successfully!"}));
    QCOMPARE(rig.engine.UploadState(), uint8_t{255});
    QVERIFY(!rig.timer1.isActive());
    // The full bar stays until the completion timer closes the window.
    QCOMPARE(rig.progress.positions.last(), 100);
    QVERIFY(rig.progress.showing);
    QVERIFY(rig.engine.CompletionPending());
    rig.engine.CompletionTimer();
    QVERIFY(!rig.progress.showing);
    QCOMPARE(rig.progress.closes, 1);

    rig.engine.SetPace(UploadPace::Standard);
    QVERIFY(!rig.comm.prompt);
}

// A resend by Timer1 throws away what is pending first, as the standard pace's reopen does. Its
// copy and the one before are both out: the receiver may acknowledge both, so the first ACK
// moves the upload on only once the other copy's answer has come, and what is pending then is
// thrown away too.
void TestUploadEngine::fastPaceTickResendDiscardsWhatIsPending() {
    UploadRig rig;
    QVERIFY(rig.Start(UploadPace::Fast, PatternImage(3000)));
    rig.Ack();
    const qsizetype before = rig.comm.log.size();
    rig.Nak(); // a NAK's resend goes straight out
    QCOMPARE(rig.comm.log.mid(before).size(), 1);
    rig.engine.Timer1Timer();
    const QStringList tick = rig.comm.log.mid(before + 1);
    QCOMPARE(tick.size(), 3);
    QCOMPARE(tick.mid(0, 2), QStringList({"stop", "start"}));
    QVERIFY(tick.at(2).startsWith("write 02 01 FE"));
    QVERIFY(!rig.comm.sleeps.contains(10));
    QCOMPARE(rig.engine.CopiesUnanswered(), 2u);
    rig.Ack();
    QVERIFY(rig.engine.Draining());
    QCOMPARE(rig.comm.log.size(), before + 4);
    QVERIFY(rig.engine.Busy());
    rig.Chunk({'C'});
    QCOMPARE(rig.comm.log.size(), before + 4);
    rig.Ack(); // the other copy's
    QVERIFY(!rig.engine.Draining());
    QCOMPARE(rig.comm.log.mid(before + 4, 2), QStringList({"stop", "start"}));
    QVERIFY(rig.comm.log.last().startsWith("write 02 02 FD"));
    QCOMPARE(rig.engine.BlockNumber(), uint16_t{2});
}

void TestUploadEngine::fastPaceLooksAtEveryByte_data() {
    QTest::addColumn<QList<QByteArray>>("chunks");
    QTest::addColumn<int>("block");     // the block out at the end
    QTest::addColumn<int>("blockSent"); // how often it went out
    QTest::addColumn<uint>("retries");
    const QByteArray ack("\x06");
    const QByteArray c("C");
    const QByteArray nak("\x15");
    const QByteArray noise("\xFF");
    const QByteArray zero(1, '\0');
    QTest::newRow("ACK and C in one chunk") << QList<QByteArray>{ack + c} << 1 << 1 << 0u;
    QTest::newRow("ACK and C apart") << QList<QByteArray>{ack, c} << 1 << 1 << 0u;
    // The standard pace would take the noise for the answer and leave the ACK unseen.
    QTest::newRow("noise in front of the ACK")
        << QList<QByteArray>{noise + ack + c} << 1 << 1 << 0u;
    QTest::newRow("noise all around")
        << QList<QByteArray>{noise + ack + zero, c + noise, noise} << 1 << 1 << 0u;
    QTest::newRow("next ACK in the chunk of the C")
        << QList<QByteArray>{ack, c + ack} << 2 << 1 << 0u;
    // Read before block 1 was written: a doubled "C", no refusal of it.
    QTest::newRow("a doubled C in the read of the ACK")
        << QList<QByteArray>{ack + c + c} << 1 << 1 << 0u;
    QTest::newRow("a C in a later read refuses the block")
        << QList<QByteArray>{ack + c, c} << 1 << 2 << 1u;
    QTest::newRow("NAK behind noise") << QList<QByteArray>{ack + c, noise + nak} << 1 << 2 << 1u;
    QTest::newRow("the first C after a NAK asks for the file")
        << QList<QByteArray>{ack, nak + c} << 1 << 2 << 1u;
    QTest::newRow("a doubled C in the read of a NAK")
        << QList<QByteArray>{ack, nak + c + c} << 1 << 2 << 1u;
    QTest::newRow("a second C after a NAK refuses the block")
        << QList<QByteArray>{ack, nak + c, c} << 1 << 3 << 2u;
}

void TestUploadEngine::fastPaceLooksAtEveryByte() {
    QFETCH(QList<QByteArray>, chunks);
    QFETCH(int, block);
    QFETCH(int, blockSent);
    QFETCH(uint, retries);
    UploadRig rig;
    QVERIFY(rig.Start(UploadPace::Fast, PatternImage(6000)));
    for (const QByteArray &chunk : chunks)
        rig.Receive(chunk);
    CheckBlockOut(rig, block, blockSent, retries);
}

void TestUploadEngine::fastPaceLineClosedUnderIt_data() {
    QTest::addColumn<bool>("deviceBack");
    QTest::addColumn<QString>("status");
    QTest::newRow("closed after an error, device there") << true << "Upgrade Successfully!";
    QTest::newRow("device gone") << false << "Upgrade Stopped, Port Lost!";
}

// The serial component closes the port at a line error; the next packet opens it again, or
// ends the upload once when the device is gone.
void TestUploadEngine::fastPaceLineClosedUnderIt() {
    QFETCH(bool, deviceBack);
    QFETCH(QString, status);
    UploadRig rig;
    const QByteArray image = PatternImage(3000);
    QVERIFY(rig.Start(UploadPace::Fast, image));
    rig.Chunk({0x06, 'C'});
    rig.comm.StopComm();
    if (!deviceBack)
        rig.comm.failOpensFrom = rig.comm.opens;
    AckToTheEnd(rig);
    for (int tick = 0; tick < 15; ++tick)
        rig.engine.Timer1Timer();

    QCOMPARE(rig.ui.status, status);
    QCOMPARE(rig.ui.statuses.count(status), 1);
    QCOMPARE(rig.engine.UploadState(), uint8_t{255});
    if (deviceBack)
        QCOMPARE(UploadedImage(rig.comm.writes, 1, image.size(), "fw.bin", false), image);
    else
        QVERIFY(!rig.progress.showing);
}

// The window of a finished upload must not close over the next one's.
void TestUploadEngine::fastPaceNextUploadKeepsItsWindow() {
    UploadRig rig;
    QVERIFY(rig.Start(UploadPace::Fast, PatternImage(1000)));
    AckToTheEnd(rig);
    QVERIFY(rig.engine.CompletionPending());
    rig.engine.UploadImage();
    QVERIFY(!rig.engine.CompletionPending());
    QVERIFY(rig.progress.showing);
    QCOMPARE(rig.engine.UploadState(), uint8_t{0});
}

void TestUploadEngine::receiverCancels_data() {
    QTest::addColumn<bool>("fast");
    QTest::addColumn<QList<QByteArray>>("chunks"); // after block 0's ACK and "C"
    QTest::addColumn<bool>("cancelled");
    const QByteArray can("\x18");
    const QByteArray ack("\x06");
    for (const bool fast : {false, true}) {
        const char *pace = fast ? "fast" : "standard";
        QTest::addRow("two CANs in one chunk, %s pace", pace)
            << fast << QList<QByteArray>{can + can} << true;
        QTest::addRow("two CANs in two chunks, %s pace", pace)
            << fast << QList<QByteArray>{can, can} << true;
        QTest::addRow("one CAN, %s pace", pace) << fast << QList<QByteArray>{can} << false;
        QTest::addRow("CANs apart, %s pace", pace)
            << fast << QList<QByteArray>{can + "\xFF" + can} << false;
    }
    QTest::newRow("behind an ACK, fast pace") << true << QList<QByteArray>{ack + can + can} << true;
}

// Two CANs in a row are the receiver giving up: the upload ends at once with an error, whatever
// the pace.
void TestUploadEngine::receiverCancels() {
    QFETCH(bool, fast);
    QFETCH(QList<QByteArray>, chunks);
    QFETCH(bool, cancelled);
    UploadRig rig;
    QVERIFY(rig.Start(fast ? UploadPace::Fast : UploadPace::Standard, PatternImage(6000)));
    rig.Chunk({0x06, 'C'});
    for (const QByteArray &chunk : chunks)
        rig.Receive(chunk);
    QCOMPARE(rig.ui.status == "Upgrade Error!", cancelled);
    QCOMPARE(rig.engine.UploadState() == UploadEngine::Idle, cancelled);
    QCOMPARE(rig.timer1.isActive(), !cancelled);
    QCOMPARE(rig.progress.showing, !cancelled);
    // Nothing more happens after a cancel.
    if (cancelled) {
        const int writes = rig.comm.writes.size();
        rig.engine.Timer1Timer();
        rig.Ack();
        QCOMPARE(rig.comm.writes.size(), writes);
        QCOMPARE(rig.ui.statuses.count("Upgrade Error!"), 1);
    }
}

void TestUploadEngine::uploadName_data() {
    QTest::addColumn<QString>("path");
    QTest::addColumn<int>("limit");
    QTest::addColumn<QString>("name");
    const QString cjk = QString(60, QChar(0x56FA)); // 3 bytes each in UTF-8
    const QString emoji = QString::fromUtf8("\xF0\x9F\x93\xA6");
    QTest::newRow("after the last slash") << "/srv/release/v2/fw.bin" << 255 << "fw.bin";
    QTest::newRow("no folder") << "fw.bin" << 255 << "fw.bin";
    QTest::newRow("cut between characters") << "/a/" + cjk + ".bin" << 120 << cjk.left(40);
    QTest::newRow("never half a character") << "/a/" + cjk << 119 << cjk.left(39);
    QTest::newRow("never half a surrogate pair") << "/a/x" + emoji + emoji << 8 << "x" + emoji;
}

void TestUploadEngine::uploadName() {
    QFETCH(QString, path);
    QFETCH(int, limit);
    QFETCH(QString, name);
    QCOMPARE(UploadName(path, size_t(limit)), name.toUtf8());
}

void TestUploadEngine::longNameKeepsSizeWhole() {
    UploadRig rig;
    const QString name = QString(140, 'a') + ".bin";
    QVERIFY(rig.Start(PatternImage(1024000), name));
    // 7 size digits leave 120 bytes for the name.
    QCOMPARE(rig.comm.writes.at(1), BlockZero(QByteArray(120, 'a'), 1024000));
    QCOMPARE(rig.engine.UploadFileName()[120], uint8_t{0});
}

QTEST_GUILESS_MAIN(TestUploadEngine)
#include "tst_upload_engine.moc"
