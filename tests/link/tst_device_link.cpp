// One port's engines wired together, on the device simulator's terminal: each operation ends
// with its outcome, books of any kind serve it, a front end may look at a reply before the
// workflow, and what a handler throws goes to the front end's guard.

#include "device/wire/hex_text.h"
#include "link/device_link.h"
#include "tests/common/recording_operator.h"
#include "tests/common/recording_progress.h"
#include "tests/common/sim_frames.h"
#include "tests/common/sim_harness.h"

#include <QTest>

#include <map>
#include <stdexcept>

using namespace kestrane;
using namespace kestrane::test;

namespace {

const QString SimCpuId = QStringLiteral("1A2B3C4D5E6F708192A3B4C5");
const QString CountingKey = sim_frames::Unspaced(sim_frames::CountingKey);

QString IdText(const uint8_t *id, int count) {
    return QString::fromStdString(BytesToHexText(id, count)).toUpper();
}

// IDs and keys in memory, as a recorder and a key source.
class MemoryBooks : public IdRecorder, public KeySource {
public:
    RecordResult Record(const uint8_t *id, int count) override {
        if (failRecord)
            throw std::runtime_error("the books are gone");
        const QString text = IdText(id, count);
        if (recorded.contains(text))
            return RecordResult::Repeat;
        recorded.insert(text);
        return RecordResult::Recorded;
    }
    bool LookUpKey(const uint8_t *id, int count) override {
        const auto found = keys.find(IdText(id, count));
        key = found == keys.end() ? QStringLiteral("0") : found->second;
        return found != keys.end();
    }
    QString KeyToSend() const override { return key; }
    QString KeyToVerify() const override { return key; }

    QSet<QString> recorded;
    std::map<QString, QString> keys;
    QString key;
    bool failRecord = false;
};

// The engines on a simulator started with options, with what their guard caught.
struct Rig {
    Rig(CpuIdBooks &books, const QStringList &simOptions)
        : sim(QStringList{"--cpu-id", SimCpuId} + simOptions),
          link(ui, progress, books, [this](const std::function<void()> &handler) {
              try {
                  handler();
              } catch (const std::exception &error) {
                  caught << QString::fromUtf8(error.what());
              }
          }) {
        link.Comm1.CommName = sim.Path();
        link.Comm1.BaudRate = 115200;
    }
    // Opens the port, runs the operation and waits for its end.
    bool Run(const std::function<void()> &operation) {
        if (sim.Path().isEmpty())
            return false;
        if (!link.Comm1.IsOpen())
            link.Open();
        operation();
        return QTest::qWaitFor([this] { return !ui.outcomes.isEmpty() || !caught.isEmpty(); },
                               SimWaitMs);
    }

    SimProcess sim;
    RecordingOperator ui;
    RecordingProgress progress;
    QStringList caught;
    DeviceLink link;
};

} // namespace

class TestDeviceLink : public QObject {
    Q_OBJECT
private slots:
    void readCpuIdRecords() {
        MemoryBooks memory;
        FixedBooks books(&memory, nullptr);
        Rig rig(books, {});
        QVERIFY(rig.Run([&] { rig.link.ReadCpuId(); }));
        QCOMPARE(rig.ui.outcomes, QList<Outcome>{Outcome::Recorded});
        QCOMPARE(memory.recorded, QSet<QString>{SimCpuId});
        rig.ui.outcomes.clear();
        QVERIFY(rig.Run([&] { rig.link.ReadCpuId(); }));
        QCOMPARE(rig.ui.outcomes, QList<Outcome>{Outcome::Repeat});
    }

