#pragma once
// The platform's own error texts, raised where the operator's input or a file
// cannot be used; the standard exception display shows their message.

#include <QString>
#include <stdexcept>

namespace kestrane {

class PlatformError : public std::runtime_error {
public:
    explicit PlatformError(const QString &message)
        : std::runtime_error(message.toStdString()) {}
    QString Message() const { return QString::fromStdString(what()); }
};

// The integer conversion the settings and the baud box use: optional sign and decimal
// digits within 32 bits; anything else throws "'<text>' is not a valid integer value.".
int StrToInt(const QString &text);

} // namespace kestrane
