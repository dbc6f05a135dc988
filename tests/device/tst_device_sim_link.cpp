// The request commands, send path and receive path against the device simulator over a real
// pseudo-terminal: the bytes on the line are exactly the request frames, and the
// simulator's reply ends the resends. Timer2's ticks are driven by hand.

#include "device/device_commands.h"
#include "device/wire/receive_path.h"
#include "tests/common/recording_comm.h"
#include "tests/common/recording_operator.h"
#include "tests/common/sim_frames.h"
#include "tests/common/sim_harness.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

using namespace kestrane;
using namespace kestrane::test;

namespace {

const QString ReadCpuIdLine = sim_frames::Unspaced(sim_frames::ReadCpuId);

// The serial component over the simulator's terminal: each StartComm opens it anew, as the
// send path's reopen before every transmission does with the real port.
class PtyComm : public Comm {
public:
    explicit PtyComm(QString path) : path_(std::move(path)) {}
    void StartComm() override {
        if (line_.IsOpen())
            throw CommError("the port is already open");
        if (!line_.Open(path_))
            throw CommError("Error opening serial port");
    }
    void StopComm() override { line_.Close(); }
    bool WriteCommData(const uint8_t *bytes, uint16_t count) override {
        if (!line_.IsOpen() || count == 0)
            return false;
        return line_.Write(std::vector<uint8_t>(bytes, bytes + count));
    }
    PtyLine &Line() { return line_; }

private:
    QString path_;
    PtyLine line_{QString()};
};

struct Link {
    explicit Link(const QString &path) : comm(path) {}
    PtyComm comm;
    uint8_t portOpen = 1;
    SendPath sendPath{comm, portOpen};
    RecordingOperator ui;
    QTimer timer2;
    DeviceCommands commands{timer2, sendPath, ui};
    QStringList replies;
    ReceivePath receive{[this](const uint8_t *frame) { commands.HandleReply(frame); }};

    Link(const Link &) = delete;
    void Init() {
        timer2.setInterval(DeviceCommands::Timer2IntervalMs);
        commands.SetReplyReaction([this](const uint8_t *frame) {
            replies << SpacedHex(frame, FrameDataLength(frame) + FrameOverhead);
        });
    }
    // Hands what the line delivers to the receive path, chunk by chunk, until a reply was
    // accepted or the wait ran out.
    void ReceiveUntilReply() {
        const QDeadlineTimer deadline(SimWaitMs);
        while (replies.isEmpty() && !deadline.hasExpired()) {
            const std::vector<uint8_t> chunk = comm.Line().Read(1, 50);
            if (!chunk.empty())
                receive.Comm1ReceiveData(chunk.data(), uint16_t(chunk.size()));
        }
    }
};

} // namespace

class TestDeviceSimLink : public QObject {
    Q_OBJECT
private slots:
    void readCpuIdIsAnswered();
    void silentDeviceSeesFiveIdenticalRequests();
};

void TestDeviceSimLink::readCpuIdIsAnswered() {
    QTemporaryDir dir;
    const QString record = dir.filePath("frames.txt");
    SimProcess sim({"--record", record, "--split-bytes", "--split-gap", "15"});
    QVERIFY(!sim.Path().isEmpty());
    Link link(sim.Path());
    link.Init();

    link.commands.ReadCpuId();
    // Armed when the frame has gone, after the send path's pause.
    QVERIFY(!link.timer2.isActive());
    QTRY_VERIFY(link.timer2.isActive());
    link.ReceiveUntilReply();
    QCOMPARE(link.replies,
             QStringList{"68 01 01 00 00 00 00 0C 1A 2B 3C 4D 5E 6F 70 81 92 A3 B4 C5 10"});
    QVERIFY(!link.timer2.isActive());
    QCOMPARE(link.commands.RetryCount(), 0);
    QCOMPARE(RecordLines(record), QStringList{ReadCpuIdLine});
}

void TestDeviceSimLink::silentDeviceSeesFiveIdenticalRequests() {
    QTemporaryDir dir;
    const QString record = dir.filePath("frames.txt");
    SimProcess sim({"--record", record, "--silent", "5"});
    QVERIFY(!sim.Path().isEmpty());
    Link link(sim.Path());
    link.Init();

    link.commands.ReadCpuId();
    for (int tick = 1; tick <= 4; ++tick) {
        // Each request reaches the device before the next tick, as two seconds apart would.
        QVERIFY(WaitForRecord(record, tick));
        link.commands.Timer2Timer();
    }
    QVERIFY(WaitForRecord(record, 5));
    link.commands.Timer2Timer();
    QCOMPARE(RecordLines(record), QStringList(5, ReadCpuIdLine));
    QCOMPARE(link.ui.status, QString("Response Timeout!"));
    QVERIFY(!link.timer2.isActive());
    QVERIFY(link.comm.Line().Read(1, 0).empty());
}

QTEST_GUILESS_MAIN(TestDeviceSimLink)
#include "tst_device_sim_link.moc"
