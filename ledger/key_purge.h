#pragma once
// Old versions of the keys' rows, after their clear keys were wrapped: the server keeps them in
// the table's and its indexes' files while any session may still see them, and VACUUM removes
// them only after that. Rewriting the table once nobody can see them leaves no clear key in
// any of its files (the write-ahead log and backups made before are another matter).

#include "ledger/pg_connection.h"

#include <QString>

#include <functional>
#include <vector>

namespace kestrane::ledger {

// A session of the ledger's database that holds a snapshot (or a transaction) older than a
// point in time: who to ask to end it.
struct SnapshotHolder {
    int pid = 0;
    QString role;
    QString application;
};

// "pid 123 (role line-2, application psql)", for the operator.
QString HolderText(const SnapshotHolder &holder);

// Waits at most waitMs (polling; onWait told the holders once, when there are any) until no
// other session of the database can see rows older than this call, then rewrites the table
// keys and its indexes (VACUUM FULL), so that no row version from before is left in their
// files. Throws LedgerError naming the sessions still there at the bound (nothing rewritten),
// or for the server's own failure.
void PurgeOldKeyRows(PgConnection &connection, int waitMs,
                     const std::function<void(const std::vector<SnapshotHolder> &)> &onWait);

} // namespace kestrane::ledger
