#pragma once
// The tables of the device ledger, by version. `ledger init` creates them or brings an older
// ledger up to this version; a station works only on a ledger of exactly this version.

#include "ledger/ledger_error.h"
#include "ledger/pg_connection.h"

namespace kestrane::ledger {

// The schema this program writes and reads. Raise it with every change of the tables and
// add the step from the one before to the list in ledger_schema.cpp.
inline constexpr int SchemaVersion = 5;

// The ledger holds no schema, or one this program does not know.
class SchemaError : public LedgerError {
public:
    explicit SchemaError(const std::string &what) : LedgerError(what, Kind::Schema) {}
};

// Creates the schema, or upgrades an older one, in one transaction; two inits at once wait
// for each other. Returns the version found before (0 for an empty database). Throws
// SchemaError for a ledger newer than this program, LedgerError for anything else. target:
// SchemaVersion, or for tests an older version, to make a ledger as that version made it.
int InitSchema(PgConnection &connection, int target = SchemaVersion);

// Throws SchemaError unless the ledger's schema is SchemaVersion, saying what to do.
void CheckSchema(PgConnection &connection);

} // namespace kestrane::ledger
