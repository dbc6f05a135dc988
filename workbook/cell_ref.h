#pragma once
// A1-style cell addresses: column letters, row numbers, and their limits.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kestrane {

inline constexpr uint32_t MaxSheetRows = 1048576;
inline constexpr uint32_t MaxSheetColumns = 16384;

struct CellAddress {
    uint32_t row = 0; // 1-based
    uint32_t col = 0; // 1-based
    bool operator==(const CellAddress &) const = default;
};

// 1-based column number of letters "A".."XFD" (either case); nullopt for anything else.
std::optional<uint32_t> ColumnNumber(std::string_view letters);
// Letters of a 1-based column number in 1..MaxSheetColumns.
std::string ColumnLetters(uint32_t col);
// Row number of decimal digits in 1..MaxSheetRows; nullopt for anything else.
std::optional<uint32_t> RowNumber(std::string_view digits);

// "B12" -> {12, 2}; no '$', no sheet name. nullopt when it is not a cell address in the sheet.
std::optional<CellAddress> ParseCellAddress(std::string_view text);
std::string FormatCellAddress(uint32_t row, uint32_t col);

} // namespace kestrane
