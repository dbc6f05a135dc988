/*
 * Builds the status line left to right: port counts, then running jobs if there are some, then the
 * totals. A ledger suffix comes last, and it is empty unless the ledger is pending or has failed.
 */
#include "station/run/run_status.h"

namespace kestrane::station {

namespace {

QString LedgerText(LedgerState state) {
    switch (state) {
    case LedgerState::Waiting:
        return QStringLiteral("; waiting for the ledger");
    case LedgerState::NotAnswering:
        return QStringLiteral("; the ledger did not answer the last job");
    case LedgerState::None:
    case LedgerState::Answering:
        break;
    }
    return {};
}

} // namespace

QString RunStatusText(const RunFigures &figures) {
    // Each arg() fills the lowest-numbered marker left, so the calls must keep the order of %1 to
    // %4.
    QString text = QStringLiteral("%1: %2 of %3 port%4 open")
                       .arg(figures.job)
                       .arg(figures.portsOpen)
                       .arg(figures.ports)
                       .arg(figures.ports == 1 ? QString() : QStringLiteral("s"));
    if (figures.running > 0)
        text += QStringLiteral(", %1 job%2 under way")
                    .arg(figures.running)
                    .arg(figures.running == 1 ? QString() : QStringLiteral("s"));
    text += QStringLiteral(", %1 done, %2 failed").arg(figures.done).arg(figures.failed);
    return text + LedgerText(figures.ledger);
}

} // namespace kestrane::station
