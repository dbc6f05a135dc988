// kestrane-station: the provisioning jobs without a window. The first argument names the job;
// everything after it belongs to the job.

#include "exit_codes.h"
#include "inventory_jobs.h"
#include "job_runner.h"
#include "ledger_jobs.h"

#include <QCoreApplication>

#include <cstdio>

namespace {

const char *const Usage = R"(usage: kestrane-station JOB [options]   (JOB --help for its options)
Jobs:
  ports       list the machine's serial ports without opening any
  doctor      what stops a station on this machine, with the fix
  read-id     read the device's CPU ID                    (--port P)
  record      record the CPU ID in a workbook             (--port P --workbook FILE [--create])
              or in the device ledger                     (--port P --ledger URI)
  write-key   write the device's key from a key workbook  (--port P --keys FILE)
              or from the device ledger                   (--port P --ledger URI)
  upload      upload a firmware image to the boot loader  (--port P FILE)
  ledger      set up the device ledger, import, export, report (ledger --help)
)";

} // namespace

int main(int argc, char *argv[]) {
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("kestrane-station"));
    QStringList args = QCoreApplication::arguments().mid(1);
    if (args.isEmpty() || args.first() == QLatin1String("--help") ||
        args.first() == QLatin1String("-h")) {
        const QByteArray usage =
            (QLatin1String(Usage) + kestrane::station::ExitStatusHelp()).toUtf8();
        std::fputs(usage.constData(), args.isEmpty() ? stderr : stdout);
        return args.isEmpty() ? kestrane::station::ExitUsage : kestrane::station::ExitOk;
    }
    const QString job = args.takeFirst();
    if (job == QLatin1String("ports"))
        return kestrane::station::RunPortsJob(args);
    if (job == QLatin1String("doctor"))
        return kestrane::station::RunDoctorJob(args);
    if (job == QLatin1String("ledger"))
        return kestrane::station::RunLedgerJob(args);
    return kestrane::station::RunDeviceJob(job, args);
}