    void writeAndVerifyKey_data() {
        QTest::addColumn<QStringList>("simOptions");
        QTest::addColumn<bool>("keyKnown");
        QTest::addColumn<Outcome>("outcome");
        QTest::newRow("verified") << QStringList() << true << Outcome::KeyVerified;
        QTest::newRow("read back wrong")
            << QStringList{"--wrong-read-key"} << true << Outcome::KeyMismatch;
        QTest::newRow("not stored")
            << QStringList{"--key-status", "1"} << true << Outcome::KeyRefused;
        QTest::newRow("no key") << QStringList() << false << Outcome::NoKey;
    }
    void writeAndVerifyKey() {
        QFETCH(QStringList, simOptions);
        QFETCH(bool, keyKnown);
        QFETCH(Outcome, outcome);
        MemoryBooks memory;
        if (keyKnown)
            memory.keys[SimCpuId] = CountingKey;
        FixedBooks books(nullptr, &memory);
        Rig rig(books, simOptions);
        QVERIFY(rig.Run([&] { rig.link.WriteAndVerifyKey(); }));
        QCOMPARE(rig.ui.outcomes, QList<Outcome>{outcome});
        QVERIFY(rig.caught.isEmpty());
    }

    // Without a key source nothing goes to the device; without any books a CPU ID read has
    // nowhere to go.
    void nothingChosen() {
        FixedBooks books(nullptr, nullptr);
        Rig rig(books, {});
        QVERIFY(rig.Run([&] { rig.link.WriteAndVerifyKey(); }));
        QCOMPARE(rig.ui.outcomes, QList<Outcome>{Outcome::BooksError});
        QVERIFY(!rig.link.Timer2.isActive());
        rig.ui.outcomes.clear();
        QVERIFY(rig.Run([&] { rig.link.ReadCpuId(); }));
        QCOMPARE(rig.ui.outcomes, QList<Outcome>{Outcome::BooksError});
    }

    // A front end that looks at the reply first decides when the workflow gets it.
    void lookFirstThenPassOn() {
        MemoryBooks memory;
        FixedBooks books(&memory, nullptr);
        Rig rig(books, {});
        QByteArray held;
        rig.link.LookAtReplies([&](const uint8_t *frame) {
            held = QByteArray(reinterpret_cast<const char *>(frame),
                              qsizetype(FrameOverhead + FrameDataLength(frame)));
        });
        QVERIFY(!rig.sim.Path().isEmpty());
        rig.link.Open();
        rig.link.ReadCpuId();
        QTRY_VERIFY_WITH_TIMEOUT(!held.isEmpty(), SimWaitMs);
        QVERIFY(rig.ui.outcomes.isEmpty());
        QVERIFY(memory.recorded.isEmpty());
        rig.link.PassOn(reinterpret_cast<const uint8_t *>(held.constData()));
        QCOMPARE(rig.ui.outcomes, QList<Outcome>{Outcome::Recorded});
        QCOMPARE(memory.recorded, QSet<QString>{SimCpuId});
    }

    // Books that fail while a reply is handled: the guard hears why, and the status line does
    // not claim the ID was recorded.
    void handlerErrorsReachTheGuard() {
        MemoryBooks memory;
        memory.failRecord = true;
        FixedBooks books(&memory, nullptr);
        Rig rig(books, {});
        QVERIFY(rig.Run([&] { rig.link.ReadCpuId(); }));
        QCOMPARE(rig.caught, QStringList{"the books are gone"});
        QVERIFY(rig.ui.outcomes.isEmpty());
        QCOMPARE(rig.ui.status, QString("CPU ID Not Recorded!"));
    }

    // Deadlines scale for tests; an erase wait of none stays none.
    void timerScale() {
        FixedBooks books(nullptr, nullptr);
        RecordingOperator ui;
        RecordingProgress progress;
        DeviceLink link(ui, progress, books,
                        [](const std::function<void()> &handler) { handler(); });
        link.SetEraseWait(0);
        link.SetTimerScale(0.01);
        QCOMPARE(link.Timer2.interval(), qRound(DeviceCommands::Timer2IntervalMs * 0.01));
        QCOMPARE(link.Upload.Waits().answerMs, 10);
        QCOMPARE(link.Upload.Waits().eraseMs, 0);
        link.SetEraseWait(10000);
        QCOMPARE(link.Upload.Waits().eraseMs, 100);
        link.SetTimerScale(0.00001);
        QCOMPARE(link.Upload.Waits().answerMs, 1);
    }
};

QTEST_GUILESS_MAIN(TestDeviceLink)
#include "tst_device_link.moc"
