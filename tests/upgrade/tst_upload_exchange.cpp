// The upload engine and the simulator's YMODEM receiver talking to each other in memory:
// every packet the engine writes reaches the receiver, every answer comes back as a chunk
// whose first byte reaches the engine, and a silent line lets both timers tick.

#include "upload_fakes.h"
#include "ymodem_receiver.h"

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

private:
    void Queue(const std::vector<uint8_t> &bytes) {
        if (!bytes.empty())
            chunks << QByteArray(reinterpret_cast<const char *>(bytes.data()),
                                 static_cast<qsizetype>(bytes.size()));
    }

    YmodemReceiverOptions options_;
};

enum Fault { None, CLater, NoC, NakBlock3Twice, DropAck2, NakFirstEot, RefuseBlock2, GoAway };

YmodemReceiverOptions OptionsFor(Fault fault) {
    YmodemReceiverOptions options;
    switch (fault) {
    case None:
        break;
    case CLater:
        options.cAfterAck = CAfterAck::LaterWrite;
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

// Runs until the engine has nothing more to do. The receiver also ticks after every
// tickEvery answers (0: only when the line is silent), as a slow tool would see it.
void Exchange(UploadRig &rig, BootLoaderLine &line, int tickEvery) {
    int answers = 0;
    for (int step = 0; step < 100000; ++step) {
        if (!line.chunks.isEmpty()) {
            rig.engine.OnUploadReply(uint8_t(line.chunks.takeFirst().at(0)));
            if (tickEvery > 0 && ++answers % tickEvery == 0)
                line.Tick();
            continue;
        }
        if (!rig.timer1.isActive())
            return;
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
    void noisyLineNeverYieldsAWrongImage();
};

void TestUploadExchange::exchange_data() {
    QTest::addColumn<int>("size");
    QTest::addColumn<int>("fault");
    QTest::addColumn<int>("tickEvery");
    QTest::addColumn<QString>("status");
    QTest::addColumn<bool>("received");
    QTest::addColumn<int>("duplicates"); // blocks the receiver got twice
    QTest::addColumn<int>("naks");
    const QString success = "Upgrade Successfully!";
    QTest::newRow("1025 bytes") << 1025 << int(None) << 0 << success << true << 0 << 0;
    QTest::newRow("1000 blocks and a few bytes")
        << 1024000 - 77 << int(None) << 0 << success << true << 0 << 0;
    QTest::newRow("C after an ACK in a later write")
        << 20000 << int(CLater) << 3 << success << true << 1 << 0;
    QTest::newRow("no C after an ACK") << 20000 << int(NoC) << 0 << success << true << 0 << 0;
    QTest::newRow("block 3 refused twice")
        << 20000 << int(NakBlock3Twice) << 0 << success << true << 0 << 2;
    QTest::newRow("the ACK of block 2 lost")
        << 20000 << int(DropAck2) << 0 << success << true << 1 << 0;
    QTest::newRow("first EOT refused")
        << 2000 << int(NakFirstEot) << 0 << success << true << 0 << 1;
    QTest::newRow("block 2 always refused")
        << 20000 << int(RefuseBlock2) << 0 << "Upgrade Error!" << false << 0 << 11;
    QTest::newRow("boot loader gone after block 2")
        << 20000 << int(GoAway) << 0 << "Send Timeout!" << false << 0 << 0;
}

void TestUploadExchange::exchange() {
    QFETCH(int, size);
    QFETCH(int, fault);
    QFETCH(int, tickEvery);
    QFETCH(QString, status);
    QFETCH(bool, received);
    QFETCH(int, duplicates);
    QFETCH(int, naks);
    UploadRig rig;
    BootLoaderLine line(OptionsFor(Fault(fault)));
    rig.comm.onWrite = [&line](const QByteArray &bytes) { line.FromTool(bytes); };
    const QByteArray image = PatternImage(size);
    QVERIFY(rig.Select(image, "app-v2.bin"));
    rig.engine.Update_ButtonClick();
    Exchange(rig, line, tickEvery);

    QCOMPARE(rig.ui.status, status);
    QVERIFY(line.session);
    const YmodemReceiver &receiver = *line.session;
    QCOMPARE(receiver.FileName(), std::string("app-v2.bin"));
    QCOMPARE(receiver.AnnouncedSize(), std::optional<uint32_t>(size));
    QCOMPARE(receiver.Duplicates(), duplicates);
    QCOMPARE(receiver.NaksSent(), naks);
    // Selected, "Upgrade Program..." and the outcome: nothing in between.
    QCOMPARE(rig.ui.statuses.size(), 3);
    QCOMPARE(receiver.Outcome() == ReceiveOutcome::Completed, received);
    if (!received)
        return;
    const QByteArray got(reinterpret_cast<const char *>(receiver.Image().data()),
                         static_cast<qsizetype>(receiver.Image().size()));
    QCOMPARE(got, image);
    QCOMPARE(rig.engine.UploadState, uint8_t{255});
}

// Packets damaged on their way to the boot loader and answers lost on their way back, over
// many seeded runs: an upload may fail, but one reported successful delivered the image
// exactly.
void TestUploadExchange::noisyLineNeverYieldsAWrongImage() {
    const QStringList outcomes{"Upgrade Successfully!", "Upgrade Error!", "Send Timeout!"};
    const QByteArray image = PatternImage(6000, 3);
    int succeeded = 0;
    int failed = 0;
    for (unsigned seed = 1; seed <= 60; ++seed) {
        std::mt19937 random(seed);
        // From a clean line up to one that damages nearly every packet.
        const double level = (seed % 10) / 10.0;
        std::bernoulli_distribution damage(level);
        std::bernoulli_distribution loss(level / 2);
        UploadRig rig;
        BootLoaderLine line(YmodemReceiverOptions{});
        rig.comm.onWrite = [&](QByteArray bytes) {
            if (line.session && bytes.size() > 1 && damage(random))
                bytes[int(random() % bytes.size())] ^= char(1 + random() % 255);
            const int before = line.chunks.size();
            line.FromTool(bytes);
            if (line.chunks.size() > before && loss(random))
                line.chunks.removeLast();
        };
        QVERIFY(rig.Select(image));
        rig.engine.Update_ButtonClick();
        Exchange(rig, line, 0);
        QVERIFY2(outcomes.contains(rig.ui.status), qPrintable(rig.ui.status));
        if (rig.ui.status != outcomes.first()) {
            ++failed;
            continue;
        }
        ++succeeded;
        const std::vector<uint8_t> &got = line.session->Image();
        QVERIFY2(QByteArray(reinterpret_cast<const char *>(got.data()), qsizetype(got.size())) ==
                     image,
                 qPrintable(QString("seed %1").arg(seed)));
    }
    // The noise neither stops every upload nor lets every upload through.
    QVERIFY(succeeded > 0);
    QVERIFY(failed > 0);
    qInfo("%d uploads succeeded, %d failed", succeeded, failed);
}

QTEST_GUILESS_MAIN(TestUploadExchange)
#include "tst_upload_exchange.moc"
