#pragma once
// How long the client waits for the ledger's server, whatever the server does: a backend that
// stopped, a path that froze or a listener that never answers costs one job a bounded wait.

namespace kestrane::ledger {

struct LedgerBounds {
    // A connection, from the first packet to a session ready for statements. connect_timeout
    // in the connection text wins over it (0 there: no bound, as libpq has it).
    static constexpr int DefaultConnectMs = 5000;
    // One statement, from sending it to its last result; a station job's statements are
    // single-row reads and inserts.
    static constexpr int DefaultStatementMs = 10000;
    // The administrator's jobs (init, import, export, report): their statements may wait for
    // another administrator's transaction (the schema's advisory lock, an import's lock on the
    // keys) or read every row of a large ledger, with the operator at the terminal.
    static constexpr int AdminStatementMs = 10 * 60 * 1000;

    int connectMs = DefaultConnectMs;
    int statementMs = DefaultStatementMs;

    static constexpr LedgerBounds Admin() { return {DefaultConnectMs, AdminStatementMs}; }
};

// TCP settings every connection gets unless its text gives them: a peer that vanished (a
// frozen path, a machine gone) is found within about a station statement's bound, idle (5 s
// of silence, then 3 probes 2 s apart) or with data unacknowledged (10 s). They do nothing on
// Unix sockets.
inline constexpr const char *DefaultKeepalives = "1";
inline constexpr const char *DefaultKeepalivesIdleS = "5";
inline constexpr const char *DefaultKeepalivesIntervalS = "2";
inline constexpr const char *DefaultKeepalivesCount = "3";
inline constexpr const char *DefaultTcpUserTimeoutMs = "10000";

} // namespace kestrane::ledger
