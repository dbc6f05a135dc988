// The upload engine against the simulator's boot loader over a line in virtual time: packets
// take their time on the wire, boot loaders erase before answering block 0 and program each
// block before its ACK, and Timer1 fires when the engine armed it for. An upload reported
// successful must have delivered the exact image and ended the batch; anything else must end
// in a failure text.

#include "tests/upgrade/timed_line.h"

#include <QtTest>

#include <random>

using namespace kestrane;
using namespace kestrane::sim;
using namespace kestrane::test;
using namespace std::chrono_literals;

namespace {

const QString Success = UploadEngine::UploadOkText;

struct Loader {
    int eraseMs = 0;
    int programMs = 0;
    bool nakFirstEot = false;
    int nakBlock = -1; // refused once
    int dropAckBlock = -1;
    bool cLater = false;
    int strayEvery = 0;
    bool nakDuplicates = false;
};

// Faults of the wire between the tool and the boot loader.
struct Noise {
    WireFaults toLoader;
    WireFaults toTool;
    int strayDelayUs = 50000; // after an answer, with Loader::strayEvery
};

YmodemReceiverOptions OptionsOf(const Loader &loader) {
    YmodemReceiverOptions options;
    options.eraseMs = loader.eraseMs;
    options.programMs = loader.programMs;
    options.nakFirstEot = loader.nakFirstEot;
    options.nakBlock = loader.nakBlock;
    options.nakCount = loader.nakBlock >= 0 ? 1 : 0;
    options.dropAckBlock = loader.dropAckBlock;
    options.nakDuplicates = loader.nakDuplicates;
    if (loader.cLater)
        options.cAfterAck = CAfterAck::LaterWrite;
    return options;
}

// The number of the last data block of an image of size bytes.
int LastBlock(int size) {
    return size / 1024 + (size % 1024 + 127) / 128;
}

struct Upload {
    TimedLine::Outcome outcome;
    QByteArray received;
    bool batchEnded = false;
    int duplicates = 0;
    int bytesAfterBatch = 0;
    int timerFirings = 0;
    int faults = 0; // played by the wire

    bool Exact(int size, unsigned seed) const {
        return batchEnded && received == PatternImage(size, int(seed));
    }
};

Upload RunUpload(bool fast, uint32_t baud, int size, const Loader &loader,
                 const UploadWaits &waits = {}, unsigned seed = 7, const Noise &noise = {}) {
    UploadRig rig;
    rig.engine.SetPace(fast ? UploadPace::Fast : UploadPace::Standard);
    rig.engine.SetWaits(waits);
    TimedLine line(rig, baud, OptionsOf(loader));
    line.strayEvery = loader.strayEvery;
    line.strayDelay = std::chrono::microseconds(noise.strayDelayUs);
    line.SetFaults(noise.toLoader, noise.toTool);
    Upload upload;
    if (!rig.Select(PatternImage(size, int(seed)))) {
        upload.outcome.status = QStringLiteral("image not selected");
        return upload;
    }
    upload.outcome = line.Run();
    upload.faults = line.Faults();
    upload.timerFirings = line.TimerFirings();
    upload.bytesAfterBatch = line.BytesAfterBatch();
    if (const YmodemReceiver *receiver = line.Loader()) {
        upload.received = QByteArray(reinterpret_cast<const char *>(receiver->Image().data()),
                                     qsizetype(receiver->Image().size()));
        upload.batchEnded = receiver->BatchEnded();
        upload.duplicates = receiver->Duplicates();
    }
    return upload;
}

double Seconds(std::chrono::steady_clock::duration duration) {
    return std::chrono::duration<double>(duration).count();
}

} // namespace

Q_DECLARE_METATYPE(Loader)
Q_DECLARE_METATYPE(Noise)

