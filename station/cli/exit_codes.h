#pragma once
// The exit status of kestrane-station, one table for every job. Scripts branch on these:
// never renumber one.

#include <QString>
#include <QStringList>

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
    const char *meaning; // for people, one line
};

// Every exit status in ascending order: the help texts and the docs read this table, and the
// result codes that end a run with each status (result_codes.h).
std::span<const ExitCodeEntry> ExitCodeTable();

// The words of the result codes that end a run with this status, in the result table's order;
// empty when none does.
QStringList CodeWordsOf(ExitCode exit);

// The "Exit status:" section of a help text: a line for each of the statuses given, in the
// table's order; every status of the table when exits is empty.
QString ExitStatusHelp(const std::vector<ExitCode> &exits = {});

} // namespace kestrane::station
