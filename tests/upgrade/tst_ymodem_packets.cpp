// Known answers for the YMODEM packets: CRC, size digits, block 0, data blocks, final block.

#include "upgrade/ymodem/ymodem_packets.h"

#include <QtTest>

#include <cstring>

using namespace kestrane;

namespace {

// Copies exactly count bytes, so zeros inside a packet don't end the comparison early, and a wrong
// length fails along with wrong content.
QByteArray Bytes(const uint8_t *data, size_t count) {
    return QByteArray(reinterpret_cast<const char *>(data), static_cast<qsizetype>(count));
}

// The field starts zeroed, so a shorter name has zeros behind it; at most 255 bytes of a name are
// copied.
FileNameField NameField(const QByteArray &name) {
    FileNameField field{};
    std::memcpy(field.data(), name.constData(), std::min<size_t>(name.size(), 255));
    return field;
}

} // namespace

// Qt Test runs each private slot as a test, except that a slot ending in _data fills the table for
// the slot it is named after, which then runs once per row. QFETCH finds a column by its name and
// type, so both must match between the two.
class TestYmodemPackets : public QObject {
    Q_OBJECT

private slots:
    void crc_data();
    void crc();
    void sizeToDecimal_data();
    void sizeToDecimal();
    void blockZeroForFwBin();
    void blockZeroKeepsSizeWhole_data();
    void blockZeroKeepsSizeWhole();
    void blockNumbers_data();
    void blockNumbers();
    void blockSequence_data();
    void blockSequence();
    void finalBlock();
};

void TestYmodemPackets::crc_data() {
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<int>("crc");
    QTest::newRow("check string") << QByteArray("123456789") << 0x31C3;
    QTest::newRow("empty") << QByteArray() << 0x0000;
    QTest::newRow("one letter") << QByteArray("A") << 0x58E5;
    // With a starting value of 0 and no final inversion, zero bytes leave the CRC at 0, as does no
    // input at all.
    QTest::newRow("128 zeros") << QByteArray(128, '\0') << 0x0000;
    QTest::newRow("128 filler bytes") << QByteArray(128, '\x1A') << 0xF8B0;
}

void TestYmodemPackets::crc() {
    QFETCH(QByteArray, bytes);
    QFETCH(int, crc);
    QCOMPARE(Crc16Xmodem(reinterpret_cast<const uint8_t *>(bytes.constData()), bytes.size()),
             static_cast<uint16_t>(crc));
}

void TestYmodemPackets::sizeToDecimal_data() {
    QTest::addColumn<uint>("value");
    QTest::addColumn<QByteArray>("digits");
    QTest::newRow("zero") << 0u << QByteArray("0");
    QTest::newRow("ten") << 10u << QByteArray("10");
    QTest::newRow("largest image") << 1024000u << QByteArray("1024000");
    QTest::newRow("largest value") << 4294967295u << QByteArray("4294967295");
}

void TestYmodemPackets::sizeToDecimal() {
    QFETCH(uint, value);
    QFETCH(QByteArray, digits);
    // The spare bytes keep area[count] inside the array even behind the longest number, and the
    // 0xEE fill makes a stray write there visible.
    uint8_t area[SizeDigitsMax + 2];
    std::memset(area, 0xEE, sizeof area);
    const size_t count = SizeToDecimal(value, area);
    QCOMPARE(Bytes(area, count), digits);
    // No terminator or anything else behind the digits.
    QCOMPARE(area[count], uint8_t{0xEE});
}

void TestYmodemPackets::blockZeroForFwBin() {
    PacketBuffer packet{};
    BuildBlockZero(NameField("fw.bin"), 1024, packet);
    // Three header bytes, six of name, a zero and four digits make 14; 117 zeros fill up to 131,
    // and the CRC, high byte first, ends the packet at 133. The zero is added as a char because a
    // string literal would be cut off at it.
    QByteArray expected = QByteArray::fromHex("0100FF") + "fw.bin" + '\0' + "1024";
    expected += QByteArray(131 - expected.size(), '\0');
    expected += QByteArray::fromHex("065D");
    QCOMPARE(Bytes(packet.data(), ShortPacketSize), expected);
    // Nothing is built past the 133 bytes of the packet.
    QCOMPARE(Bytes(packet.data() + ShortPacketSize, PacketBufferSize - ShortPacketSize),
             QByteArray(PacketBufferSize - ShortPacketSize, '\0'));
}

void TestYmodemPackets::blockZeroKeepsSizeWhole_data() {
    QTest::addColumn<int>("nameLength");
    QTest::addColumn<uint>("size");
    QTest::addColumn<int>("carriedName");
    // Name, separating zero and digits share 128 bytes, and the name gives way: seven digits leave
    // 128 - 1 - 7 = 120 bytes for it, one digit 126, ten digits 117. At the limit no zero follows
    // the digits.
    QTest::newRow("short name") << 119 << 1024000u << 119;
    QTest::newRow("fits exactly") << 120 << 1024000u << 120;
    QTest::newRow("one byte over") << 121 << 1024000u << 120;
    QTest::newRow("longest field, 7 digits") << 255 << 1024000u << 120;
    QTest::newRow("longest field, 1 digit") << 255 << 5u << 126;
    QTest::newRow("longest field, 10 digits") << 255 << 4294967295u << 117;
}

