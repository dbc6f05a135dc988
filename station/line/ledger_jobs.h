#pragma once
// kestrane-station ledger ...: sets up the device ledger and moves its data in and out. Each
// action connects to the ledger of --ledger, prints on the invocation's printer and returns
// the exit status (exit_codes.h).

#include "station/cli/command_line.h"

namespace kestrane::station {

int RunLedgerInit(const Invocation &call);
int RunLedgerImportIds(const Invocation &call);
int RunLedgerImportKeys(const Invocation &call);
int RunLedgerExport(const Invocation &call);
int RunLedgerReport(const Invocation &call);

} // namespace kestrane::station
