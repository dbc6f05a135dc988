/*
 * Finds the known names closest to a mistyped word and turns them into a hint. DidYouMean asks
 * NearNames for candidates, which scores each name with EditDistance and keeps those tied for the
 * best score. Nothing is stored between calls.
 */
#include "station/cli/near_names.h"

#include <algorithm>
#include <vector>

namespace kestrane::station {

namespace {

constexpr int MaxEdits = 2;
// More than this many would be a list, not a suggestion.
constexpr qsizetype MaxShown = 3;

} // namespace

int EditDistance(const QString &a, const QString &b) {
    const QString s = a.toLower();
    const QString t = b.toLower();
    const qsizetype n = s.size();
    const qsizetype m = t.size();
    // d[i][j]: the distance of the first i characters of s and the first j of t.
    std::vector<std::vector<int>> d(size_t(n + 1), std::vector<int>(size_t(m + 1)));
    for (qsizetype i = 0; i <= n; ++i)
        d[size_t(i)][0] = int(i);
    for (qsizetype j = 0; j <= m; ++j)
        d[0][size_t(j)] = int(j);
    for (qsizetype i = 1; i <= n; ++i) {
        for (qsizetype j = 1; j <= m; ++j) {
            const size_t x = size_t(i), y = size_t(j);
            const int cost = s[i - 1] == t[j - 1] ? 0 : 1;
            d[x][y] = std::min({d[x - 1][y] + 1, d[x][y - 1] + 1, d[x - 1][y - 1] + cost});
            // A swap costs one edit on top of the prefixes before both letters: "prot" against
            // "port" gives 1, where two substitutions would give 2.
            if (i > 1 && j > 1 && s[i - 1] == t[j - 2] && s[i - 2] == t[j - 1])
                d[x][y] = std::min(d[x][y], d[x - 2][y - 2] + 1);
        }
    }
    return d[size_t(n)][size_t(m)];
}

QStringList NearNames(const QString &word, const QStringList &names) {
    if (word.isEmpty())
        return {};
    QStringList found;
    int nearest = MaxEdits + 1;
    for (const QString &name : names) {
        // "stat" scores 1 against "start", then 0 against "status", which clears "start" from the
        // list.
        const int edits = name.startsWith(word, Qt::CaseInsensitive) ? 0 : EditDistance(word, name);
        if (edits < nearest)
            found.clear();
        // The cap matters while nearest is still 3: without it a name three edits away would be
        // accepted.
        if (edits <= std::min(nearest, MaxEdits) && !found.contains(name))
            found << name;
        nearest = std::min(nearest, edits);
    }
    return found;
}

QString DidYouMean(const QString &word, const QStringList &names, const QString &prefix) {
    QStringList near = NearNames(word, names).mid(0, MaxShown);
    if (near.isEmpty())
        return {};
    for (QString &name : near)
        name.prepend(prefix);
    // Taken off so that the rest join with commas: "--a, --b or --c".
    const QString last = near.takeLast();
    return QStringLiteral("did you mean %1?")
        .arg(near.isEmpty() ? last
                            : near.join(QStringLiteral(", ")) + QStringLiteral(" or ") + last);
}

} // namespace kestrane::station
