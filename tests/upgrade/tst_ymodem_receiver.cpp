// The simulator's YMODEM receiver fed with packets from the packet builders: answers,
// checks, the image it keeps and writes, and the faults it plays on request.

#include "ymodem_packets.h"
#include "ymodem_receiver.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <cstring>

using namespace kestrane;
using namespace kestrane::sim;

namespace {

using Bytes = std::vector<uint8_t>;

const Bytes AckC{0x06, 'C'};
const Bytes AckOnly{0x06};
const Bytes NakOnly{0x15};
const Bytes EotByte{0x04};

Bytes Header(const std::string &name, uint32_t size) {
    FileNameField field{};
    std::memcpy(field.data(), name.data(), name.size());
    PacketBuffer packet{};
    BuildBlockZero(field, size, packet);
    return Bytes(packet.begin(), packet.begin() + ShortPacketSize);
}

Bytes DataBlock(int number, const QByteArray &image, int offset) {
    PacketBuffer packet{};
    const size_t length = BuildDataBlock(
        reinterpret_cast<const uint8_t *>(image.constData()) + offset,
        static_cast<uint16_t>(number), static_cast<uint32_t>(image.size() - offset), packet);
    return Bytes(packet.begin(), packet.begin() + PutBlockCrc(packet, length));
}

Bytes FinalBlock() {
    PacketBuffer packet{};
    return Bytes(packet.begin(), packet.begin() + BuildFinalBlock(packet));
}

// The data blocks of an image, in order.
std::vector<Bytes> DataBlocks(const QByteArray &image) {
    std::vector<Bytes> blocks;
    for (int offset = 0, number = 1; offset < image.size(); ++number) {
        blocks.push_back(DataBlock(number, image, offset));
        offset += blocks.back().size() == PacketBufferSize ? 1024 : 128;
    }
    return blocks;
}

// Options with a few fields changed from their defaults.
template <typename Change> YmodemReceiverOptions With(Change change) {
    YmodemReceiverOptions options;
    change(options);
    return options;
}

Bytes Feed(YmodemReceiver &receiver, const Bytes &bytes) {
    return receiver.Feed(bytes.data(), bytes.size());
}

QByteArray Image(int size) {
    QByteArray bytes(size, Qt::Uninitialized);
    for (int i = 0; i < size; ++i)
        bytes[i] = static_cast<char>((i * 13 + i / 700) & 0xFF);
    return bytes;
}

QByteArray Held(const YmodemReceiver &receiver) {
    return QByteArray(reinterpret_cast<const char *>(receiver.Image().data()),
                      static_cast<qsizetype>(receiver.Image().size()));
}

// Takes the receiver from block 0 through the data blocks; every answer must be ACK.
void SendFile(YmodemReceiver &receiver, const QByteArray &image) {
    QCOMPARE(Feed(receiver, Header("fw.bin", image.size())), AckC);
    for (const Bytes &block : DataBlocks(image))
        QCOMPARE(Feed(receiver, block), AckOnly);
}

void EndBatch(YmodemReceiver &receiver) {
    QCOMPARE(Feed(receiver, EotByte), AckC);
    QCOMPARE(Feed(receiver, FinalBlock()), AckOnly);
    QVERIFY(!receiver.Finished());
    QCOMPARE(Feed(receiver, EotByte), AckOnly);
    QVERIFY(receiver.Finished());
}

} // namespace

class TestYmodemReceiver : public QObject {
    Q_OBJECT

private slots:
    void cleanTransfer_data();
    void cleanTransfer();
    void bytesInAnyPieces();
    void damagedBlockIsRefused_data();
    void damagedBlockIsRefused();
    void repeatedBlockIsAcknowledgedOnce();
    void blockOutOfSequenceCancels();
    void asksForCrcWhileWaiting();
    void givesUp();
    void halfPacketIsDroppedAfterSilence();
    void cAfterAck_data();
    void cAfterAck();
    void nakFirstEot();
    void eotTakenAfterSilence();
    void naksChosenBlock();
    void dropsOneAck();
    void goesAway();
    void writesIntoFolderUnderSafeName_data();
    void writesIntoFolderUnderSafeName();
};

void TestYmodemReceiver::cleanTransfer_data() {
    QTest::addColumn<int>("size");
    QTest::newRow("100") << 100;
    QTest::newRow("1025") << 1025;
    QTest::newRow("2000") << 2000;
    QTest::newRow("300 blocks: numbers wrap") << 300 * 1024 + 5;
}

