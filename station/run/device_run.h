#pragma once
// One run of a job on devices: a session per port, the books they share, the log and the
// printer, wired in the event loop.

#include "station/cli/command_line.h"
#include "station/run/port_session.h"

namespace kestrane::station {

struct DeviceOptions {
    Job job = Job::ReadId;
    CommonOptions common;
    QString workbook; // --workbook (record) or --keys (write-key)
    bool create = false;
    QString upgradeFile;
    UploadPace pace = UploadPace::Standard;
    int eraseWaitMs = UploadWaits{}.eraseMs;
};

// Runs the job on every port until each has its result (with --loop: until SIGINT or SIGTERM,
// or until standard output is lost), printing on out; returns the exit status. Each result is
// in the log before it goes to out. Needs a QCoreApplication.
int RunDevices(const DeviceOptions &options, Output &out);

} // namespace kestrane::station
