#include "device_text.h"

#include "hex_text.h"

#include <algorithm>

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
    auto bytes = HexBytes(text);
    if (!bytes || bytes->size() != KeySize)
        return false;
    std::copy(bytes->begin(), bytes->end(), key.begin());
    std::fill(bytes->begin(), bytes->end(), uint8_t(0));
    return true;
}

bool IsKeyText(const QString &text) {
    std::array<uint8_t, KeySize> key{};
    const bool taken = KeyTextToBytes(text, key);
    key.fill(0);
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
