#include "station/run/run_log.h"

#include "station/cli/output.h"

#include <QDateTime>
#include <QJsonDocument>

#include <QFile>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kestrane::station {

RunLog::~RunLog() {
    if (fd_ >= 0)
        ::close(fd_);
}

bool RunLog::Open(const QString &path) {
    path_ = path;
    if (!OpenAtPath()) {
        error_ = QStringLiteral("cannot open the log %1: %2").arg(path, qt_error_string(errno));
        return false;
    }
    if (!EndUnfinishedLine())
        return Failed(errno);
    return true;
}

bool RunLog::OpenAtPath() {
    // Unbuffered, appending: each line is one write of our own, synced before the next job;
    // appending also follows a log that was copied away and truncated.
    const int fd = ::open(QFile::encodeName(path_).constData(),
                          O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = fd;
    return true;
}

bool RunLog::Rotated() const {
    struct stat named {};
    struct stat open {};
    if (::fstat(fd_, &open) != 0)
        return true;
    if (::stat(QFile::encodeName(path_).constData(), &named) != 0)
        return true;
    return named.st_dev != open.st_dev || named.st_ino != open.st_ino;
}

bool RunLog::EndUnfinishedLine() {
    struct stat info {};
    if (::fstat(fd_, &info) != 0 || !S_ISREG(info.st_mode) || info.st_size == 0)
        return true;
    // The log is open for writing only: its last byte is read through a descriptor of its own
    // (a log this user may not read is left as it is).
    char last = '\n';
    const int fd = ::open(QFile::encodeName(path_).constData(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        if (::pread(fd, &last, 1, info.st_size - 1) != 1)
            last = '\n';
        ::close(fd);
    }
    return last == '\n' || WriteAll("\n");
}

bool RunLog::WriteAll(const QByteArray &bytes) {
    qsizetype written = 0;
    while (written < bytes.size()) {
        const ssize_t n = ::write(fd_, bytes.constData() + written, size_t(bytes.size() - written));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            if (n == 0)
                errno = ENOSPC;
            return false;
        }
        written += n;
    }
    return true;
}

bool RunLog::Append(const JobResult &result, const QString &station, const QDateTime &time) {
    QJsonObject object = ResultObject(result, station, time);
    if (!result.keyFingerprint.isEmpty())
        object.insert("key_fingerprint", result.keyFingerprint);
    return AppendLine(std::move(object));
}

bool RunLog::AppendKeyWriteStarted(const QString &port, const QString &cpuId,
                                   const QString &fingerprint, const QString &station) {
    return AppendLine(QJsonObject{{"event", "key_write_started"},
                                  {"station", station},
                                  {"port", port},
                                  {"job", "write-key"},
                                  {"cpu_id", cpuId},
                                  {"key_fingerprint", fingerprint}});
}

bool RunLog::AppendRunError(ResultCode code, const QString &message, const QString &station) {
    return AppendLine(QJsonObject{
        {"event", "error"}, {"station", station}, {"code", Word(code)}, {"message", message}});
}

bool RunLog::AppendLine(QJsonObject object) {
    // A result carries the time it was reported, the same as on standard output.
    if (!object.contains("time"))
        object.insert("time", TimeText(QDateTime::currentDateTimeUtc()));
    const QByteArray line = QJsonDocument(object).toJson(QJsonDocument::Compact) + '\n';
    // A log moved away by a rotation would take the results where nobody looks for them.
    if (Rotated() && !OpenAtPath())
        return Failed(errno);
    struct stat before {};
    const bool sized = ::fstat(fd_, &before) == 0 && S_ISREG(before.st_mode);
    // A result that is not on disk is untracked work: the write and the sync must both succeed.
    if (!WriteAll(line)) {
        const int error = errno;
        // Half a line would glue itself to the next run's first: it goes (should that fail
        // too, the next run starts on a line of its own).
        if (sized) {
            [[maybe_unused]] const int ignored = ::ftruncate(fd_, before.st_size);
        }
        return Failed(error);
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
