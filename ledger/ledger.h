#pragma once
// The device ledger as one station run uses it: one connection shared by every port of the
// run (one event loop, one statement at a time), made when first needed and made again after
// it broke. Records an ID (the database refuses a repeat), looks a key up, and keeps the
// attempts and key writes of the run, holding them while the server cannot be reached.

#include "ledger/key_release.h"
#include "ledger/ledger_bounds.h"
#include "ledger/pg_connection.h"

#include <QByteArray>
#include <QDateTime>
#include <QHash>
#include <QString>
#include <QStringList>

#include <deque>
#include <functional>
#include <optional>
#include <vector>

namespace kestrane::ledger {

// One job result as the station reports it.
struct AttemptRow {
    QDateTime at; // UTC
    QString port;
    QString job;
    QString code;
    QString message;
    QString cpuId; // empty when unknown
    qint64 durationMs = 0;
    QString keyFingerprint; // never the key
    QString slot;           // the port's fixture slot; empty (NULL in the ledger) for none
};

// A key written to a device: outcome "started" (kept before the key goes out), then
// "verified", "read_back_wrong" or "refused".
struct KeyWriteRow {
    QDateTime at; // UTC
    QString port;
    QString cpuId;
    QString keyFingerprint;
    QString outcome;
};

// What became of a record whose answer was lost, found out on a later connection.
struct Settlement {
    enum class Result {
        Recorded,     // the record is in the ledger
        AlreadyThere, // another record of the ID came first
        NotRecorded,  // the statement never took effect: the device must be done again
    };
    QString cpuId;
    QString port;
    bool earlier = false; // left by an earlier run (the unsettled file)
    Result result = Result::NotRecorded;
};

// A fresh random token (32 hex digits) that tells one insert from every other.
QByteArray NewToken();

class Ledger {
public:
    enum class Recorded { New, Repeat };

    // conninfo: a libpq URI or key/value text without password (RefusedConninfo); station:
    // the name stored with every row; bounds: of every connection and statement.
    Ledger(QString conninfo, QString station, LedgerBounds bounds = {});

    // The bounds of the next connection and statements.
    void SetBounds(const LedgerBounds &bounds) { connection_.SetBounds(bounds); }
    // Every wait for the server ends when interrupter is signalled (Interrupter); null for
    // none. The interrupter outlives the ledger, or is taken away first.
    void SetInterrupter(const Interrupter *interrupter) { connection_.SetInterrupter(interrupter); }

    // The connection as it may be printed (no password).
    const QString &Label() const { return label_; }
    const QString &Station() const { return station_; }

    // Connects when not connected and checks the schema; writes the rows held back while
    // the server could not be reached. Throws SchemaError (a ledger of another version) or
    // LedgerError (unreachable).
    void Connect();

    // Records cpuId (uppercase hex) for port. New when this call, or an earlier one of this
    // run whose answer was lost and is not settled yet, put it there; Repeat when another
    // record holds it. A connection that breaks before the answer is settled at once on a new
    // connection by looking the ID up with this record's token. When even that cannot be
    // done, or the server did not answer within the statement bound or the wait was
    // interrupted (no second try then), the record stays unsettled (LedgerError) until a
    // later connection, or a later call once the backend left waiting is gone: then the ID
    // is looked up and the outcome kept as an attempt of its own ("ok" or "duplicate",
    // "settled" in its message), or until the same ID is recorded before that. Never two
    // rows, and never Repeat for a row of this run that no attempt reports. Throws
    // LedgerError.
    Recorded Record(const QString &cpuId, const QString &port);

    // Asks the ledger to release the key of cpuId for port: given only for a recorded device,
    // at most the ledger's release limit times, and every answer is kept in the ledger's
    // key_releases. A release whose answer was lost counts all the same (the limit errs on
    // the side of fewer keys out). Throws LedgerError (a station name other than the login
    // role's explained as in Record).
    // The key leaves the database only for a release committed before: one statement counts
    // and keeps the release, a second one takes its key. A release given up on at the statement
    // bound is cancelled on the server, and kept for AbandonedReleases.
    KeyRelease ReleaseKey(const QString &cpuId, const QString &port);
    // What the ledger says of its key-encryption key, for a station to try its own on before
    // any release. Throws LedgerError.
    KekCheck ReadKekCheck();
    // For the end of the run: what became of each release this run gave up on (cancelled, or
    // kept by the ledger all the same), a line each, asked of the ledger now. Never throws.
    QStringList AbandonedReleases();

