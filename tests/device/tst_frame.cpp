// Known answers for the frame checksum, the frame builders and hex text.

#include "device/wire/frame.h"
#include "device/wire/hex_text.h"
#include "tests/common/recording_comm.h"
#include "tests/common/sim_frames.h"

#include <QTest>

using namespace kestrane;
using kestrane::test::Bytes;
using kestrane::test::SpacedHex;
namespace sim_frames = kestrane::test::sim_frames;

// Qt Test does not run a slot whose name ends in _data as a test: it fills the rows for the slot
// named without that ending, which then runs once per row. Renaming a test therefore means
// renaming its _data slot too, and column names and types must match the QFETCH lines.
class TestFrame : public QObject {
    Q_OBJECT
private slots:
    void checksum_data();
    void checksum();
    void requestFrame_data();
    void requestFrame();
    void keyFrame();
    void emptyFrameIsNineBytes();
    void hexText_data();
    void hexText();
    void hexTextToBytes_data();
    void hexTextToBytes();
};

// The checksum adds big-endian 16-bit words, folds the carries back in and inverts the result. For
// the first row, in hex, 6804 + 0100 + 0000 + 0001 + 0110 = 6A15, whose complement is 95EA.
void TestFrame::checksum_data() {
    QTest::addColumn<QString>("bytes");
    QTest::addColumn<int>("expected");
    QTest::newRow("read-key request, checksum field zero")
        << "68 04 01 00 00 00 00 01 01 10" << 0x95EA;
    // The words add up to 2DDF0 in hex; folding the 2 back in gives DDF2, and its complement is
    // 220D.
    QTest::newRow("RFC 1071 example") << "00 01 F2 03 F4 F5 F6 F7" << 0x220D;
    // A lone 01 counts as the word 0100. Frames with an even number of data bytes have an odd
    // length, so their end mark is summed this way.
    QTest::newRow("odd length: last byte is a high byte") << "01" << 0xFEFF;
    // FFFF + FFFF = 1FFFE folds to FFFF, which inverts to 0. Without the fold the low word FFFE
    // would give 0001.
    QTest::newRow("carry folded back") << "FF FF FF FF" << 0x0000;
    QTest::newRow("empty") << "" << 0xFFFF;
}

void TestFrame::checksum() {
    QFETCH(QString, bytes);
    QFETCH(int, expected);
    const std::vector<uint8_t> data = Bytes(bytes);
    QCOMPARE(FrameChecksum(data.data(), static_cast<uint16_t>(data.size())), expected);
}

void TestFrame::requestFrame_data() {
    QTest::addColumn<int>("code");
    QTest::addColumn<int>("flag");
    QTest::addColumn<QString>("wire");
    QTest::newRow("read CPU ID") << 1 << 1 << sim_frames::ReadCpuId;
    QTest::newRow("read key") << 4 << 0 << sim_frames::ReadKey;
    // The flag is part of the checksummed bytes, so a resend differs from the first request in its
    // checksum as well.
    QTest::newRow("read key, resend") << 4 << 1 << sim_frames::ReadKeyResend;
}

void TestFrame::requestFrame() {
    QFETCH(int, code);
    QFETCH(int, flag);
    QFETCH(QString, wire);
    const RequestFrame frame =
        BuildRequestFrame(static_cast<uint8_t>(code), static_cast<uint8_t>(flag));
    QCOMPARE(SpacedHex(frame.data(), frame.size()), wire);
}

// The key bytes count up from zero, so a byte dropped, repeated or out of place changes the text
// compared.
void TestFrame::keyFrame() {
    std::array<uint8_t, KeySize> key;
    for (size_t i = 0; i < key.size(); ++i)
        key[i] = static_cast<uint8_t>(i);
    const KeyFrame frame = BuildKeyFrame(key);
    QCOMPARE(SpacedHex(frame.data(), frame.size()), sim_frames::CountingKeyFrame);
}

// A null data pointer goes with a count of zero. Eight header bytes and the end mark remain, and
// the checksum is 6803 + 0100 + 1000 = 7903, inverted to 86FC.
void TestFrame::emptyFrameIsNineBytes() {
    QCOMPARE(SpacedHex(BuildFrame(3, 0, nullptr, 0)), sim_frames::KeyStoredReply);
}

void TestFrame::hexText_data() {
    QTest::addColumn<QString>("bytes");
    QTest::addColumn<QString>("text");
    QTest::newRow("empty") << ""
                           << "";
    QTest::newRow("zero") << "00"
                          << "00";
    QTest::newRow("uppercase, high nibble first") << "1A 05 FF"
                                                  << "1A05FF";
    QTest::newRow("12-byte CPU ID") << "1A 2B 3C 4D 5E 6F 70 81 92 A3 B4 C5"
                                    << "1A2B3C4D5E6F708192A3B4C5";
}

void TestFrame::hexText() {
    QFETCH(QString, bytes);
    QFETCH(QString, text);
    const std::vector<uint8_t> data = Bytes(bytes);
    QCOMPARE(QString::fromStdString(BytesToHexText(data.data(), static_cast<int>(data.size()))),
             text);
}

void TestFrame::hexTextToBytes_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("separators");
    QTest::addColumn<bool>("valid");
    QTest::addColumn<QString>("bytes");
    const QString none;
    QTest::newRow("empty") << none << none << true << none;
    QTest::newRow("as BytesToHexText writes") << "1A05FF" << none << true << "1A 05 FF";
    QTest::newRow("lowercase") << "1a05ff" << none << true << "1A 05 FF";
    QTest::newRow("odd number of digits") << "1A0" << none << false << none;
    QTest::newRow("one digit") << "A" << none << false << none;
    QTest::newRow("not a digit") << "1G" << none << false << none;
    QTest::newRow("blank not allowed") << "1A 05" << none << false << none;
    QTest::newRow("sign") << "+1A" << none << false << none;
    // The NUL reaches the parser because the test passes explicit lengths; a C string would end
    // after 1A and look valid.
    QTest::newRow("NUL inside") << QString("1A") + QChar(0) + "05" << none << false << none;
    // Separators may lead, trail and follow one another, as long as the two digits of a byte stay
    // together.
    QTest::newRow("separators between bytes")
        << " 1A:05 :FF " << QString(" :") << true << "1A 05 FF";
    // Stripping the colon first would leave 1A05, which is valid, so separators have to be judged
    // by their position.
    QTest::newRow("separator inside a byte") << "1:A05" << QString(":") << false << none;
    QTest::newRow("separator not given") << "1A-05" << QString(":") << false << none;
}

void TestFrame::hexTextToBytes() {
    QFETCH(QString, text);
    QFETCH(QString, separators);
    QFETCH(bool, valid);
    QFETCH(QString, bytes);
    const QByteArray latin1 = text.toLatin1();
    const QByteArray separatorChars = separators.toLatin1();
    const auto parsed =
        HexTextToBytes(std::string_view(latin1.constData(), latin1.size()),
                       std::string_view(separatorChars.constData(), separatorChars.size()));
    QCOMPARE(parsed.has_value(), valid);
    // A failed QCOMPARE returns from the test, so parsed is dereferenced here only when it holds a
    // value.
    if (valid)
        QCOMPARE(SpacedHex(*parsed), bytes);
}

QTEST_GUILESS_MAIN(TestFrame)
#include "tst_frame.moc"
