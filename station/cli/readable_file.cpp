/*
 * Explains in one sentence why a path cannot be read as a file, or returns nothing.
 */
#include "station/cli/readable_file.h"

#include <QFileInfo>

namespace kestrane::station {

QString UnreadableFile(const QString &what, const QString &path, const QString &advice) {
    const QFileInfo info(path);
    QString problem;
    // Existence comes first: a missing file is not readable either, and would otherwise be blamed
    // on permissions.
    if (!info.exists())
        problem = QStringLiteral("does not exist");
    else if (info.isDir())
        problem = QStringLiteral("is a folder");
    else if (!info.isReadable())
        problem = QStringLiteral("cannot be read by this user");
    if (problem.isEmpty())
        return {};
    return QStringLiteral("the %1 %2 %3%4").arg(what, path, problem, advice);
}

} // namespace kestrane::station
