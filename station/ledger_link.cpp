/*
 * Ties one station run to a single ledger object that all its ports share. Start names the file
 * for unsettled records and then tries to connect; while jobs run, their results and key writes
 * become ledger records; Finish makes a last try at what is still waiting. Start, Finish and the
 * option check return their problem as text, an empty string meaning none.
 */
#include "ledger_link.h"

#include "ledger_schema.h"
#include "pg_connection.h"
#include "provisioning.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QStandardPaths>

namespace kestrane::station {

// The first problem found is the one told, so a workbook given too is reported even when the URI
// is empty.
QString LedgerUsageError(const QString &conninfo, bool workbookGiven, bool createGiven) {
    if (workbookGiven)
        return QStringLiteral("--ledger takes the place of --workbook and --keys: give one");
    if (createGiven)
        return QStringLiteral("--create is for workbooks; a ledger is made by "
                              "kestrane-station ledger init");
    // A URI of blanks only counts as missing.
    if (conninfo.trimmed().isEmpty())
        return QStringLiteral("--ledger needs a connection URI");
    return ledger::RefusedConninfo(conninfo);
}

// The newline keeps label and station apart in the digest: "ab" with "c" and "a" with "bc" give
// different names. Of the 64 hex digits the first 16 are used.
QString LedgerLink::Start() {
    // One file for each ledger and station: the name is a digest of both, the file holds CPU
    // IDs, tokens and ports only.
    const QByteArray digest =
        QCryptographicHash::hash((ledger_.Label() + u'\n' + ledger_.Station()).toUtf8(),
                                 QCryptographicHash::Sha256)
            .toHex()
            .left(16);
    const QString folder = QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation);
    try {
        if (folder.isEmpty() || !QDir().mkpath(folder))
            throw ledger::LedgerError(
                QStringLiteral("cannot make the folder %1 for the ledger's unsettled records")
                    .arg(folder)
                    .toStdString());
        ledger_.KeepUnsettledIn(QDir(folder).filePath(
            QStringLiteral("unsettled-records-%1").arg(QString::fromLatin1(digest))));
    } catch (const ledger::LedgerError &error) {
        return QString::fromUtf8(error.what());
    }
    // A schema error ends Start with its text, as trying again would not help; the other ledger
    // errors are dropped here so that a run can begin without its server.
    try {
        ledger_.Connect();
    } catch (const ledger::SchemaError &error) {
        return QString::fromUtf8(error.what());
    } catch (const ledger::LedgerError &) {
        // Unreachable for now: each job tries again and reports it.
    }
    return {};
}

QString LedgerLink::Finish() {
    if (ledger_.WriteWaiting())
        return {};
    return QStringLiteral("%1 results of this run could not be written to the ledger (%2), "
                          "which cannot be reached; the --log file has them")
        .arg(ledger_.Waiting())
        .arg(ledger_.Label());
}

// Makes new books at each call, also for a port asked for before. They are held by pointer, so
// references given out earlier stay good when the vector grows.
ProvisioningBooks &LedgerLink::BooksFor(const QString &port) {
    books_.push_back(std::make_unique<ledger::LedgerBooks>(ledger_, router_, port));
    return *books_.back();
}

// The attempt is added for any job; one time is taken for both records, so an attempt and its key
// write carry the same moment.
void LedgerLink::Note(const JobResult &result) {
    const QDateTime now = QDateTime::currentDateTimeUtc();
    ledger_.AddAttempt({now, result.port, result.job, result.code, result.message, result.cpuId,
                        result.durationMs, result.keyFingerprint});
    if (result.job != QLatin1String("write-key") || result.keyFingerprint.isEmpty())
        return;
    // Only the outcomes of a key that reached the device.
    QString outcome;
    // A refusal counts only with the exact text of ReadKeyFailedText, since the code
    // device_refused alone does not tell which step was refused. Any other result leaves the
    // outcome empty and adds no key write.
    if (result.code == QLatin1String("ok"))
        outcome = QStringLiteral("verified");
    else if (result.code == QLatin1String("key_mismatch"))
        outcome = QStringLiteral("read_back_wrong");
    else if (result.code == QLatin1String("device_refused") &&
             result.message == Provisioning::ReadKeyFailedText)
        outcome = QStringLiteral("refused");
    if (!outcome.isEmpty())
        ledger_.AddKeyWrite({now, result.port, result.cpuId, result.keyFingerprint, outcome});
}

// Note later adds the outcome as a record of its own with the same port, CPU ID and fingerprint. A
// "started" without one means that the run ended, or the job failed, before an outcome was known.
void LedgerLink::NoteKeyWriteStarted(const QString &port, const QString &cpuId,
                                     const QString &fingerprint) {
    ledger_.AddKeyWrite(
        {QDateTime::currentDateTimeUtc(), port, cpuId, fingerprint, QStringLiteral("started")});
}

} // namespace kestrane::station