class TestUploadTiming : public QObject {
    Q_OBJECT

private slots:
    void slowBootLoaders_data();
    void slowBootLoaders();
    void bootLoaderSlowerThanTheWait_data();
    void bootLoaderSlowerThanTheWait();
    void refusedEotIsAnsweredAtOnceInTheFastPace_data();
    void refusedEotIsAnsweredAtOnceInTheFastPace();
    void silentBootLoaderTimesOutWithinTwoMinutes_data();
    void silentBootLoaderTimesOutWithinTwoMinutes();
    void randomConditionsNeverYieldAFalseSuccess_data();
    void randomConditionsNeverYieldAFalseSuccess();
    void oneByteAddedOrLostOnTheLine_data();
    void oneByteAddedOrLostOnTheLine();
    void strayByteInTheReadOfAnAck_data();
    void strayByteInTheReadOfAnAck();
    void eraseLongerThanTheWaitCostsNoIdleTime_data();
    void eraseLongerThanTheWaitCostsNoIdleTime();
    void noisyLinesNeverYieldAFalseSuccess();
};

void TestUploadTiming::slowBootLoaders_data() {
    QTest::addColumn<bool>("fast");
    QTest::addColumn<int>("baud");
    QTest::addColumn<int>("size");
    QTest::addColumn<Loader>("loader");
    QTest::addColumn<int>("duplicates"); // blocks the boot loader gets twice
    const auto row = [](const char *name, int baud, int size, const Loader &loader,
                        int duplicates = 0) {
        for (const bool fast : {false, true})
            QTest::addRow("%s, %d baud, %s pace", name, baud, fast ? "fast" : "standard")
                << fast << baud << size << loader << duplicates;
    };
    // A 1,029-byte packet needs 1.07 s on a 9,600-baud line: a resend a second after the
    // write went out before the boot loader could answer, and its ACK moved the engine on.
    row("16,384 bytes, a loader that answers at once", 9600, 16384, Loader{});
    // A resend of block 0 during the erase was acknowledged as well: one ACK ahead from then
    // on, the engine took the ACKs of data blocks for those of EOT and the final block.
    row("erase 3 s, 20 ms a block", 115200, 102400, Loader{3000, 20});
    row("erase 3 s, 20 ms a block", 57600, 51200, Loader{3000, 20});
    for (const int baud : {9600, 57600, 115200, 921600}) {
        const int size = baud == 9600 ? 4000 : 20000;
        row("erase 3 s", baud, size, Loader{3000});
        row("20 ms a block", baud, size, Loader{0, 20});
        row("first EOT refused", baud, size, Loader{0, 0, true});
        // Each of these broke a run that erased before answering block 0.
        row("erase 1.5 s, last block refused once", baud, size,
            Loader{1500, 0, false, LastBlock(size)});
        row("erase, programming, refusals, a late C and stray bytes", baud, size,
            Loader{3000, 20, true, LastBlock(size), -1, true, 3});
        row("erase, programming, an ACK lost", baud, size, Loader{3000, 20, true, -1, 2}, 1);
    }
}

void TestUploadTiming::slowBootLoaders() {
    QFETCH(bool, fast);
    QFETCH(int, baud);
    QFETCH(int, size);
    QFETCH(Loader, loader);
    QFETCH(int, duplicates);
    const Upload upload = RunUpload(fast, uint32_t(baud), size, loader);
    QCOMPARE(upload.outcome.status, Success);
    QCOMPARE(upload.received.size(), size);
    QVERIFY(upload.received == PatternImage(size, 7));
    QVERIFY(upload.batchEnded);
    // The standard pace sees only the first byte of a chunk: a stray byte just before an answer
    // hides it, and the packet goes again when its time has passed.
    if (!fast && loader.strayEvery > 0)
        return;
    // Nothing resent before the boot loader could have answered: only a lost ACK costs a copy.
    QCOMPARE(upload.duplicates, duplicates);
    // The fast pace ends the batch with the final block; the standard pace keeps its last EOT.
    QCOMPARE(upload.bytesAfterBatch, fast ? 0 : 1);
}

void TestUploadTiming::bootLoaderSlowerThanTheWait_data() {
    QTest::addColumn<bool>("fast");
    QTest::addColumn<Loader>("loader");
    QTest::addColumn<int>("eraseWaitMs");
    QTest::addColumn<bool>("resent"); // the engine's wait ran out at least once
    for (const bool fast : {false, true}) {
        const char *pace = fast ? "fast" : "standard";
        QTest::addRow("erase 12 s, wait 10 s, %s pace", pace)
            << fast << Loader{12000} << 10000 << true;
        QTest::addRow("erase 12 s, wait 15 s, %s pace", pace)
            << fast << Loader{12000} << 15000 << false;
        QTest::addRow("1.5 s a block, %s pace", pace) << fast << Loader{0, 1500} << 10000 << true;
        QTest::addRow("1.5 s a block, last refused, first EOT refused, %s pace", pace)
            << fast << Loader{3000, 1500, true, LastBlock(6000)} << 10000 << true;
    }
}