    // Stores a row; while there is no connection (the server could not be reached) it is
    // kept and written after the next successful connection. Never throws; true when
    // written now.
    bool AddAttempt(const AttemptRow &row);
    bool AddKeyWrite(const KeyWriteRow &row);
    // Rows still waiting for the server.
    size_t Waiting() const { return waiting_.size(); }
    // What each waiting row holds, for the operator: "ttyUSB0 record ok 1A2B..." for a result,
    // "ttyUSB0 key write started 1A2B..." for a key write (never a key).
    QStringList WaitingRows() const;
    // The CPU IDs whose record is not settled yet, with the port that made it: "1A2B... (ttyUSB0)".
    QStringList UnsettledRecords() const;
    // Rows the server refused (a role without the right, a value it does not take): dropped,
    // so that they do not stop every row after them, and counted here; the last reason.
    size_t Refused() const { return refused_; }
    const QString &LastRefusal() const { return lastRefusal_; }
    // Connects when needed and writes the waiting rows; true when none is left. Never throws.
    bool WriteWaiting();

    // Keeps the unsettled records in the file at path as well (made when missing), so that a
    // run that ends before settling them, or is killed, leaves them to the next run on the
    // same ledger and station: read now, they are settled at the next connection, and a
    // device of theirs recorded again is known for this station's own. Each is on disk before
    // its statement goes out. Throws LedgerError when the file cannot be read or written.
    void KeepUnsettledIn(const QString &path);
    // The records settled since the last call, of this run and of earlier ones.
    std::vector<Settlement> TakeSettlements();

    // For tests: called right after the record's statement returned, with the connection.
    // Closing it there plays an answer lost after the commit.
    std::function<void(PgConnection &)> AfterRecordStatement;

private:
    struct Write {
        std::function<void(PgConnection &)> run;
        QString what; // WaitingRows()
    };
    PgConnection &Connected();
    // Runs call; a connection found broken is made again once and call repeated. Only for
    // statements that may run twice (reads, inserts guarded by a token).
    template <typename Call> auto Retried(Call &&call);
    // Looks up every unsettled record but the one being made, keeping the outcome; a record
    // whose backend is still there waits for a later call.
    void SettleAll();
    bool AwaitsSession() const;
    // error, explained when the database refused a row for naming another station than the
    // session's role, or the role lacks the station group's rights.
    LedgerError Explained(const LedgerError &error) const;
    bool Store(Write write);
    void Flush();

    const QString conninfo_;
    const QString label_;
    const QString station_;
    PgConnection connection_;
    // A record whose answer was lost: its token, and the port that made it.
    struct Unsettled {
        QByteArray token;
        QString port;
        bool earlier = false; // left by an earlier run
        // The backend whose answer was not waited for, while it may still write the row
        // (this run only); 0 when none.
        int session = 0;
    };
    void MarkUnsettled(const QString &cpuId, const Unsettled &record);
    void Settled(const QString &cpuId);
    void SaveUnsettled();
    QString unsettledFile_;
    std::vector<Settlement> settlements_;
    QHash<QString, Unsettled> unsettled_; // by CPU ID
    QString recording_;                   // the ID Record is working on
    // Records of an earlier run settled as this station's own, whose job never told so (its
    // answer was lost): the token each was made with, by CPU ID. The device's next record in
    // this run is that record, not a repeat, however its answer and the settlement fall in time.
    QHash<QString, QByteArray> ownSettled_;
    std::deque<Write> waiting_;
    // Releases given up on at the statement bound: the CPU ID, port and request token.
    struct Abandoned {
        QString cpuId;
        QString port;
        QByteArray request;
    };
    std::vector<Abandoned> abandoned_;
    size_t refused_ = 0;
    QString lastRefusal_;
};

} // namespace kestrane::ledger
