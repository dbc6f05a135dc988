/*
 * Turns a parsed command line into DeviceOptions and hands them to RunDevices, whose exit status
 * it returns. Record and write-key take their books from ReadBooks, upload its image and timing
 * from ReadUpload; read-id needs neither. Both helpers fill the options in place and return an
 * error text, and a non-empty one ends the call as a usage error before any port is opened.
 */
#include "station/run/device_jobs.h"

#include "station/cli/readable_file.h"
#include "station/line/ledger_link.h"
#include "station/run/device_run.h"

#include <QFileInfo>

#include <optional>

namespace kestrane::station {

namespace {

std::optional<Job> JobFromName(const QString &name) {
    // A job left out of this list is not found by its name.
    for (Job job : {Job::ReadId, Job::Record, Job::WriteKey, Job::Upload})
        if (JobName(job) == name)
            return job;
    return std::nullopt;
}

// The workbook (record, write-key) or the ledger in its place: what is wrong, or empty.
QString ReadBooks(const Invocation &call, DeviceOptions &options) {
    const bool record = options.job == Job::Record;
    options.workbook = call.Value(record ? QStringLiteral("workbook") : QStringLiteral("keys"));
    options.create = record && call.IsSet(QStringLiteral("create"));
    const bool ledger = call.IsSet(QStringLiteral("ledger"));
    if (options.workbook.isEmpty() && !ledger)
        return record ? QStringLiteral("record needs --workbook FILE or --ledger URI")
                      : QStringLiteral("write-key needs --keys FILE or --ledger URI");
    // Has to come before the workbook branch below, which returns in every case.
    if (!ledger && !call.common.kek.isEmpty())
        return QStringLiteral("--kek opens the keys of a ledger: give --ledger URI");
    if (!ledger) {
        if (!record)
            return UnreadableFile(QStringLiteral("key workbook"), options.workbook);
        // With --create a missing file passes, as DeviceRun makes it later; one that exists must
        // still be readable.
        if (!options.create || QFileInfo::exists(options.workbook))
            return UnreadableFile(QStringLiteral("workbook"), options.workbook,
                                  options.create ? QString()
                                                 : QStringLiteral(" (--create makes it)"));
        return {};
    }
    return LedgerUsageError(call.common.ledger, !options.workbook.isEmpty(), options.create);
}

// The image, pace and erase wait of an upload: what is wrong, or empty.
QString ReadUpload(const Invocation &call, DeviceOptions &options) {
    options.upgradeFile = call.Positional();
    const QString pace = call.Value(QStringLiteral("pace"));
    if (pace != QStringLiteral("standard") && pace != QStringLiteral("fast"))
        return QStringLiteral("--pace is standard or fast, not %1").arg(pace);
    options.pace = pace == QStringLiteral("fast") ? UploadPace::Fast : UploadPace::Standard;
    const QString wait = call.Value(QStringLiteral("erase-wait"));
    bool ok = false;
    const double seconds = wait.toDouble(&ok);
    if (!ok || !(seconds >= 0 && seconds <= MaxEraseWaitS))
        return QStringLiteral("--erase-wait is a number of seconds from 0 to %1, not %2")
            .arg(MaxEraseWaitS)
            .arg(wait);
    // 2.5 gives 2500 ms; the upper bound of 600 s gives 600000, well within an int.
    options.eraseWaitMs = qRound(seconds * 1000);
    return UnreadableFile(QStringLiteral("firmware file"), options.upgradeFile);
}

} // namespace

int RunDeviceJob(const Invocation &call) {
    DeviceOptions options;
    options.job = *JobFromName(call.job.name);
    options.common = call.common;
    QString error;
    if (options.job == Job::Record || options.job == Job::WriteKey)
        error = ReadBooks(call, options);
    if (options.job == Job::Upload)
        error = ReadUpload(call, options);
    if (!error.isEmpty())
        return call.Usage(error);
    // DeviceRun keeps a reference to options: the local outlives it because RunDevices returns
    // only after the event loop has ended.
    return RunDevices(options, call.out);
}

} // namespace kestrane::station
