// The upload engine and the simulator's YMODEM receiver talking to each other in memory, in
// both paces: every packet the engine writes reaches the receiver, every answer comes back as
// a chunk (of which the standard pace sees the first byte, the fast pace every byte), and a
// silent line lets both timers tick.

#include "tests/common/paces.h"
#include "tests/upgrade/upload_rig.h"
#include "tools/sim/ymodem/ymodem_receiver.h"

#include <QtTest>

#include <memory>
#include <random>

using namespace kestrane;
using namespace kestrane::sim;
using namespace kestrane::test;

namespace {

// The device's side of the line: after the start byte, a boot loader session.
class BootLoaderLine {
public:
    explicit BootLoaderLine(YmodemReceiverOptions options) : options_(std::move(options)) {}

    void FromTool(const QByteArray &bytes) {
        if (!session) {
            if (bytes == QByteArray("\x31"))
                session = std::make_unique<YmodemReceiver>(options_);
            if (session)
                Queue(session->Begin());
            return;
        }
        // A finished boot loader is gone: the device answers frames again and ignores these.
        if (!session->Finished())
            Queue(session->Feed(reinterpret_cast<const uint8_t *>(bytes.constData()),
                                static_cast<size_t>(bytes.size())));
    }
    void Tick() {
        if (session && !session->Finished())
            Queue(session->Tick());
    }

    std::unique_ptr<YmodemReceiver> session;
    QList<QByteArray> chunks; // answers on their way to the tool
    // After every strayEvery-th answer, line noise: a stray 0xFF in a chunk of its own, or
    // (strayInFront) in front of the answer, in its chunk.
    int strayEvery = 0;
    bool strayInFront = false;

private:
    void Queue(const std::vector<uint8_t> &bytes) {
        if (bytes.empty())
            return;
        QByteArray answer(reinterpret_cast<const char *>(bytes.data()),
                          static_cast<qsizetype>(bytes.size()));
        const bool stray = strayEvery > 0 && ++answers_ % strayEvery == 0;
        if (stray && strayInFront)
            answer.prepend('\xFF');
        chunks << answer;
        if (stray && !strayInFront)
            chunks << QByteArray("\xFF");
    }

    int answers_ = 0;

    YmodemReceiverOptions options_;
};

enum Fault {
    None,
    CLater,
    CLaterNakLast,
    CLaterAfterNak,
    LateAckThenNak,
    StrayNakLast,
    NoiseFirstNakLast,
    NoC,
    NakBlock3Twice,
    DropAck2,
    NakFirstEot,
    RefuseBlock2,
    GoAway
};

// 20000 bytes go as 19 blocks of 1024 and 5 of 128.
constexpr int LastBlockOf20000 = 24;

YmodemReceiverOptions OptionsFor(Fault fault) {
    YmodemReceiverOptions options;
    switch (fault) {
    case None:
        break;
    case CLater:
        options.cAfterAck = CAfterAck::LaterWrite;
        break;
    case CLaterNakLast:
        options.cAfterAck = CAfterAck::LaterWrite;
        options.nakBlock = LastBlockOf20000;
        options.nakCount = 1;
        break;
    case LateAckThenNak:
        options.nakBlock = 6;
        options.nakCount = 1;
        break;
    case CLaterAfterNak:
        options.cAfterAck = CAfterAck::LaterWrite;
        options.nakBlock = 1;
        options.nakCount = 1;
        break;
    case StrayNakLast:
    case NoiseFirstNakLast:
        options.nakBlock = LastBlockOf20000;
        options.nakCount = 1;
        break;
    case NoC:
        options.cAfterAck = CAfterAck::None;
        break;
    case NakBlock3Twice:
        options.nakBlock = 3;
        options.nakCount = 2;
        break;
    case DropAck2:
        options.dropAckBlock = 2;
        break;
    case NakFirstEot:
        options.nakFirstEot = true;
        break;
    case RefuseBlock2:
        options.nakBlock = 2;
        options.nakCount = 1000;
        break;
    case GoAway:
        options.goAwayAfterBlock = 2;
        break;
    }
    return options;
}

constexpr unsigned Seeds = 400;

// Any byte but the three a receiver answers with.
uint8_t NoiseByte(std::mt19937 &random) {
    for (;;) {
        const auto byte = static_cast<uint8_t>(random());
        if (byte != 0x06 && byte != 0x15 && byte != 0x43)
            return byte;
    }
}

// Runs until the engine has nothing more to do, and the receiver a few seconds more (a batch
// that ends with the final block is complete after two of its ticks). The receiver also ticks
// after every
// tickEvery answers (0: only when the line is silent), as a slow tool would see it. Before the
// chunk numbered lateChunk (from 1) reaches the engine, Timer1 ticks: an answer that came later
// than the tick, as from a receiver slower than Timer1.
void Exchange(UploadRig &rig, BootLoaderLine &line, int tickEvery, int lateChunk = 0) {
    int answers = 0;
    int chunks = 0;
    int quietTicks = 0;
    for (int step = 0; step < 100000; ++step) {
        if (!line.chunks.isEmpty()) {
            if (++chunks == lateChunk)
                rig.engine.Timer1Timer();
            const QByteArray chunk = line.chunks.takeFirst();
            rig.Receive(chunk);
            if (tickEvery > 0 && ++answers % tickEvery == 0)
                line.Tick();
            continue;
        }
        if (!rig.timer1.isActive()) {
            if (++quietTicks > 3 || !line.session || line.session->Finished())
                return;
            line.Tick();
            continue;
        }
        // A second without an answer: both sides' timers fire.
        line.Tick();
        rig.engine.Timer1Timer();
    }
    QFAIL("the exchange never ended");
}

} // namespace

