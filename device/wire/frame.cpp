#include "device/wire/frame.h"

#include <algorithm>

namespace kestrane {

uint16_t FrameChecksum(const uint8_t *bytes, uint16_t count) {
    // At most 32768 words of at most 0xFFFF: the sum cannot overflow 32 bits, so folding at the
    // end is enough.
    uint32_t sum = 0;
    size_t i = 0;
    for (; i + 1 < count; i += 2)
        sum += static_cast<uint32_t>(bytes[i] << 8 | bytes[i + 1]);
    if (i < count)
        sum += static_cast<uint32_t>(bytes[i] << 8);
    while (sum > 0xFFFF)
        sum = (sum & 0xFFFF) + (sum >> 16);
    return static_cast<uint16_t>(~sum);
}

void SealFrame(uint8_t *frame, uint16_t count) {
    frame[FrameChecksumOffset] = 0;
    frame[FrameChecksumOffset + 1] = 0;
    const uint16_t checksum = FrameChecksum(frame, count);
    frame[FrameChecksumOffset] = static_cast<uint8_t>(checksum >> 8);
    frame[FrameChecksumOffset + 1] = static_cast<uint8_t>(checksum & 0xFF);
}

namespace {

// Writes the frame of count (at most MaxFrameData) data bytes into out, which holds
// count + FrameOverhead bytes.
void WriteFrame(uint8_t *out, uint8_t code, uint8_t flag, const uint8_t *data, size_t count) {
    const size_t size = count + FrameOverhead;
    std::fill_n(out, size, uint8_t(0));
    out[0] = FrameStartMark;
    out[FrameCommandOffset] = code;
    out[FrameFixedOffset] = FrameFixedByte;
    out[FrameFlagOffset] = flag;
    out[FrameLengthOffset] = static_cast<uint8_t>(count >> 8);
    out[FrameLengthOffset + 1] = static_cast<uint8_t>(count & 0xFF);
    if (count > 0)
        std::copy_n(data, count, out + FrameDataOffset);
    out[size - 1] = FrameEndMark;
    SealFrame(out, static_cast<uint16_t>(size));
}

} // namespace

std::vector<uint8_t> BuildFrame(uint8_t code, uint8_t flag, const uint8_t *data, size_t count) {
    count = std::min(count, MaxFrameData);
    std::vector<uint8_t> frame(count + FrameOverhead, 0);
    WriteFrame(frame.data(), code, flag, data, count);
    return frame;
}

RequestFrame BuildRequestFrame(uint8_t code, uint8_t flag) {
    const uint8_t data = 0x01;
    const std::vector<uint8_t> built = BuildFrame(code, flag, &data, 1);
    RequestFrame frame{};
    std::copy(built.begin(), built.end(), frame.begin());
    return frame;
}

KeyFrame BuildKeyFrame(const std::array<uint8_t, KeySize> &key) {
    // Built in place: a frame on the heap would leave the key in freed memory.
    KeyFrame frame{};
    WriteFrame(frame.data(), CommandWriteKey, 1, key.data(), key.size());
    return frame;
}

} // namespace kestrane
