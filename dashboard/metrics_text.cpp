/*
 * Builds the text of one scrape. MetricsText writes the ledger's state first, then the totals, job
 * times and shift gauges for whichever of them the state points to, all through one Exposition
 * that gathers the text. Rows beyond MetricsBounds::Series are dropped, and one cut flag, handed
 * from part to part, remembers it; its own family comes last, when the flag is final.
 */
#include "dashboard/metrics_text.h"

#include <charconv>
#include <initializer_list>
#include <utility>

namespace kestrane::station {

namespace {

using Labels = std::initializer_list<std::pair<const char *, QString>>;

// The shortest text that reads back as value.
QByteArray Number(double value) {
    // The shortest form of a double needs at most 24 characters, and to_chars writes a point
    // whatever the locale.
    char text[32];
    const auto [end, error] = std::to_chars(text, text + sizeof text, value);
    return error == std::errc() ? QByteArray(text, int(end - text)) : QByteArray("NaN");
}

QByteArray Number(qint64 value) {
    return QByteArray::number(value);
}

// Gathers the exposition in the order of the calls. The format wants a family's samples together
// under its header, so call Family and then all its samples before the next Family.
class Exposition {
public:
    void Family(const char *name, const char *type, const char *help) {
        text_ += QByteArray("# HELP ") + name + ' ' + help + "\n# TYPE " + name + ' ' + type + '\n';
    }
    // Labels with an empty value are left out: Prometheus takes both as the same.
    void Sample(const QByteArray &name, Labels labels, const QByteArray &value,
                const QByteArray &le = {}) {
        text_ += name;
        // Both the next separator and a record of what was written: '{' until the first label, ','
        // after it. A sample without labels therefore gets no braces, as in "kestrane_ledger_up
        // 1".
        char open = '{';
        for (const auto &[label, content] : labels) {
            if (content.isEmpty())
                continue;
            // The QByteArray around label matters: a char plus a const char * would move the
            // pointer instead of joining text.
            text_ += open + QByteArray(label) + "=\"" + LabelValue(content) + '"';
            open = ',';
        }
        // Goes in unescaped, as the callers pass a formatted number or "+Inf".
        if (!le.isEmpty()) {
            text_ += open + QByteArray("le=\"") + le + '"';
            open = ',';
        }
        if (open == ',')
            text_ += '}';
        text_ += ' ' + value + '\n';
    }
    // Moves the text out, so it is the last call on an Exposition.
    QByteArray Take() { return std::move(text_); }

private:
    QByteArray text_;
};

// How many rows to write, counted from the front, so the order the ledger gives decides which are
// kept: of 3000 rows the first 2048. cut is set but never cleared here, so a later family that
// fits does not hide an earlier one that did not.
template <typename Rows> size_t Bounded(const Rows &rows, bool &cut) {
    if (rows.size() <= size_t(MetricsBounds::Series))
        return rows.size();
    cut = true;
    return size_t(MetricsBounds::Series);
}

void Totals(Exposition &out, const ledger::LineTotals &totals, bool &cut) {
    // One count for both families, so that each series of passed attempts has its series of
    // attempts.
    const size_t rows = Bounded(totals.attempts, cut);
    out.Family("kestrane_attempts_total", "counter",
               "Attempts of a job the ledger holds, per station and slot, since the line began.");
    for (size_t i = 0; i < rows; ++i) {
        const ledger::AttemptTotals &row = totals.attempts[i];
        out.Sample("kestrane_attempts_total",
                   {{"job", row.job}, {"station", row.station}, {"slot", row.slot}},
                   Number(row.attempts));
    }
    out.Family("kestrane_attempts_passed_total", "counter",
               "Attempts of a job that ended ok, per station and slot, since the line began.");
    // A second pass over the same rows, because samples of the two families may not be mixed.
    for (size_t i = 0; i < rows; ++i) {
        const ledger::AttemptTotals &row = totals.attempts[i];
        out.Sample("kestrane_attempts_passed_total",
                   {{"job", row.job}, {"station", row.station}, {"slot", row.slot}},
                   Number(row.passed));
    }
}

void Times(Exposition &out, const ledger::LineTotals &totals, bool &cut) {
    out.Family("kestrane_job_duration_seconds", "histogram",
               "Time of a job's attempt, from its first byte to the device to its outcome, per "
               "station.");
    // The limit counts rows, not lines: each row writes a line per bound and three more.
    const size_t rows = Bounded(totals.times, cut);
    for (size_t i = 0; i < rows; ++i) {
        const ledger::JobTimes &row = totals.times[i];
        // The array behind an initializer_list lives as long as this variable, so it can serve all
        // the samples below; a Labels returned from a function would dangle.
        const Labels labels{{"job", row.job}, {"station", row.station}};
        // Prometheus expects cumulative buckets, and atMost is written as it stands, so each entry
        // must already include the shorter times. Bounds go out in seconds: 2500 ms would be
        // le="2.5".
        for (size_t b = 0; b < ledger::JobTimeBoundsMs.size(); ++b)
            out.Sample("kestrane_job_duration_seconds_bucket", labels, Number(row.atMost[b]),
                       Number(double(ledger::JobTimeBoundsMs[b]) / 1000));
        // The +Inf bucket takes in all attempts and must equal the _count below.
        out.Sample("kestrane_job_duration_seconds_bucket", labels, Number(row.count), "+Inf");
        out.Sample("kestrane_job_duration_seconds_sum", labels, Number(double(row.sumMs) / 1000));
        out.Sample("kestrane_job_duration_seconds_count", labels, Number(row.count));
    }
}

// The shift's figures of the line (job alone), each station and each slot.
void Shift(Exposition &out, const ledger::Figures &shift, bool &cut) {
    const size_t rows = Bounded(shift.jobs, cut);
    // Writes one gauge family, with value picking the figure from a row. A row without that figure
    // gets no sample, since a 0 would read as a measured one.
    const auto gauge = [&](const char *name, const char *help, auto value) {
        out.Family(name, "gauge", help);
        for (size_t i = 0; i < rows; ++i) {
            const ledger::JobFigures &row = shift.jobs[i];
            if (const std::optional<double> figure = value(row))
                out.Sample(name, {{"job", row.job}, {"station", row.station}, {"slot", row.slot}},
                           Number(*figure));
        }
    };
    gauge("kestrane_first_pass_yield",
          "Devices whose first attempt of the current shift passed, of the devices tried "
          "(0 to 1); without station: the line, without slot: the station.",
          [](const ledger::JobFigures &row) { return row.firstPassYield; });
    gauge("kestrane_devices_per_hour",
          "Devices that passed per hour of the current shift up to now; without station: the "
          "line, without slot: the station.",
          [](const ledger::JobFigures &row) { return row.perHour; });
}

} // namespace

// Going byte by byte does not break UTF-8: the bytes of a multi-byte character are all 0x80 or
// above, so none can be taken for one of the three escaped characters.
QByteArray LabelValue(const QString &value) {
    QByteArray escaped;
    const QByteArray text = value.toUtf8();
    escaped.reserve(text.size());
    for (const char c : text) {
        if (c == '\\')
            escaped += "\\\\";
        else if (c == '"')
            escaped += "\\\"";
        else if (c == '\n')
            escaped += "\\n";
        else
            escaped += c;
    }
    return escaped;
}

QByteArray MetricsText(const MetricsState &state) {
    Exposition out;
    out.Family("kestrane_ledger_up", "gauge",
               "1 when the dashboard's last read of the ledger worked, 0 when the ledger could "
               "not be read.");
    out.Sample("kestrane_ledger_up", {}, state.ledgerUp ? "1" : "0");
    // Left out when there is no age to tell, rather than written as 0, which would mean figures
    // just read.
    if (state.figuresAgeS) {
        out.Family("kestrane_figures_age_seconds", "gauge",
                   "Seconds since the figures were last read from the ledger.");
        out.Sample("kestrane_figures_age_seconds", {}, Number(*state.figuresAgeS));
    }
    bool cut = false;
    if (state.totals) {
        Totals(out, *state.totals, cut);
        Times(out, *state.totals, cut);
    }
    if (state.shift)
        Shift(out, *state.shift, cut);
    // With nothing read there was nothing to cut, so the family is left out.
    if (state.totals || state.shift) {
        out.Family("kestrane_metrics_cut", "gauge",
                   "1 when a family had more series than the dashboard serves and only the "
                   "busiest were kept.");
        out.Sample("kestrane_metrics_cut", {}, cut ? "1" : "0");
    }
    return out.Take();
}

} // namespace kestrane::station
