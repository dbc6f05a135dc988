#pragma once
// The jobs that look at the machine rather than at a device: `ports` and `doctor`.

#include <QStringList>

namespace kestrane::station {

// args: the arguments after the job name. Return the process's exit status.
int RunPortsJob(const QStringList &args);
int RunDoctorJob(const QStringList &args);

} // namespace kestrane::station
