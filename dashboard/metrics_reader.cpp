#include "dashboard/metrics_reader.h"

#include "dashboard/metrics_text.h"
#include "ledger/ledger_schema.h"
#include "ledger/ledger_totals.h"

namespace kestrane::station {

MetricsReader::MetricsReader(QString conninfo, ledger::LedgerBounds bounds)
    : conninfo_(std::move(conninfo)), connection_(bounds) {
    connection_.SetInterrupter(&interrupter_);
}

FiguresAnswer MetricsReader::Read(const ledger::Window &shift) {
    const std::lock_guard lock(mutex_);
    try {
        if (!connection_.IsOpen()) {
            connection_.Open(conninfo_);
            ledger::CheckSchema(connection_);
        }
        const ledger::LineTotals totals = totals_.Read(connection_);
        const ledger::Figures figures = ledger::ReadFigures(connection_, shift);
        lastRead_ = Clock::now();
        return {200, MetricsText({true, 0.0, &totals, &figures})};
    } catch (const ledger::LedgerError &) {
        // As the figures' reader: the next scrape starts on a new session. Why the ledger
        // cannot be read the page's reader tells the operator; a scrape only says that.
        connection_.Close();
    }
    std::optional<double> age;
    if (lastRead_)
        age = std::chrono::duration<double>(Clock::now() - *lastRead_).count();
    return {200, MetricsText({false, age, nullptr, nullptr})};
}

} // namespace kestrane::station
