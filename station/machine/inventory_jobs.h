#pragma once
// The jobs that look at the machine instead of a device: `ports` lists the serial ports,
// `doctor` says what stops a station here. Both print on the invocation's printer (JSON Lines
// with --json) and return the process's exit status (exit_codes.h).

#include "station/cli/command_line.h"

namespace kestrane::station {

int RunPortsJob(const Invocation &call);
int RunDoctorJob(const Invocation &call);

} // namespace kestrane::station
