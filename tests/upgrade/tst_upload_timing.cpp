// The upload engine against the simulator's boot loader over a line in virtual time: packets
// take their time on the wire, boot loaders erase before answering block 0 and program each
// block before its ACK, and Timer1 fires when the engine armed it for. An upload reported
// successful must have delivered the exact image and ended the batch; anything else must end
// in a failure text.

#include "timed_line.h"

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
};

YmodemReceiverOptions OptionsOf(const Loader &loader) {
    YmodemReceiverOptions options;
    options.eraseMs = loader.eraseMs;
    options.programMs = loader.programMs;
    options.nakFirstEot = loader.nakFirstEot;
    options.nakBlock = loader.nakBlock;
    options.nakCount = loader.nakBlock >= 0 ? 1 : 0;
    options.dropAckBlock = loader.dropAckBlock;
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
};

Upload RunUpload(bool fast, uint32_t baud, int size, const Loader &loader,
                 const UploadWaits &waits = {}, unsigned seed = 7) {
    UploadRig rig;
    rig.engine.SetPace(fast ? UploadPace::Fast : UploadPace::Standard);
    rig.engine.SetWaits(waits);
    TimedLine line(rig, baud, OptionsOf(loader));
    line.strayEvery = loader.strayEvery;
    Upload upload;
    if (!rig.Select(PatternImage(size, int(seed)))) {
        upload.outcome.status = QStringLiteral("image not selected");
        return upload;
    }
    upload.outcome = line.Run();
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

QTEST_GUILESS_MAIN(TestUploadTiming)
#include "tst_upload_timing.moc"
