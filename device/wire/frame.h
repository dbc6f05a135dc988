#pragma once
// Device frames: layout, checksum and builders. Pure functions over byte buffers.
//
// Layout (multi-byte fields big-endian, N + 9 bytes in all, no byte stuffing):
//   0 start mark 0x68 | 1 command code | 2 fixed byte 0x01 | 3 flag byte |
//   4-5 checksum | 6-7 data length N | 8.. N data bytes | 8 + N end mark 0x10

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace kestrane {

inline constexpr uint8_t FrameStartMark = 0x68;
inline constexpr uint8_t FrameEndMark = 0x10;
inline constexpr uint8_t FrameFixedByte = 0x01;

inline constexpr size_t FrameCommandOffset = 1;
inline constexpr size_t FrameFixedOffset = 2;
inline constexpr size_t FrameFlagOffset = 3;
inline constexpr size_t FrameChecksumOffset = 4;
inline constexpr size_t FrameLengthOffset = 6;
inline constexpr size_t FrameDataOffset = 8;
// Header, checksum, length and end mark: a frame is this many bytes plus its data.
inline constexpr size_t FrameOverhead = 9;

// The receive buffer holds 1026 bytes, so a received frame carries at most 1017 data bytes.
inline constexpr size_t MaxFrameSize = 1026;
inline constexpr size_t MaxFrameData = MaxFrameSize - FrameOverhead;

inline constexpr uint8_t CommandReadCpuId = 1;
inline constexpr uint8_t CommandWriteKey = 3;
inline constexpr uint8_t CommandReadKey = 4;

inline constexpr size_t RequestFrameSize = 10;
inline constexpr size_t KeySize = 32;
inline constexpr size_t KeyFrameSize = KeySize + FrameOverhead;
// The device's replies carry at most this many data bytes (a CPU ID, a key).
inline constexpr size_t ReplyDataCapacity = 32;

using RequestFrame = std::array<uint8_t, RequestFrameSize>;
using KeyFrame = std::array<uint8_t, KeyFrameSize>;

// RFC 1071 Internet checksum of count bytes taken as big-endian 16-bit words (an odd
// last byte is the high byte of a word with a zero low byte). The caller zeroes the
// checksum field first when it checks or seals a frame.
uint16_t FrameChecksum(const uint8_t *bytes, uint16_t count);

// Zeroes the checksum field of a complete frame of count bytes, computes the checksum
// over the whole frame and stores it high byte first.
void SealFrame(uint8_t *frame, uint16_t count);

// A sealed frame with the given command code, flag byte and data (count at most
// MaxFrameData; longer data is cut there).
std::vector<uint8_t> BuildFrame(uint8_t code, uint8_t flag, const uint8_t *data, size_t count);

// The 10-byte request frame: one data byte 0x01. Command 1 with flag 1 gives
// 68 01 01 01 95 EC 00 01 01 10.
RequestFrame BuildRequestFrame(uint8_t code, uint8_t flag);

// The 41-byte key frame: command 3, flag 1, the 32 key bytes as data.
KeyFrame BuildKeyFrame(const std::array<uint8_t, KeySize> &key);

// Field readers for a frame of at least FrameDataOffset bytes.
inline uint8_t FrameCommand(const uint8_t *frame) {
    return frame[FrameCommandOffset];
}
inline uint8_t FrameFlag(const uint8_t *frame) {
    return frame[FrameFlagOffset];
}
inline uint16_t FrameDataLength(const uint8_t *frame) {
    return static_cast<uint16_t>(frame[FrameLengthOffset] << 8 | frame[FrameLengthOffset + 1]);
}
inline uint16_t FrameStoredChecksum(const uint8_t *frame) {
    return static_cast<uint16_t>(frame[FrameChecksumOffset] << 8 | frame[FrameChecksumOffset + 1]);
}

} // namespace kestrane
