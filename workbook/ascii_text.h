#pragma once
// ASCII character classes, case folding and trimming for the texts of a workbook: markup,
// part names, sheet names and formulas name things in ASCII and compare them regardless of
// case. Bytes outside ASCII (UTF-8 sequences) are left as they are.

#include <string>
#include <string_view>

namespace kestrane {

inline bool IsAsciiLetter(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

inline bool IsAsciiDigit(char c) {
    return c >= '0' && c <= '9';
}

inline char AsciiLower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c | 0x20) : c;
}

// The text with "A"-"Z" made "a"-"z".
std::string AsciiLower(std::string_view text);

// True when a and b differ at most in the case of ASCII letters.
bool EqualsIgnoreCase(std::string_view a, std::string_view b);

// White space as XML knows it: blank, tab, line feed, carriage return.
inline bool IsXmlSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// Two trims for two readers, on purpose: values in a sheet's markup lose XML white space
// around them, text typed into a cell loses only the blanks and tabs around it (a spreadsheet
// does not take "1\n" for a number).
std::string_view TrimmedXmlSpace(std::string_view text);
std::string_view TrimmedBlanks(std::string_view text);

} // namespace kestrane
