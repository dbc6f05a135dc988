// The simulator's YMODEM receiver fed with packets from the packet builders: answers,
// checks, the image it keeps and writes, and the faults it plays on request.

#include "tools/sim/ymodem/ymodem_receiver.h"
#include "upgrade/ymodem/ymodem_packets.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <cstring>

using namespace kestrane;
using namespace kestrane::sim;

namespace {

using Bytes = std::vector<uint8_t>;

// ACK and 'C' in one answer: the 'C' asks the sender to start or go on in CRC mode. With default
// options it follows the ACK of block 0 and of the EOT that ends the file.
const Bytes AckC{0x06, 'C'};
const Bytes AckOnly{0x06};
const Bytes NakOnly{0x15};
const Bytes EotByte{0x04};

// Builds block 0 as a sender would. The field starts zeroed, so a name shorter than the field is
// followed by zeros; nothing here checks the length, so callers keep names short.
Bytes Header(const std::string &name, uint32_t size) {
    FileNameField field{};
    std::memcpy(field.data(), name.data(), name.size());
    PacketBuffer packet{};
    BuildBlockZero(field, size, packet);
    // The buffer has room for a long packet of 1029 bytes, but block 0 is a short one of 133, so
    // only that much is copied out.
    return Bytes(packet.begin(), packet.begin() + ShortPacketSize);
}

Bytes DataBlock(int number, const QByteArray &image, int offset) {
    PacketBuffer packet{};
    // The builder gets everything left of the image from this offset and picks the block size
    // itself; the length it returns is what PutBlockCrc() then needs to place the CRC. A last
    // piece shorter than its block is padded.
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
        // The packet's total size tells how much data it took: one that fills the buffer carried
        // 1024 bytes, a shorter one 128. For 2148 bytes the offsets run 0, 1024, 2048 and then
        // 2176, which is past the end, so three blocks come out. An empty image gives none.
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

// A boot loader that erases for 3 s before answering block 0 and programs each block for 200 ms.
YmodemReceiverOptions ErasingAndProgramming() {
    return With([](YmodemReceiverOptions &o) {
        o.eraseMs = 3000;
        o.programMs = 200;
    });
}

// Hands over all the bytes in one call, as if they had arrived in a single read, and returns what
// the receiver sends back for them.
Bytes Feed(YmodemReceiver &receiver, const Bytes &bytes) {
    return receiver.Feed(bytes.data(), bytes.size());
}

// Bytes of a fixed pattern, the same on each call, so a test can build the image again to compare.
// The term i * 13 alone would repeat every 256 bytes and make all long blocks equal; i / 700
// shifts it, so block 1 starts with 0 and block 2, at offset 1024, with 1. A lost, doubled or
// swapped neighbour therefore shows. The whole pattern repeats after 179200 bytes, which is 175
// long blocks.
QByteArray Image(int size) {
    QByteArray bytes(size, Qt::Uninitialized);
    for (int i = 0; i < size; ++i)
        bytes[i] = static_cast<char>((i * 13 + i / 700) & 0xFF);
    return bytes;
}

// Copies the receiver's image into a QByteArray, so that it can be compared directly with what
// Image() returns.
QByteArray Held(const YmodemReceiver &receiver) {
    return QByteArray(reinterpret_cast<const char *>(receiver.Image().data()),
                      static_cast<qsizetype>(receiver.Image().size()));
}

// Takes the receiver from block 0 through the data blocks; every answer must be ACK.
void SendFile(YmodemReceiver &receiver, const QByteArray &image) {
    // Expects the default answers, so it suits receivers that neither erase nor program and that
    // send 'C' along with the ACK. By default a failed QCOMPARE leaves only this helper: the test
    // is marked as failed, but its caller runs on.
    QCOMPARE(Feed(receiver, Header("fw.bin", image.size())), AckC);
    for (const Bytes &block : DataBlocks(image))
        QCOMPARE(Feed(receiver, block), AckOnly);
}

// Closes a transfer whose data blocks are all acknowledged. The first EOT ends the file and asks
// for another block 0; the empty final block answers that there is none. The receiver still waits
// for one more EOT before it counts as finished, which is why Finished() is checked on both sides
// of it.
void EndBatch(YmodemReceiver &receiver) {
    QCOMPARE(Feed(receiver, EotByte), AckC);
    QCOMPARE(Feed(receiver, FinalBlock()), AckOnly);
    QVERIFY(!receiver.Finished());
    QCOMPARE(Feed(receiver, EotByte), AckOnly);
    QVERIFY(receiver.Finished());
}

// Read in both directions: Answer() turns names into bytes for the expectations, Names() turns
// bytes into names for the failure messages.
const QList<QPair<QString, uint8_t>> AnswerNames{
    {"ACK", 0x06}, {"NAK", 0x15}, {"C", 'C'}, {"CAN", 0x18}};

// Answers written by name in the scripts: "ACK C", "NAK"; "" for none.
Bytes Answer(const QString &names) {
    // A word that is not in the table adds no byte, so scripts must keep to the names listed
    // there.
    Bytes answer;
    for (const QString &name : names.split(' ', Qt::SkipEmptyParts))
        for (const auto &[known, byte] : AnswerNames)
            if (name == known)
                answer.push_back(byte);
    return answer;
}

QString Names(const Bytes &answer) {
    QStringList names;
    for (const uint8_t byte : answer) {
        // A byte without a name stays in hexadecimal, so an unexpected 0x04 is shown as "4" in the
        // message.
        QString name = QString::number(byte, 16);
        for (const auto &[known, value] : AnswerNames)
            if (byte == value)
                name = known;
        names << name;
    }
    return names.join(' ');
}

// The image the scripts send: blocks of 1024, 1024 and 128 bytes.
const int ScriptImageSize = 2148;

// A receiver on the test's own clock, driven by steps "what=answer":
//   header, block1 to block3, final, eot: sent whole; "damaged X", "half X", "rest X": a copy
//   with a flipped data byte, its first 500 bytes, the bytes after those; "short X", "long X",
//   "headless X": a copy with its 100th byte lost, or doubled, or without its first byte;
//   tick: a tick; +N: N ms pass, then Wake();
//   due=N: WakeAt() is N ms from now, or "due=never".
class ScriptedReceiver {
public:
    // Replaces the clock and the note callback of the given options with its own; the other fields
    // are kept. Both callbacks hold this object's address, so it must stay where it was built. The
    // 'C' that Begin() answers is dropped, so scripts start with the first packet.
    explicit ScriptedReceiver(YmodemReceiverOptions options) {
        options.clock = [this] { return now_; };
        options.note = [this](const std::string &line) { notes_ << QString::fromStdString(line); };
        receiver_ = std::make_unique<YmodemReceiver>(std::move(options));
        receiver_->Begin();
    }

    YmodemReceiver &operator*() { return *receiver_; }
    YmodemReceiver *operator->() { return receiver_.get(); }
    const QStringList &Notes() const { return notes_; }

    // Splits each step at its first '=': "+1=ACK C" does "+1" and expects "ACK C". Nothing after
    // '=' means that the receiver must stay silent. The first mismatch ends this call but not the
    // calling test, so callers that go on to check results look at QTest::currentTestFailed()
    // first.
    void Run(const QStringList &steps) {
        for (const QString &step : steps) {
            const QString what = step.section('=', 0, 0);
            const QString expected = step.section('=', 1);
            if (what == "due") {
                // A "due" step sends nothing and moves no time; it only compares the moment the
                // receiver wants to be woken with the test's clock. "due=never" stands for an
                // empty WakeAt(), when no wait is running.
                const auto due = receiver_->WakeAt();
                const auto want =
                    expected == "never"
                        ? std::nullopt
                        : std::optional(now_ + std::chrono::milliseconds(expected.toInt()));
                QVERIFY2(due == want, qPrintable(step));
                continue;
            }
            const Bytes answer = Take(what);
            QVERIFY2(answer == Answer(expected),
                     qPrintable(QString("step %1 answered \"%2\"").arg(step, Names(answer))));
        }
    }

private:
    // Carries out one step and returns the receiver's answer. The fault word comes first and the
    // packet's name last, so "damaged block1" builds block1 and then spoils it; a step without a
    // space sends the packet whole.
    Bytes Take(const QString &what) {
        if (what == "tick")
            return receiver_->Tick();
        if (what.startsWith('+')) {
            // The one place where the clock moves. Wake() is called even when nothing is due yet,
            // which lets a script check that the receiver keeps silent one millisecond too early.
            now_ += std::chrono::milliseconds(what.mid(1).toInt());
            return receiver_->Wake();
        }
        const QString how = what.contains(' ') ? what.section(' ', 0, 0) : QString();
        Bytes packet = Packet(what.section(' ', -1));
        // Index 100 lies in the data of both packet sizes, after the three leading bytes and
        // before the CRC. The length stays right, so the receiver gets a full packet whose CRC
        // does not match.
        if (how == "damaged")
            packet[100] ^= 0x40;
        // "half" and "rest" cut at the same place, so 500 and 529 bytes together make one long
        // packet again. They are meant for block1 and block2 only, as a short packet has just 133
        // bytes.
        if (how == "half")
            packet.resize(500);
        if (how == "rest")
            packet.erase(packet.begin(), packet.begin() + 500);
        if (how == "short")
            packet.erase(packet.begin() + 100);
        // The packet grows to 1030 bytes. The receiver sees a full packet of 1029 whose bytes are
        // shifted from index 101 on, and one byte too many after it.
        if (how == "long")
            packet.insert(packet.begin() + 100, packet[100]);
        // The block number moves to the front, where the receiver looks for the byte that gives
        // the packet's type and size.
        if (how == "headless")
            packet.erase(packet.begin());
        return Feed(*receiver_, packet);
    }

    static Bytes Packet(const QString &name) {
        if (name == "header")
            return Header("fw.bin", ScriptImageSize);
        if (name == "final")
            return FinalBlock();
        if (name == "eot")
            return EotByte;
        // "block2" gives number 2 and index 1. A name that is none of the known ones gives a
        // number outside 1 to 3, for which at() throws, so a misspelt step cannot pass unnoticed.
        const int number = name.mid(5).toInt();
        return DataBlocks(Image(ScriptImageSize)).at(number - 1);
    }

    // Starts at the clock's epoch and advances only by "+N" steps, so the scripts need no real
    // waiting. This and the notes are declared before the receiver, so they outlive it and its
    // callbacks stay valid.
    YmodemReceiver::Clock::time_point now_{};
    QStringList notes_;
    std::unique_ptr<YmodemReceiver> receiver_;
};

} // namespace

// Qt Test runs the private slots as tests. A slot whose name ends in _data fills the table for the
// slot of the same name without that ending, which then runs once for each row.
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
    void findsThePacketsAgainAfterALineFault_data();
    void findsThePacketsAgainAfterALineFault();
    void cAfterAck_data();
    void cAfterAck();
    void nakFirstEot();
    void eotTakenAfterSilence();
    void naksChosenBlock();
    void dropsOneAck();
    void goesAway();
    void writesIntoFolderUnderSafeName_data();
    void writesIntoFolderUnderSafeName();
    void answersAfterBusyTime_data();
    void answersAfterBusyTime();
    void takesBytesHeldWhileBusy_data();
    void takesBytesHeldWhileBusy();
    void busyTimeIsNoSilence_data();
    void busyTimeIsNoSilence();
    void repeatedBlockIsNoted_data();
    void repeatedBlockIsNoted();
    void batchEnded_data();
    void batchEnded();
};

