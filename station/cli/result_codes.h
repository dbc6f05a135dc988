#pragma once
// The station's one vocabulary of outcomes: each result code with the word scripts read in the
// JSON "code" fields and the result lines, the exit status it ends a run with, and what it means
// for people. The printer, the exit status, the help texts, the docs' tables and the events'
// schema all come from this table; nothing compares the words as text.

#include "station/cli/exit_codes.h"

#include <QString>
#include <QStringView>

#include <span>

namespace kestrane::station {

// In the order the docs list them. Scripts read the words: never rename one.
enum class ResultCode {
    Ok,
    PortError,
    Timeout,
    Duplicate,
    NoKey,
    KeyFormat,
    KeyMismatch,
    DeviceRefused,
    UploadFailed,
    WorkbookError,
    LedgerError,
    LogError,
    Interrupted,
    OutputError,
    KeyRefused,
    KekError,
    Usage,
    Blocked,
    ListenError,
};

// Which events carry a code (docs/station-events.schema.json lists them so).
enum CarriedBy : unsigned {
    InResult = 1, // a device job's result
    InError = 2,  // an error of the whole run, or a usage error
    InDoctor = 4, // the summary of doctor
};

struct ResultCodeEntry {
    ResultCode code;
    const char *word; // lowercase, stable
    ExitCode exit;
    unsigned carriedBy;  // CarriedBy flags
    const char *meaning; // for people, one line (Markdown: `names` in code marks)
};

// Every code, one entry each, in the enum's order.
std::span<const ResultCodeEntry> ResultCodeTable();

// The word of a code: "ok", "port_error", ...
QString Word(ResultCode code);

// The code a word names; a word the table does not know is a port error, never success.
ResultCode ResultCodeOf(QStringView word);

// The exit status a run ends with when this code is its outcome.
ExitCode ExitCodeFor(ResultCode code);

} // namespace kestrane::station