void TestYmodemReceiver::cleanTransfer() {
    QFETCH(int, size);
    QTemporaryDir dir;
    const QString output = dir.filePath("received.bin");
    YmodemReceiver receiver(
        With([&](YmodemReceiverOptions &o) { o.outputPath = output.toStdString(); }));
    QCOMPARE(receiver.Begin(), Bytes{'C'});
    const QByteArray image = Image(size);
    SendFile(receiver, image);
    EndBatch(receiver);
    QCOMPARE(receiver.Outcome(), ReceiveOutcome::Completed);
    QCOMPARE(receiver.FileName(), std::string("fw.bin"));
    QCOMPARE(receiver.AnnouncedSize(), std::optional<uint32_t>(size));
    QCOMPARE(Held(receiver), image);
    QCOMPARE(receiver.NaksSent(), 0);
    QCOMPARE(receiver.WrittenPath(), output.toStdString());
    QFile written(output);
    QVERIFY(written.open(QIODevice::ReadOnly));
    QCOMPARE(written.readAll(), image);
}

void TestYmodemReceiver::bytesInAnyPieces() {
    YmodemReceiver receiver;
    receiver.Begin();
    const QByteArray image = Image(1500);
    Bytes stream = Header("fw.bin", 1500);
    for (const Bytes &block : DataBlocks(image))
        stream.insert(stream.end(), block.begin(), block.end());
    Bytes answers;
    for (size_t i = 0; i < stream.size(); i += 7) {
        const Bytes out = receiver.Feed(stream.data() + i, std::min<size_t>(7, stream.size() - i));
        answers.insert(answers.end(), out.begin(), out.end());
    }
    QCOMPARE(answers, (Bytes{0x06, 'C', 0x06, 0x06, 0x06, 0x06, 0x06}));
    QCOMPARE(Feed(receiver, EotByte), AckC);
    QCOMPARE(Held(receiver), image);
}

void TestYmodemReceiver::damagedBlockIsRefused_data() {
    QTest::addColumn<int>("offset");
    QTest::newRow("a data byte") << 100;
    QTest::newRow("the CRC") << 1028;
    QTest::newRow("the complement") << 2;
}

void TestYmodemReceiver::damagedBlockIsRefused() {
    QFETCH(int, offset);
    YmodemReceiver receiver;
    const QByteArray image = Image(2048);
    QCOMPARE(Feed(receiver, Header("fw.bin", 2048)), AckC);
    const std::vector<Bytes> blocks = DataBlocks(image);
    Bytes damaged = blocks[0];
    damaged[offset] ^= 0x40;
    QCOMPARE(Feed(receiver, damaged), NakOnly);
    QCOMPARE(receiver.NaksSent(), 1);
    QCOMPARE(Feed(receiver, blocks[0]), AckOnly);
    QCOMPARE(Feed(receiver, blocks[1]), AckOnly);
    QCOMPARE(Feed(receiver, EotByte), AckC);
    QCOMPARE(Held(receiver), image);
}

void TestYmodemReceiver::repeatedBlockIsAcknowledgedOnce() {
    YmodemReceiver receiver;
    const QByteArray image = Image(2048);
    const std::vector<Bytes> blocks = DataBlocks(image);
    const Bytes header = Header("fw.bin", 2048);
    QCOMPARE(Feed(receiver, header), AckC);
    QCOMPARE(Feed(receiver, header), AckC); // our ACK of block 0 was lost
    QCOMPARE(Feed(receiver, blocks[0]), AckOnly);
    QCOMPARE(Feed(receiver, blocks[0]), AckOnly);
    QCOMPARE(Feed(receiver, blocks[1]), AckOnly);
    QCOMPARE(Feed(receiver, EotByte), AckC);
    QCOMPARE(receiver.Duplicates(), 2);
    QCOMPARE(Held(receiver), image);
}

void TestYmodemReceiver::blockOutOfSequenceCancels() {
    YmodemReceiver receiver;
    const std::vector<Bytes> blocks = DataBlocks(Image(3072));
    QCOMPARE(Feed(receiver, Header("fw.bin", 3072)), AckC);
    QCOMPARE(Feed(receiver, blocks[0]), AckOnly);
    QCOMPARE(Feed(receiver, blocks[2]), (Bytes{0x18, 0x18}));
    QVERIFY(receiver.Finished());
    QCOMPARE(receiver.Outcome(), ReceiveOutcome::Cancelled);
    QVERIFY(!receiver.Failure().empty());
}

