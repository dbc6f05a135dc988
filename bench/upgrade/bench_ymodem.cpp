// Figures for the upload's CPU side: the bit-by-bit CRC, building every packet of the
// largest image, and a whole upload of it between the engine and the simulator's receiver
// in memory (no line, no pauses). The line itself (115200 bit/s, about 12 ms per reopen)
// costs far more; these figures show how little of an upload the tool's own work takes.

#include "tests/common/recording_operator.h"
#include "tests/common/recording_progress.h"
#include "tools/sim/ymodem/ymodem_receiver.h"
#include "upgrade/upload_engine.h"
#include "upgrade/ymodem/ymodem_packets.h"

#include <QCoreApplication>
#include <QFile>
#include <QTemporaryDir>
#include <QTimer>

#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

namespace {

using namespace kestrane;

constexpr uint32_t LargestImage = 1000 * 1024;

std::vector<uint8_t> Pattern(size_t size) {
    std::vector<uint8_t> bytes(size);
    for (size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<uint8_t>(i * 31 + i / 1024);
    return bytes;
}

void BM_Crc16Xmodem(benchmark::State &state) {
    const std::vector<uint8_t> data = Pattern(static_cast<size_t>(state.range(0)));
    for (auto _ : state)
        benchmark::DoNotOptimize(Crc16Xmodem(data.data(), data.size()));
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Crc16Xmodem)->Arg(128)->Arg(1024);

void BM_BuildAllPackets(benchmark::State &state) {
    const std::vector<uint8_t> image = Pattern(LargestImage);
    PacketBuffer packet{};
    for (auto _ : state) {
        uint32_t left = LargestImage;
        const uint8_t *source = image.data();
        for (uint16_t number = 1; left != 0; ++number) {
            packet.fill(0);
            const size_t length = BuildDataBlock(source, number, left, packet);
            benchmark::DoNotOptimize(PutBlockCrc(packet, length));
            const uint32_t carried = std::min<uint32_t>(left, static_cast<uint32_t>(length));
            source += carried;
            left -= carried;
        }
    }
    state.SetBytesProcessed(state.iterations() * LargestImage);
}
BENCHMARK(BM_BuildAllPackets)->Unit(benchmark::kMillisecond);

// The line: what the engine writes goes to the receiver, its answers come back as chunks.
class MemoryLine : public Comm {
public:
    void StartComm() override {}
    void StopComm() override {}
    bool WriteCommData(const uint8_t *bytes, uint16_t count) override {
        if (!receiver) {
            receiver = std::make_unique<sim::YmodemReceiver>();
            receiver->Begin();
            return true;
        }
        const std::vector<uint8_t> answer = receiver->Feed(bytes, count);
        if (!answer.empty())
            answers.push_back(answer.front());
        return true;
    }
    std::unique_ptr<sim::YmodemReceiver> receiver;
    std::vector<uint8_t> answers;
};

void BM_UploadInMemory(benchmark::State &state) {
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("fw.bin"));
    const std::vector<uint8_t> image = Pattern(LargestImage);
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) ||
        file.write(reinterpret_cast<const char *>(image.data()), LargestImage) != LargestImage) {
        state.SkipWithError("cannot write the image");
        return;
    }
    file.close();
    for (auto _ : state) {
        MemoryLine line;
        const uint8_t portOpen = 1;
        SendPath send(line, portOpen, [](int) {});
        test::RecordingOperator ui;
        test::RecordingProgress progress;
        QTimer timer1;
        UploadEngine engine(send, ui, progress, timer1);
        engine.SelectUpgradeFile(path);
        engine.StartUpload(LargestImage);
        for (size_t next = 0; next < line.answers.size(); ++next)
            engine.OnUploadReply(line.answers[next]);
        if (ui.status != QStringLiteral("Upgrade Successfully!") ||
            line.receiver->Image().size() != LargestImage) {
            state.SkipWithError("the upload did not complete");
            return;
        }
    }
    state.SetBytesProcessed(state.iterations() * LargestImage);
}
BENCHMARK(BM_UploadInMemory)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv) {
    // Timers need an application object, even though none of them runs here.
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
