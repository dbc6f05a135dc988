#pragma once
// A libpq connection in a small RAII wrapper: parameterised statements only (the SQL text is
// always a constant of ours, values travel apart from it), results freed with their owner.

#include "ledger_error.h"

#include <QByteArray>
#include <QString>

#include <memory>
#include <optional>
#include <type_traits>
#include <vector>

struct pg_conn;
struct pg_result;

namespace kestrane::ledger {

// Seconds libpq waits for a server to answer a connection, unless the connection text says
// otherwise: a job must never hang on a dead server.
inline constexpr int DefaultConnectTimeoutS = 5;

// Checks a libpq connection URI or key/value text before it is used. Returns the reason it
// is refused, empty when it is usable: it must parse, and must not carry a password (those
// come from ~/.pgpass, PGPASSFILE or PGPASSWORD, never from a command line or our files).
QString RefusedConninfo(const QString &conninfo);

// The connection text as it may be printed: its settings as key=value, without any
// password. Unparsable text gives a placeholder, never the text itself.
QString DescribeConninfo(const QString &conninfo);

// A statement parameter: a text value, or SQL NULL.
using PgParam = std::optional<QByteArray>;

class PgResult {
public:
    explicit PgResult(pg_result *result);
    int Rows() const;
    // The text of the value at row, col; empty for NULL.
    QByteArray Value(int row, int col) const;
    bool IsNull(int row, int col) const;
    // Rows the statement changed (INSERT ... ON CONFLICT DO NOTHING: 0 on a conflict).
    int Affected() const;

private:
    std::unique_ptr<pg_result, void (*)(pg_result *)> result_;
};

class PgConnection {
public:
    PgConnection() = default;
    ~PgConnection();
    PgConnection(const PgConnection &) = delete;
    PgConnection &operator=(const PgConnection &) = delete;

    // Connects to conninfo (a URI or key/value text); throws LedgerError on failure, naming
    // the server without password. Any earlier connection is closed first.
    void Open(const QString &conninfo);
    void Close();
    // True while the connection is up as far as libpq knows.
    bool IsOpen() const;
    // The backend's process id, for tests that end it from another session.
    int BackendPid() const;

    // Runs sql with params ($1, $2, ...). Throws LedgerError when the statement fails or the
    // connection broke (IsOpen() then says which).
    PgResult Exec(const char *sql, const std::vector<PgParam> &params = {});
    // Runs a statement without parameters that may hold several commands (schema scripts).
    void ExecScript(const char *sql);

    // The SQLSTATE of the last failed statement; empty when none failed.
    const QByteArray &LastState() const { return lastState_; }

private:
    [[noreturn]] void Fail(const QString &what, pg_result *result);

    pg_conn *conn_ = nullptr;
    QString described_;
    QByteArray lastState_;
};

// Runs body inside BEGIN ... COMMIT on connection; any exception rolls back (when the
// connection still stands) and passes on.
template <typename Body> auto InTransaction(PgConnection &connection, Body &&body) {
    connection.Exec("BEGIN");
    try {
        if constexpr (std::is_void_v<decltype(body())>) {
            body();
            connection.Exec("COMMIT");
        } else {
            auto value = body();
            connection.Exec("COMMIT");
            return value;
        }
    } catch (...) {
        if (connection.IsOpen()) {
            try {
                connection.Exec("ROLLBACK");
            } catch (...) {
                // The first failure is the one to report.
            }
        }
        throw;
    }
}

} // namespace kestrane::ledger
