#pragma once
// "Did you mean": the names of the command line a mistyped word was probably meant to be.

#include <QString>
#include <QStringList>

namespace kestrane::station {

// The edit distance of a and b with a swap of two neighbouring letters as one edit
// (Damerau-Levenshtein, optimal string alignment), case-insensitive.
int EditDistance(const QString &a, const QString &b);

// The nearest of the names within two edits of word or that start with it (a start counts
// as no edit), all of them when several are as near, in the order given; empty for an empty
// word.
QStringList NearNames(const QString &word, const QStringList &names);

// "did you mean X?" or "did you mean X or Y?" (each with prefix, e.g. "--"), or empty when no
// name is near. Only names are shown, never the word.
QString DidYouMean(const QString &word, const QStringList &names, const QString &prefix = {});

} // namespace kestrane::station
