#include "ledger/ledger_totals.h"

namespace kestrane::ledger {

namespace {

// One scan for both levels: the slots' counts and the stations' times. An attempt without a
// slot counts with the slot empty, so that an empty slot text of an old row is the same series.
QByteArray TotalsSql() {
    QByteArray buckets;
    for (const qint64 bound : JobTimeBoundsMs)
        buckets += ", count(*) FILTER (WHERE duration_ms <= " + QByteArray::number(bound) + ')';
    return "SELECT job, station, coalesce(slot, ''), GROUPING(coalesce(slot, '')), "
           "count(*), "
           "count(*) FILTER (WHERE code = 'ok'), count(duration_ms), "
           "coalesce(sum(duration_ms), 0)" +
           buckets +
           " FROM attempts GROUP BY GROUPING SETS ((job, station, coalesce(slot, '')), (job, "
           "station)) "
           "ORDER BY count(*) DESC, job COLLATE \"C\", station COLLATE \"C\", "
           "coalesce(slot, '') COLLATE \"C\" NULLS FIRST";
}

QString Text(const PgResult &result, int row, int col) {
    return QString::fromUtf8(result.Value(row, col));
}

qint64 Count(const PgResult &result, int row, int col) {
    return result.Value(row, col).toLongLong();
}

} // namespace

LineTotals ReadLineTotals(PgConnection &connection) {
    LineTotals totals;
    static const QByteArray sql = TotalsSql();
    const PgResult rows = connection.Exec(sql.constData());
    for (int i = 0; i < rows.Rows(); ++i) {
        if (Count(rows, i, 3) == 0) {
            totals.attempts.push_back({Text(rows, i, 0), Text(rows, i, 1), Text(rows, i, 2),
                                       Count(rows, i, 4), Count(rows, i, 5)});
            continue;
        }
        JobTimes times{
            Text(rows, i, 0), Text(rows, i, 1), Count(rows, i, 6), Count(rows, i, 7), {}};
        for (size_t b = 0; b < JobTimeBoundsMs.size(); ++b)
            times.atMost[b] = Count(rows, i, 8 + int(b));
        totals.times.push_back(times);
    }
    return totals;
}

} // namespace kestrane::ledger
