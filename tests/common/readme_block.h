#pragma once
// A block of the README that a test runs: marked `<!-- NAME -->` right before its fence, so
// that what a reader copies is what the test ran.

#include <QFile>
#include <QRegularExpression>
#include <QString>

namespace kestrane::test {

// The text of the block of language lang after the marker name in the file readme; empty when
// either is missing.
inline QString ReadmeBlock(const QString &readme, const QString &name, const QString &lang) {
    QFile file(readme);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    const QRegularExpression block(
        QStringLiteral("<!-- %1 -->\\s*```%2\\n(.*?)```")
            .arg(QRegularExpression::escape(name), QRegularExpression::escape(lang)),
        QRegularExpression::DotMatchesEverythingOption);
    return block.match(QString::fromUtf8(file.readAll())).captured(1);
}

} // namespace kestrane::test