// A boot loader slower than the engine allows gets copies it acknowledges as well. The engine
// waits for those answers before the next packet, so that none passes for the next packet's ACK.
void TestUploadTiming::bootLoaderSlowerThanTheWait() {
    QFETCH(bool, fast);
    QFETCH(Loader, loader);
    QFETCH(int, eraseWaitMs);
    QFETCH(bool, resent);
    const Upload upload =
        RunUpload(fast, 115200, 6000, loader, UploadWaits{UploadWaits{}.answerMs, eraseWaitMs});
    QCOMPARE(upload.outcome.status, Success);
    QVERIFY(upload.received == PatternImage(6000, 7));
    QVERIFY(upload.batchEnded);
    QCOMPARE(upload.timerFirings > 0, resent);
}

void TestUploadTiming::refusedEotIsAnsweredAtOnceInTheFastPace_data() {
    QTest::addColumn<bool>("fast");
    QTest::addColumn<double>("lostAtMost"); // seconds the refusal costs
    QTest::addColumn<double>("lostAtLeast");
    QTest::newRow("fast pace: EOT again at once") << true << 0.01 << 0.0;
    // Kept as it was: the standard pace resends EOT when its answer time has passed.
    QTest::newRow("standard pace: EOT again after its answer time") << false << 1.2 << 1.0;
}

void TestUploadTiming::refusedEotIsAnsweredAtOnceInTheFastPace() {
    QFETCH(bool, fast);
    QFETCH(double, lostAtMost);
    QFETCH(double, lostAtLeast);
    const Upload plain = RunUpload(fast, 115200, 20480, Loader{});
    const Upload refused = RunUpload(fast, 115200, 20480, Loader{0, 0, true});
    QCOMPARE(plain.outcome.status, Success);
    QCOMPARE(refused.outcome.status, Success);
    QVERIFY(refused.batchEnded);
    const double lost = Seconds(refused.outcome.elapsed - plain.outcome.elapsed);
    QVERIFY2(lost <= lostAtMost && lost >= lostAtLeast, qPrintable(QString::number(lost)));
    QCOMPARE(refused.timerFirings, fast ? 0 : 1);
}

void TestUploadTiming::silentBootLoaderTimesOutWithinTwoMinutes_data() {
    QTest::addColumn<bool>("fast");
    QTest::addColumn<int>("baud");
    for (const int baud : {9600, 115200})
        for (const bool fast : {false, true})
            QTest::addRow("%d baud, %s pace", baud, fast ? "fast" : "standard") << fast << baud;
}

// Block 0 gets its erase time before every resend; ten resends, then "Send Timeout!".
void TestUploadTiming::silentBootLoaderTimesOutWithinTwoMinutes() {
    QFETCH(bool, fast);
    QFETCH(int, baud);
    Loader silent;
    Upload upload;
    {
        UploadRig rig;
        rig.engine.SetPace(fast ? UploadPace::Fast : UploadPace::Standard);
        YmodemReceiverOptions options = OptionsOf(silent);
        options.goAwayAfterBlock = 0; // takes block 0 and is never heard of again
        TimedLine line(rig, uint32_t(baud), options);
        QVERIFY(rig.Select(PatternImage(3000)));
        upload.outcome = line.Run();
        upload.timerFirings = line.TimerFirings();
        QCOMPARE(rig.comm.writes.count(rig.comm.writes.at(1)), 11);
    }
    QCOMPARE(upload.outcome.status, UploadEngine::SendTimeoutText);
    QCOMPARE(upload.timerFirings, 11);
    const double seconds = Seconds(upload.outcome.elapsed);
    QVERIFY2(seconds >= 110 && seconds <= 120, qPrintable(QString::number(seconds)));
}

void TestUploadTiming::randomConditionsNeverYieldAFalseSuccess_data() {
    QTest::addColumn<unsigned>("first");
    QTest::addColumn<unsigned>("count");
    QTest::newRow("seeds 1 to 300") << 1u << 300u;
}

