#pragma once
// A block of the README or a guide in docs/ that a test runs: marked `<!-- NAME -->` right
// before its fence, so that what a reader copies is what the test ran. The suite defines
// KESTRANE_SOURCE_DIR, the top of the tree the documents are read from.

#include <QFile>
#include <QRegularExpression>
#include <QString>

#ifndef KESTRANE_SOURCE_DIR
#error "a suite that runs the docs' blocks defines KESTRANE_SOURCE_DIR"
#endif

namespace kestrane::test {

// The whole text of a document, by its path in the tree ("README.md", "docs/ledger.md");
// empty when it cannot be read.
inline QString DocText(const QString &doc) {
    QFile file(QStringLiteral(KESTRANE_SOURCE_DIR "/") + doc);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QString::fromUtf8(file.readAll());
}

// The text of the fenced block after the marker name in the document doc; empty when either
// is missing.
inline QString DocBlock(const QString &doc, const QString &name) {
    const QRegularExpression block(
        QStringLiteral("<!-- %1 -->\\s*```[a-z]*\\n(.*?)```").arg(QRegularExpression::escape(name)),
        QRegularExpression::DotMatchesEverythingOption);
    return block.match(DocText(doc)).captured(1);
}

} // namespace kestrane::test
