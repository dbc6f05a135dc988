#pragma once
// The record of every attempt: one JSON line per result, appended, each on disk before the
// next job starts.

#include "job_result.h"

#include <QFile>
#include <QString>

namespace kestrane::station {

class RunLog {
public:
    // Opens path for appending; false when it cannot be (Error() says why).
    bool Open(const QString &path);
    bool IsOpen() const { return file_.isOpen(); }
    // Appends the result with the UTC time and the station, flushed and synced to disk.
    // False when any of it failed: the station must then stop.
    bool Append(const JobResult &result, const QString &station);
    QString Error() const { return error_; }

private:
    QFile file_;
    QString error_;
};

} // namespace kestrane::station
