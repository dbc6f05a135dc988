/*
 * Holds one constant table that ties each result code to its word, exit status, carrying events
 * and meaning. The lookups by code index straight into it, which works only while rows and
 * enumerators stand in the same order; a check at compile time guards that. The lookup by word
 * searches the rows instead.
 */
#include "station/cli/result_codes.h"

#include <cstddef>

namespace kestrane::station {

namespace {

using enum ResultCode;

// Insert a new row at the same position as its enumerator. The words must differ from each other,
// since ResultCodeOf returns the first match.
constexpr ResultCodeEntry Table[] = {
    {Ok, "ok", ExitOk, InResult | InDoctor, "the job succeeded"},
    {PortError, "port_error", ExitPortError, InResult,
     "the port cannot be opened, or was lost; the message says why (no such port, held by which "
     "program, a group to join) and what to do"},
    {Timeout, "timeout", ExitTimeout, InResult, "the device did not answer"},
    {Duplicate, "duplicate", ExitDuplicate, InResult,
     "the CPU ID is in the workbook (or the ledger) already"},
    {NoKey, "no_key", ExitNoKey, InResult, "no key for the CPU ID"},
    {KeyFormat, "key_format", ExitNoKey, InResult,
     "the key is not 64 hex digits (it is never sent)"},
    {KeyMismatch, "key_mismatch", ExitKeyMismatch, InResult, "the key read back differs"},
    {DeviceRefused, "device_refused", ExitKeyMismatch, InResult, "the device refused the key"},
    {UploadFailed, "upload_failed", ExitUploadFailed, InResult, "the upload failed"},
    {WorkbookError, "workbook_error", ExitWorkbookError, InResult | InError,
     "the workbook cannot be opened, created or saved, or an import has bad rows"},
    {LedgerError, "ledger_error", ExitLedgerError, InResult | InError,
     "the device ledger cannot be reached, refused the record, or has another schema version"},
    {LogError, "log_error", ExitLogError, InResult | InError, "the log cannot be written"},
    {Interrupted, "interrupted", ExitInterrupted, InResult,
     "SIGINT or SIGTERM before the job ended"},
    {OutputError, "output_error", ExitOutputError, InResult | InError,
     "standard output cannot be written (its reader closed it): see the log"},
    {KeyRefused, "key_refused", ExitKeyRefused, InResult,
     "the ledger did not release the device's key: not recorded in the ledger, its release "
     "limit reached, or no key imported"},
    {KekError, "kek_error", ExitKekError, InResult | InError,
     "the key-encryption key (`--kek`) cannot be used: its module, token, PIN or key; or it did "
     "not wrap the key the ledger released"},
    {Usage, "usage", ExitUsage, InError,
     "a usage error (also a workbook, key workbook or firmware file that cannot be read, named; "
     "a workbook without `--create` that does not exist)"},
    {Blocked, "blocked", ExitDoctorBlocked, InDoctor, "`doctor` found something that blocks"},
    {ListenError, "listen_error", ExitListenError, InError,
     "`ledger dashboard` cannot listen on its address: the port is in use, or the address is not "
     "this machine's"},
};

// The table is indexed by the enum: a code added to one and not the other stops the build.
constexpr bool InEnumOrder() {
    // Row i must hold the code with value i: swapping the Timeout and Duplicate rows would fail at
    // i = 2.
    for (std::size_t i = 0; i < std::size(Table); ++i)
        if (Table[i].code != ResultCode(i))
            return false;
    // The loop sees only rows that exist, so the count catches one missing at the end: ListenError
    // is 18, which calls for 19 rows.
    return std::size(Table) == std::size_t(ListenError) + 1;
}
static_assert(InEnumOrder(), "ResultCodeTable must list every ResultCode once, in its order");

// Indexes without a range check, so code must be one of the enumerators and not a number cast from
// elsewhere.
const ResultCodeEntry &EntryOf(ResultCode code) {
    return Table[std::size_t(code)];
}

} // namespace

// The span points at a constant array that lives as long as the program, so callers may keep it.
std::span<const ResultCodeEntry> ResultCodeTable() {
    return Table;
}

QString Word(ResultCode code) {
    return QString::fromLatin1(EntryOf(code).word);
}

// The comparison is exact and case-sensitive: "timeout" gives Timeout, while "Timeout" or an empty
// word falls through to PortError.
ResultCode ResultCodeOf(QStringView word) {
    for (const ResultCodeEntry &entry : Table)
        if (word == QLatin1StringView(entry.word))
            return entry.code;
    return PortError;
}

// Several codes can share a status, as NoKey and KeyFormat do, so a status cannot be turned back
// into its code.
ExitCode ExitCodeFor(ResultCode code) {
    return EntryOf(code).exit;
}

} // namespace kestrane::station
