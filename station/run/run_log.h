#pragma once
// The record of every attempt: one JSON line per result, appended, each on disk before the
// next job starts.

#include "station/cli/job_result.h"

#include <QDateTime>
#include <QJsonObject>
#include <QString>

namespace kestrane::station {

class RunLog {
public:
    RunLog() = default;
    ~RunLog();
    RunLog(const RunLog &) = delete;
    RunLog &operator=(const RunLog &) = delete;

    // Opens path for appending; false when it cannot be (Error() says why). A log whose last
    // line a killed or failed run left unfinished gets a line end first, so that the next line
    // stands on its own.
    bool Open(const QString &path);
    bool IsOpen() const { return fd_ >= 0; }
    // Appends the result with the time it was reported (now when invalid) and the station,
    // flushed and synced to disk.
    // False when any of it failed: the station must then stop. A log rotated away (renamed or
    // deleted) is opened again at its path first; one copied and truncated is appended to as
    // it is. A line that could only be written in part is taken back.
    bool Append(const JobResult &result, const QString &station, const QDateTime &time = {});
    // Appends that a key is about to go to the device on port (its fingerprint only), so that
    // a run killed before the result still leaves a trace of the write; as Append.
    bool AppendKeyWriteStarted(const QString &port, const QString &cpuId,
                               const QString &fingerprint, const QString &station);
    // Appends an error of the whole run (code, message) that the log's reader must see, such as
    // a standard output that was lost; as Append.
    bool AppendRunError(ResultCode code, const QString &message, const QString &station);
    QString Error() const { return error_; }

private:
    bool Failed(int error);
    // Opens the file at path_ (made when missing) in place of the one open.
    bool OpenAtPath();
    // The file at path_ is not the one open (rotated away, or deleted).
    bool Rotated() const;
    bool EndUnfinishedLine();
    bool WriteAll(const QByteArray &bytes);
    // The object with the UTC time (unless it has one), as one line, on disk.
    bool AppendLine(QJsonObject object);

    QString path_;
    int fd_ = -1;
    QString error_;
};

} // namespace kestrane::station
