#pragma once
// A station run on the device ledger: one connection for every port, each port's books on
// it, and every result of the run kept in the ledger beside the log.

#include "job_result.h"
#include "ledger.h"
#include "ledger_books.h"
#include "station_operator.h"

#include <QString>

#include <memory>
#include <vector>

namespace kestrane::station {

// What is wrong with --ledger URI given with the other options of a job; empty when the
// combination is fine. Never quotes the URI (it could hold a password).
QString LedgerUsageError(const QString &conninfo, bool workbookGiven, bool createGiven);

class LedgerLink {
public:
    // router: the operator the shared engines report to (each port routes it to itself).
    LedgerLink(const QString &conninfo, const QString &station, RoutedOperator &router)
        : ledger_(conninfo, station), router_(router) {}

    // Keeps the run's unsettled records in a file of this user's data folder for the ledger
    // and station (left there for the next run when this one ends first), and connects. The
    // reason this run cannot work on the ledger (that file cannot be kept, a schema this
    // program does not know), empty otherwise: a server that cannot be reached now fails the
    // jobs that need it, and is tried again for each.
    QString Start();
    // What became of records that earlier runs left unsettled, since the last call: a line
    // each, for the operator.
    QStringList SettledEarlier() { return ledger_.TakeSettledEarlier(); }
    const QString &Label() const { return ledger_.Label(); }
    // The books of one port; they live as long as the link.
    ProvisioningBooks &BooksFor(const QString &port);
    // Keeps the result as an attempt, and a key write's outcome, in the ledger (held while
    // the server cannot be reached).
    void Note(const JobResult &result);
    // Keeps, before the key goes to the device, that key writing has started for cpuId on port
    // (the fingerprint only; held while the server cannot be reached).
    void NoteKeyWriteStarted(const QString &port, const QString &cpuId, const QString &fingerprint);
    // At the end of the run: what could not be written to the ledger, empty when all was.
    QString Finish();

private:
    ledger::Ledger ledger_;
    RoutedOperator &router_;
    std::vector<std::unique_ptr<ledger::LedgerBooks>> books_;
};

} // namespace kestrane::station
