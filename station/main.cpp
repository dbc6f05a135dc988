// kestrane-station JOB [options]: the station's jobs without a window.

#include "exit_codes.h"
#include "inventory_jobs.h"

#include <QCoreApplication>

#include <cstdio>

int main(int argc, char *argv[]) {
    QCoreApplication app(argc, argv);
    QStringList args = QCoreApplication::arguments().mid(1);
    const QString job = args.isEmpty() ? QString() : args.takeFirst();
    if (job == QStringLiteral("ports"))
        return kestrane::station::RunPortsJob(args);
    if (job == QStringLiteral("doctor"))
        return kestrane::station::RunDoctorJob(args);
    std::fputs("usage: kestrane-station ports|doctor [options] (--help on each)\n", stderr);
    return kestrane::station::ExitUsage;
}
