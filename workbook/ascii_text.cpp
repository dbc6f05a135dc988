/*
 * Works byte by byte and without the locale, so results do not depend on the system's settings.
 * Both trims share one template and differ only in their blank test. They return views into the
 * caller's characters, which must outlive the result.
 */
#include "workbook/ascii_text.h"

#include <algorithm>

namespace kestrane {

namespace {

template <typename Blank> std::string_view Trimmed(std::string_view text, Blank blank) {
    while (!text.empty() && blank(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && blank(text.back()))
        text.remove_suffix(1);
    return text;
}

} // namespace

std::string AsciiLower(std::string_view text) {
    std::string lower(text);
    std::transform(lower.begin(), lower.end(), lower.begin(), [](char c) { return AsciiLower(c); });
    return lower;
}

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
    // With both ends given, std::equal returns false for different lengths instead of reading past
    // the shorter text.
    return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                      [](char x, char y) { return AsciiLower(x) == AsciiLower(y); });
}

std::string_view TrimmedXmlSpace(std::string_view text) {
    return Trimmed(text, IsXmlSpace);
}

std::string_view TrimmedBlanks(std::string_view text) {
    return Trimmed(text, [](char c) { return c == ' ' || c == '\t'; });
}

} // namespace kestrane
