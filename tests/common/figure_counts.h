/*
 * Takes the attempts of a time window, puts each into its groups and works out every group's
 * counts, rates and percentiles. CountGroups sorts and groups, Count turns one group into a
 * JobFigures, and FigureDifferences looks up each ledger row in the result by its key. The groups
 * hold pointers into the caller's vector, which must stay unchanged while they are counted. Time
 * order matters throughout, because a device's first attempt decides its first-pass figures.
 */
#pragma once
// The line's figures counted from attempts alone, in C++, to check the ledger's own.

#include "ledger/ledger_figures.h"

#include <QDateTime>
#include <QString>
#include <QStringList>

#include <algorithm>
#include <cmath>
#include <map>
#include <optional>
#include <tuple>
#include <vector>

namespace kestrane::test {

using ledger::JobFigures;

// An empty slot keeps the attempt out of the slot groups, an empty cpuId makes it a device of its
// own, and a missing durationMs leaves it out of the percentiles alone.
struct Attempt {
    qint64 id = 0;
    QDateTime at;
    QString station, slot, job, code, cpuId;
    std::optional<qint64> durationMs;
};

// percentile_cont: linear between the two nearest ranks.
inline std::optional<double> Percentile(std::vector<double> values, double fraction) {
    if (values.empty())
        return std::nullopt;
    std::sort(values.begin(), values.end());
    // For 10, 20, 40, 80 and fraction 0.9 the rank is 0.9 * 3 = 2.7, between indexes 2 and 3,
    // which gives 40 + 0.7 * 40 = 68.
    const double rank = fraction * double(values.size() - 1);
    const auto below = size_t(std::floor(rank));
    // With a single value, or fraction 1, below is already the last index and the next one would
    // be past the end.
    const size_t above = std::min(below + 1, values.size() - 1);
    return values[below] + (rank - double(below)) * (values[above] - values[below]);
}

// The figures of one group, counted from its attempts (in time order), as the ledger
// defines them but without it.
inline JobFigures Count(const std::vector<const Attempt *> &group, double hours) {
    // The job, station and slot stay empty here; CountGroups fills them in from the key.
    JobFigures figures;
    std::map<QString, std::vector<const Attempt *>> byDevice;
    std::vector<double> durations;
    for (const Attempt *attempt : group) {
        ++figures.attempts;
        figures.passed += attempt->code == "ok";
        // Attempts without a CPU id must not merge into one device under the empty key, so each
        // gets a key from its own id, such as "#7".
        const QString device =
            attempt->cpuId.isEmpty() ? QStringLiteral("#%1").arg(attempt->id) : attempt->cpuId;
        byDevice[device].push_back(attempt);
        if (attempt->durationMs)
            durations.push_back(double(*attempt->durationMs));
    }
    for (const auto &[device, tries] : byDevice) {
        ++figures.devices;
        // The front is the earliest try, since the group comes in time order and push_back keeps
        // it. A device that fails and then passes counts as retested and passed, but not as first
        // passed.
        figures.firstPassed += tries.front()->code == "ok";
        figures.retested += tries.size() > 1;
        figures.passedDevices += std::any_of(tries.begin(), tries.end(),
                                             [](const Attempt *a) { return a->code == "ok"; });
    }
    // The group must hold at least one attempt, or these divide by zero; CountGroups makes a group
    // only when it adds an attempt to it.
    figures.firstPassYield = double(figures.firstPassed) / double(figures.devices);
    figures.passRate = double(figures.passed) / double(figures.attempts);
    figures.retestRate = double(figures.retested) / double(figures.devices);
    // Counts devices, not attempts: a device that passed twice in the window counts once. The
    // hours are the caller's and must not be zero.
    figures.perHour = double(figures.passedDevices) / hours;
    figures.medianMs = Percentile(durations, 0.5);
    figures.p90Ms = Percentile(durations, 0.9);
    return figures;
}

// Two missing values are near, a missing and a present one are not. The tolerance is 1e-9 up to a
// size of 1 and grows with b beyond it: for 2000 it is 2e-6.
inline bool Near(const std::optional<double> &a, const std::optional<double> &b) {
    if (!a || !b)
        return a.has_value() == b.has_value();
    return std::abs(*a - *b) < 1e-9 * std::max(1.0, std::abs(*b));
}

inline QString Describe(const JobFigures &f) {
    const auto real = [](const std::optional<double> &v) {
        // Twelve significant digits are enough to show a difference of the size that Near refuses.
        return v ? QString::number(*v, 'g', 12) : QStringLiteral("null");
    };
    return QStringLiteral("%1/%2/%3: %4 attempts %5 passed %6 devices %7 passed %8 first %9 "
                          "retested; %10 %11 %12 %13 %14 %15")
        .arg(f.job, f.station, f.slot)
        .arg(f.attempts)
        .arg(f.passed)
        .arg(f.devices)
        .arg(f.passedDevices)
        .arg(f.firstPassed)
        .arg(f.retested)
        .arg(real(f.firstPassYield), real(f.passRate), real(f.retestRate), real(f.perHour),
             real(f.medianMs), real(f.p90Ms));
}

// Names and counts must be equal exactly; the computed figures need only be near, as the two sides
// may round differently.
inline bool Same(const JobFigures &a, const JobFigures &b) {
    return a.job == b.job && a.station == b.station && a.slot == b.slot &&
           a.attempts == b.attempts && a.passed == b.passed && a.devices == b.devices &&
           a.passedDevices == b.passedDevices && a.firstPassed == b.firstPassed &&
           a.retested == b.retested && Near(a.firstPassYield, b.firstPassYield) &&
           Near(a.passRate, b.passRate) && Near(a.retestRate, b.retestRate) &&
           Near(a.perHour, b.perHour) && Near(a.medianMs, b.medianMs) && Near(a.p90Ms, b.p90Ms);
}

// Every group's figures from the attempts in [since, until): per job for the line, per job
// and station, per job, station and named slot; keyed by (job, station, slot), empty where
// the group spans all.
using GroupKey = std::tuple<QString, QString, QString>;
inline std::map<GroupKey, JobFigures> CountGroups(const std::vector<Attempt> &attempts,
                                                  const QDateTime &since, const QDateTime &until,
                                                  double hours) {
    std::vector<const Attempt *> inWindow;
    for (const Attempt &a : attempts)
        if (a.at >= since && a.at < until)
            inWindow.push_back(&a);
    // The id settles attempts with the same time, so which try of a device is the first does not
    // depend on the input order.
    std::stable_sort(inWindow.begin(), inWindow.end(), [](const Attempt *a, const Attempt *b) {
        return std::tie(a->at, a->id) < std::tie(b->at, b->id);
    });
    std::map<GroupKey, std::vector<const Attempt *>> groups;
    for (const Attempt *a : inWindow) {
        // An attempt of job J at station S in slot 2 goes into (J, "", ""), (J, S, "") and (J, S,
        // 2).
        groups[{a->job, {}, {}}].push_back(a);
        groups[{a->job, a->station, {}}].push_back(a);
        // Without a slot the third key would equal the second, and the attempt would be counted
        // twice in that group.
        if (!a->slot.isEmpty())
            groups[{a->job, a->station, a->slot}].push_back(a);
    }
    std::map<GroupKey, JobFigures> counted;
    for (const auto &[key, group] : groups) {
        JobFigures figures = Count(group, hours);
        std::tie(figures.job, figures.station, figures.slot) = key;
        counted[key] = figures;
    }
    return counted;
}

// Where the ledger's figures differ from those counted here; empty when they agree.
inline QStringList FigureDifferences(const std::vector<JobFigures> &ledger,
                                     const std::map<GroupKey, JobFigures> &counted) {
    QStringList differences;
    // The loop below goes over the ledger's rows, so a counted group that the ledger lacks shows
    // through this size line and not by name.
    if (ledger.size() != counted.size())
        differences << QStringLiteral("%1 groups in the ledger, %2 counted")
                           .arg(ledger.size())
                           .arg(counted.size());
    for (const JobFigures &row : ledger) {
        const auto found = counted.find({row.job, row.station, row.slot});
        if (found == counted.end())
            differences << "not counted: " + Describe(row);
        else if (!Same(row, found->second))
            differences << "ledger: " + Describe(row) + "\ncounted: " + Describe(found->second);
    }
    return differences;
}

} // namespace kestrane::test