// 100 bytes fit in one short block; 1025 need a long block and a short one for the last byte; the
// last row takes 301 blocks. The block number on the line is one byte, so block 256 is sent as 0
// and the receiver has to follow it past the wrap.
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
    // The path names a file that does not exist yet, so the image goes to exactly this path. For
    // an existing folder see writesIntoFolderUnderSafeName.
    YmodemReceiver receiver(
        With([&](YmodemReceiverOptions &o) { o.outputPath = output.toStdString(); }));
    QCOMPARE(receiver.Begin(), Bytes{'C'});
    const QByteArray image = Image(size);
    SendFile(receiver, image);
    EndBatch(receiver);
    QCOMPARE(receiver.Outcome(), ReceiveOutcome::Completed);
    QCOMPARE(receiver.FileName(), std::string("fw.bin"));
    QCOMPARE(receiver.AnnouncedSize(), std::optional<uint32_t>(size));
    // Also checks that padding is cut to the announced size: an image of 100 bytes travels in a
    // block of 128, and the last 28 must not be kept.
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
    // Packets of 133 and 1029 bytes take 19 and 147 pieces of 7, so the receiver has to collect
    // each packet over many calls and answers only when its last piece is in.
    for (size_t i = 0; i < stream.size(); i += 7) {
        const Bytes out = receiver.Feed(stream.data() + i, std::min<size_t>(7, stream.size() - i));
        answers.insert(answers.end(), out.begin(), out.end());
    }
    // ACK and 'C' for block 0, one ACK for the long block, and four for the remaining 476 bytes,
    // which go in short blocks of 128.
    QCOMPARE(answers, (Bytes{0x06, 'C', 0x06, 0x06, 0x06, 0x06, 0x06}));
    QCOMPARE(Feed(receiver, EotByte), AckC);
    QCOMPARE(Held(receiver), image);
}

