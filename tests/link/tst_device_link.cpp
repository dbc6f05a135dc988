// One port's engines wired together, on the device simulator's terminal: each operation ends
// with its outcome, books of any kind serve it, a front end may look at a reply before the
// workflow, and what a handler throws goes to the front end's guard.

#include "device/wire/hex_text.h"
#include "link/device_link.h"
#include "tests/common/recording_operator.h"
#include "tests/common/recording_progress.h"
#include "tests/common/sim_frames.h"
#include "tests/common/sim_harness.h"

#include <QFile>
#include <QTemporaryDir>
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

// A progress window that lets a test look at the link whenever the bar moves.
class SamplingProgress : public RecordingProgress {
public:
    void SetBarPosition(int percent) override {
        RecordingProgress::SetBarPosition(percent);
        if (onPosition)
            onPosition();
    }
    std::function<void()> onPosition;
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
        link.SetPort(sim.Path(), 115200);
    }
    // Opens the port, runs the operation and waits for its end.
    bool Run(const std::function<void()> &operation) {
        if (sim.Path().isEmpty())
            return false;
        if (!link.IsOpen())
            link.Open();
        operation();
        return QTest::qWaitFor([this] { return !ui.outcomes.isEmpty() || !caught.isEmpty(); },
                               SimWaitMs);
    }

    SimProcess sim;
    RecordingOperator ui;
    SamplingProgress progress;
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
        QVERIFY(!rig.link.Resending());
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
        rig.link.LookAtReplies([&](const DeviceReply &reply) { held = reply.Copy(); });
        QVERIFY(!rig.sim.Path().isEmpty());
        rig.link.Open();
        rig.link.ReadCpuId();
        QTRY_VERIFY_WITH_TIMEOUT(!held.isEmpty(), SimWaitMs);
        QVERIFY(rig.ui.outcomes.isEmpty());
        QVERIFY(memory.recorded.isEmpty());
        rig.link.PassOn(held);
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

    // What a front end reads of a reply before the workflow: the CPU ID of an ID reply (at most
    // the 32 bytes a reply holds), never a key as text, and a copy that ends with the frame.
    void replyReading_data() {
        QTest::addColumn<QString>("frame");
        QTest::addColumn<bool>("isCpuId");
        QTest::addColumn<QString>("cpuId");
        QTest::newRow("CPU ID") << sim_frames::CpuIdReply << true << SimCpuId;
        QTest::newRow("short CPU ID") << sim_frames::ReplyOf0A0B << true << "0A0B";
        QTest::newRow("no CPU ID") << "68 01 01 00 86 FE 00 00 10" << true << "";
        QTest::newRow("33 bytes")
            << "68 01 01 00 85 CC 00 21 00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F 10 11 "
               "12 13 14 15 16 17 18 19 1A 1B 1C 1D 1E 1F 20 10"
            << true << "000102030405060708090A0B0C0D0E0F101112131415161718191A1B1C1D1E1F";
        QTest::newRow("key read back") << sim_frames::StoredKeyReply << false << "";
        QTest::newRow("key stored") << sim_frames::KeyStoredReply << false << "";
    }
    void replyReading() {
        QFETCH(QString, frame);
        QFETCH(bool, isCpuId);
        QFETCH(QString, cpuId);
        const QByteArray bytes = QByteArray::fromHex(frame.toLatin1());
        // What the receive buffer holds after the frame is not the frame's.
        const QByteArray buffer = bytes + QByteArray("\x68\x01", 2);
        const DeviceReply reply(reinterpret_cast<const uint8_t *>(buffer.constData()));
        QCOMPARE(reply.IsCpuId(), isCpuId);
        QCOMPARE(reply.CpuId(), cpuId);
        QCOMPARE(reply.Copy(), bytes);
    }

    // Opening when closed says so once; a port that is not there stays closed and says why.
    void openIfClosed() {
        FixedBooks books(nullptr, nullptr);
        Rig rig(books, {});
        QVERIFY(!rig.sim.Path().isEmpty());
        QVERIFY(!rig.link.IsOpen());
        QVERIFY(rig.link.OpenIfClosed());
        QVERIFY(rig.link.IsOpen());
        QVERIFY(!rig.link.OpenIfClosed());
        rig.link.Close();
        QVERIFY(!rig.link.IsOpen());
        QVERIFY(rig.link.OpenIfClosed());
        rig.link.Close();
        rig.link.SetPort(rig.sim.Path() + QStringLiteral("-gone"), 115200);
        QCOMPARE(rig.link.PortPath(), rig.sim.Path() + QStringLiteral("-gone"));
        QVERIFY_THROWS_EXCEPTION(CommError, rig.link.OpenIfClosed());
        QVERIFY(!rig.link.IsOpen());
    }

    // Where an upload stands, read whenever its bar moves: the image's size, and the start of
    // the block on its way, which only goes forward and stays inside the image.
    void uploadProgress() {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("image.bin"));
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(QByteArray(2500, '\x5A'));
        file.close();
        FixedBooks books(nullptr, nullptr);
        Rig rig(books, {});
        QCOMPARE(rig.link.Uploaded().total, 0u);
        QVERIFY(rig.link.ChooseImage(path));
        const UploadProgress chosen = rig.link.Uploaded();
        QCOMPARE(chosen.total, 2500u);
        QVERIFY(!chosen.running);
        QList<UploadProgress> seen;
        rig.progress.onPosition = [&] { seen << rig.link.Uploaded(); };
        QVERIFY(rig.Run([&] { rig.link.UploadImage(); }));
        QCOMPARE(rig.ui.outcomes, QList<Outcome>{Outcome::UploadDone});
        QVERIFY(!seen.isEmpty());
        uint32_t last = 0;
        for (const UploadProgress &at : seen) {
            QCOMPARE(at.total, 2500u);
            QVERIFY(at.sent >= last && at.sent < at.total);
            last = at.sent;
        }
        // The last block, short, starts within 128 bytes of the end; the bar fills after it.
        QVERIFY(last > 2500u - 128u);
        QVERIFY(seen.first().running && !seen.last().running);
        QVERIFY(!rig.link.Uploaded().running);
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
        QCOMPARE(link.ResendIntervalMs(), qRound(DeviceCommands::Timer2IntervalMs * 0.01));
        QCOMPARE(link.UploadDeadlines().answerMs, 10);
        QCOMPARE(link.UploadDeadlines().eraseMs, 0);
        link.SetEraseWait(10000);
        QCOMPARE(link.UploadDeadlines().eraseMs, 100);
        link.SetTimerScale(0.00001);
        QCOMPARE(link.UploadDeadlines().answerMs, 1);
    }
};

QTEST_GUILESS_MAIN(TestDeviceLink)
#include "tst_device_link.moc"
