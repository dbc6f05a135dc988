#pragma once
// Exit statuses of kestrane-station, one table for every job. Scripts on a production line
// branch on them, so a number never changes its meaning once released.

namespace kestrane::station {

enum ExitCode : int {
    ExitOk = 0,            // every job succeeded
    ExitSomeFailed = 1,    // several ports, and any job failed (the results say which)
    ExitUsage = 2,         // bad options or job name
    ExitPortError = 3,     // one port: cannot be opened, or lost during the job
    ExitTimeout = 4,       // one port: the device did not answer
    ExitDuplicate = 5,     // one port: the CPU ID is already recorded
    ExitNoKey = 6,         // one port: no key for the ID, or a malformed key
    ExitKeyMismatch = 7,   // one port: the key read back differs, or the device refused it
    ExitUploadFailed = 8,  // one port: the upload failed
    ExitWorkbookError = 9, // one port: the workbook cannot be read or written
    ExitLedgerError = 10,  // reserved for the ledger
    ExitLogError = 11,     // the log cannot be written
    ExitInterrupted = 12,  // SIGINT or SIGTERM before the job ended
    ExitDoctorBlocked = 13 // doctor: something stops a station on this machine
};

} // namespace kestrane::station
