/*
 * Ties each exit status to a meaning for people and to the result-code words that lead to it, and
 * prints both as a section of a help text. ExitStatusHelp walks Table and, for each status it
 * keeps, asks CodeWordsOf, which searches ResultCodeTable(). No state is kept between calls, so
 * they may come in any order.
 */
#include "station/cli/exit_codes.h"

#include "station/cli/result_codes.h"

#include <algorithm>

namespace kestrane::station {

namespace {

// Rows stay in ascending order by hand: nothing sorts them, and the help prints them as they
// stand. A status without a row is silently left out of the help, even when a job lists it in
// exits.
constexpr ExitCodeEntry Table[] = {
    {ExitOk, "every job succeeded"},
    {ExitSomeFailed, "several ports, and any job failed (the results say which)"},
    {ExitUsage, "bad options: nothing was done"},
    {ExitPortError, "the port cannot be opened, or was lost"},
    {ExitTimeout, "the device did not answer"},
    {ExitDuplicate, "the CPU ID is in the workbook (or the ledger) already"},
    {ExitNoKey, "no key for the CPU ID, or a key that is not 64 hex digits"},
    {ExitKeyMismatch, "the key read back differs, or the device refused it"},
    {ExitUploadFailed, "the upload failed"},
    {ExitWorkbookError, "a workbook cannot be opened, created or saved, or an import has bad rows"},
    {ExitLedgerError, "the ledger cannot be reached, refused the work, or has another schema"},
    {ExitLogError, "the log cannot be written"},
    {ExitInterrupted, "SIGINT or SIGTERM before the job ended"},
    {ExitDoctorBlocked, "doctor found something that stops a station"},
    {ExitOutputError, "standard output cannot be written (its reader closed it): see the log"},
    {ExitKeyRefused,
     "the ledger did not release the device's key (not recorded, its release limit reached, "
     "or no key)"},
    {ExitKekError,
     "the key-encryption key cannot be used (its token, PIN or key), or did not wrap the key"},
    {ExitListenError,
     "the dashboard cannot listen on its address (the port is in use, or the address is not "
     "this machine's)"},
};

} // namespace

std::span<const ExitCodeEntry> ExitCodeTable() {
    return Table;
}

QStringList CodeWordsOf(ExitCode exit) {
    QStringList words;
    for (const ResultCodeEntry &entry : ResultCodeTable())
        if (entry.exit == exit)
            words << QString::fromLatin1(entry.word);
    return words;
}

QString ExitStatusHelp(const std::vector<ExitCode> &exits) {
    QString text = QStringLiteral("\nExit status:\n");
    for (const ExitCodeEntry &entry : Table) {
        // The table drives the loop, so order and repeats in exits do not matter: {ExitTimeout,
        // ExitOk} prints 0 before 4.
        if (!exits.empty() && std::find(exits.begin(), exits.end(), entry.exit) == exits.end())
            continue;
        const QStringList codes = CodeWordsOf(entry.exit);
        const QString words =
            codes.isEmpty() ? QString() : codes.join(QStringLiteral(" or ")) + u':';
        // The number is padded to width 2, so ExitTimeout without code words gives "   4  the
        // device did not answer".
        text += QStringLiteral("  %1  %2%3%4\n")
                    .arg(int(entry.exit), 2)
                    .arg(words, words.isEmpty() ? QString() : QStringLiteral(" "),
                         QString::fromLatin1(entry.meaning));
    }
    return text;
}

} // namespace kestrane::station