// Indexes into a long packet of 1029 bytes: the data starts at 3 and ends at 1026, the CRC takes
// 1027 and 1028, and the complement of the block number is at 2. Each of the three must be enough
// to have the packet refused.
void TestYmodemReceiver::damagedBlockIsRefused_data() {
    QTest::addColumn<int>("offset");
    QTest::newRow("a data byte") << 100;
    QTest::newRow("the CRC") << 1028;
    QTest::newRow("the complement") << 2;
}

// Refused once the line has been quiet for a moment, so that the rest of a packet that ended
// early is not read as the start of the next.
void TestYmodemReceiver::damagedBlockIsRefused() {
    using namespace std::chrono_literals;
    QFETCH(int, offset);
    YmodemReceiver::Clock::time_point now{};
    YmodemReceiver receiver(
        With([&](YmodemReceiverOptions &o) { o.clock = [&now] { return now; }; }));
    const QByteArray image = Image(2048);
    QCOMPARE(Feed(receiver, Header("fw.bin", 2048)), AckC);
    const std::vector<Bytes> blocks = DataBlocks(image);
    Bytes damaged = blocks[0];
    damaged[offset] ^= 0x40;
    // The packet is complete but wrong, so there is no answer yet: the NAK is due 100 ms after its
    // last byte. The clock then stops at 99 ms and at 100 ms to pin both sides of that limit.
    QCOMPARE(Feed(receiver, damaged), Bytes{});
    QCOMPARE(receiver.WakeAt(), std::optional(now + 100ms));
    now += 99ms;
    QCOMPARE(receiver.Wake(), Bytes{});
    now += 1ms;
    QCOMPARE(receiver.Wake(), NakOnly);
    QCOMPARE(receiver.WakeAt(), std::nullopt);
    QCOMPARE(receiver.NaksSent(), 1);
    // The resend must count as block 1 for the first time. Had the damaged copy been kept or
    // counted, the image or the next block's answer would be wrong.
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
    // blocks[0] is block 1. Its second copy is acknowledged again but must not be added to the
    // image again; with the repeated header that makes the two duplicates counted below.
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
    // Block 3 arrives while block 2 is due. It is neither the next block nor a repeat of the last
    // one, and a NAK would only bring the same block again, so the receiver cancels with two CAN
    // bytes and is finished.
    QCOMPARE(Feed(receiver, blocks[2]), (Bytes{0x18, 0x18}));
    QVERIFY(receiver.Finished());
    QCOMPARE(receiver.Outcome(), ReceiveOutcome::Cancelled);
    QVERIFY(!receiver.Failure().empty());
}

