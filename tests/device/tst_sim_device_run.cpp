// The simulator's run of devices, in process: which device answers, what each one keeps, and
// what is lost when the operator unplugs one and plugs in the next. The same behaviour over a
// real terminal, changed by signal or Enter, is in tst_simulator.

#include "tests/common/recording_comm.h"
#include "tests/common/sim_frames.h"
#include "tools/sim/bootloader_factory.h"
#include "tools/sim/simulator.h"

#include <QTest>

#include <fcntl.h>
#include <sstream>
#include <unistd.h>

using namespace kestrane::sim;
using kestrane::test::Bytes;
using kestrane::test::SpacedHex;
using namespace kestrane::test::sim_frames;

namespace {

// A simulator whose line is a pipe the test reads, and whose console is a string.
class PipedSimulator {
public:
    explicit PipedSimulator(const QStringList &arguments) {
        std::vector<std::string> args;
        for (const QString &argument : arguments)
            args.push_back(argument.toStdString());
        options_ = ParseOptions(args);
        if (pipe2(line_, O_CLOEXEC | O_NONBLOCK) != 0)
            qFatal("pipe2 failed");
        writer_ = std::make_unique<PacedWriter>(line_[1], options_.baud);
        simulator_ = std::make_unique<Simulator>(options_, *writer_, console_);
        simulator_->SetBootLoaderFactory(MakeBootLoaderFactory(options_));
    }
    ~PipedSimulator() {
        simulator_.reset();
        ::close(line_[0]);
        ::close(line_[1]);
    }
    PipedSimulator(const PipedSimulator &) = delete;
    PipedSimulator &operator=(const PipedSimulator &) = delete;

    Simulator &operator*() { return *simulator_; }
    Simulator *operator->() { return simulator_.get(); }

    void Receive(const QString &spacedHex) {
        const std::vector<uint8_t> bytes = Bytes(spacedHex);
        simulator_->Receive(bytes.data(), bytes.size());
    }

    // Everything the device has put on the line, paced or not.
    QString Line() {
        writer_->Pump(PacedWriter::Clock::now() + std::chrono::hours(1));
        std::vector<uint8_t> bytes;
        uint8_t buffer[4096];
        ssize_t n;
        while ((n = ::read(line_[0], buffer, sizeof buffer)) > 0)
            bytes.insert(bytes.end(), buffer, buffer + n);
        return SpacedHex(bytes);
    }

    // The lines printed for the operator that name a device.
    QStringList Announcements() const {
        QStringList lines;
        for (const QString &line : QString::fromStdString(console_.str()).split('\n'))
            if (line.startsWith("device "))
                lines << line;
        return lines;
    }

private:
    SimOptions options_;
    int line_[2] = {-1, -1};
    std::ostringstream console_;
    std::unique_ptr<PacedWriter> writer_;
    std::unique_ptr<Simulator> simulator_;
};

} // namespace

class TestSimDeviceRun : public QObject {
    Q_OBJECT
private slots:
    void eachCpuIdKeepsItsOwnKey();
    void quietSaysNothing();
    void unpluggingLosesWhatTheDeviceHeld_data();
    void unpluggingLosesWhatTheDeviceHeld();
};

// The same CPU ID twice in the list is one device plugged in twice; after the last device
// the run starts again with the first.
void TestSimDeviceRun::eachCpuIdKeepsItsOwnKey() {
    PipedSimulator sim({"--devices", "0A0B,0C0D", "--cpu-id", "0A0B"});
    sim->AnnounceDevice();
    sim.Receive(KeyFrame);
    QCOMPARE(sim.Line(), KeyStoredReply);

    sim->NextDevice();
    sim.Receive(ReadKey);
    QCOMPARE(sim.Line(), ErasedKeyReply);
    sim.Receive(ReadCpuId);
    QCOMPARE(sim.Line(), ReplyOf0C0D);

    sim->NextDevice();
    sim.Receive(ReadKey);
    QCOMPARE(sim.Line(), StoredKeyReply);

    sim->NextDevice();
    sim.Receive(ReadCpuId);
    QCOMPARE(sim.Line(), ReplyOf0A0B);
    QCOMPARE(sim.Announcements(), QStringList({"device 1 of 3: CPU ID 0A0B, no key stored",
                                               "device 2 of 3: CPU ID 0C0D, no key stored",
                                               "device 3 of 3: CPU ID 0A0B, holds a key",
                                               "device 1 of 3: CPU ID 0A0B, holds a key"}));
}

void TestSimDeviceRun::quietSaysNothing() {
    PipedSimulator sim({"--devices", "0A0B,0C0D", "--quiet"});
    sim->AnnounceDevice();
    sim->NextDevice();
    QCOMPARE(sim.Announcements(), QStringList());
    sim.Receive(ReadCpuId);
    QCOMPARE(sim.Line(), ReplyOf0C0D);
}

void TestSimDeviceRun::unpluggingLosesWhatTheDeviceHeld_data() {
    QTest::addColumn<QStringList>("options");
    QTest::addColumn<QString>("beforeUnplugging");
    // Left whole, it would take the next request as its data: no reply at all.
    QTest::newRow("half a request") << QStringList() << "68 01 01 01 95";
    // Left running, it would take the request as a YMODEM packet.
    QTest::newRow("an upload just begun") << QStringList() << "31";
    // Left queued, the old device's reply would reach the tool first.
    QTest::newRow("a reply still on its way") << QStringList{"--baud", "1200"} << ReadCpuId;
}

// The next device answers the next request as if nothing had come before it.
void TestSimDeviceRun::unpluggingLosesWhatTheDeviceHeld() {
    QFETCH(QStringList, options);
    QFETCH(QString, beforeUnplugging);
    PipedSimulator sim(options + QStringList{"--devices", "0A0B,0C0D"});
    sim.Receive(beforeUnplugging);
    sim->NextDevice();
    sim.Receive(ReadCpuId);
    QCOMPARE(sim.Line(), ReplyOf0C0D);
}

QTEST_GUILESS_MAIN(TestSimDeviceRun)
#include "tst_sim_device_run.moc"
