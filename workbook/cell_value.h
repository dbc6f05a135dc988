#pragma once
// The typed value of one sheet cell, as the cell stores it.

#include <string>

namespace kestrane {

struct CellValue {
    enum class Kind {
        Empty,   // no value, or text of length 0
        Text,    // text: shared string, inline string (rich-text runs joined) or formula text
        Number,  // number; dates stored as serial numbers are numbers too
        Boolean, // truth value
        Error,   // error value such as "#N/A", kept in text
        Date,    // ISO 8601 date or time stored as such (t="d"), kept in text
    };

    Kind kind = Kind::Empty;
    std::string text; // Text, Error and Date; UTF-8
    double number = 0;
    bool boolean = false;

    static CellValue MakeText(std::string t) {
        if (t.empty())
            return {};
        return {Kind::Text, std::move(t), 0, false};
    }
    static CellValue MakeNumber(double n) { return {Kind::Number, {}, n, false}; }
    static CellValue MakeBoolean(bool b) { return {Kind::Boolean, {}, 0, b}; }
    static CellValue MakeError(std::string t) { return {Kind::Error, std::move(t), 0, false}; }
    static CellValue MakeDate(std::string t) { return {Kind::Date, std::move(t), 0, false}; }

    bool IsEmpty() const { return kind == Kind::Empty; }
    bool operator==(const CellValue &) const = default;
};

} // namespace kestrane
