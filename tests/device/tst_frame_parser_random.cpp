// Randomized streams through the receive path, many seeds: valid frames among noise are all
// found whatever the chunking, and arbitrary bytes never make the parser step outside its
// buffer (run under the sanitizers) nor hand over a malformed frame.

#include "device/wire/receive_path.h"
#include "tests/common/recording_comm.h"

#include <QTest>

#include <random>

using namespace kestrane;

namespace {

// Seeded generators build byte streams, a ReceivePath consumes them, and the frames it hands to
// its callback are collected for comparison. One test makes the expected frame list together with
// the stream and compares the two lists. The other has no expected list, so it feeds the same
// bytes twice, in large and in small pieces, and compares the results with each other. One
// generator per seed is passed by reference through building and chunking, so the order of the
// draws is part of what a seed reproduces.
constexpr int Seeds = 400;

struct Stream {
    std::vector<uint8_t> bytes;
    std::vector<std::vector<uint8_t>> frames; // as they must be handed over
};

// A start mark in the noise could open a false frame that swallows the valid one behind it, and
// the expected list would then be wrong. End marks may still occur.
uint8_t NoiseByte(std::mt19937 &random) {
    const auto byte = static_cast<uint8_t>(random() & 0xFF);
    return byte == FrameStartMark ? 0x00 : byte;
}

size_t DataLength(std::mt19937 &random) {
    // One draw in eight gives an empty frame and one in eight a length from MaxFrameData - 2 to
    // MaxFrameData, so both limits are met often. The rest give 0 to 63.
    switch (random() % 8) {
    case 0:
        return 0;
    case 1:
        return MaxFrameData - random() % 3;
    default:
        return random() % 64;
    }
}

// Valid frames (sealed, or with a zero checksum) with noise between them.
Stream ValidFramesAmongNoise(std::mt19937 &random) {
    Stream stream;
    const int frameCount = 1 + int(random() % 6);
    for (int f = 0; f < frameCount; ++f) {
        // The count is drawn once, 0 to 4, so some frames follow each other with no gap.
        for (uint32_t n = random() % 5; n > 0; --n)
            stream.bytes.push_back(NoiseByte(random));
        std::vector<uint8_t> data(DataLength(random));
        for (auto &byte : data)
            byte = static_cast<uint8_t>(random());
        std::vector<uint8_t> frame =
            BuildFrame(uint8_t(random()), uint8_t(random()), data.data(), data.size());
        if (random() % 4 == 0)
            frame[FrameChecksumOffset] = frame[FrameChecksumOffset + 1] = 0;
        stream.bytes.insert(stream.bytes.end(), frame.begin(), frame.end());
        // Cleared after the frame went into the stream: the line carries the sealed checksum,
        // while the handed-over frame is expected with that field zero.
        frame[FrameChecksumOffset] = frame[FrameChecksumOffset + 1] = 0;
        stream.frames.push_back(frame);
    }
    return stream;
}

// Arbitrary bytes, rich in start marks and in frame headers with random lengths.
std::vector<uint8_t> ArbitraryBytes(std::mt19937 &random) {
    std::vector<uint8_t> bytes(random() % 6000);
    for (auto &byte : bytes) {
        const uint32_t pick = random() % 8;
        byte = pick == 0 ? FrameStartMark : pick == 1 ? FrameEndMark : uint8_t(random());
    }
    return bytes;
}

std::vector<std::vector<uint8_t>> Receive(const std::vector<uint8_t> &bytes, std::mt19937 &random,
                                          bool wholeStream) {
    std::vector<std::vector<uint8_t>> frames;
    // The callback gets a bare pointer, so the size comes from the frame's own length field plus
    // the fixed overhead.
    ReceivePath path([&](const uint8_t *frame) {
        frames.emplace_back(frame, frame + FrameDataLength(frame) + FrameOverhead);
    });
    for (size_t at = 0; at < bytes.size();) {
        const size_t left = bytes.size() - at;
        // Even the whole stream goes in pieces of at most WorkAreaSize. This branch draws nothing
        // from the generator; the other takes 1 to 40 bytes a call.
        const size_t take = wholeStream ? std::min<size_t>(left, ReceivePath::WorkAreaSize)
                                        : std::min<size_t>(left, 1 + random() % 40);
        path.Comm1ReceiveData(bytes.data() + at, static_cast<uint16_t>(take));
        at += take;
    }
    return frames;
}

} // namespace

class TestFrameParserRandom : public QObject {
    Q_OBJECT
private slots:
    void validFramesAllFound();
    void arbitraryBytes();
};

void TestFrameParserRandom::validFramesAllFound() {
    for (int seed = 1; seed <= Seeds; ++seed) {
        std::mt19937 random(seed);
        const Stream stream = ValidFramesAmongNoise(random);
        const bool whole = seed % 2 == 0;
        if (Receive(stream.bytes, random, whole) != stream.frames)
            QFAIL(qPrintable(QString("seed %1: frames lost or changed").arg(seed)));
    }
}

void TestFrameParserRandom::arbitraryBytes() {
    for (int seed = 1; seed <= Seeds; ++seed) {
        std::mt19937 random(seed);
        const std::vector<uint8_t> bytes = ArbitraryBytes(random);
        const auto whole = Receive(bytes, random, true);
        const auto chunked = Receive(bytes, random, false);
        if (whole != chunked)
            QFAIL(qPrintable(QString("seed %1: result depends on the chunking").arg(seed)));
        // The chunked result is equal by now, so checking one list covers both.
        for (const auto &frame : whole) {
            const bool wellFormed =
                frame.size() <= MaxFrameSize && frame.front() == FrameStartMark &&
                frame.back() == FrameEndMark && frame[FrameChecksumOffset] == 0 &&
                frame[FrameChecksumOffset + 1] == 0;
            if (!wellFormed)
                QFAIL(qPrintable(QString("seed %1: malformed frame handed over").arg(seed)));
        }
    }
}

QTEST_GUILESS_MAIN(TestFrameParserRandom)
#include "tst_frame_parser_random.moc"