void TestYmodemPackets::blockZeroKeepsSizeWhole() {
    QFETCH(int, nameLength);
    QFETCH(uint, size);
    QFETCH(int, carriedName);
    QByteArray name(nameLength, 'n');
    // A distinct first letter shows that a long name loses its end and not its beginning.
    name[0] = 'A';
    PacketBuffer packet{};
    BuildBlockZero(NameField(name), size, packet);
    const QByteArray data = Bytes(packet.data() + 3, 128);
    const QByteArray digits = QByteArray::number(size);
    QCOMPARE(data.left(carriedName), name.left(carriedName));
    QCOMPARE(data.at(carriedName), '\0');
    QCOMPARE(data.mid(carriedName + 1, digits.size()), digits);
    QCOMPARE(data.mid(carriedName + 1 + digits.size()),
             QByteArray(128 - carriedName - 1 - digits.size(), '\0'));
    // The CRC covers the 128 data bytes without the three header bytes.
    const uint16_t crc = Crc16Xmodem(packet.data() + 3, 128);
    QCOMPARE(packet[131], static_cast<uint8_t>(crc >> 8));
    QCOMPARE(packet[132], static_cast<uint8_t>(crc & 0xFF));
}

void TestYmodemPackets::blockNumbers_data() {
    QTest::addColumn<int>("number");
    QTest::addColumn<QByteArray>("header");
    QTest::newRow("1") << 1 << QByteArray::fromHex("0201FE");
    QTest::newRow("255") << 255 << QByteArray::fromHex("02FF00");
    // Only the low byte of the number travels, followed by its complement: 256 goes out as 00 FF,
    // and 257 looks like block 1 again.
    QTest::newRow("256") << 256 << QByteArray::fromHex("0200FF");
    QTest::newRow("257") << 257 << QByteArray::fromHex("0201FE");
}

void TestYmodemPackets::blockNumbers() {
    QFETCH(int, number);
    QFETCH(QByteArray, header);
    const QByteArray image(1024, 'x');
    PacketBuffer packet{};
    BuildDataBlock(reinterpret_cast<const uint8_t *>(image.constData()),
                   static_cast<uint16_t>(number), 4096, packet);
    QCOMPARE(Bytes(packet.data(), 3), header);
}

// The plan lists the blocks of an image: "S" an STX block, "s" an SOH block, with the number
// of image bytes it carries.
void TestYmodemPackets::blockSequence_data() {
    QTest::addColumn<int>("size");
    QTest::addColumn<QStringList>("plan");
    QTest::newRow("100") << 100 << QStringList{"s100"};
    QTest::newRow("128") << 128 << QStringList{"s128"};
    QTest::newRow("1024") << 1024 << QStringList{"S1024"};
    QTest::newRow("1025") << 1025 << QStringList{"S1024", "s1"};
    // After 1024 bytes 976 are left, too few for a long block: seven short blocks carry 896 and
    // the eighth the last 80.
    QTest::newRow("2000") << 2000 << QStringList{"S1024", "s128", "s128", "s128", "s128",
                                                 "s128",  "s128", "s128", "s80"};
    QTest::newRow("2048") << 2048 << QStringList{"S1024", "S1024"};
}

void TestYmodemPackets::blockSequence() {
    QFETCH(int, size);
    QFETCH(QStringList, plan);
    QByteArray image(size, Qt::Uninitialized);
    // A period of 251 doesn't divide 128 or 1024, so data taken one block too early or too late
    // differs from the expected bytes.
    for (int i = 0; i < size; ++i)
        image[i] = static_cast<char>(i % 251);
    uint32_t left = static_cast<uint32_t>(size);
    int position = 0;
    uint16_t number = 1;
    for (const QString &step : plan) {
        const bool stx = step.startsWith('S');
        const int carried = step.mid(1).toInt();
        const int length = stx ? 1024 : 128;
        PacketBuffer packet{};
        // Returns the padded data length and not the bytes carried: 128 even for "s80".
        // PutBlockCrc needs that length to place the CRC behind the filler.
        const size_t built = BuildDataBlock(
            reinterpret_cast<const uint8_t *>(image.constData()) + position, number, left, packet);
        QCOMPARE(built, static_cast<size_t>(length));
        QCOMPARE(packet[0], uint8_t{stx ? uint8_t{0x02} : uint8_t{0x01}});
        QCOMPARE(packet[1], static_cast<uint8_t>(number));
        // The complement is computed as an int, so the cast keeps its low byte: 1 gives FE.
        QCOMPARE(packet[2], static_cast<uint8_t>(~number));
        QCOMPARE(Bytes(packet.data() + 3, carried), image.mid(position, carried));
        QCOMPARE(Bytes(packet.data() + 3 + carried, length - carried),
                 QByteArray(length - carried, '\x1A'));
        // Three header bytes and two CRC bytes come on top of the data, 133 or 1029 in all.
        QCOMPARE(PutBlockCrc(packet, built), static_cast<size_t>(length + 5));
        const uint16_t crc = Crc16Xmodem(packet.data() + 3, built);
        // Padding to four digits keeps a small CRC two bytes long: 0x005D would otherwise print as
        // "5d" and yield one byte.
        QCOMPARE(Bytes(packet.data() + 3 + length, 2),
                 QByteArray::fromHex(QByteArray::number(crc, 16).rightJustified(4, '0')));
        position += carried;
        left -= static_cast<uint32_t>(carried);
        ++number;
    }
    // The plan must use up the image exactly; carrying too much would wrap this unsigned count to
    // a huge value.
    QCOMPARE(left, 0u);
}

void TestYmodemPackets::finalBlock() {
    PacketBuffer packet{};
    QCOMPARE(BuildFinalBlock(packet), size_t{133});
    // The 130 zeros are 128 data bytes and the CRC, which is 0 for zero data.
    QCOMPARE(Bytes(packet.data(), 133), QByteArray::fromHex("0100FF") + QByteArray(130, '\0'));
}

QTEST_GUILESS_MAIN(TestYmodemPackets)
#include "tst_ymodem_packets.moc"
