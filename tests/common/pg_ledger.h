// A ledger in a private PostgreSQL server (pg_cluster.h): a new database with the schema.
#pragma once

#include "ledger/ledger_bounds.h"
#include "ledger/ledger_schema.h"
#include "ledger/pg_connection.h"
#include "tests/common/pg_cluster.h"

#include <QString>

namespace kestrane::test {

// The database db, new in cluster, with the ledger's schema: its connection text, or empty
// when the database could not be made.
inline QString CreateLedger(PgCluster &cluster, const QString &db) {
    if (!cluster.CreateDatabase(db))
        return {};
    ledger::PgConnection connection(ledger::LedgerBounds::Admin());
    connection.Open(cluster.Conninfo(db));
    ledger::InitSchema(connection);
    return cluster.Conninfo(db);
}

} // namespace kestrane::test
