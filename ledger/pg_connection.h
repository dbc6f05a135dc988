#pragma once
// A libpq connection in a small RAII wrapper: parameterised statements only (the SQL text is
// always a constant of ours, values travel apart from it), results freed with their owner.
// Every exchange with the server runs on libpq's non-blocking calls under a deadline of the
// client's own (LedgerBounds), and an Interrupter ends any wait at once. No Qt event loop: a
// connection may live on any one thread.

#include "ledger/interrupter.h"
#include "ledger/ledger_bounds.h"
#include "ledger/ledger_error.h"

#include <QByteArray>
#include <QString>

#include <memory>
#include <optional>
#include <type_traits>
#include <vector>

struct pg_conn;
struct pg_result;

namespace kestrane::ledger {

// Checks a libpq connection URI or key/value text before it is used. Returns the reason it
// is refused, empty when it is usable: it must parse, and must not carry a password (those
// come from ~/.pgpass, PGPASSFILE or PGPASSWORD, never from a command line or our files).
QString RefusedConninfo(const QString &conninfo);

// The connection text as it may be printed: its settings as key=value, without any
// password. Unparsable text gives a placeholder, never the text itself.
QString DescribeConninfo(const QString &conninfo);

// The role conninfo logs in as, as libpq finds it: the text's user, else PGUSER, else this
// process's user name. Empty when the text does not parse.
QString ConninfoUser(const QString &conninfo);

// A statement parameter: a text value, or SQL NULL.
using PgParam = std::optional<QByteArray>;

class PgResult {
public:
    explicit PgResult(pg_result *result);
    int Rows() const;
    // The text of the value at row, col; empty for NULL.
    QByteArray Value(int row, int col) const;
    bool IsNull(int row, int col) const;
    // The bytes of the hex text at row, col (empty for NULL or text that is not hex), decoded
    // from the result's own memory, whose text is then overwritten: for secrets, which must not
    // stay in memory after the result is freed.
    QByteArray TakeHexSecret(int row, int col) const;
    // Rows the statement changed (INSERT ... ON CONFLICT DO NOTHING: 0 on a conflict).
    int Affected() const;

private:
    std::unique_ptr<pg_result, void (*)(pg_result *)> result_;
};

class PgConnection {
public:
    explicit PgConnection(LedgerBounds bounds = {}) : bounds_(bounds) {}
    ~PgConnection();
    PgConnection(const PgConnection &) = delete;
    PgConnection &operator=(const PgConnection &) = delete;

    // The bounds of the next connection and statements.
    void SetBounds(const LedgerBounds &bounds) { bounds_ = bounds; }
    const LedgerBounds &Bounds() const { return bounds_; }
    // Every wait from now on also ends when interrupter is signalled; null for none. The
    // interrupter outlives the connection, or is taken away first.
    void SetInterrupter(const Interrupter *interrupter) { interrupter_ = interrupter; }

    // Connects to conninfo (a URI or key/value text) within the connect bound, with TCP
    // keepalives and a user timeout unless the text gives its own. Throws LedgerError
    // (Unreachable, or Interrupted) on failure, naming the server without password. Any
    // earlier connection is closed first.
    void Open(const QString &conninfo);
    // Never waits for the server.
    void Close();
    // True while the connection is up as far as libpq knows.
    bool IsOpen() const;
    // The backend's process id, for tests that end it from another session.
    int BackendPid() const;
    // The role the session logged in as; empty when not connected.
    QString User() const;
    // The value libpq uses for the connection setting keyword (keepalives_idle, ...); empty
    // when not connected or unset. Never a password's.
    QByteArray Setting(const char *keyword) const;

    // Runs sql with params ($1, $2, ...) within the statement bound. Throws LedgerError when
    // the statement is refused (Refused, the connection stays), the connection broke
    // (ConnectionLost), no answer came in time (NoAnswer) or the wait was interrupted
    // (Interrupted); after all but Refused the connection is closed. A statement whose answer
    // was not waited for is sent the server's cancel; the server may still have carried it out.
    PgResult Exec(const char *sql, const std::vector<PgParam> &params = {});
    // Runs a statement without parameters that may hold several commands (schema scripts),
    // within one statement bound; throws as Exec.
    void ExecScript(const char *sql);
    // libpq keeps the last answer in its input buffer, where nothing of ours can wipe it, until
    // a later answer overwrites it from the start: after an answer that carried a secret, this
    // asks for one larger than it. Throws as Exec.
    void OverwriteInput();

    // The SQLSTATE of the last failed statement; empty when none failed.
    const QByteArray &LastState() const { return lastState_; }

private:
    class Deadline;
    enum class Waited { Ready, Late, Interrupted };
    void Connect(const QString &conninfo, const Deadline &deadline);
    [[noreturn]] void Unreachable(const QString &reason, LedgerError::Kind kind);
    // Waits until libpq's socket is ready for events (POLLIN, POLLOUT; the ones that came in
    // ready), the deadline passes or the interrupter is signalled.
    Waited Wait(short events, const Deadline &deadline, short *ready = nullptr) const;
    // Wait for a statement: throws NoAnswer or Interrupted, closing the connection, when the
    // socket is not what ends it.
    short AwaitSocket(short events, const Deadline &deadline, const QString &what);
    // Flushes what was sent and collects the results: the first failed one, else the last.
    pg_result *Await(const QString &what);
    [[noreturn]] void Fail(const QString &what, pg_result *result);
    // Asks the server to cancel the statement under way, without waiting for it.
    void CancelStatement();

    LedgerBounds bounds_;
    const Interrupter *interrupter_ = nullptr;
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