// Boot loaders within the engine's waits (erasing up to 3 s, programming up to 40 ms a block),
// at rates from 9,600 to 921,600 baud, in either pace, with refusals, a lost ACK, a late "C" and
// stray bytes: every upload gets through, whole, with the batch ended.
void TestUploadTiming::randomConditionsNeverYieldAFalseSuccess() {
    QFETCH(unsigned, first);
    QFETCH(unsigned, count);
    const int bauds[] = {9600, 19200, 57600, 115200, 230400, 460800, 921600};
    const int erases[] = {0, 1500, 3000};
    QStringList wrong;
    for (unsigned seed = first; seed < first + count; ++seed) {
        std::mt19937 random(seed);
        const int baud = bauds[random() % std::size(bauds)];
        const bool fast = random() % 2 == 1;
        const int size = baud < 57600 ? int(2000 + random() % 4000) : int(10000 + random() % 24000);
        Loader loader;
        loader.eraseMs = erases[random() % std::size(erases)];
        loader.programMs = int(random() % 41);
        loader.nakFirstEot = random() % 2 == 1;
        loader.nakBlock = random() % 2 == 1 ? LastBlock(size) : -1;
        loader.dropAckBlock = random() % 4 == 0 ? 1 + int(random() % 3) : -1;
        loader.cLater = random() % 2 == 1;
        loader.strayEvery = random() % 3 == 0 ? 2 + int(random() % 3) : 0;
        const Upload upload = RunUpload(fast, uint32_t(baud), size, loader, {}, seed);
        const bool right = upload.outcome.status == Success && upload.batchEnded &&
                           upload.received == PatternImage(size, int(seed));
        if (!right)
            wrong << QString("seed %1 (%2 baud, %3 pace, %4 bytes): %5%6")
                         .arg(seed)
                         .arg(baud)
                         .arg(fast ? "fast" : "standard")
                         .arg(size)
                         .arg(upload.outcome.status,
                              upload.batchEnded ? QString() : QString(", batch not ended"));
    }
    QVERIFY2(wrong.isEmpty(), qPrintable(wrong.join(u'\n')));
}

namespace {

// The index, on the wire toward the boot loader, of the first byte of each packet of an
// upload of size bytes that goes without a resend: the start byte, block 0, the data blocks,
// the first EOT, its resend, the final block.
struct ToolBytes {
    uint64_t blockZero = 1;
    uint64_t firstBlock = 1 + ShortPacketSize;
    uint64_t firstEot;
    uint64_t secondEot;
    uint64_t finalBlock;
};
ToolBytes ToolBytesOf(int size) {
    ToolBytes at;
    const auto longBlocks = uint64_t(size / 1024);
    const auto shortBlocks = uint64_t(LastBlock(size)) - longBlocks;
    at.firstEot = at.firstBlock + longBlocks * PacketBufferSize + shortBlocks * ShortPacketSize;
    at.secondEot = at.firstEot + 1;
    at.finalBlock = at.secondEot + 1;
    return at;
}

WireFaults OneFault(uint64_t index, LineFault fault) {
    WireFaults faults;
    faults.chosen.push_back({index, fault});
    return faults;
}

const char *FaultName(LineFault fault) {
    switch (fault) {
    case LineFault::Double:
        return "doubled";
    case LineFault::Drop:
        return "dropped";
    case LineFault::Flip:
        return "flipped";
    }
    return "";
}

} // namespace

