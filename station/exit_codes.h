#pragma once
// The exit status of kestrane-station, one table for every job. Scripts branch on these:
// never renumber one.

#include <QString>

namespace kestrane::station {

enum ExitCode : int {
    ExitOk = 0,             // every job succeeded
    ExitSomeFailed = 1,     // several ports, and any job failed (the results say which)
    ExitUsage = 2,          // bad options
    ExitPortError = 3,      // the port cannot be opened, or was lost
    ExitTimeout = 4,        // the device did not answer
    ExitDuplicate = 5,      // the CPU ID is in the workbook already
    ExitNoKey = 6,          // no key for the CPU ID, or a key that is not 64 hex digits
    ExitKeyMismatch = 7,    // the key read back differs, or the device refused it
    ExitUploadFailed = 8,   // the upload failed
    ExitWorkbookError = 9,  // the workbook cannot be opened, created or saved
    ExitLedgerError = 10,   // reserved for the device ledger
    ExitLogError = 11,      // the log cannot be written
    ExitInterrupted = 12,   // SIGINT or SIGTERM before the job ended
    ExitDoctorBlocked = 13, // doctor found something that stops a station
};

// The exit status of one port's result code ("ok", "timeout", ...); unknown codes count as
// a port error, never as success.
inline int ExitCodeFor(const QString &code) {
    struct Entry {
        const char *code;
        ExitCode exit;
    };
    static constexpr Entry table[] = {
        {"ok", ExitOk},
        {"port_error", ExitPortError},
        {"timeout", ExitTimeout},
        {"duplicate", ExitDuplicate},
        {"no_key", ExitNoKey},
        {"key_format", ExitNoKey},
        {"key_mismatch", ExitKeyMismatch},
        {"device_refused", ExitKeyMismatch},
        {"upload_failed", ExitUploadFailed},
        {"workbook_error", ExitWorkbookError},
        {"ledger_error", ExitLedgerError},
        {"log_error", ExitLogError},
        {"interrupted", ExitInterrupted},
    };
    for (const Entry &entry : table)
        if (code == QLatin1String(entry.code))
            return entry.exit;
    return ExitPortError;
}

} // namespace kestrane::station
