// kestrane-station: the provisioning jobs without a window. The first argument names the job;
// everything after it belongs to the job (command_line.h, job_table.cpp).

#include "command_line.h"

#include <QCoreApplication>

#include <csignal>

int main(int argc, char *argv[]) {
    // A reader that closes standard output must not kill a station between a result and its
    // log line: the write fails instead, and the printer reports it.
    std::signal(SIGPIPE, SIG_IGN);
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("kestrane-station"));
    return kestrane::station::RunCommandLine(QCoreApplication::arguments().mid(1));
}