void TestUploadTiming::oneByteAddedOrLostOnTheLine_data() {
    QTest::addColumn<bool>("fast");
    QTest::addColumn<int>("baud");
    QTest::addColumn<Loader>("loader");
    QTest::addColumn<Noise>("noise");
    // The boot loader can find its way to the image: the upload must succeed. Without the
    // start byte the device never enters its boot loader, and the upload must fail saying so.
    QTest::addColumn<bool>("whole");
    constexpr int Size = 3200;
    // The boot loader's answers, with a refused last block and a refused first EOT: "C", ACK
    // and "C" of block 0, ACKs of blocks 1 to 3, NAK and ACK of block 4, NAK and ACK of the
    // EOTs, "C", ACK of the final block. Without the refusal the ACK of block 4 is the 7th.
    const ToolBytes tool = ToolBytesOf(Size);
    // A lost byte leaves a packet short, an added one ends it early: the boot loader refuses
    // it after a silence and reads the resend from its first byte. Block 1's number is SOH,
    // block 2's STX: without the byte before, each starts a packet of the wrong length.
    const struct {
        const char *what;
        uint64_t index;
    } toLoader[] = {{"start byte", 0},
                    {"block 0's first byte", tool.blockZero},
                    {"block 0's last byte", tool.firstBlock - 1},
                    {"block 1's first byte", tool.firstBlock},
                    {"block 1's number", tool.firstBlock + 1},
                    {"a data byte of block 1", tool.firstBlock + 500},
                    {"block 2's first byte", tool.firstBlock + PacketBufferSize},
                    {"block 2's last byte", tool.firstBlock + 2 * PacketBufferSize - 1},
                    {"the last block's CRC", tool.firstEot - 2},
                    {"first EOT", tool.firstEot},
                    {"second EOT", tool.secondEot},
                    {"final block's first byte", tool.finalBlock},
                    {"final block's last byte", tool.finalBlock + ShortPacketSize - 1}};
    for (const int baud : {115200, 460800})
        for (const bool fast : {false, true})
            for (const bool refused : {false, true}) {
                const char *pace = fast ? "fast" : "standard";
                const char *last = refused ? "last block refused once" : "no refusal";
                Loader loader{0, 0, true, refused ? LastBlock(Size) : -1};
                // Up to the final block's ACK.
                for (uint64_t answer = 0; answer < (refused ? 12u : 11u); ++answer)
                    QTest::addRow("answer byte %d doubled, %s, %d baud, %s pace", int(answer), last,
                                  baud, pace)
                        << fast << baud << loader << Noise{{}, OneFault(answer, LineFault::Double)}
                        << true;
                if (refused)
                    continue;
                for (const auto &packet : toLoader)
                    for (const LineFault fault :
                         {LineFault::Double, LineFault::Drop, LineFault::Flip})
                        QTest::addRow("%s %s toward the loader, %d baud, %s pace", packet.what,
                                      FaultName(fault), baud, pace)
                            << fast << baud << loader << Noise{OneFault(packet.index, fault), {}}
                            << (packet.index != 0 || fault == LineFault::Double);
            }
}

// A byte doubled, added, lost or flipped on the way: an upload reports success only when it
// ended exact with the batch ended, and does whenever the boot loader can recover. A doubled
// answer is no answer to the packet after it.
void TestUploadTiming::oneByteAddedOrLostOnTheLine() {
    QFETCH(bool, fast);
    QFETCH(int, baud);
    QFETCH(Loader, loader);
    QFETCH(Noise, noise);
    QFETCH(bool, whole);
    const Upload upload = RunUpload(fast, uint32_t(baud), 3200, loader, {}, 7, noise);
    QCOMPARE(upload.faults, 1);
    QVERIFY(!upload.outcome.timedOut);
    if (!whole) {
        QCOMPARE(upload.outcome.status, UploadEngine::SendTimeoutText);
        return;
    }
    QCOMPARE(upload.outcome.status, Success);
    QCOMPARE(upload.received.size(), 3200);
    QVERIFY(upload.Exact(3200, 7));
}

void TestUploadTiming::strayByteInTheReadOfAnAck_data() {
    QTest::addColumn<bool>("fast");
    QTest::addColumn<int>("baud");
    QTest::addColumn<int>("strayDelayUs");
    for (const int baud : {230400, 460800, 921600})
        for (const bool fast : {false, true}) {
            // The standard pace reads an answer when 10 ms of silence ended its chunk, sends the
            // next 128-byte block after its 10 ms pause, and the block takes its wire time: the
            // stray byte comes shortly before that block's ACK, within one read.
            const int wireUs = int(int64_t{ShortPacketSize} * 10 * 1'000'000 / baud);
            const int pausesUs = (TComm::ReadIntervalTimeoutMs + SendPath::ReopenPauseMs) * 1000;
            QTest::addRow("%d baud, %s pace", baud, fast ? "fast" : "standard")
                << fast << baud << pausesUs + wireUs / 2;
        }
}

