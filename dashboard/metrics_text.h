#pragma once
// The line's figures for Prometheus: the text exposition format, version 0.0.4. Counters are
// the ledger's all-time totals (they only grow), gauges the current shift's figures as the
// page shows them, and the ledger's reachability with the age of what was read. Label values
// are texts stations wrote: escaped, so that no name can add a line or a series.

#include "ledger/ledger_figures.h"
#include "ledger/ledger_totals.h"

#include <QByteArray>
#include <QString>

#include <optional>

namespace kestrane::station {

inline constexpr const char *MetricsType = "text/plain; version=0.0.4; charset=utf-8";

struct MetricsBounds {
    // Series of each family at most, the busiest kept; whatever the ledger holds, a scrape
    // stays a few megabytes.
    static constexpr int Series = 2048;
};

// What one scrape tells.
struct MetricsState {
    bool ledgerUp = false;
    std::optional<double> figuresAgeS;          // since the last read that worked; none: never
    const ledger::LineTotals *totals = nullptr; // null: not read (the ledger is out of reach)
    const ledger::Figures *shift = nullptr;     // the current shift's; null: not read
};

// A label value as the format writes it between its quotes: backslash, double quote and line
// feed escaped, UTF-8.
QByteArray LabelValue(const QString &value);

// The exposition of state: HELP and TYPE of each family, then its samples.
QByteArray MetricsText(const MetricsState &state);

} // namespace kestrane::station
