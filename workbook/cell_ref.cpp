/*
 * Converts between A1-style text and 1-based numbers. Column letters are a base-26 count whose
 * digits run from 1 to 26, with no zero. ParseCellAddress cuts the text after its leading letters
 * and leaves all checking of the halves to ColumnNumber and RowNumber.
 */
#include "workbook/cell_ref.h"

#include "workbook/ascii_text.h"

namespace kestrane {

std::optional<uint32_t> ColumnNumber(std::string_view letters) {
    if (letters.empty() || letters.size() > 3)
        return std::nullopt;
    uint32_t col = 0;
    for (char c : letters) {
        if (!IsAsciiLetter(c))
            return std::nullopt;
        // "AB" gives 1 * 26 + 2 = 28. Three letters reach at most 18278, so the sum cannot
        // overflow before the limit check.
        col = col * 26 + static_cast<uint32_t>((c | 0x20) - 'a' + 1);
    }
    if (col > MaxSheetColumns)
        return std::nullopt;
    return col;
}

std::string ColumnLetters(uint32_t col) {
    std::string letters;
    while (col > 0) {
        // The 1 is taken off because digits start at 1: 28 gives "B", then 27 / 26 = 1 gives "A".
        // Column 0 gives an empty string.
        const uint32_t digit = (col - 1) % 26;
        letters.insert(letters.begin(), static_cast<char>('A' + digit));
        col = (col - 1) / 26;
    }
    return letters;
}

std::optional<uint32_t> RowNumber(std::string_view digits) {
    // More than 7 digits cannot be a row; the check also keeps the sum from overflowing.
    if (digits.empty() || digits.size() > 7 || digits[0] == '0')
        return std::nullopt;
    uint32_t row = 0;
    for (char c : digits) {
        if (!IsAsciiDigit(c))
            return std::nullopt;
        row = row * 10 + static_cast<uint32_t>(c - '0');
    }
    if (row > MaxSheetRows)
        return std::nullopt;
    return row;
}

std::optional<CellAddress> ParseCellAddress(std::string_view text) {
    size_t split = 0;
    while (split < text.size() && IsAsciiLetter(text[split]))
        ++split;
    const auto col = ColumnNumber(text.substr(0, split));
    // Anything after the digits fails here, as in "B12C".
    const auto row = RowNumber(text.substr(split));
    if (!col || !row)
        return std::nullopt;
    return CellAddress{*row, *col};
}

std::string FormatCellAddress(uint32_t row, uint32_t col) {
    return ColumnLetters(col) + std::to_string(row);
}

} // namespace kestrane
