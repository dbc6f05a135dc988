#pragma once
// kestrane-station ledger ...: sets up the device ledger and moves its data in and out.

#include <QStringList>

namespace kestrane::station {

// args: the arguments after "ledger" (the action first). Returns the exit status
// (exit_codes.h).
int RunLedgerJob(const QStringList &args);

} // namespace kestrane::station
