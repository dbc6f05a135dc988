#pragma once
// A station run on the device ledger: the ledger works on a thread of its own (LedgerThread),
// every port's requests are answered on the event loop, and every result of the run is kept in
// the ledger beside the log. No wait for the server ever holds up a port.

#include "ledger/ledger_books.h"
#include "ledger/ledger_bounds.h"
#include "station/cli/job_result.h"
#include "station/line/ledger_thread.h"

#include <QHash>
#include <QObject>
#include <QSet>
#include <QString>
#include <QStringList>

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace kestrane::station {

// What is wrong with --ledger URI given with the other options of a job; empty when the
// combination is fine. Never quotes the URI (it could hold a password).
QString LedgerUsageError(const QString &conninfo, bool workbookGiven, bool createGiven);

// What the operator is told at the end of a run of what the ledger does not hold: the results
// still waiting for it (waiting: Ledger::WaitingRows()), said to be in the log or nowhere, and
// the records not settled (Ledger::UnsettledRecords()).
QStringList EndProblems(const QString &label, const QStringList &waiting,
                        const QStringList &unsettled, bool logGiven);

// What the operator is told of a record an earlier run left unsettled; empty for one of this
// run (its job has told already).
QString SettlementNotice(const ledger::Settlement &settlement);
// The attempt that keeps a settled record in the ledger, as the record job's result would
// have; none for a record that did not happen (its job ended in an error). slotNames: this run's
// ports to their slots. A record of this run gets its port's slot; one an earlier run left
// gets none, since what that run called its port is not kept (only the port is).
std::optional<ledger::AttemptRow> SettledAttempt(const ledger::Settlement &settlement,
                                                 const QHash<QString, QString> &slotNames);

// One port's key source on the ledger: the release its job fetched before the workflow looks
// the key up (the look-up itself never waits for the server). A wrapped key is opened by the
// source's Unwrapper, here on the event loop.
class FetchedKey : public ledger::LedgerKeySource {
public:
    // The ledger's answer for cpuId: its key, or why it refused.
    void Offer(const QString &cpuId, ledger::KeyRelease release);
    // The offered key when id is the offered ID; throws LedgerError for another, and of kind
    // KeyRefused when the ledger refused it.
    bool LookUpKey(const uint8_t *id, int count) override;

private:
    QString cpuId_;
    std::optional<ledger::KeyRelease> release_;
};

// One port's books on the ledger: its keys are fetched; its records go through
// LedgerLink::Record and never reach the workflow.
struct LedgerPortBooks {
    FetchedKey key;
    FixedBooks books{nullptr, &key};
};

class LedgerLink {
public:
    // slotNames: the run's ports to their fixture slots, for the attempts of settled records.
    LedgerLink(const QString &conninfo, const QString &station, QHash<QString, QString> slotNames,
               ledger::LedgerBounds bounds = {});
    ~LedgerLink();

    // Keeps the run's unsettled records in a file of this user's data folder for the ledger
    // and station (left there for the next run when this one ends first), and connects on the
    // ledger's thread. The reason this run cannot work on the ledger (that file cannot be
    // kept), empty otherwise: a server that cannot be reached now fails the jobs that need it,
    // and is tried again for each; a ledger of a schema this program does not know is told to
    // OnUnusable.
    QString Start();
    // From the event loop: what became of a record that an earlier run left unsettled, a line
    // for the operator.
    std::function<void(const QString &)> OnNotice;
    // From the event loop, once the first connection was tried: the ledger can serve the run
    // (reached or not: a server away now is tried again by every job), or it cannot (why).
    std::function<void()> OnReady;
    std::function<void(const QString &)> OnUnusable;
    // From the event loop: the station's key-encryption key cannot open the ledger's keys (none
    // given for wrapped keys, another key, a token that does not unwrap), why. Found before the
    // first release: the run ends before any port is touched (kek_error).
    std::function<void(const QString &)> OnKekUnusable;
    // This run asks for keys: the key-encryption key (Unwrapper) is tried on the ledger's check
    // value at the start and before the first release.
    bool releasesKeys = false;
    const QString &Label() const { return label_; }
    // The books of one more port; they live as long as the link.
    LedgerPortBooks &NewPortBooks();
    // Opens the keys that rest wrapped in the ledger, for the ports' books made after it is
    // set; empty while the station has no key-encryption key.
    ledger::KeyUnwrapper Unwrapper;
    // Called on the event loop before each key is asked of the ledger: throws CustodyError when
    // this station could not open a wrapped key now, so that a token problem costs no release.
    // Empty while the station has no key-encryption key.
    std::function<void()> BeforeRelease;

    // Records cpuId for port; done runs on the event loop with the error (a LedgerError) or
    // null, and whether another record held the ID.
    void Record(const QString &cpuId, const QString &port,
                std::function<void(std::exception_ptr error, bool repeat)> done);
    // Asks the ledger to release the key of cpuId for port; done runs on the event loop with
    // the error (a LedgerError) or null, and the ledger's answer.
    void ReleaseKey(const QString &cpuId, const QString &port,
                    std::function<void(std::exception_ptr error, ledger::KeyRelease release)> done);
    // Keeps the result as an attempt, and a key write's outcome, in the ledger (held while
    // the server cannot be reached).
    void Note(const JobResult &result);
    // Keeps, before the key goes to the device, that key writing has started for cpuId on port
    // (the fingerprint only; held while the server cannot be reached).
    void NoteKeyWriteStarted(const QString &port, const QString &cpuId, const QString &fingerprint);
    // Ends every wait for the server at once, from now on (the run is ending). Async-signal-safe.
    void Interrupt() noexcept {
        if (thread_)
            thread_->Interrupt();
    }
    // At the end of the run, with the event loop turning meanwhile: what could not be written
    // to the ledger and what it refused, a line each; empty when all was written. logGiven:
    // the results are in a --log file.
    QStringList Finish(bool logGiven);
    // After Finish: the CPU IDs whose lost record turned out to be in the ledger, or is left to
    // the next run to settle; a job of theirs that failed on the ledger is no device to redo.
    const QSet<QString> &NotToRedo() const { return notToRedo_; }

private:
    // Runs work on the ledger's thread, then tells OnNotice what it settled and calls done.
    void Run(LedgerThread::Work work, LedgerThread::Done done, bool request);
    // Judges check as the ledger answered it; the reason the station's key-encryption key does
    // not fit, empty when it does.
    QString KekProblem(const ledger::KekCheck &check) const;
    void JudgeKek(const ledger::KekCheck &check);
    void PostRelease(const QString &cpuId, const QString &port,
                     std::function<void(std::exception_ptr, ledger::KeyRelease)> done);
    enum class KekFit { Unknown, Fits, Unfit };
    KekFit kekFit_ = KekFit::Unknown;
    QString kekProblem_;

    QString label_;
    const QString station_;
    const QHash<QString, QString> slotNames_;
    QObject context_;
    std::unique_ptr<ledger::Ledger> pending_; // until Start hands it to its thread
    std::unique_ptr<LedgerThread> thread_;
    std::vector<std::unique_ptr<LedgerPortBooks>> books_;
    QSet<QString> notToRedo_;
};

} // namespace kestrane::station
