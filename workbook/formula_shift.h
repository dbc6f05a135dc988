#pragma once
// Moving cell references when a row is inserted into a sheet: formula texts, range lists.

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

namespace kestrane {

// Raised when references cannot be moved safely; the message says which construct is the
// reason (never the formula itself).
class ShiftRefused : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct RowInsertion {
    uint32_t row = 0;       // the new row's number; this row and all below move one down
    std::string_view sheet; // name of the sheet that receives the row
};

// What a reference without sheet name points at: cell formulas point into their own sheet;
// in a defined name it is ambiguous, so a shift that would need to move one is refused.
enum class UnqualifiedRefs { OwnSheet, Refuse };

// The A1-style formula text with every reference into rows >= insertion.row of the
// receiving sheet moved one row down, as a spreadsheet application does on row insert:
// a range that spans the new row grows, references above it stay, references to other
// sheets and other workbooks stay. Strings, names and functions are left alone.
// Throws ShiftRefused for 3-D references (Sheet1:Sheet3!A1) and for a cell that would move
// beyond the last row of the sheet.
std::string ShiftFormulaRows(std::string_view formula, const RowInsertion &insertion,
                             UnqualifiedRefs unqualified);

// A space-separated list of ranges of one sheet ("A1:B2 D4"), as in sqref and ref
// attributes, moved the same way.
std::string ShiftRangeList(std::string_view list, uint32_t row);

} // namespace kestrane
