#pragma once
// An enumeration's words kept as a table, each value beside its word, where a switch would
// repeat one case and one return per value: one lookup serves every such table.

#include <QString>

#include <cstddef>

namespace kestrane {

template <typename Enum> struct EnumWord {
    Enum value;
    const char *word; // UTF-8
};

// The word of value in table; empty when the table does not name it.
template <typename Enum, std::size_t Count>
QString WordOf(const EnumWord<Enum> (&table)[Count], Enum value) {
    for (const EnumWord<Enum> &entry : table)
        if (entry.value == value)
            return QString::fromUtf8(entry.word);
    return {};
}

} // namespace kestrane