void TestYmodemReceiver::asksForCrcWhileWaiting() {
    YmodemReceiver receiver;
    // Until block 0 arrives, every tick repeats the 'C', so a sender that starts late still gets
    // its request.
    QCOMPARE(receiver.Begin(), Bytes{'C'});
    QCOMPARE(receiver.Tick(), Bytes{'C'});
    QCOMPARE(receiver.Tick(), Bytes{'C'});
    QCOMPARE(Feed(receiver, Header("fw.bin", 10)), AckC);
    // Once the file is under way the receiver waits quietly.
    QCOMPARE(receiver.Tick(), Bytes{});
}

void TestYmodemReceiver::givesUp() {
    // With a limit of 3 it takes four ticks after the header. The first covers the time in which
    // the header came and does not count; the second to fourth are silent, and the fourth ends the
    // wait.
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

// A byte lost, added or flipped on the line: the receiver refuses the packet once the line is
// quiet (a second within a packet, a moment after a damaged one), throwing away what came of
// it, and takes the sender's resend from its first byte. Data bytes that look like a packet's
// start (block 1's number is SOH, block 2's STX) or an EOT must not lead it astray.
void TestYmodemReceiver::findsThePacketsAgainAfterALineFault_data() {
    QTest::addColumn<QStringList>("steps");
    QTest::addColumn<QString>("note");
    // The first byte of a packet tells its size, so the receiver knows that one byte of 1029 is
    // still missing.
    const QString cut = "packet cut short (1028 of 1029 bytes), refused after 1000 ms of silence";
    const QString damaged = "damaged packet, refused once the line is quiet";
    const QStringList rest{"block2=ACK", "block3=ACK", "eot=ACK C", "final=ACK", "eot=ACK"};
    // With 1028 bytes in hand the receiver waits for the last one. Neither the tick nor 999 ms of
    // silence brings an answer; the NAK comes at 1000 ms, and the resend is then taken as if
    // nothing had come before.
    QTest::newRow("a byte lost") << QStringList{"header=ACK C", "short block1=", "due=1000",
                                                "+999=",        "tick=",         "+1=NAK",
                                                "due=never",    "block1=ACK"} +
                                        rest
                                 << cut;
    // The pause lasts 999 ms, one less than the limit, so the 529 bytes that follow complete the
    // same packet. No fault is noted here, so the row asks for the note of block 0 instead.
    QTest::newRow("a packet split by a pause shorter than the silence")
        << QStringList{"header=ACK C", "half block1=", "+999=", "tick=", "rest block1=ACK"} + rest
        << "block 0: fw.bin, 2148 bytes";
    // The surplus byte does not leave the receiver waiting for more: 1029 bytes already make a
    // full packet, so this is the short wait of 100 ms. The byte left over is thrown away in that
    // time.
    QTest::newRow("a byte added") << QStringList{"header=ACK C", "long block1=", "due=100",
                                                 "+100=NAK",     "due=never",    "block1=ACK"} +
                                         rest
                                  << damaged;
    QTest::newRow("a byte flipped")
        << QStringList{"header=ACK C", "damaged block1=", "+100=NAK", "block1=ACK"} + rest
        << damaged;
    // The good copy comes 99 ms into the wait, is dropped with the rest and starts the wait over,
    // so the NAK goes out 199 ms after the bad packet. Only the copy sent after the NAK counts.
    QTest::newRow("a resend within the purge is dropped too")
        << QStringList{"header=ACK C", "long block1=", "+99=",      "block1=",
                       "due=100",      "+100=NAK",     "block1=ACK"} +
               rest
        << damaged;
    // Number 1 reads as the start of a 133-byte packet. The 1028 bytes that came are more than
    // enough to fill it, so it fails its checks at once and the short wait applies.
    QTest::newRow("block 1 without its first byte: its number starts a short packet")
        << QStringList{"header=ACK C", "headless block1=", "+100=NAK", "block1=ACK"} + rest
        << damaged;
    // Number 2 reads as the start of a 1029-byte packet, but only 1028 bytes came. So this one
    // looks cut short and is refused after the long wait.
    QTest::newRow("block 2 without its first byte: its number starts a long packet")
        << QStringList{"header=ACK C", "block1=ACK", "headless block2=", "due=1000",  "+1000=NAK",
                       "block2=ACK",   "block3=ACK", "eot=ACK C",        "final=ACK", "eot=ACK"}
        << "packet cut short (1028 of 1029 bytes), refused after 1000 ms of silence";
    // A tick normally repeats the 'C' before block 0, but not while part of a packet is in hand.
    // After the NAK the request goes out on ticks again.
    QTest::newRow("block 0 cut short: no request for it meanwhile")
        << QStringList{"short header=", "tick=",        "+1000=NAK",
                       "tick=C",        "header=ACK C", "block1=ACK"} +
               rest
        << "packet cut short (132 of 133 bytes), refused after 1000 ms of silence";
    QTest::newRow("the final block damaged")
        << QStringList{"header=ACK C",   "block1=ACK", "block2=ACK", "block3=ACK", "eot=ACK C",
                       "damaged final=", "+100=NAK",   "final=ACK",  "eot=ACK"}
        << damaged;
}

void TestYmodemReceiver::findsThePacketsAgainAfterALineFault() {
    QFETCH(QStringList, steps);
    QFETCH(QString, note);
    ScriptedReceiver receiver({});
    receiver.Run(steps);
    // A failed step has already been reported; without this return the checks below would run on a
    // half-finished transfer.
    if (QTest::currentTestFailed())
        return;
    QCOMPARE(receiver->Outcome(), ReceiveOutcome::Completed);
    QCOMPARE(Held(*receiver), Image(ScriptImageSize));
    // A resend after a NAK is the first good copy of its block, so it is no duplicate.
    QCOMPARE(receiver->Duplicates(), 0);
    // The note must match a whole line. If it is missing, the message shows all notes that were
    // written.
    QVERIFY2(receiver.Notes().contains(note), qPrintable(receiver.Notes().join('\n')));
}

// The mode decides when the 'C' follows an ACK: together with it, on the next tick, or not at all.
// The test uses the same two answers for block 0 and for the EOT, since both ask the sender for a
// block 0 or its data.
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
    // Only the first EOT is refused. The sender repeats it, and that repeat is the one EndBatch()
    // sends, so the usual ending follows and its last EOT gets a plain ACK.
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
    // The second EOT comes at 999 ms and moves the end of the wait from 1000 to 1999 ms. The next
    // 999 ms therefore still end in silence at 1998, and the answer comes one millisecond later.
    QCOMPARE(Feed(receiver, EotByte), Bytes{});
    QCOMPARE(receiver.EotsWithinSilence(), 1);
    now += 999ms;
    QCOMPARE(receiver.Wake(), Bytes{});
    // A tick does not end the wait; only Wake() at the due time does.
    QCOMPARE(receiver.Tick(), Bytes{});
    now += 1ms;
    QCOMPARE(receiver.WakeAt(), std::optional(now));
    QCOMPARE(receiver.Wake(), AckC);
    QCOMPARE(receiver.WakeAt(), std::nullopt);
    QCOMPARE(Held(receiver), Image(300));
    // The sender's EOT, resent after the wait, finds it over: the ACK was lost.
    QCOMPARE(Feed(receiver, EotByte), AckC);
    QCOMPARE(Feed(receiver, FinalBlock()), AckOnly);
    // The EOT after the final block is answered at once: there is no file left to end, so it needs
    // no silence.
    QCOMPARE(Feed(receiver, EotByte), AckOnly);
    QCOMPARE(receiver.Outcome(), ReceiveOutcome::Completed);
    QCOMPARE(receiver.EotsWithinSilence(), 1);
}

