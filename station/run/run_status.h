#pragma once
// The one line a station's service shows in `systemctl status` (STATUS=): its job, how many
// of its ports are open, what it has done, and the ledger when it waits for it.

#include <QString>

namespace kestrane::station {

enum class LedgerState {
    None,        // the run keeps no ledger
    Waiting,     // its first answer has not come yet
    Answering,   // it answered
    NotAnswering // the last job that needed it failed on it
};

struct RunFigures {
    QString job;
    int ports = 0;
    int portsOpen = 0; // opened at their last try (a loop opens each at every poll)
    int running = 0;   // jobs under way
    int done = 0;
    int failed = 0;
    LedgerState ledger = LedgerState::None;
};

// "record: 2 of 3 ports open, 1 job under way, 12 done, 1 failed; waiting for the ledger"
QString RunStatusText(const RunFigures &figures);

} // namespace kestrane::station
