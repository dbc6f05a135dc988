#pragma once
// Texts of string cells: shared-string items and inline strings, plain or in rich-text runs.

#include <pugixml.hpp>

#include <string>
#include <string_view>

namespace kestrane {

// The text of a string item (<si> of the shared strings, <is> of an inline string): its own
// <t> followed by the <t> of its rich-text runs <r>, in document order. Phonetic runs
// (<rPh>) are reading aids, not text, and are left out. _xHHHH_ escapes are decoded.
std::string StringItemText(pugi::xml_node item);

// Decodes the _xHHHH_ escapes by which Office stores characters XML cannot carry.
std::string DecodeEscapes(std::string_view text);
// The text with control characters (other than tab and line feed) and any
// literal "_xHHHH_" escaped, so that DecodeEscapes gives the text back.
std::string EncodeEscapes(std::string_view text);

// True when text is well-formed UTF-8 (no overlong forms, no surrogates).
bool IsValidUtf8(std::string_view text);

} // namespace kestrane