// Block 2 is refused three times although each copy is good. These NAKs come straight from Feed(),
// without the quiet time a damaged packet needs, and the fourth copy is accepted as the first one
// kept.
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
    // The block is taken and only its answer is left out. The resend is therefore a repeat: it
    // gets the ACK, and the image still holds the block once.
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
    // Block 2 gets no answer and the receiver is finished from then on. The sender sees only
    // silence, as with a device that was unplugged, and ticks bring nothing either.
    QCOMPARE(Feed(receiver, blocks[1]), Bytes{});
    QVERIFY(receiver.Finished());
    QCOMPARE(receiver.Outcome(), ReceiveOutcome::WentAway);
    QCOMPARE(receiver.Tick(), Bytes{});
}

// Only the part after the last slash or backslash is used, so a sent name cannot lead out of the
// folder. When that part is just dots, a fixed name takes its place.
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
    // The folder must exist before the transfer: an existing folder as output path means "store
    // the file inside it".
    QVERIFY(QDir().mkpath(folder));
    YmodemReceiver receiver(
        With([&](YmodemReceiverOptions &o) { o.outputPath = folder.toStdString(); }));
    QCOMPARE(Feed(receiver, Header(sent.toStdString(), 200)), AckC);
    for (const Bytes &block : DataBlocks(Image(200)))
        Feed(receiver, block);
    Feed(receiver, EotByte);
    // The file is already written once its EOT is answered; this test sends no final block.
    QCOMPARE(QString::fromStdString(receiver.WrittenPath()), folder + "/" + stored);
    // Exactly one file, so nothing else was left in the folder. Its size below is the announced
    // one, without the padding of the last block.
    QCOMPARE(QDir(folder).entryList(QDir::Files), QStringList{stored});
    QCOMPARE(QFileInfo(folder + "/" + stored).size(), 200);
}

