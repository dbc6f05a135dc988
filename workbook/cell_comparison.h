#pragma once
// How a cell of the CPU ID column compares with an ID text, the way a spreadsheet's
// variant values compare: text by bytes, other kinds after converting the text to them.

#include "workbook/cell_value.h"

#include <stdexcept>
#include <string>
#include <string_view>

namespace kestrane {

// A cell and a text that cannot be compared, or a cell that has no text form. what() is a
// phrase about the cell ("holds a number, and ..."); the caller puts the file and the cell's
// address in front of it. It never quotes the cell's text.
class CellConversionFailure : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Orders cell against id (UTF-8): negative when the cell comes first, 0 when they are equal,
// positive when the cell comes after.
// - Text, and Empty as the empty text: byte by byte as unsigned values, a proper prefix first,
//   letter case counting.
// - Number: id converted to a number (decimal, with optional sign, fraction and exponent,
//   blanks around allowed), then numeric order.
// - Boolean: id converted to a truth value ("true"/"false" in any case, or a number, non-zero
//   being true), then false before true.
// - Date: id converted to a date (ISO 8601 date, date and time, or time), then time order.
// Throws CellConversionFailure when id does not convert to the cell's kind, and for an error
// value, which cannot be compared.
int CompareCellWithId(const CellValue &cell, std::string_view id);

// The cell's value as text: its text; "" when empty; a number in at most 15 significant
// digits ("12", "0.5", "1.23456789012346E+63"); "True" or "False"; a date as stored.
// Throws CellConversionFailure for an error value.
std::string CellAsText(const CellValue &cell);

} // namespace kestrane
