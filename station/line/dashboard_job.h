#pragma once
// kestrane-station ledger dashboard: the line's figures on a web page, served until SIGINT
// or SIGTERM.

#include "station/cli/command_line.h"

namespace kestrane::station {

inline constexpr const char *DefaultListen = "127.0.0.1:8080";
inline constexpr int DefaultRefreshS = 5;
inline constexpr int MaxRefreshS = 3600;

int RunLedgerDashboard(const Invocation &call);

} // namespace kestrane::station
