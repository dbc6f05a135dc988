#pragma once
// The one check of a file a job is given to read, said before any port is touched: every
// device would fail alike.

#include <QString>

namespace kestrane::station {

// What keeps a job from reading the file at path, naming it as what ("the key workbook PATH
// does not exist" and advice after it); empty when it can be read.
QString UnreadableFile(const QString &what, const QString &path, const QString &advice = {});

} // namespace kestrane::station
