/*
 * Compares by the cell's kind: the ID text is converted to that kind by ToNumber, ToBoolean or
 * ToDateOrdinal, and Order turns the two values into -1, 0 or 1. An ID that does not convert
 * throws CellConversionFailure instead of getting a rank. CellAsText goes the other way and gives
 * the cell's own value as text. Nothing is kept between calls.
 */
#include "workbook/cell_comparison.h"

#include "workbook/ascii_text.h"

#include <QDate>
#include <QString>
#include <QTime>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <optional>

namespace kestrane {

namespace {

constexpr int64_t MsPerDay = 86400000;

std::optional<double> ToNumber(std::string_view text) {
    text = TrimmedBlanks(text);
    bool negative = false;
    // The sign is taken off by hand because from_chars does not accept "+". What follows must
    // start with a digit or a point, so "+-5" is refused.
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    // from_chars would also take "inf" and "nan", which are no numbers to a spreadsheet.
    if (text.empty() || !(IsAsciiDigit(text.front()) || text.front() == '.'))
        return std::nullopt;
    double value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The whole text must be used up: "12a" fails, and so does "1e999", which is out of range for
    // a double. " -1.5e2 " gives -150.
    if (ec != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return negative ? -value : value;
}

std::optional<bool> ToBoolean(std::string_view text) {
    const std::string_view word = TrimmedBlanks(text);
    if (EqualsIgnoreCase(word, "true"))
        return true;
    if (EqualsIgnoreCase(word, "false"))
        return false;
    // Numbers count by value, not spelling: "0.0" is false and "-2" is true, while "yes" converts
    // to nothing.
    if (const auto number = ToNumber(text))
        return *number != 0;
    return std::nullopt;
}

// Milliseconds from the start of the Julian calendar; a time alone falls on the spreadsheet's
// day 0 (1899-12-30), as a time typed into a cell does.
std::optional<int64_t> ToDateOrdinal(std::string_view text) {
    const QString value = QString::fromUtf8(TrimmedBlanks(text).data(), TrimmedBlanks(text).size());
    // Without a "T" a colon tells the two forms apart: "12:30" is a time, "2024-05-01" a date. A
    // date without a time means midnight.
    const qsizetype separator = value.indexOf(u'T');
    const QString datePart =
        separator < 0 ? (value.contains(u':') ? QString() : value) : value.left(separator);
    const QString timePart =
        separator < 0 ? (value.contains(u':') ? value : QString()) : value.mid(separator + 1);
    const QDate date =
        datePart.isEmpty() ? QDate(1899, 12, 30) : QDate::fromString(datePart, Qt::ISODate);
    const QTime time =
        timePart.isEmpty() ? QTime(0, 0) : QTime::fromString(timePart, Qt::ISODateWithMs);
    // The empty text needs its own check: both parts would take their defaults and pass as valid.
    if (value.isEmpty() || !date.isValid() || !time.isValid())
        return std::nullopt;
    // "01:00" falls on Julian day 2415019 and gives 2415019 * 86400000 + 3600000 =
    // 208657645200000, far beyond 32 bits.
    return date.toJulianDay() * MsPerDay + time.msecsSinceStartOfDay();
}

// Values of which neither is less count as equal. A NaN would therefore equal every number, so
// CompareCellWithId must reject it first.
template <class T> int Order(T a, T b) {
    return a < b ? -1 : (b < a ? 1 : 0);
}

// Being [[noreturn]], it lets callers dereference their optional right after the check.
[[noreturn]] void NotConvertible(std::string_view kind, std::string_view id) {
    throw CellConversionFailure("holds " + std::string(kind) + ", and the CPU ID text \"" +
                                std::string(id) + "\" does not convert to one, so the two " +
                                "cannot be compared");
}

[[noreturn]] void ErrorValue(const CellValue &cell, std::string_view use) {
    throw CellConversionFailure("holds the error value " + cell.text + ", which " +
                                std::string(use));
}

} // namespace

int CompareCellWithId(const CellValue &cell, std::string_view id) {
    switch (cell.kind) {
    case CellValue::Kind::Empty:
    case CellValue::Kind::Text:
        // std::string compares as unsigned bytes, which is the order IDs are kept in.
        return Order(std::string_view(cell.text), id);
    case CellValue::Kind::Number: {
        const auto number = ToNumber(id);
        if (!number)
            NotConvertible("a number", id);
        // A number parsed from a sheet as "nan" has no place in any order.
        if (std::isnan(cell.number))
            throw CellConversionFailure("holds a number that is no number (NaN), which cannot "
                                        "be compared with a CPU ID");
        return Order(cell.number, *number);
    }
    case CellValue::Kind::Boolean: {
        const auto truth = ToBoolean(id);
        if (!truth)
            NotConvertible("a truth value", id);
        return Order(cell.boolean, *truth);
    }
    case CellValue::Kind::Date: {
        const auto idDate = ToDateOrdinal(id);
        if (!idDate)
            NotConvertible("a date", id);
        // The cell's text is parsed just like the ID, so "2024-05-01" equals "2024-05-01T00:00"
        // although the texts differ.
        const auto cellDate = ToDateOrdinal(cell.text);
        if (!cellDate)
            throw CellConversionFailure("holds a date that cannot be read");
        return Order(*cellDate, *idDate);
    }
    case CellValue::Kind::Error:
        break;
    }
    // Of the listed kinds only Error leaves the switch. Without a default label, compilers can
    // warn when a new kind is not handled.
    ErrorValue(cell, "cannot be compared with a CPU ID");
}

std::string CellAsText(const CellValue &cell) {
    switch (cell.kind) {
    case CellValue::Kind::Empty:
    case CellValue::Kind::Text:
    case CellValue::Kind::Date:
        return cell.text;
    case CellValue::Kind::Number: {
        if (cell.number == 0)
            return "0"; // also for -0
        // The longest result has a sign, 15 digits, a point and an exponent such as "E+308": 22
        // characters and the terminator. Rounding to 15 digits turns 0.1 + 0.2 into "0.3".
        char text[32];
        std::snprintf(text, sizeof text, "%.15G", cell.number);
        return text;
    }
    case CellValue::Kind::Boolean:
        return cell.boolean ? "True" : "False";
    case CellValue::Kind::Error:
        break;
    }
    ErrorValue(cell, "has no text");
}

} // namespace kestrane