class TestUploadExchange : public QObject {
    Q_OBJECT

private slots:
    void exchange_data();
    void exchange();
    void noisyLineNeverYieldsAWrongImage_data();
    void noisyLineNeverYieldsAWrongImage();
};

void TestUploadExchange::exchange_data() {
    QTest::addColumn<bool>("fast");
    QTest::addColumn<int>("size");
    QTest::addColumn<int>("fault");
    QTest::addColumn<int>("tickEvery");
    QTest::addColumn<QString>("status");
    QTest::addColumn<bool>("received");
    QTest::addColumn<int>("duplicates"); // blocks the receiver got twice
    QTest::addColumn<int>("naks");
    const QString success = "Upgrade Successfully!";
    enum Paces { Both, FastOnly };
    const auto row = [](const char *name, int size, Fault fault, int tickEvery,
                        const QString &status, bool received, int duplicates, int naks,
                        Paces paces = Both) {
        for (const bool fast : {false, true}) {
            if (paces == FastOnly && !fast)
                continue;
            QTest::addRow("%s, %s pace", name, fast ? "fast" : "standard")
                << fast << size << int(fault) << tickEvery << status << received << duplicates
                << naks;
        }
    };
    row("1025 bytes", 1025, None, 0, success, true, 0, 0);
    row("1000 blocks and a few bytes", 1024000 - 77, None, 0, success, true, 0, 0);
    row("C after an ACK in a later write", 20000, CLater, 3, success, true, 0, 0);
    // Had the late "C" made the engine resend, the receiver's second ACK would have run it a
    // block ahead, and the refused last block would have been followed by EOT.
    row("C after an ACK in a later write, last block refused once", 20000, CLaterNakLast, 3,
        success, true, 0, 1);
    // The "C" comes after block 1 was refused and taken: still the request for the file.
    row("C after an ACK in a later write, after a NAK", 20000, CLaterAfterNak, 3, success, true, 0,
        1);
    row("stray bytes after answers, last block refused once", 20000, StrayNakLast, 0, success, true,
        0, 1);
    // The standard pace sees only a chunk's first byte: there the noise hides the answer.
    row("noise in front of every third answer, last block refused once", 20000, NoiseFirstNakLast,
        0, success, true, 0, 1, FastOnly);
    row("no C after an ACK", 20000, NoC, 0, success, true, 0, 0);
    row("block 3 refused twice", 20000, NakBlock3Twice, 0, success, true, 0, 2);
    row("the ACK of block 2 lost", 20000, DropAck2, 0, success, true, 1, 0);
    row("first EOT refused", 2000, NakFirstEot, 0, success, true, 0, 1);
    row("block 2 always refused", 20000, RefuseBlock2, 0, "Upgrade Error!", false, 0, 11);
    // The ACK of block 3 comes after a tick has sent the block again: the receiver acknowledges
    // both copies. Taken for block 4's, the second ACK would run the engine a block ahead, and
    // when block 6 is refused the engine would resend block 7; the engine waits for it instead.
    row("late ACK, then a block refused", 20000, LateAckThenNak, 0, success, true, 1, 1);
    row("boot loader gone after block 2", 20000, GoAway, 0, "Send Timeout!", false, 0, 0);
}

