#include "station/cli/exit_codes.h"

#include <QStringList>

#include <algorithm>

namespace kestrane::station {

namespace {

constexpr ExitCodeEntry Table[] = {
    {ExitOk, "ok", "every job succeeded"},
    {ExitSomeFailed, "", "several ports, and any job failed (the results say which)"},
    {ExitUsage, "usage", "bad options: nothing was done"},
    {ExitPortError, "port_error", "the port cannot be opened, or was lost"},
    {ExitTimeout, "timeout", "the device did not answer"},
    {ExitDuplicate, "duplicate", "the CPU ID is in the workbook (or the ledger) already"},
    {ExitNoKey, "no_key key_format", "no key for the CPU ID, or a key that is not 64 hex digits"},
    {ExitKeyMismatch, "key_mismatch device_refused",
     "the key read back differs, or the device refused it"},
    {ExitUploadFailed, "upload_failed", "the upload failed"},
    {ExitWorkbookError, "workbook_error",
     "a workbook cannot be opened, created or saved, or an import has bad rows"},
    {ExitLedgerError, "ledger_error",
     "the ledger cannot be reached, refused the work, or has another schema"},
    {ExitLogError, "log_error", "the log cannot be written"},
    {ExitInterrupted, "interrupted", "SIGINT or SIGTERM before the job ended"},
    {ExitDoctorBlocked, "blocked", "doctor found something that stops a station"},
    {ExitOutputError, "output_error",
     "standard output cannot be written (its reader closed it): see the log"},
    {ExitKeyRefused, "key_refused",
     "the ledger did not release the device's key (not recorded, its release limit reached, "
     "or no key)"},
    {ExitKekError, "kek_error",
     "the key-encryption key cannot be used (its token, PIN or key), or did not wrap the key"},
    {ExitListenError, "listen_error",
     "the dashboard cannot listen on its address (the port is in use, or the address is not "
     "this machine's)"},
};

QStringList CodesOf(const ExitCodeEntry &entry) {
    return QString::fromLatin1(entry.codes).split(u' ', Qt::SkipEmptyParts);
}

} // namespace

std::span<const ExitCodeEntry> ExitCodeTable() {
    return Table;
}

int ExitCodeFor(const QString &code) {
    for (const ExitCodeEntry &entry : Table)
        if (CodesOf(entry).contains(code))
            return entry.exit;
    return ExitPortError;
}

QString ExitStatusHelp(const std::vector<ExitCode> &exits) {
    QString text = QStringLiteral("\nExit status:\n");
    for (const ExitCodeEntry &entry : Table) {
        if (!exits.empty() && std::find(exits.begin(), exits.end(), entry.exit) == exits.end())
            continue;
        const QStringList codes = CodesOf(entry);
        const QString words =
            codes.isEmpty() ? QString() : codes.join(QStringLiteral(" or ")) + u':';
        text += QStringLiteral("  %1  %2%3%4\n")
                    .arg(int(entry.exit), 2)
                    .arg(words, words.isEmpty() ? QString() : QStringLiteral(" "),
                         QString::fromLatin1(entry.meaning));
    }
    return text;
}

} // namespace kestrane::station