// A boot loader that erases before answering block 0, or programs each block before
// answering it: nothing goes out before its time, the answer as soon as it has come.
void TestYmodemReceiver::answersAfterBusyTime_data() {
    QTest::addColumn<YmodemReceiverOptions>("options");
    QTest::addColumn<QStringList>("steps");
    QTest::addColumn<QString>("note");
    const QStringList end{"eot=ACK C", "final=ACK", "eot=ACK"};
    // The header brings no answer at first, just a wake time 3000 ms ahead. A tick in that time
    // neither answers early nor repeats the 'C'.
    QTest::newRow("erase before block 0")
        << With([](YmodemReceiverOptions &o) { o.eraseMs = 3000; })
        << QStringList{"header=",   "due=3000",   "+2999=",     "tick=",     "+1=ACK C",
                       "due=never", "block1=ACK", "block2=ACK", "block3=ACK"} +
               end
        << "erasing for 3000 ms before answering block 0";
    // Both delays together: the ACK waits for the erase, and the 'C' then waits for the tick after
    // it. The EOT is not held up by the erase, but its 'C' comes a tick later as well.
    QTest::newRow("erase, C in a later write") << With([](YmodemReceiverOptions &o) {
        o.eraseMs = 3000;
        o.cAfterAck = CAfterAck::LaterWrite;
    }) << QStringList{"header=",    "tick=",   "+3000=ACK", "tick=C",    "block1=ACK", "block2=ACK",
                      "block3=ACK", "eot=ACK", "tick=C",    "final=ACK", "eot=ACK"}
                                               << "erasing for 3000 ms before answering block 0";
    // Each of the three data blocks costs its own 200 ms. The EOT and the final block carry no
    // image data and are answered at once.
    QTest::newRow("program each data block")
        << With([](YmodemReceiverOptions &o) { o.programMs = 200; })
        << QStringList{"header=ACK C", "block1=", "due=200",  "+199=",   "tick=",
                       "+1=ACK",       "block2=", "+200=ACK", "block3=", "+200=ACK"} +
               end
        << "programming each data block for 200 ms before answering it";
    // Block 0 is answered at 3000 ms and not at 3200, as it holds only the name and the size.
    QTest::newRow("erase and program: block 0 is not programmed")
        << ErasingAndProgramming()
        << QStringList{"header=",  "+2999=",  "+1=ACK C", "block1=", "due=200",
                       "+200=ACK", "block2=", "+200=ACK", "block3=", "+200=ACK"} +
               end
        << "programming each data block for 200 ms before answering it";
    // A damaged packet costs just the 100 ms of quiet, and a repeat is answered at once. Only the
    // first good copy of the header starts the erase, and only the first good copy of a block is
    // programmed.
    QTest::newRow("refused and repeated blocks neither erased nor programmed")
        << ErasingAndProgramming()
        << QStringList{"damaged header=", "+100=NAK", "header=", "+3000=ACK C", "header=ACK C",
                       "damaged block1=", "+100=NAK", "block1=", "+200=ACK",    "block1=ACK",
                       "block2=",         "+200=ACK", "block3=", "+200=ACK"} +
               end
        << "block 1 received again, acknowledged";
}

void TestYmodemReceiver::answersAfterBusyTime() {
    QFETCH(YmodemReceiverOptions, options);
    QFETCH(QStringList, steps);
    QFETCH(QString, note);
    ScriptedReceiver receiver(options);
    receiver.Run(steps);
    if (QTest::currentTestFailed())
        return;
    QCOMPARE(receiver->Outcome(), ReceiveOutcome::Completed);
    QCOMPARE(Held(*receiver), Image(ScriptImageSize));
    QVERIFY2(receiver.Notes().contains(note), qPrintable(receiver.Notes().join('\n')));
}

