#pragma once
// YMODEM packets as the upload sends them: CRC-16 variant, 1024-byte blocks, one file
// per batch. Pure functions over fixed buffers: no Qt, no I/O, no allocation.

#include <array>
#include <cstddef>
#include <cstdint>

namespace kestrane {

inline constexpr uint8_t Soh = 0x01;
inline constexpr uint8_t Stx = 0x02;
inline constexpr uint8_t Eot = 0x04;
inline constexpr uint8_t Ack = 0x06;
inline constexpr uint8_t Nak = 0x15;
inline constexpr uint8_t Can = 0x18;
inline constexpr uint8_t CrcRequest = 0x43; // "C": the receiver asks for CRC-16 blocks
// Sent before block 0: the boot loader leaves its application and starts receiving.
inline constexpr uint8_t UploadStartByte = 0x31;

inline constexpr size_t PacketHeaderSize = 3;
inline constexpr size_t PacketCrcSize = 2;
inline constexpr size_t LongBlockData = 1024;
inline constexpr size_t ShortBlockData = 128;
inline constexpr size_t PacketBufferSize = PacketHeaderSize + LongBlockData + PacketCrcSize; // 1029
inline constexpr size_t ShortPacketSize = PacketHeaderSize + ShortBlockData + PacketCrcSize; // 133
inline constexpr size_t FileNameFieldSize = 256;
inline constexpr size_t SizeDigitsMax = 10;

using PacketBuffer = std::array<uint8_t, PacketBufferSize>;
// Zero-padded file name; its last byte is always zero.
using FileNameField = std::array<uint8_t, FileNameFieldSize>;

// CRC-16/XMODEM (polynomial 0x1021, initial 0, no reflection, no final XOR), computed bit
// by bit in the augmented form. "123456789" gives 0x31C3.
uint16_t Crc16Xmodem(const uint8_t *bytes, size_t count);

// Writes the decimal digits of value, most significant first and without leading zeros
// ("0" for 0), into digits, which holds SizeDigitsMax bytes. Writes no terminator.
// Returns the number of digits written (1 to 10).
size_t SizeToDecimal(uint32_t value, uint8_t *digits);

// Longest file name that block 0 carries next to the size digits of imageSize: name,
// its zero and the digits fill at most the 128 data bytes.
size_t BlockZeroNameLimit(uint32_t imageSize);

// Fills packet (cleared by the caller) with block 0: header, the name up to its first zero
// byte, a zero, the size digits, zero filler and the CRC; ShortPacketSize bytes in all.
// A name longer than BlockZeroNameLimit(imageSize) is cut there, so that the size is
// always carried whole.
void BuildBlockZero(const FileNameField &fileName, uint32_t imageSize, PacketBuffer &packet);

// Data length of the next data block: LongBlockData while at least that many bytes are
// left, ShortBlockData otherwise.
size_t DataBlockLength(uint32_t bytesLeft);

// Fills packet with the header, min(bytesLeft, S) bytes from source and 0x1A filler up to
// S = DataBlockLength(bytesLeft) data bytes. The low 8 bits of blockNumber are used.
// The CRC is not added: see PutBlockCrc. Returns S.
size_t BuildDataBlock(const uint8_t *source, uint16_t blockNumber, uint32_t bytesLeft,
                      PacketBuffer &packet);

// Puts the CRC of the dataLength data bytes behind them. Returns the packet's length on
// the wire, dataLength + 5. dataLength is LongBlockData or ShortBlockData.
size_t PutBlockCrc(PacketBuffer &packet, size_t dataLength);

// Fills packet (cleared by the caller) with the empty block 0 that ends the batch.
// Returns ShortPacketSize.
size_t BuildFinalBlock(PacketBuffer &packet);

} // namespace kestrane
