#pragma once
// What a job threw, as the result code it ends with: the one mapping from the typed errors of
// the rooms below (serial ports, ledger, key custody, workbooks) to the station's codes.

#include "station/cli/result_codes.h"

#include <exception>
#include <optional>

namespace kestrane::station {

// The code of a typed error: a port's CommError is a port error; a LedgerError a ledger error,
// but for a key the ledger would not release (key_refused) and keys this station's
// key-encryption key cannot open (kek_error); a CustodyError a key-encryption key error; a
// WorkbookError a workbook error. Nothing for another exception: the caller knows what it ran.
std::optional<ResultCode> ThrownCode(const std::exception &error);

} // namespace kestrane::station
