#pragma once
// The jobs that look at the machine instead of a device: `ports` lists the serial ports,
// `doctor` says what stops a station here. Both print to standard output (JSON Lines with
// --json) and return the process's exit status (exit_codes.h).

#include <QStringList>

namespace kestrane::station {

// args: the arguments after the job name.
int RunPortsJob(const QStringList &args);
int RunDoctorJob(const QStringList &args);

} // namespace kestrane::station