void TestYmodemReceiver::asksForCrcWhileWaiting() {
    YmodemReceiver receiver;
    QCOMPARE(receiver.Begin(), Bytes{'C'});
    QCOMPARE(receiver.Tick(), Bytes{'C'});
    QCOMPARE(receiver.Tick(), Bytes{'C'});
    QCOMPARE(Feed(receiver, Header("fw.bin", 10)), AckC);
    // Once the file is under way the receiver waits quietly.
    QCOMPARE(receiver.Tick(), Bytes{});
}

void TestYmodemReceiver::givesUp() {
    YmodemReceiver receiver(With([&](YmodemReceiverOptions &o) { o.giveUpTicks = 3; }));
    receiver.Begin();
    Feed(receiver, Header("fw.bin", 5000));
    receiver.Tick(); // bytes came since the last tick
    receiver.Tick();
    receiver.Tick();
    QVERIFY(!receiver.Finished());
    receiver.Tick(); // the third silent one
    QVERIFY(receiver.Finished());
    QCOMPARE(receiver.Outcome(), ReceiveOutcome::GaveUp);
}

void TestYmodemReceiver::halfPacketIsDroppedAfterSilence() {
    YmodemReceiver receiver;
    const std::vector<Bytes> blocks = DataBlocks(Image(1024));
    Feed(receiver, Header("fw.bin", 1024));
    receiver.Feed(blocks[0].data(), 500);
    receiver.Tick(); // bytes came since the last tick: the packet may still be arriving
    QCOMPARE(receiver.Feed(blocks[0].data() + 500, 10), Bytes{});
    receiver.Tick();
    receiver.Tick(); // silent for a whole tick: the sender will resend whole packets
    QCOMPARE(Feed(receiver, blocks[0]), AckOnly);
    QCOMPARE(Feed(receiver, EotByte), AckC);
    QCOMPARE(Held(receiver), Image(1024));
}

void TestYmodemReceiver::cAfterAck_data() {
    QTest::addColumn<int>("mode");
    QTest::addColumn<Bytes>("answer");
    QTest::addColumn<Bytes>("nextTick");
    QTest::newRow("same write") << int(CAfterAck::SameWrite) << AckC << Bytes{};
    QTest::newRow("later write") << int(CAfterAck::LaterWrite) << AckOnly << Bytes{'C'};
    QTest::newRow("none") << int(CAfterAck::None) << AckOnly << Bytes{};
}

void TestYmodemReceiver::cAfterAck() {
    QFETCH(int, mode);
    QFETCH(Bytes, answer);
    QFETCH(Bytes, nextTick);
    YmodemReceiver receiver(With([&](YmodemReceiverOptions &o) { o.cAfterAck = CAfterAck(mode); }));
    receiver.Begin();
    QCOMPARE(Feed(receiver, Header("fw.bin", 100)), answer);
    QCOMPARE(receiver.Tick(), nextTick);
    QCOMPARE(Feed(receiver, DataBlocks(Image(100))[0]), AckOnly);
    QCOMPARE(Feed(receiver, EotByte), answer);
    QCOMPARE(receiver.Tick(), nextTick);
}

void TestYmodemReceiver::nakFirstEot() {
    YmodemReceiver receiver(With([&](YmodemReceiverOptions &o) { o.nakFirstEot = true; }));
    SendFile(receiver, Image(300));
    QCOMPARE(Feed(receiver, EotByte), NakOnly);
    EndBatch(receiver);
    QCOMPARE(receiver.Outcome(), ReceiveOutcome::Completed);
    QCOMPARE(Held(receiver), Image(300));
}

// As lrzsz's rb: an EOT ends the file only after a second without another byte, and an EOT
// repeated within that second starts the wait over.
void TestYmodemReceiver::eotTakenAfterSilence() {
    using namespace std::chrono_literals;
    YmodemReceiver::Clock::time_point now{};
    YmodemReceiver receiver(With([&](YmodemReceiverOptions &o) {
        o.eotSilenceMs = 1000;
        o.clock = [&now] { return now; };
    }));
    SendFile(receiver, Image(300));
    QCOMPARE(receiver.WakeAt(), std::nullopt);
    QCOMPARE(Feed(receiver, EotByte), Bytes{});
    QCOMPARE(receiver.WakeAt(), std::optional(now + 1000ms));
    now += 999ms;
    QCOMPARE(receiver.Wake(), Bytes{});
    QCOMPARE(Feed(receiver, EotByte), Bytes{});
    QCOMPARE(receiver.EotsWithinSilence(), 1);
    now += 999ms;
    QCOMPARE(receiver.Wake(), Bytes{});
    QCOMPARE(receiver.Tick(), Bytes{});
    now += 1ms;
    QCOMPARE(receiver.WakeAt(), std::optional(now));
    QCOMPARE(receiver.Wake(), AckC);
    QCOMPARE(receiver.WakeAt(), std::nullopt);
    QCOMPARE(Held(receiver), Image(300));
    // The sender's EOT, resent after the wait, finds it over: the ACK was lost.
    QCOMPARE(Feed(receiver, EotByte), AckC);
    QCOMPARE(Feed(receiver, FinalBlock()), AckOnly);
    QCOMPARE(Feed(receiver, EotByte), AckOnly);
    QCOMPARE(receiver.Outcome(), ReceiveOutcome::Completed);
    QCOMPARE(receiver.EotsWithinSilence(), 1);
}

