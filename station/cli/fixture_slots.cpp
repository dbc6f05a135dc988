/*
 * Gathers fixture slots from single NAME=PATH texts and from slot files into one list. AddFile
 * passes each line to Add, so both sources meet the same checks and a repeat is found across them.
 * Errors come back as text for the user, and an empty string means success. ByPath then turns the
 * list into a lookup from port to slot name.
 */
#include "station/cli/fixture_slots.h"

#include "station/cli/readable_file.h"

#include <QFile>
#include <QRegularExpression>

#include <algorithm>

namespace kestrane::station {

namespace {

bool GoodName(const QString &name) {
    static const QRegularExpression pattern(
        QStringLiteral("^[A-Za-z0-9._-]{1,%1}$").arg(MaxSlotNameLength));
    return pattern.match(name).hasMatch();
}

} // namespace

QString SlotTable::Add(const QString &text, const QString &where) {
    // The first "=" splits, so a path may hold more of them: "A=/dev/x=1" is slot A on "/dev/x=1".
    const qsizetype equals = text.indexOf(u'=');
    if (equals < 0)
        return QStringLiteral("%1: no \"=\" between the slot's name and its port (NAME=PATH)")
            .arg(where);
    const QString name = text.left(equals).trimmed();
    const QString path = text.mid(equals + 1).trimmed();
    if (name.isEmpty())
        return QStringLiteral("%1: no slot name before \"=\"").arg(where);
    if (!GoodName(name))
        return QStringLiteral("%1: the slot name \"%2\" is not 1 to %3 of the characters A-Z a-z "
                              "0-9 . _ -")
            .arg(where, name)
            .arg(MaxSlotNameLength);
    if (path.isEmpty())
        return QStringLiteral("%1: slot %2 has no port after \"=\"").arg(where, name);
    // Names are compared exactly, so "a" and "A" are two slots.
    const auto named = std::find_if(slots_.begin(), slots_.end(),
                                    [&](const Slot &slot) { return slot.name == name; });
    if (named != slots_.end())
        return QStringLiteral("%1: slot %2 is given twice (also at %3)")
            .arg(where, name, named->where);
    // Two names for one socket would split its results between them.
    const auto taken = std::find_if(slots_.begin(), slots_.end(),
                                    [&](const Slot &slot) { return slot.path == path; });
    if (taken != slots_.end())
        return QStringLiteral("%1: the port %2 is given to two slots, %3 and %4 (at %5)")
            .arg(where, path, name, taken->name, taken->where);
    // Reached only after every check, so a refused text leaves the table as it was.
    slots_.push_back({name, path, where});
    return {};
}

QString SlotTable::AddFile(const QString &path) {
    if (const QString unreadable = UnreadableFile(QStringLiteral("slot file"), path);
        !unreadable.isEmpty())
        return unreadable;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QStringLiteral("the slot file %1 cannot be read: %2").arg(path, file.errorString());
    const QStringList lines = QString::fromUtf8(file.readAll()).split(u'\n');
    for (qsizetype i = 0; i < lines.size(); ++i) {
        const QString line = lines.at(i).trimmed();
        // Only a leading "#" makes a comment; in "A=/dev/x # left" the rest of the line belongs to
        // the path.
        if (line.isEmpty() || line.startsWith(u'#'))
            continue;
        // Skipped lines count too, and i starts at 0, so i + 1 is the number an editor shows.
        const QString where = QStringLiteral("the slot file %1, line %2").arg(path).arg(i + 1);
        // The first bad line ends the reading, but slots from the lines before it stay in the
        // table.
        if (const QString wrong = Add(line, where); !wrong.isEmpty())
            return wrong;
    }
    return {};
}

QHash<QString, QString> SlotTable::ByPath() const {
    QHash<QString, QString> byPath;
    // Add lets each path in once, so no insert here replaces an earlier name.
    for (const Slot &slot : slots_)
        byPath.insert(slot.path, slot.name);
    return byPath;
}

} // namespace kestrane::station
