#include "station/cli/printable.h"

namespace kestrane::station {

namespace {

// Characters that are no C0 or C1 control but change how a terminal shows what follows.
bool Reorders(char16_t c) {
    return (c >= 0x200B && c <= 0x200F) || (c >= 0x2028 && c <= 0x202E) ||
           (c >= 0x2066 && c <= 0x2069) || c == 0xFEFF;
}

QString Hex(unsigned value, int digits) {
    return QStringLiteral("%1").arg(value, digits, 16, QChar(u'0'));
}

// The escape of c; empty when c is shown as it is.
QString Escape(char16_t c) {
    switch (c) {
    case u'\r':
        return QStringLiteral("\\r");
    case u'\n':
        return QStringLiteral("\\n");
    case u'\t':
        return QStringLiteral("\\t");
    case 0x1B:
        return QStringLiteral("\\e");
    default:
        break;
    }
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F))
        return QStringLiteral("\\x") + Hex(c, 2);
    if (Reorders(c))
        return QStringLiteral("\\u{") + Hex(c, 4) + u'}';
    return {};
}

} // namespace

QString Printable(const QString &text, bool keepLineBreaks) {
    const auto escape = [keepLineBreaks](char16_t c) {
        return keepLineBreaks && c == u'\n' ? QString() : Escape(c);
    };
    // Most text has nothing to escape: it comes back as it is.
    qsizetype first = 0;
    while (first < text.size() && escape(text.at(first).unicode()).isEmpty())
        ++first;
    if (first == text.size())
        return text;
    QString shown = text.left(first);
    for (qsizetype i = first; i < text.size(); ++i) {
        const QString escaped = escape(text.at(i).unicode());
        if (escaped.isEmpty())
            shown += text.at(i);
        else
            shown += escaped;
    }
    return shown;
}

} // namespace kestrane::station
