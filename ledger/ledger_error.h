#pragma once
// The one error type of the device ledger.

#include <QByteArray>

#include <stdexcept>
#include <string>

namespace kestrane::ledger {

// The ledger cannot be reached, refused a statement, or holds a schema this program does not
// know. what() says what failed; it never holds a password or key material. Kind() tells the
// failures apart for callers, which never compare texts.
class LedgerError : public std::runtime_error {
public:
    enum class Kind {
        Unreachable,    // no session could be made (refused, unknown host, no answer in time)
        LoginRefused,   // the server answered and would not let the role in
        NoAnswer,       // a statement got no answer within its bound; the session is closed
        ConnectionLost, // the session broke (server restart, network error) or was not there
        Refused,        // the server refused the statement (SqlState() says why)
        Interrupted,    // the Interrupter ended the wait; the session is closed
        Schema,         // a ledger of a schema this program does not know
        Local,          // on this machine: a file or folder of the ledger's own
        KeyRefused,     // the ledger would not release a device's key (what() says why)
        Kek,            // the station's key-encryption key cannot open the ledger's keys
    };

    explicit LedgerError(const std::string &what, Kind kind = Kind::Local, QByteArray sqlState = {})
        : std::runtime_error(what), kind_(kind), sqlState_(std::move(sqlState)) {}

    Kind ErrorKind() const { return kind_; }
    // The server's SQLSTATE for Refused (and for a session the server ended); empty otherwise.
    const QByteArray &SqlState() const { return sqlState_; }
    // True when the server may still be working on what was sent: the client gave up waiting.
    bool Abandoned() const { return kind_ == Kind::NoAnswer || kind_ == Kind::Interrupted; }

private:
    Kind kind_;
    QByteArray sqlState_;
};

} // namespace kestrane::ledger
