/*
 * Builds the frames sent to the device and computes their checksum. BuildRequestFrame and
 * BuildKeyFrame go through BuildFrame, which lays out all fields and seals the frame last, since
 * the checksum covers every byte of it.
 */
#include "frame.h"

#include <algorithm>

namespace kestrane {

// Adds big-endian 16-bit words, folds the carries back in and inverts: 01 02 03 gives 0x0102 +
// 0x0300 = 0x0402, so 0xFBFD.
uint16_t FrameChecksum(const uint8_t *bytes, uint16_t count) {
    // At most 32768 words of at most 0xFFFF: the sum cannot overflow 32 bits, so folding at the
    // end is enough.
    uint32_t sum = 0;
    size_t i = 0;
    for (; i + 1 < count; i += 2)
        sum += static_cast<uint32_t>(bytes[i] << 8 | bytes[i + 1]);
    // An odd last byte counts as the high half of a word.
    if (i < count)
        sum += static_cast<uint32_t>(bytes[i] << 8);
    // One fold can carry again: 0x1FFFF becomes 0x10000, then 1.
    while (sum > 0xFFFF)
        sum = (sum & 0xFFFF) + (sum >> 16);
    return static_cast<uint16_t>(~sum);
}

void SealFrame(uint8_t *frame, uint16_t count) {
    // The field must be zero while summed, or old contents would alter the result.
    frame[FrameChecksumOffset] = 0;
    frame[FrameChecksumOffset + 1] = 0;
    const uint16_t checksum = FrameChecksum(frame, count);
    frame[FrameChecksumOffset] = static_cast<uint8_t>(checksum >> 8);
    frame[FrameChecksumOffset + 1] = static_cast<uint8_t>(checksum & 0xFF);
}

std::vector<uint8_t> BuildFrame(uint8_t code, uint8_t flag, const uint8_t *data, size_t count) {
    // Longer data is cut without notice.
    count = std::min(count, MaxFrameData);
    std::vector<uint8_t> frame(count + FrameOverhead, 0);
    frame[0] = FrameStartMark;
    frame[FrameCommandOffset] = code;
    frame[FrameFixedOffset] = FrameFixedByte;
    frame[FrameFlagOffset] = flag;
    frame[FrameLengthOffset] = static_cast<uint8_t>(count >> 8);
    frame[FrameLengthOffset + 1] = static_cast<uint8_t>(count & 0xFF);
    if (count > 0)
        std::copy_n(data, count, frame.begin() + FrameDataOffset);
    frame.back() = FrameEndMark;
    SealFrame(frame.data(), static_cast<uint16_t>(frame.size()));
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
    const std::vector<uint8_t> built = BuildFrame(CommandWriteKey, 1, key.data(), key.size());
    KeyFrame frame{};
    std::copy(built.begin(), built.end(), frame.begin());
    return frame;
}

} // namespace kestrane
