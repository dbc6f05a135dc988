#pragma once
// Whether two names lead to one file: the workflows remember workbooks by the name a dialog
// gave, and a relative name, a link or a "./" must not make the open workbook look like
// another one.

#include <QFileInfo>
#include <QString>

namespace kestrane {

// The path with links and "." / ".." resolved; the path as given when the file does not exist.
inline QString CanonicalPath(const QString &path) {
    const QString canonical = QFileInfo(path).canonicalFilePath();
    return canonical.isEmpty() ? path : canonical;
}

// True when a names a file and b leads to the same one.
inline bool SameFile(const QString &a, const QString &b) {
    return !a.isEmpty() && CanonicalPath(a) == CanonicalPath(b);
}

} // namespace kestrane
