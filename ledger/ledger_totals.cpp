#include "ledger/ledger_totals.h"

#include <algorithm>

namespace kestrane::ledger {

namespace {

// The sums of the attempts after one id and up to another (none: all after it), per job,
// station and slot; an attempt without a slot counts with the slot empty, so that an empty
// slot text of an old row is the same series. The range by the primary key's index.
QByteArray SumsSql() {
    QByteArray buckets;
    for (const qint64 bound : JobTimeBoundsMs)
        buckets += ", count(*) FILTER (WHERE duration_ms <= " + QByteArray::number(bound) + ')';
    return "SELECT job, station, coalesce(slot, ''), count(*), "
           "count(*) FILTER (WHERE code = 'ok'), count(duration_ms), "
           "coalesce(sum(duration_ms), 0)" +
           buckets +
           " FROM attempts WHERE id > $1::bigint AND ($2::bigint IS NULL OR id <= $2::bigint) "
           "GROUP BY 1, 2, 3";
}

QString Text(const PgResult &result, int row, int col) {
    return QString::fromUtf8(result.Value(row, col));
}

qint64 Count(const PgResult &result, int row, int col) {
    return result.Value(row, col).toLongLong();
}

void Add(TotalsKeeper::Sums &sum, const TotalsKeeper::Sums &more) {
    sum.attempts += more.attempts;
    sum.passed += more.passed;
    sum.timed += more.timed;
    sum.sumMs += more.sumMs;
    for (size_t b = 0; b < sum.atMost.size(); ++b)
        sum.atMost[b] += more.atMost[b];
}

// Adds the sums of the ids in (after, upTo] to counts; the attempts they held.
qint64 AddSums(PgConnection &connection, qint64 after, const PgParam &upTo,
               TotalsKeeper::Counts &counts) {
    static const QByteArray sql = SumsSql();
    const PgResult rows = connection.Exec(sql.constData(), {QByteArray::number(after), upTo});
    qint64 attempts = 0;
    for (int i = 0; i < rows.Rows(); ++i) {
        TotalsKeeper::Sums sums{
            Count(rows, i, 3), Count(rows, i, 4), Count(rows, i, 5), Count(rows, i, 6), {}};
        for (size_t b = 0; b < JobTimeBoundsMs.size(); ++b)
            sums.atMost[b] = Count(rows, i, 7 + int(b));
        Add(counts[{Text(rows, i, 0), Text(rows, i, 1), Text(rows, i, 2)}], sums);
        attempts += sums.attempts;
    }
    return attempts;
}

// Busiest first, then by name: the order a bound keeps.
template <typename Row> void Busiest(std::vector<Row> &rows, auto weight, auto name) {
    std::sort(rows.begin(), rows.end(), [&](const Row &a, const Row &b) {
        return weight(a) != weight(b) ? weight(a) > weight(b) : name(a) < name(b);
    });
}

LineTotals Totals(const TotalsKeeper::Counts &counts) {
    LineTotals totals;
    std::map<std::pair<QString, QString>, TotalsKeeper::Sums> stations;
    for (const auto &[key, sums] : counts) {
        const auto &[job, station, slot] = key;
        totals.attempts.push_back({job, station, slot, sums.attempts, sums.passed});
        Add(stations[{job, station}], sums);
    }
    for (const auto &[key, sums] : stations)
        totals.times.push_back({key.first, key.second, sums.timed, sums.sumMs, sums.atMost});
    Busiest(
        totals.attempts, [](const AttemptTotals &row) { return row.attempts; },
        [](const AttemptTotals &row) { return std::tie(row.job, row.station, row.slot); });
    Busiest(
        totals.times, [](const JobTimes &row) { return row.count; },
        [](const JobTimes &row) { return std::tie(row.job, row.station); });
    return totals;
}

} // namespace

void TotalsKeeper::CheckKept(PgConnection &connection) {
    if (keptId_ == 0 || ++reads_ < checkEvery_)
        return;
    reads_ = 0;
    const PgResult kept = connection.Exec("SELECT count(*) FROM attempts WHERE id <= $1::bigint",
                                          {QByteArray::number(keptId_)});
    if (Count(kept, 0, 0) == keptRows_)
        return;
    kept_.clear();
    keptId_ = keptRows_ = 0;
}

LineTotals TotalsKeeper::Read(PgConnection &connection) {
    CheckKept(connection);
    const PgResult settled = connection.Exec(
        "SELECT coalesce(max(id), $1::bigint) FROM attempts WHERE id > $1::bigint AND "
        "received_at < now() - make_interval(secs => $2::integer)",
        {QByteArray::number(keptId_), QByteArray::number(SettleS)});
    const qint64 settledId = Count(settled, 0, 0);
    // In bounded steps, each a statement within the ledger's bound, however much there is.
    while (keptId_ < settledId) {
        const qint64 upTo = std::min(settledId, keptId_ + ChunkIds);
        keptRows_ += AddSums(connection, keptId_, QByteArray::number(upTo), kept_);
        keptId_ = upTo;
    }
    Counts counts = kept_;
    AddSums(connection, keptId_, std::nullopt, counts);
    return Totals(counts);
}

} // namespace kestrane::ledger