// What the sender sends while the boot loader erases or programs waits in its buffer and is
// taken in order right after the answer, as if it had just come.
void TestYmodemReceiver::takesBytesHeldWhileBusy_data() {
    QTest::addColumn<YmodemReceiverOptions>("options");
    QTest::addColumn<QStringList>("steps");
    QTest::addColumn<int>("duplicates");
    QTest::addColumn<QString>("note");
    const auto erase = With([](YmodemReceiverOptions &o) { o.eraseMs = 3000; });
    const auto program = With([](YmodemReceiverOptions &o) { o.programMs = 200; });
    const QStringList rest{"block2=ACK", "block3=ACK", "eot=ACK C", "final=ACK", "eot=ACK"};
    const QStringList programmedRest{"block2=",   "+200=ACK",  "block3=", "+200=ACK",
                                     "eot=ACK C", "final=ACK", "eot=ACK"};
    // One Wake() returns two answers: the one that was due, then the one for the held copy, which
    // finds block 0 already taken.
    QTest::newRow("block 0 again during the erase: a repeat")
        << erase << QStringList{"header=", "header=", "+3000=ACK C ACK C", "block1=ACK"} + rest << 1
        << "block 0 received again, acknowledged";
    QTest::newRow("block 1 during the erase")
        << erase << QStringList{"header=", "block1=", "+3000=ACK C ACK"} + rest << 0
        << "erasing for 3000 ms before answering block 0";
    // Held bytes are handled only after the answer to block 0, so the 200 ms of block 1 start at
    // 3000 ms and its ACK comes at 3200.
    QTest::newRow("block 1 during the erase, then programmed")
        << ErasingAndProgramming()
        << QStringList{"header=", "block1=", "+3000=ACK C", "due=200", "+200=ACK"} + programmedRest
        << 0 << "erasing for 3000 ms before answering block 0";
    QTest::newRow("block 1 again during its programming: a repeat")
        << program
        << QStringList{"header=ACK C", "block1=", "block1=", "+200=ACK ACK"} + programmedRest << 1
        << "block 1 received again, acknowledged";
    // Block 2 arrives during the work on block 1 but gets its own full 200 ms, counted from the
    // answer to block 1.
    QTest::newRow("the next block waits for the one being programmed")
        << program
        << QStringList{"header=ACK C", "block1=",  "block2=",   "+200=ACK",  "due=200", "+200=ACK",
                       "block3=",      "+200=ACK", "eot=ACK C", "final=ACK", "eot=ACK"}
        << 0 << "programming each data block for 200 ms before answering it";
    // The 500 bytes held become an unfinished packet once block 1 is answered. They must stay in
    // place until the other 529 arrive, and the ACK then comes 200 ms after the last byte.
    QTest::newRow("a block split across the end of programming")
        << program
        << QStringList{"header=ACK C", "block1=",      "half block2=", "tick=",   "+200=ACK",
                       "tick=",        "rest block2=", "+200=ACK",     "block3=", "+200=ACK",
                       "eot=ACK C",    "final=ACK",    "eot=ACK"}
        << 0 << "programming each data block for 200 ms before answering it";
    // The held EOT is answered in the same Wake() as block 3, hence "ACK ACK C".
    QTest::newRow("EOT during the last block's programming")
        << program
        << QStringList{"header=ACK C", "block1=", "+200=ACK",       "block2=",   "+200=ACK",
                       "block3=",      "eot=",    "+200=ACK ACK C", "final=ACK", "eot=ACK"}
        << 0 << "programming each data block for 200 ms before answering it";
    // The second of silence counts from the moment the EOT is taken, which is the answer to block
    // 3, and not from its earlier arrival. So "due=1000" holds right after that answer.
    QTest::newRow("EOT during programming, then its silence")
        << With([](YmodemReceiverOptions &o) {
               o.programMs = 200;
               o.eotSilenceMs = 1000;
           })
        << QStringList{"header=ACK C", "block1=",   "+200=ACK",  "block2=",  "+200=ACK",
                       "block3=",      "eot=",      "+200=ACK",  "due=1000", "+999=",
                       "+1=ACK C",     "due=never", "final=ACK", "eot=ACK"}
        << 0 << "EOT taken after 1000 ms of silence";
    // The single ACK belongs to the held resend, since the one for the first copy was dropped. As
    // a repeat the resend is not programmed again, so it adds no second wait.
    QTest::newRow("resend of a block whose ACK was dropped, during its programming")
        << With([](YmodemReceiverOptions &o) {
               o.programMs = 200;
               o.dropAckBlock = 1;
           })
        << QStringList{"header=ACK C", "block1=", "block1=", "+200=ACK"} + programmedRest << 1
        << "block 1 received again, acknowledged";
}

void TestYmodemReceiver::takesBytesHeldWhileBusy() {
    QFETCH(YmodemReceiverOptions, options);
    QFETCH(QStringList, steps);
    QFETCH(int, duplicates);
    QFETCH(QString, note);
    ScriptedReceiver receiver(options);
    receiver.Run(steps);
    if (QTest::currentTestFailed())
        return;
    QCOMPARE(receiver->Outcome(), ReceiveOutcome::Completed);
    QCOMPARE(Held(*receiver), Image(ScriptImageSize));
    QCOMPARE(receiver->Duplicates(), duplicates);
    // Bytes held during the work must not be taken for a damaged or cut packet, so no row may
    // cause a NAK.
    QCOMPARE(receiver->NaksSent(), 0);
    QVERIFY2(receiver.Notes().contains(note), qPrintable(receiver.Notes().join('\n')));
}

// Ticks while the receiver erases or programs are its own time, not the sender's silence:
// giving up counts from its answer, as after any other answer (see givesUp).
void TestYmodemReceiver::busyTimeIsNoSilence_data() {
    QTest::addColumn<YmodemReceiverOptions>("options");
    QTest::addColumn<QStringList>("steps");
    // Five ticks are more than the limit of 3 set in both rows, so a receiver that counted them
    // would give up before its answer.
    const QStringList ticks{"tick=", "tick=", "tick=", "tick=", "tick="};
    QTest::newRow("erasing") << With([](YmodemReceiverOptions &o) {
        o.giveUpTicks = 3;
        o.eraseMs = 10000;
    }) << QStringList{"header="} + ticks + QStringList{"+10000=ACK C"};
    QTest::newRow("programming") << With([](YmodemReceiverOptions &o) {
        o.giveUpTicks = 3;
        o.programMs = 10000;
    }) << QStringList{"header=ACK C", "block1="} + ticks + QStringList{"+10000=ACK"};
}