// Line noise just before an ACK, in the same read, toward a boot loader that refuses a block
// it has already: the ACK behind the noise is taken, and nothing goes twice.
void TestUploadTiming::strayByteInTheReadOfAnAck() {
    QFETCH(bool, fast);
    QFETCH(int, baud);
    QFETCH(int, strayDelayUs);
    Loader loader;
    loader.strayEvery = 1;
    loader.nakDuplicates = true;
    constexpr int Size = 1000; // 128-byte blocks only
    for (const unsigned seed : {1u, 2u, 3u}) {
        const Upload upload =
            RunUpload(fast, uint32_t(baud), Size, loader, {}, seed, Noise{{}, {}, strayDelayUs});
        QCOMPARE(upload.outcome.status, Success);
        QVERIFY(upload.Exact(Size, seed));
        QCOMPARE(upload.duplicates, 0);
    }
}

void TestUploadTiming::eraseLongerThanTheWaitCostsNoIdleTime_data() {
    QTest::addColumn<bool>("fast");
    QTest::newRow("standard pace") << false;
    QTest::newRow("fast pace") << true;
}

// Block 0 goes again when the erase wait has passed; both copies are answered together when the
// erase ends, and the first data block follows at once instead of when the copy's wait passes.
void TestUploadTiming::eraseLongerThanTheWaitCostsNoIdleTime() {
    QFETCH(bool, fast);
    constexpr int Size = 20480;
    const Upload upload = RunUpload(fast, 460800, Size, Loader{12000}, {});
    QCOMPARE(upload.outcome.status, Success);
    QVERIFY(upload.Exact(Size, 7));
    const double seconds = Seconds(upload.outcome.elapsed);
    // 12 s of erase, half a second of blocks and pauses; a copy's wait would add 8 s.
    QVERIFY2(seconds < 14, qPrintable(QString::number(seconds)));
}

// Bytes doubled, dropped and flipped at random in both directions, at rates from 1e-4 to 5e-2
// a byte, in either pace, from 9,600 to 921,600 baud: an upload that reports success delivered
// the exact image and ended the batch, and every upload comes to an outcome.
void TestUploadTiming::noisyLinesNeverYieldAFalseSuccess() {
    const int bauds[] = {9600, 19200, 57600, 115200, 230400, 460800, 921600};
    const double rates[] = {1e-4, 3e-4, 1e-3, 3e-3, 1e-2, 2e-2, 5e-2};
    constexpr unsigned Uploads = 200;
    QStringList wrong;
    int exact = 0;
    int succeeded = 0;
    for (unsigned seed = 1; seed <= Uploads; ++seed) {
        std::mt19937 random(seed * 7919u);
        const int baud = bauds[random() % std::size(bauds)];
        const bool fast = seed % 2 == 0;
        const int size = baud < 57600 ? int(1000 + random() % 2000) : int(2000 + random() % 6000);
        Noise noise;
        for (WireFaults *wire : {&noise.toLoader, &noise.toTool}) {
            const double rate = rates[random() % std::size(rates)];
            wire->seed = uint32_t(random());
            wire->doubleRate = rate / 3;
            wire->dropRate = rate / 3;
            wire->flipRate = rate / 3;
        }
        Loader loader;
        loader.nakFirstEot = random() % 2 == 1;
        loader.programMs = int(random() % 20);
        const Upload upload = RunUpload(fast, uint32_t(baud), size, loader, {}, seed, noise);
        const bool ok = upload.outcome.status == Success;
        succeeded += ok ? 1 : 0;
        exact += upload.Exact(size, seed) ? 1 : 0;
        if ((ok && !upload.Exact(size, seed)) || upload.outcome.timedOut)
            wrong << QString("seed %1 (%2 baud, %3 pace, %4 bytes, %5 faults): %6%7")
                         .arg(seed)
                         .arg(baud)
                         .arg(fast ? "fast" : "standard")
                         .arg(size)
                         .arg(upload.faults)
                         .arg(upload.outcome.timedOut ? QStringLiteral("no outcome")
                                                      : upload.outcome.status,
                              upload.batchEnded ? QString() : QString(", batch not ended"));
    }
    qInfo("%u uploads on noisy lines: %d reported success, %d ended exact", Uploads, succeeded,
          exact);
    QVERIFY2(wrong.isEmpty(), qPrintable(wrong.join(u'\n')));
}

QTEST_GUILESS_MAIN(TestUploadTiming)
#include "tst_upload_timing.moc"
