// libFuzzer target for the receive path. The first input byte picks how the rest is cut into
// chunks; the same bytes are also received in the largest chunks. Both must hand over the
// same frames, every frame handed over must be well formed, and the sanitizers watch every
// access to the parser's buffer.

#include "device/wire/receive_path.h"

#include <cstdlib>
#include <vector>

using namespace kestrane;

namespace {

using Frames = std::vector<std::vector<uint8_t>>;

Frames Receive(const uint8_t *data, size_t size, size_t chunkSize) {
    Frames frames;
    ReceivePath path([&](const uint8_t *frame) {
        frames.emplace_back(frame, frame + FrameDataLength(frame) + FrameOverhead);
    });
    for (size_t at = 0; at < size; at += chunkSize) {
        const size_t take = std::min(chunkSize, size - at);
        path.Comm1ReceiveData(data + at, static_cast<uint16_t>(take));
    }
    return frames;
}

bool WellFormed(const std::vector<uint8_t> &frame) {
    return frame.size() >= FrameOverhead && frame.size() <= MaxFrameSize &&
           frame.front() == FrameStartMark && frame.back() == FrameEndMark &&
           frame[FrameChecksumOffset] == 0 && frame[FrameChecksumOffset + 1] == 0;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0)
        return 0;
    const size_t chunkSize = 1 + data[0] % 64;
    ++data;
    --size;
    const Frames chunked = Receive(data, size, chunkSize);
    const Frames largest = Receive(data, size, ReceivePath::WorkAreaSize);
    if (chunked != largest)
        std::abort();
    for (const auto &frame : chunked) {
        if (!WellFormed(frame))
            std::abort();
    }
    return 0;
}
