#pragma once
// `run-instance NAME`: what the service unit kestrane-station@NAME starts. Reads and checks
// /etc/kestrane/NAME.conf (instance_config.h), then runs the job it names in this process.

#include "station/cli/command_line.h"

namespace kestrane::station {

// The service user's home, where relative paths of a configuration start (the unit's
// WorkingDirectory=~), under root.
QString ServiceHome(const QString &root);

int RunInstanceJob(const Invocation &call);

} // namespace kestrane::station
