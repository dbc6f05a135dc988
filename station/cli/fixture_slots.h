#pragma once
// Fixture slots: names for the places on a fixture where a board sits. A slot is tied to the
// port's path as it was given (typically a /dev/serial/by-path link, which names the hub's
// socket), never to the device that path resolves to: an adapter replaced in the same socket
// keeps its slot.

#include <QHash>
#include <QString>

#include <vector>

namespace kestrane::station {

// The longest slot name.
inline constexpr int MaxSlotNameLength = 32;

struct Slot {
    QString name;
    QString path;  // the port as given, not resolved
    QString where; // where it was given, for messages: "--slot A=..." or "FILE line 3"
};

// The slots of a run, each name and each path once.
class SlotTable {
public:
    // Adds "NAME=PATH" (blanks around NAME and PATH trimmed), given at where; what is wrong
    // with it, naming where, or empty.
    QString Add(const QString &text, const QString &where);
    // Adds the slots of a slot file: one NAME=PATH a line, blank lines and lines starting with
    // "#" passed over. What is wrong with it (the file, and the line), or empty.
    QString AddFile(const QString &path);

    const std::vector<Slot> &Slots() const { return slots_; }
    // Port path to slot name.
    QHash<QString, QString> ByPath() const;

private:
    std::vector<Slot> slots_;
};

} // namespace kestrane::station
