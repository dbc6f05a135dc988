#pragma once
// The dashboard's ledger session for Prometheus: reads the line's totals and the current
// shift's figures and answers them as the text exposition, always with status 200: a ledger
// that cannot be read is said in the exposition (kestrane_ledger_up 0, and how old the last
// figures are), so that a scraper keeps its target and an alert can fire on it. Every wait
// has the ledger's bounds; Stop ends a wait at once.

#include "dashboard/figures_cache.h"
#include "ledger/interrupter.h"
#include "ledger/ledger_totals.h"
#include "ledger/pg_connection.h"

#include <QString>

#include <chrono>
#include <mutex>
#include <optional>

namespace kestrane::station {

class MetricsReader {
public:
    MetricsReader(QString conninfo, ledger::LedgerBounds bounds);

    // The exposition, with shift's figures as the gauges. Thread-safe: one read at a time.
    FiguresAnswer Read(const ledger::Window &shift);
    // Ends a wait for the server at once, and every later one.
    void Stop() noexcept { interrupter_.Signal(); }

private:
    using Clock = std::chrono::steady_clock;

    const QString conninfo_;
    ledger::Interrupter interrupter_;
    std::mutex mutex_;
    ledger::PgConnection connection_;
    ledger::TotalsKeeper totals_;
    std::optional<Clock::time_point> lastRead_;
};

} // namespace kestrane::station
