#pragma once
// The jobs that talk to devices: read-id, record, write-key and upload, on one or several
// ports at once, all in the running event loop.

#include <QString>
#include <QStringList>

namespace kestrane::station {

// True for the job names RunDeviceJob takes.
bool IsDeviceJob(const QString &job);

// args: the arguments after the job name. Needs a QCoreApplication; returns the exit status
// (exit_codes.h).
int RunDeviceJob(const QString &job, const QStringList &args);

} // namespace kestrane::station
