#include "ledger_schema.h"

namespace kestrane::ledger {

namespace {

// Step i brings a ledger of version i to version i + 1. Never change a step once released:
// ledgers in the field were made by it.
const char *const Steps[] = {
    // 0 -> 1: devices, keys, key writes and attempts. Tokens make retried inserts harmless:
    // a row whose answer was lost is found again by its token instead of written twice.
    R"sql(
CREATE TABLE devices (
    cpu_id text PRIMARY KEY CHECK (cpu_id ~ '^[0-9A-F]+$'),
    recorded_at timestamptz NOT NULL DEFAULT now(),
    station text NOT NULL,
    port text NOT NULL,
    attempt_token text NOT NULL
);
CREATE TABLE keys (
    cpu_id text PRIMARY KEY CHECK (cpu_id ~ '^[0-9A-F]+$'),
    key bytea NOT NULL UNIQUE CHECK (octet_length(key) = 32),
    source text NOT NULL,
    imported_at timestamptz NOT NULL DEFAULT now()
);
CREATE TABLE key_writes (
    id bigint GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
    cpu_id text NOT NULL,
    key_fingerprint text NOT NULL,
    outcome text NOT NULL CHECK (outcome IN ('verified', 'read_back_wrong', 'refused')),
    written_at timestamptz NOT NULL,
    station text NOT NULL,
    port text NOT NULL,
    token text NOT NULL UNIQUE
);
CREATE INDEX key_writes_cpu_id ON key_writes (cpu_id);
CREATE TABLE attempts (
    id bigint GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
    at timestamptz NOT NULL,
    station text NOT NULL,
    port text NOT NULL,
    job text NOT NULL,
    code text NOT NULL,
    message text NOT NULL,
    cpu_id text,
    duration_ms bigint,
    key_fingerprint text,
    token text NOT NULL UNIQUE
);
)sql",
    // 1 -> 2: a key write is kept as started before the key goes to the device, so that one
    // whose station was killed before the result still shows.
    R"sql(
ALTER TABLE key_writes DROP CONSTRAINT key_writes_outcome_check;
ALTER TABLE key_writes ADD CONSTRAINT key_writes_outcome_check
    CHECK (outcome IN ('started', 'verified', 'read_back_wrong', 'refused'));
)sql",
};
static_assert(std::size(Steps) == SchemaVersion);

// The version the ledger holds, 0 when the table is empty; throws when the table is missing.
int StoredVersion(PgConnection &connection) {
    const PgResult result = connection.Exec("SELECT coalesce(max(version), 0) FROM schema_version");
    return result.Value(0, 0).toInt();
}

[[noreturn]] void Newer(int version) {
    throw SchemaError(QStringLiteral("the ledger's schema is version %1, newer than this "
                                     "program knows (%2): use a newer kestrane-station")
                          .arg(version)
                          .arg(SchemaVersion)
                          .toStdString());
}

} // namespace

int InitSchema(PgConnection &connection) {
    return InTransaction(connection, [&] {
        // Two inits at once: the second waits here, until the first committed, and then finds
        // the work done (a lock on the table would come too late for its creation).
        connection.Exec("SELECT pg_advisory_xact_lock(4751270341)");
        connection.Exec("CREATE TABLE IF NOT EXISTS schema_version (version integer NOT NULL)");
        const int before = StoredVersion(connection);
        if (before > SchemaVersion)
            Newer(before);
        for (int version = before; version < SchemaVersion; ++version)
            connection.ExecScript(Steps[version]);
        if (before != SchemaVersion) {
            connection.Exec("DELETE FROM schema_version");
            connection.Exec("INSERT INTO schema_version (version) VALUES ($1)",
                            {QByteArray::number(SchemaVersion)});
        }
        return before;
    });
}

void CheckSchema(PgConnection &connection) {
    int version = 0;
    try {
        version = StoredVersion(connection);
    } catch (const LedgerError &error) {
        // 42P01: no such table. Anything else (a lost connection) is no schema matter.
        if (error.ErrorKind() != LedgerError::Kind::Refused || error.SqlState() != "42P01")
            throw;
        version = 0;
    }
    if (version == SchemaVersion)
        return;
    if (version > SchemaVersion)
        Newer(version);
    if (version == 0)
        throw SchemaError("the database holds no device ledger: run kestrane-station ledger init");
    throw SchemaError(QStringLiteral("the ledger's schema is version %1, older than this "
                                     "program's (%2): run kestrane-station ledger init to "
                                     "upgrade it")
                          .arg(version)
                          .arg(SchemaVersion)
                          .toStdString());
}

} // namespace kestrane::ledger
