#include "run_log.h"

#include "output.h"

#include <QDateTime>
#include <QJsonDocument>

#include <QFile>

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace kestrane::station {

RunLog::~RunLog() {
    if (fd_ >= 0)
        ::close(fd_);
}

bool RunLog::Open(const QString &path) {
    path_ = path;
    // Unbuffered, appending: each line is one write of our own, synced before the next job.
    fd_ = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC,
                 0644);
    if (fd_ >= 0)
        return true;
    error_ = QStringLiteral("cannot open the log %1: %2").arg(path, qt_error_string(errno));
    return false;
}

bool RunLog::Append(const JobResult &result, const QString &station) {
    QJsonObject object = ResultObject(result, station);
    object.insert("time", QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs));
    if (!result.keyFingerprint.isEmpty())
        object.insert("key_fingerprint", result.keyFingerprint);
    const QByteArray line = QJsonDocument(object).toJson(QJsonDocument::Compact) + '\n';
    // A result that is not on disk is untracked work: the write and the sync must both succeed.
    qsizetype written = 0;
    while (written < line.size()) {
        const ssize_t n = ::write(fd_, line.constData() + written, size_t(line.size() - written));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return Failed(errno);
        written += n;
    }
    if (::fsync(fd_) != 0 && errno != EINVAL)
        return Failed(errno);
    return true;
}

bool RunLog::Failed(int error) {
    error_ = QStringLiteral("cannot write the log %1: %2").arg(path_, qt_error_string(error));
    return false;
}

} // namespace kestrane::station