void TestYmodemReceiver::naksChosenBlock() {
    YmodemReceiver receiver(With([&](YmodemReceiverOptions &o) {
        o.nakBlock = 2;
        o.nakCount = 3;
    }));
    const std::vector<Bytes> blocks = DataBlocks(Image(3072));
    Feed(receiver, Header("fw.bin", 3072));
    QCOMPARE(Feed(receiver, blocks[0]), AckOnly);
    for (int i = 0; i < 3; ++i)
        QCOMPARE(Feed(receiver, blocks[1]), NakOnly);
    QCOMPARE(Feed(receiver, blocks[1]), AckOnly);
    QCOMPARE(Feed(receiver, blocks[2]), AckOnly);
    QCOMPARE(Feed(receiver, EotByte), AckC);
    QCOMPARE(Held(receiver), Image(3072));
}

void TestYmodemReceiver::dropsOneAck() {
    YmodemReceiver receiver(With([&](YmodemReceiverOptions &o) { o.dropAckBlock = 1; }));
    const std::vector<Bytes> blocks = DataBlocks(Image(2048));
    Feed(receiver, Header("fw.bin", 2048));
    QCOMPARE(Feed(receiver, blocks[0]), Bytes{});
    QCOMPARE(Feed(receiver, blocks[0]), AckOnly); // the sender's resend
    QCOMPARE(Feed(receiver, blocks[1]), AckOnly);
    QCOMPARE(Feed(receiver, EotByte), AckC);
    QCOMPARE(Held(receiver), Image(2048));
}

void TestYmodemReceiver::goesAway() {
    YmodemReceiver receiver(With([&](YmodemReceiverOptions &o) { o.goAwayAfterBlock = 2; }));
    const std::vector<Bytes> blocks = DataBlocks(Image(4096));
    Feed(receiver, Header("fw.bin", 4096));
    QCOMPARE(Feed(receiver, blocks[0]), AckOnly);
    QCOMPARE(Feed(receiver, blocks[1]), Bytes{});
    QVERIFY(receiver.Finished());
    QCOMPARE(receiver.Outcome(), ReceiveOutcome::WentAway);
    QCOMPARE(receiver.Tick(), Bytes{});
}

void TestYmodemReceiver::writesIntoFolderUnderSafeName_data() {
    QTest::addColumn<QString>("sent");
    QTest::addColumn<QString>("stored");
    QTest::newRow("plain name") << "fw.bin"
                                << "fw.bin";
    QTest::newRow("a path climbing out") << "../../etc/fw.bin"
                                         << "fw.bin";
    QTest::newRow("a Windows path") << "C:\\rel\\fw.bin"
                                    << "fw.bin";
    QTest::newRow("only dots") << ".."
                               << "image.bin";
}

void TestYmodemReceiver::writesIntoFolderUnderSafeName() {
    QFETCH(QString, sent);
    QFETCH(QString, stored);
    QTemporaryDir dir;
    const QString folder = dir.filePath("out");
    QVERIFY(QDir().mkpath(folder));
    YmodemReceiver receiver(
        With([&](YmodemReceiverOptions &o) { o.outputPath = folder.toStdString(); }));
    QCOMPARE(Feed(receiver, Header(sent.toStdString(), 200)), AckC);
    for (const Bytes &block : DataBlocks(Image(200)))
        Feed(receiver, block);
    Feed(receiver, EotByte);
    QCOMPARE(QString::fromStdString(receiver.WrittenPath()), folder + "/" + stored);
    QCOMPARE(QDir(folder).entryList(QDir::Files), QStringList{stored});
    QCOMPARE(QFileInfo(folder + "/" + stored).size(), 200);
}

QTEST_GUILESS_MAIN(TestYmodemReceiver)
#include "tst_ymodem_receiver.moc"