void TestUploadExchange::exchange() {
    QFETCH(bool, fast);
    QFETCH(int, size);
    QFETCH(int, fault);
    QFETCH(int, tickEvery);
    QFETCH(QString, status);
    QFETCH(bool, received);
    QFETCH(int, duplicates);
    QFETCH(int, naks);
    UploadRig rig;
    rig.engine.SetPace(fast ? UploadPace::Fast : UploadPace::Standard);
    BootLoaderLine line(OptionsFor(Fault(fault)));
    if (fault == StrayNakLast || fault == NoiseFirstNakLast)
        line.strayEvery = 3;
    line.strayInFront = fault == NoiseFirstNakLast;
    rig.comm.onWrite = [&line](const QByteArray &bytes) { line.FromTool(bytes); };
    const QByteArray image = PatternImage(size);
    QVERIFY(rig.Start(image, "app-v2.bin"));
    Exchange(rig, line, tickEvery, fault == LateAckThenNak ? 4 : 0);

    QCOMPARE(rig.ui.status, status);
    QVERIFY(line.session);
    const YmodemReceiver &receiver = *line.session;
    QCOMPARE(receiver.FileName(), std::string("app-v2.bin"));
    QCOMPARE(receiver.AnnouncedSize(), std::optional<uint32_t>(size));
    QCOMPARE(receiver.Outcome() == ReceiveOutcome::Completed, received);
    if (received) {
        const QByteArray got(reinterpret_cast<const char *>(receiver.Image().data()),
                             static_cast<qsizetype>(receiver.Image().size()));
        QCOMPARE(got.size(), image.size());
        QCOMPARE(got, image);
        QCOMPARE(rig.engine.UploadState(), uint8_t{255});
    }
    QCOMPARE(receiver.Duplicates(), duplicates);
    QCOMPARE(receiver.NaksSent(), naks);
    // Selected, "Upgrade Program..." and the outcome: nothing in between.
    QCOMPARE(rig.ui.statuses.size(), 3);
}

// Packets damaged on their way to the boot loader, answers lost on their way back and stray
// bytes from the device's side, over many seeded runs: an upload may fail, but one reported
// successful delivered the image exactly. A stray byte that happens to read as ACK, NAK or "C"
// is an answer to any sender, so the noise here is every other byte.
void TestUploadExchange::noisyLineNeverYieldsAWrongImage_data() {
    AddPaceRows();
}

void TestUploadExchange::noisyLineNeverYieldsAWrongImage() {
    QFETCH(bool, fast);
    const QStringList outcomes{"Upgrade Successfully!", "Upgrade Error!", "Send Timeout!"};
    const QByteArray image = PatternImage(6000, 3);
    int succeeded = 0;
    int failed = 0;
    QStringList wrong;
    for (unsigned seed = 1; seed <= Seeds; ++seed) {
        std::mt19937 random(seed);
        // From a clean line up to one that damages nearly every packet.
        const double level = (seed % 10) / 10.0;
        std::bernoulli_distribution damage(level);
        std::bernoulli_distribution loss(level / 2);
        std::bernoulli_distribution stray(level / 2);
        UploadRig rig;
        rig.engine.SetPace(fast ? UploadPace::Fast : UploadPace::Standard);
        BootLoaderLine line(YmodemReceiverOptions{});
        rig.comm.onWrite = [&](QByteArray bytes) {
            if (line.session && bytes.size() > 1 && damage(random))
                bytes[int(random() % bytes.size())] ^= char(1 + random() % 255);
            const int before = line.chunks.size();
            line.FromTool(bytes);
            if (line.chunks.size() == before)
                return;
            if (loss(random))
                line.chunks.removeLast();
            if (!stray(random))
                return;
            // In a chunk of its own, or in front of or behind an answer in the same chunk.
            const char noise = char(NoiseByte(random));
            const unsigned where = line.chunks.isEmpty() ? 0 : random() % 3;
            if (where == 0)
                line.chunks << QByteArray(1, noise);
            else if (where == 1)
                line.chunks.last().prepend(noise);
            else
                line.chunks.last().append(noise);
        };
        QVERIFY(rig.Start(image));
        Exchange(rig, line, 0);
        QVERIFY2(outcomes.contains(rig.ui.status), qPrintable(rig.ui.status));
        if (rig.ui.status != outcomes.first()) {
            ++failed;
            continue;
        }
        ++succeeded;
        const std::vector<uint8_t> &got = line.session->Image();
        if (QByteArray(reinterpret_cast<const char *>(got.data()), qsizetype(got.size())) != image)
            wrong << QString::number(seed);
    }
    QVERIFY2(wrong.isEmpty(), qPrintable(QString("%1 of %2 reported successes delivered a wrong "
                                                 "image; seeds %3")
                                             .arg(wrong.size())
                                             .arg(succeeded)
                                             .arg(wrong.join(u' '))));
    // The noise neither stops every upload nor lets every upload through.
    QVERIFY(succeeded > 0);
    QVERIFY(failed > 0);
    qInfo("%d uploads succeeded, %d failed", succeeded, failed);
}

QTEST_GUILESS_MAIN(TestUploadExchange)
#include "tst_upload_exchange.moc"
