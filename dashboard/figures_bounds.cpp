/*
 * Decides from the job rows which names survive, then rewrites the lists of a Figures in place
 * against that one choice, so that jobs, failures and hourly counts keep the same jobs. ChooseKept
 * has to run before BoundJobs replaces the rows it weighs, and CutTexts comes last because the
 * passes before it look names up at full length. Each pass returns a cut flag, and BoundFigures
 * joins the flags into its answer.
 */
#include "dashboard/figures_bounds.h"

#include <algorithm>
#include <map>
#include <set>

namespace kestrane::station {

namespace {

using ledger::FailureCount;
using ledger::Figures;
using ledger::HourDevices;
using ledger::JobFigures;

// Lengths count UTF-16 units, so a longer text whose 48th unit is the first half of a pair ends up
// 47 long.
bool Cut(QString &text) {
    if (text.size() <= FiguresBounds::TextChars)
        return false;
    text.truncate(FiguresBounds::TextChars);
    // Half a surrogate pair would make the JSON's UTF-8 invalid.
    if (text.back().isHighSurrogate())
        text.chop(1);
    return true;
}

// Gives no value, rather than zero, when there is nothing to divide by. The conversion to double
// comes before the division, which in integers would give 0 for 9 of 10.
std::optional<double> Ratio(qint64 part, qint64 whole) {
    if (whole == 0)
        return std::nullopt;
    return double(part) / double(whole);
}

// Rates are worked out again from the summed counts, since averaging them would ignore the rows'
// sizes: 90 of 100 and 1 of 10 passed give 91 / 110, about 0.83, not the mean 0.5.
void Add(JobFigures &sum, const JobFigures &row) {
    sum.attempts += row.attempts;
    sum.passed += row.passed;
    sum.devices += row.devices;
    sum.passedDevices += row.passedDevices;
    sum.firstPassed += row.firstPassed;
    sum.retested += row.retested;
    if (row.perHour)
        sum.perHour = sum.perHour.value_or(0) + *row.perHour;
    sum.firstPassYield = Ratio(sum.firstPassed, sum.devices);
    sum.passRate = Ratio(sum.passed, sum.attempts);
    sum.retestRate = Ratio(sum.retested, sum.devices);
}

// The names of the count busiest keys (by weight, then name); the others map to OthersName.
std::set<QString> Busiest(const std::map<QString, qint64> &weights, int count) {
    // Weights are negated so that one ascending sort puts the heaviest first and equal ones in
    // name order: A 5, B 9 and C 5 with a count of 2 keep B and A.
    std::vector<std::pair<qint64, QString>> sorted;
    for (const auto &[name, weight] : weights)
        sorted.push_back({-weight, name});
    std::sort(sorted.begin(), sorted.end());
    std::set<QString> kept;
    for (size_t i = 0; i < sorted.size() && int(i) < count; ++i)
        kept.insert(sorted[i].second);
    return kept;
}

struct Kept {
    std::set<QString> jobs;
    // A slot's key is its station, a newline and its slot, so that slots of the same name at two
    // stations are weighed apart.
    std::map<QString, std::set<QString>> stations, slotKeys; // per job
};

// An empty name marks a total and passes unchanged. cut is set here but never cleared, so one flag
// can gather the outcome of many calls.
QString Keep(const std::set<QString> &kept, const QString &name, bool &cut) {
    if (name.isEmpty() || kept.contains(name))
        return name;
    cut = true;
    return OthersName;
}

Kept ChooseKept(const Figures &figures) {
    std::map<QString, qint64> jobs;
    std::map<QString, std::map<QString, qint64>> stations, slotKeys;
    // A row counts at one level only: its job's when it has no station, its station's when it has
    // no slot, else its slot's. A job's weight therefore doesn't count its station rows again.
    for (const JobFigures &row : figures.jobs) {
        if (row.station.isEmpty())
            jobs[row.job] += row.attempts;
        else if (row.slot.isEmpty())
            stations[row.job][row.station] += row.attempts;
        else
            slotKeys[row.job][row.station + u'\n' + row.slot] += row.attempts;
    }
    Kept kept{Busiest(jobs, FiguresBounds::Jobs), {}, {}};
    for (const auto &[job, weights] : stations)
        kept.stations[job] = Busiest(weights, FiguresBounds::StationsPerJob);
    for (const auto &[job, weights] : slotKeys)
        kept.slotKeys[job] = Busiest(weights, FiguresBounds::SlotsPerJob);
    return kept;
}

bool BoundJobs(Figures &figures, const Kept &kept) {
    bool cut = false;
    std::vector<JobFigures> rows;
    // Maps to an index in rows, not a pointer, as push_back may move the rows.
    std::map<std::tuple<QString, QString, QString>, size_t> others;
    for (JobFigures row : figures.jobs) {
        const QString job = Keep(kept.jobs, row.job, cut);
        QString station = row.station, slot = row.slot;
        if (job == OthersName) {
            if (!row.station.isEmpty())
                continue; // the line's rows of the other jobs hold these
        } else if (!row.slot.isEmpty()) {
            // at() finds its entry here, because ChooseKept made one for each job with a slot row,
            // from these same rows.
            const auto &slotKeys = kept.slotKeys.at(row.job);
            if (!slotKeys.contains(row.station + u'\n' + row.slot)) {
                station = slot = OthersName;
                cut = true;
            }
        } else if (!row.station.isEmpty()) {
            station = Keep(kept.stations.at(row.job), row.station, cut);
        }
        if (job == row.job && station == row.station && slot == row.slot) {
            rows.push_back(row);
            continue;
        }
        const auto key = std::tuple{job, station, slot};
        auto found = others.find(key);
        if (found == others.end()) {
            JobFigures sum;
            sum.job = job;
            sum.station = station;
            sum.slot = slot;
            found = others.emplace(key, rows.size()).first;
            rows.push_back(sum);
        }
        Add(rows[found->second], row);
    }
    figures.jobs = std::move(rows);
    return cut;
}

bool BoundFailures(Figures &figures, const Kept &kept) {
    bool cut = false;
    std::map<QString, std::map<QString, qint64>> perJob; // job ("" for all) to code's count
    for (const FailureCount &failure : figures.failures)
        if (failure.station.isEmpty())
            perJob[failure.job][failure.code] += failure.count;
    std::vector<FailureCount> rows;
    std::map<std::pair<QString, QString>, size_t> others;
    for (const auto &[jobName, codes] : perJob) {
        const QString job = jobName.isEmpty() ? jobName : Keep(kept.jobs, jobName, cut);
        const std::set<QString> keptCodes =
            Busiest(codes, job.isEmpty() ? FiguresBounds::Codes : FiguresBounds::CodesPerJob);
        for (const auto &[codeName, count] : codes) {
            // A job beyond the bound loses its codes too, which leaves one row for all such
            // failures. A kept job with 20 codes gives 12 rows and an OthersName row summing the
            // other 8.
            const QString code = job == OthersName ? OthersName : Keep(keptCodes, codeName, cut);
            const auto key = std::pair{job, code};
            auto found = others.find(key);
            if (found == others.end()) {
                found = others.emplace(key, rows.size()).first;
                rows.push_back({job, {}, code, 0});
            }
            rows[found->second].count += count;
        }
    }
    // Most frequent first, as the ledger gives them.
    std::stable_sort(rows.begin(), rows.end(),
                     [](const auto &a, const auto &b) { return a.count > b.count; });
    figures.failures = std::move(rows);
    return cut;
}

bool BoundHourly(Figures &figures, const Kept &kept) {
    bool cut = false;
    std::map<std::tuple<QDateTime, QString, QString>, qint64> sums;
    for (const HourDevices &hour : figures.hourly) {
        const QString job = Keep(kept.jobs, hour.job, cut);
        // An hourly row may name a job that has no station rows, so this lookup can miss; its
        // devices then go under OthersName.
        const auto stations = kept.stations.find(hour.job);
        const QString station = job == OthersName || stations == kept.stations.end()
                                    ? OthersName
                                    : Keep(stations->second, hour.station, cut);
        sums[{hour.hour, job, station}] += hour.devices;
    }
    std::vector<HourDevices> rows;
    for (const auto &[key, devices] : sums)
        rows.push_back({std::get<0>(key), std::get<1>(key), std::get<2>(key), devices});
    // The newest hours that fit, whole.
    if (rows.size() > size_t(FiguresBounds::HourlyRows)) {
        cut = true;
        // The map's keys begin with the hour, so rows run from oldest to newest. Of 1510 rows the
        // first 10 must go; if rows 8 to 12 share an hour, first moves on to 13 and 1497 rows
        // stay, so that no hour is shown with part of its counts.
        size_t first = rows.size() - FiguresBounds::HourlyRows;
        while (first < rows.size() && first > 0 && rows[first].hour == rows[first - 1].hour)
            ++first;
        rows.erase(rows.begin(), rows.begin() + std::ptrdiff_t(first));
    }
    figures.hourly = std::move(rows);
    return cut;
}

bool CutTexts(Figures &figures) {
    bool cut = false;
    // Cut stands before the || in these loops, so that a flag already set doesn't skip the call
    // and leave later texts long.
    for (JobFigures &row : figures.jobs)
        for (QString *text : {&row.job, &row.station, &row.slot})
            cut = Cut(*text) || cut;
    for (FailureCount &failure : figures.failures)
        for (QString *text : {&failure.job, &failure.station, &failure.code})
            cut = Cut(*text) || cut;
    for (HourDevices &hour : figures.hourly)
        for (QString *text : {&hour.job, &hour.station})
            cut = Cut(*text) || cut;
    for (ledger::RecentResult &result : figures.recent)
        for (QString *text : {&result.station, &result.slot, &result.port, &result.job,
                              &result.code, &result.cpuId})
            cut = Cut(*text) || cut;
    return cut;
}

} // namespace

bool BoundFigures(Figures &figures) {
    const Kept kept = ChooseKept(figures);
    bool cut = BoundJobs(figures, kept);
    cut = BoundFailures(figures, kept) || cut;
    cut = BoundHourly(figures, kept) || cut;
    if (figures.recent.size() > size_t(FiguresBounds::Recent)) {
        figures.recent.resize(FiguresBounds::Recent);
        cut = true;
    }
    return CutTexts(figures) || cut;
}

} // namespace kestrane::station
