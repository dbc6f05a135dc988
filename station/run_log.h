#pragma once
// The record of every attempt: one JSON line per result, appended, each on disk before the
// next job starts.

#include "job_result.h"

#include <QString>

namespace kestrane::station {

class RunLog {
public:
    RunLog() = default;
    ~RunLog();
    RunLog(const RunLog &) = delete;
    RunLog &operator=(const RunLog &) = delete;

    // Opens path for appending; false when it cannot be (Error() says why).
    bool Open(const QString &path);
    bool IsOpen() const { return fd_ >= 0; }
    // Appends the result with the UTC time and the station, flushed and synced to disk.
    // False when any of it failed: the station must then stop.
    bool Append(const JobResult &result, const QString &station);
    QString Error() const { return error_; }

private:
    bool Failed(int error);

    QString path_;
    int fd_ = -1;
    QString error_;
};

} // namespace kestrane::station
