/*
 * Builds each packet in place in the caller's buffer: header first, then data, then a CRC over the
 * data alone. Block 0 and the final block come out complete, while a data block still needs
 * PutBlockCrc, called with the length BuildDataBlock returned. Nothing is kept between calls; the
 * only shared data is a constant CRC table.
 */
#include "upgrade/ymodem/ymodem_packets.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace kestrane {

namespace {

constexpr uint16_t CrcPolynomial = 0x1021;
constexpr uint8_t DataFiller = 0x1A;

// CRC-16/XMODEM a byte at a time: the register after shifting each possible top byte through
// the polynomial. The same value as shifting the message and two zero bytes through bit by bit,
// eight times faster, which matters for the fast pace at high bit rates.
constexpr std::array<uint16_t, 256> MakeCrcTable() {
    std::array<uint16_t, 256> table{};
    for (unsigned top = 0; top < 256; ++top) {
        auto crc = static_cast<uint16_t>(top << 8);
        for (int bit = 0; bit < 8; ++bit)
            crc = static_cast<uint16_t>((crc & 0x8000) ? (crc << 1) ^ CrcPolynomial : crc << 1);
        table[top] = crc;
    }
    return table;
}

constexpr std::array<uint16_t, 256> CrcTable = MakeCrcTable();

void PutHeader(PacketBuffer &packet, uint8_t start, uint16_t blockNumber) {
    // Block numbers wrap: 256 goes out as 0x00 with complement 0xFF.
    const auto number = static_cast<uint8_t>(blockNumber & 0xFF);
    packet[0] = start;
    packet[1] = number;
    packet[2] = static_cast<uint8_t>(~number);
}

} // namespace

uint16_t Crc16Xmodem(const uint8_t *bytes, size_t count) {
    uint16_t crc = 0;
    // The register's high byte, XORed with the message byte, picks the table entry. From 0, a
    // single byte 0x01 gives CrcTable[1], 0x1021.
    for (size_t i = 0; i < count; ++i)
        crc = static_cast<uint16_t>((crc << 8) ^ CrcTable[((crc >> 8) ^ bytes[i]) & 0xFF]);
    return crc;
}

size_t SizeToDecimal(uint32_t value, uint8_t *digits) {
    uint8_t reversed[SizeDigitsMax];
    size_t count = 0;
    // Digits come out lowest first, hence the reversal below; testing after the division lets 0
    // yield one digit.
    do {
        reversed[count++] = static_cast<uint8_t>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    for (size_t i = 0; i < count; ++i)
        digits[i] = reversed[count - 1 - i];
    return count;
}

size_t BlockZeroNameLimit(uint32_t imageSize) {
    uint8_t digits[SizeDigitsMax];
    // For 70000, five digits and the zero leave 122 name bytes.
    return ShortBlockData - 1 - SizeToDecimal(imageSize, digits);
}

void BuildBlockZero(const FileNameField &fileName, uint32_t imageSize, PacketBuffer &packet) {
    PutHeader(packet, Soh, 0);
    uint8_t *data = packet.data() + PacketHeaderSize;
    // The field's last byte is left out of the search, so a name without a zero counts as 255
    // bytes before the cut.
    const auto nameEnd = std::find(fileName.begin(), fileName.end() - 1, 0);
    const size_t nameLength =
        std::min<size_t>(nameEnd - fileName.begin(), BlockZeroNameLimit(imageSize));
    std::memcpy(data, fileName.data(), nameLength);
    data[nameLength] = 0;
    SizeToDecimal(imageSize, data + nameLength + 1);
    PutBlockCrc(packet, ShortBlockData);
}

size_t DataBlockLength(uint32_t bytesLeft) {
    return bytesLeft >= LongBlockData ? LongBlockData : ShortBlockData;
}

size_t BuildDataBlock(const uint8_t *source, uint16_t blockNumber, uint32_t bytesLeft,
                      PacketBuffer &packet) {
    // 1000 bytes left make eight short blocks: seven full ones, then 104 bytes and 24 of filler.
    const size_t length = DataBlockLength(bytesLeft);
    const size_t carried = std::min<size_t>(bytesLeft, length);
    PutHeader(packet, length == LongBlockData ? Stx : Soh, blockNumber);
    uint8_t *data = packet.data() + PacketHeaderSize;
    // With nothing left, source may be null, which memcpy must not get even for zero bytes.
    if (carried != 0)
        std::memcpy(data, source, carried);
    std::memset(data + carried, DataFiller, length - carried);
    return length;
}

size_t PutBlockCrc(PacketBuffer &packet, size_t dataLength) {
    const uint16_t crc = Crc16Xmodem(packet.data() + PacketHeaderSize, dataLength);
    packet[PacketHeaderSize + dataLength] = static_cast<uint8_t>(crc >> 8);
    packet[PacketHeaderSize + dataLength + 1] = static_cast<uint8_t>(crc & 0xFF);
    return PacketHeaderSize + dataLength + PacketCrcSize;
}

size_t BuildFinalBlock(PacketBuffer &packet) {
    // The data must already be zero, since leftovers would read as a file name; its CRC is then 0
    // too.
    PutHeader(packet, Soh, 0);
    return PutBlockCrc(packet, ShortBlockData);
}

} // namespace kestrane
