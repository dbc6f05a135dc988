#include "app/platform_error.h"

namespace kestrane {

int StrToInt(const QString &text) {
    bool ok = false;
    const int value = text.toInt(&ok, 10);
    // toInt accepts blanks around the digits; a baud text with blanks is not a number.
    if (!ok || text.trimmed() != text)
        throw PlatformError(QStringLiteral("'%1' is not a valid integer value.").arg(text));
    return value;
}

} // namespace kestrane
