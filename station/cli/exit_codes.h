#pragma once
// The exit status of kestrane-station, one table for every job. Scripts branch on these:
// never renumber one.

#include <QString>

#include <span>
#include <vector>

namespace kestrane::station {

enum ExitCode : int {
    ExitOk = 0,
    ExitSomeFailed = 1,
    ExitUsage = 2,
    ExitPortError = 3,
    ExitTimeout = 4,
    ExitDuplicate = 5,
    ExitNoKey = 6,
    ExitKeyMismatch = 7,
    ExitUploadFailed = 8,
    ExitWorkbookError = 9,
    ExitLedgerError = 10,
    ExitLogError = 11,
    ExitInterrupted = 12,
    ExitDoctorBlocked = 13,
    ExitOutputError = 14,
    ExitKeyRefused = 15,
    ExitKekError = 16,
    ExitListenError = 17,
};

struct ExitCodeEntry {
    ExitCode exit;
    // The words of the JSON "code" fields that end a run with this status, space separated;
    // empty when none does.
    const char *codes;
    const char *meaning; // for people, one line
};

// Every exit status in ascending order: the help texts and ExitCodeFor read this table.
std::span<const ExitCodeEntry> ExitCodeTable();

// The exit status of one port's result code ("ok", "timeout", ...); unknown codes count as
// a port error, never as success.
int ExitCodeFor(const QString &code);

// The "Exit status:" section of a help text: a line for each of the statuses given, in the
// table's order; every status of the table when exits is empty.
QString ExitStatusHelp(const std::vector<ExitCode> &exits = {});

} // namespace kestrane::station
