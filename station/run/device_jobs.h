#pragma once
// The jobs that talk to devices: read-id, record, write-key and upload, on one or several
// ports at once, all in the running event loop.

#include "station/cli/command_line.h"

namespace kestrane::station {

// The longest wait for the boot loader's answer to the first block that --erase-wait takes.
inline constexpr int MaxEraseWaitS = 600;

// Runs the job the invocation names on its ports. Needs a QCoreApplication; returns the exit
// status (exit_codes.h).
int RunDeviceJob(const Invocation &call);

} // namespace kestrane::station
