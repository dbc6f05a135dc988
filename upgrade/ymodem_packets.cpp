/*
 * Fills a caller's PacketBuffer with the packets of a YMODEM transfer: name and size, data, and
 * the closing block. Each builder starts with the three header bytes. The CRC goes in last because
 * it covers the finished data: BuildBlockZero and BuildFinalBlock add it themselves, while
 * BuildDataBlock leaves it to a PutBlockCrc call with the length it returns.
 */
#include "ymodem_packets.h"

#include <algorithm>
#include <cstring>

namespace kestrane {

namespace {

constexpr uint16_t CrcPolynomial = 0x1021;
constexpr uint8_t DataFiller = 0x1A;

uint16_t ShiftByteThrough(uint16_t crc, uint8_t byte) {
    for (int bit = 7; bit >= 0; --bit) {
        const bool carry = (crc & 0x8000) != 0;
        crc = static_cast<uint16_t>((crc << 1) | ((byte >> bit) & 1));
        // The bit shifted out at the top decides whether the polynomial is subtracted.
        if (carry)
            crc ^= CrcPolynomial;
    }
    return crc;
}

void PutHeader(PacketBuffer &packet, uint8_t start, uint16_t blockNumber) {
    // Numbers wrap: block 256 goes out as 0 with the complement 0xFF.
    const auto number = static_cast<uint8_t>(blockNumber & 0xFF);
    packet[0] = start;
    packet[1] = number;
    packet[2] = static_cast<uint8_t>(~number);
}

} // namespace

// A lone 0x01 gives 0x1021: the flush pushes its bit out of the top on the very last shift. No
// bytes give 0.
uint16_t Crc16Xmodem(const uint8_t *bytes, size_t count) {
    uint16_t crc = 0;
    for (size_t i = 0; i < count; ++i)
        crc = ShiftByteThrough(crc, bytes[i]);
    // The augmented form: two zero bytes flush the message through the register.
    crc = ShiftByteThrough(crc, 0);
    return ShiftByteThrough(crc, 0);
}

size_t SizeToDecimal(uint32_t value, uint8_t *digits) {
    uint8_t reversed[SizeDigitsMax];
    size_t count = 0;
    // Runs once even for 0, which gives "0".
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
    return ShortBlockData - 1 - SizeToDecimal(imageSize, digits);
}

void BuildBlockZero(const FileNameField &fileName, uint32_t imageSize, PacketBuffer &packet) {
    PutHeader(packet, Soh, 0);
    uint8_t *data = packet.data() + PacketHeaderSize;
    // The search leaves out the field's last byte, so a name without a zero ends there.
    const auto nameEnd = std::find(fileName.begin(), fileName.end() - 1, 0);
    const size_t nameLength =
        std::min<size_t>(nameEnd - fileName.begin(), BlockZeroNameLimit(imageSize));
    std::memcpy(data, fileName.data(), nameLength);
    data[nameLength] = 0;
    SizeToDecimal(imageSize, data + nameLength + 1);
    PutBlockCrc(packet, ShortBlockData);
}

// A tail shorter than a long block goes out in short ones, so only the last of them needs filler.
size_t DataBlockLength(uint32_t bytesLeft) {
    return bytesLeft >= LongBlockData ? LongBlockData : ShortBlockData;
}

size_t BuildDataBlock(const uint8_t *source, uint16_t blockNumber, uint32_t bytesLeft,
                      PacketBuffer &packet) {
    const size_t length = DataBlockLength(bytesLeft);
    const size_t carried = std::min<size_t>(bytesLeft, length);
    PutHeader(packet, length == LongBlockData ? Stx : Soh, blockNumber);
    uint8_t *data = packet.data() + PacketHeaderSize;
    // memcpy must not get a null source even for zero bytes; with nothing left the block is all
    // filler.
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
    PutHeader(packet, Soh, 0);
    return PutBlockCrc(packet, ShortBlockData);
}

} // namespace kestrane
