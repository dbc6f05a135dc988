// kestrane-station: the provisioning jobs without a window. The first argument names the job;
// everything after it belongs to the job (command_line.h, job_table.cpp).

#include "custody/memory_guard.h"
#include "station/cli/command_line.h"

#include <QCoreApplication>

#include <csignal>
#include <cstdio>
#include <string>

int main(int argc, char *argv[]) {
    // A reader that closes standard output must not kill a station between a result and its
    // log line: the write fails instead, and the printer reports it.
    std::signal(SIGPIPE, SIG_IGN);
    // Every job may hold a secret (a device key, a token's PIN, the ledger's password): none
    // may reach a core file or another program of the same user. Always, not only while a key
    // is held: a key store is opened and a PIN read long before the first key comes.
    if (const std::string error = kestrane::custody::KeepOutOfCores(); !error.empty())
        std::fprintf(stderr, "kestrane-station: %s\n", error.c_str());
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("kestrane-station"));
    return kestrane::station::RunCommandLine(QCoreApplication::arguments().mid(1));
}