void TestYmodemReceiver::busyTimeIsNoSilence() {
    QFETCH(YmodemReceiverOptions, options);
    QFETCH(QStringList, steps);
    ScriptedReceiver receiver(options);
    receiver.Run(steps);
    // The first of these ticks covers the time of the answer and does not count, so only two of
    // the three are silent and the receiver must still be there.
    receiver.Run({"tick=", "tick=", "tick="});
    QVERIFY(!receiver->Finished());
    receiver->Tick(); // the third silent one after the answer
    QCOMPARE(receiver->Outcome(), ReceiveOutcome::GaveUp);
}

// A block the sender sends again because our ACK was lost is acknowledged and told, by its
// number counted without wrapping; block 0 again before any data block asks for more again.
void TestYmodemReceiver::repeatedBlockIsNoted_data() {
    QTest::addColumn<int>("size");
    QTest::addColumn<int>("repeated");
    QTest::addColumn<Bytes>("answer");
    QTest::addColumn<QString>("note");
    QTest::newRow("block 0, before any data block")
        << 2048 << 0 << AckC << "block 0 received again, acknowledged";
    QTest::newRow("block 1") << 2048 << 1 << AckOnly << "block 1 received again, acknowledged";
    // Block 300 goes out with number 44, which is 300 - 256, yet the note must give the full
    // count.
    QTest::newRow("block 300: numbers wrap")
        << 300 * 1024 + 5 << 300 << AckOnly << "block 300 received again, acknowledged";
}

void TestYmodemReceiver::repeatedBlockIsNoted() {
    QFETCH(int, size);
    QFETCH(int, repeated);
    QFETCH(Bytes, answer);
    QFETCH(QString, note);
    // Declared before the receiver, whose note callback writes into it by reference.
    QStringList notes;
    YmodemReceiver receiver(With([&](YmodemReceiverOptions &o) {
        o.note = [&](const std::string &line) { notes << QString::fromStdString(line); };
    }));
    const QByteArray image = Image(size);
    const std::vector<Bytes> blocks = DataBlocks(image);
    const Bytes header = Header("fw.bin", size);
    QCOMPARE(Feed(receiver, header), AckC);
    // Sends the blocks up to and including the one to be repeated; with 0 none is sent, and the
    // header itself is repeated. The note must not appear before the repeat, or the check after it
    // would prove nothing.
    for (int i = 0; i < repeated; ++i)
        QCOMPARE(Feed(receiver, blocks[i]), AckOnly);
    QVERIFY(!notes.contains(note));
    QCOMPARE(Feed(receiver, repeated == 0 ? header : blocks[repeated - 1]), answer);
    QVERIFY2(notes.contains(note), qPrintable(notes.join('\n')));
    QVERIFY(!receiver.Finished());
    // Goes on with the block after the repeated one, which shows that the repeat did not move the
    // expected number.
    for (size_t i = repeated; i < blocks.size(); ++i)
        QCOMPARE(Feed(receiver, blocks[i]), AckOnly);
    EndBatch(receiver);
    QCOMPARE(receiver.Outcome(), ReceiveOutcome::Completed);
    QCOMPARE(receiver.Duplicates(), 1);
    QCOMPARE(Held(receiver), image);
}

// BatchEnded() turns true with the final block's ACK, not before, and stays so to the end.
void TestYmodemReceiver::batchEnded_data() {
    QTest::addColumn<QStringList>("steps");
    const QStringList file{"header=ACK C", "block1=ACK", "block2=ACK",
                           "block3=ACK",   "eot=ACK C",  "tick="};
    QTest::newRow("closed by a last EOT") << file + QStringList{"final=ACK", "eot=ACK"};
    // No EOT follows the final block. The silent ticks must neither bring an answer nor turn the
    // outcome into anything but Completed.
    QTest::newRow("final block alone, as sz ends")
        << file + QStringList{"final=ACK", "tick=", "tick=", "tick="};
    QTest::newRow("final block again: its ACK was lost")
        << file + QStringList{"final=ACK", "final=ACK", "eot=ACK"};
    // A final block straight away means that the sender has no file. That ends the batch as well
    // and counts as completed.
    QTest::newRow("an empty batch") << QStringList{"final=ACK"};
}

void TestYmodemReceiver::batchEnded() {
    QFETCH(QStringList, steps);
    ScriptedReceiver receiver({});
    QVERIFY(!receiver->BatchEnded());
    bool ended = false;
    for (const QString &step : steps) {
        // One step per call, so that the state can be checked after each of them.
        receiver.Run({step});
        // Set by the first final block and not cleared again, so the steps after it also check
        // that BatchEnded() stays true.
        ended = ended || step.startsWith("final=");
        QVERIFY2(receiver->BatchEnded() == ended, qPrintable(step));
    }
    QCOMPARE(receiver->Outcome(), ReceiveOutcome::Completed);
}

// Supplies a main() with a core application and no GUI, so the tests run without a display.
QTEST_GUILESS_MAIN(TestYmodemReceiver)
#include "tst_ymodem_receiver.moc"
