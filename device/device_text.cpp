#include "device/device_text.h"

#include "device/wire/hex_text.h"

#include <algorithm>
#include <cstring>

namespace kestrane {

namespace {

// The bytes of text, two hex digits each (either case); none for any other text.
std::optional<std::vector<uint8_t>> HexBytes(const QString &text) {
    // Characters beyond Latin-1 become '?', which no hex digit is.
    const QByteArray latin1 = text.toLatin1();
    return HexTextToBytes(std::string_view(latin1.constData(), size_t(latin1.size())));
}

} // namespace

QString CpuIdText(const uint8_t *id, int count) {
    return QString::fromStdString(BytesToHexText(id, count));
}

QString CpuIdTextProblem(const QString &text) {
    if (text.isEmpty())
        return QStringLiteral("no CPU ID");
    const auto bytes = HexBytes(text);
    if (!bytes || text.size() % 2 != 0)
        return QStringLiteral("the CPU ID is not an even number of hex digits");
    if (text.size() < MinCpuIdDigits || text.size() > MaxCpuIdDigits)
        return QStringLiteral("the CPU ID has %1 hex digits: a device answers with %2 to %3")
            .arg(text.size())
            .arg(MinCpuIdDigits)
            .arg(MaxCpuIdDigits);
    return {};
}

bool KeyTextToBytes(const QString &text, std::array<uint8_t, KeySize> &key) {
    if (text.size() != 2 * KeySize)
        return false;
    // Straight from the text's own characters: no copy of the key's digits is made on the way.
    const QChar *chars = text.constData();
    for (size_t i = 0; i < KeySize; ++i) {
        const char16_t high = chars[2 * i].unicode();
        const char16_t low = chars[2 * i + 1].unicode();
        const int highValue = high < 0x80 ? HexDigitValue(char(high)) : -1;
        const int lowValue = low < 0x80 ? HexDigitValue(char(low)) : -1;
        if (highValue < 0 || lowValue < 0) {
            explicit_bzero(key.data(), key.size());
            return false;
        }
        key[i] = static_cast<uint8_t>(highValue << 4 | lowValue);
    }
    return true;
}

QString KeyText(const uint8_t *key) {
    static constexpr char16_t Digits[] = u"0123456789ABCDEF";
    // Made at its final size: growing would leave copies of the digits in freed memory.
    QString text(qsizetype(2 * KeySize), Qt::Uninitialized);
    QChar *chars = text.data();
    for (size_t i = 0; i < KeySize; ++i) {
        chars[2 * i] = QChar(Digits[key[i] >> 4]);
        chars[2 * i + 1] = QChar(Digits[key[i] & 0x0F]);
    }
    return text;
}

bool SameKey(const uint8_t *bytes, int count, const QString &text) {
    std::array<uint8_t, KeySize> expected{};
    const bool same = count == int(KeySize) && KeyTextToBytes(text, expected) &&
                      std::equal(expected.begin(), expected.end(), bytes);
    explicit_bzero(expected.data(), expected.size());
    return same;
}

bool IsKeyText(const QString &text) {
    std::array<uint8_t, KeySize> key{};
    const bool taken = KeyTextToBytes(text, key);
    explicit_bzero(key.data(), key.size());
    return taken;
}

void WipeKeyText(QString &text) {
    // A literal's text (no buffer of its own) is no key, and read-only.
    if (text.data_ptr().isMutable() && !text.data_ptr().isShared()) {
        auto *chars = reinterpret_cast<volatile char16_t *>(const_cast<QChar *>(text.constData()));
        for (qsizetype i = 0; i < text.size(); ++i)
            chars[i] = u'0';
    }
    text.clear();
}

} // namespace kestrane
