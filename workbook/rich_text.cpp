/*
 * Turns the XML of a string item into plain text and converts between characters and their _xHHHH_
 * escapes. StringItemText first joins the raw text of the item and its runs, then passes the whole
 * through DecodeEscapes. EncodeEscapes is the way back; it and DecodeEscapes both ask EscapeAt
 * what counts as an escape, which is what lets a text survive the round trip. IsValidUtf8 is a
 * separate check that the conversions do not call, and no function here keeps state.
 */
#include "workbook/rich_text.h"

#include "device/wire/hex_text.h"
#include "workbook/xml_util.h"

#include <cstdint>
#include <cstdio>

namespace kestrane {

namespace {

// The UTF-16 code unit of an escape "_xHHHH_" at pos, or -1 when there is none.
int32_t EscapeAt(std::string_view text, size_t pos) {
    // An escape is seven characters long, so the length test must come first: it keeps the offsets
    // up to pos + 6 inside the text.
    if (pos + 7 > text.size() || text[pos] != '_' ||
        (text[pos + 1] != 'x' && text[pos + 1] != 'X') || text[pos + 6] != '_')
        return -1;
    int32_t unit = 0;
    for (size_t k = pos + 2; k < pos + 6; ++k) {
        const int digit = HexDigitValue(text[k]);
        if (digit < 0)
            return -1;
        // Four digits give at most 0xFFFF, so -1 stays free to mean "no escape"; "000D" gives 13.
        unit = unit * 16 + digit;
    }
    return unit;
}

// Does not check for surrogates: DecodeEscapes replaces them before it calls. U+20AC, for example,
// takes the three-byte branch and becomes E2 82 AC.
void AppendUtf8(std::string &out, uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

void AppendEscape(std::string &out, unsigned unit) {
    // Exactly seven characters and the terminator; a unit above 0xFFFF would be cut short.
    char escape[8];
    std::snprintf(escape, sizeof escape, "_x%04X_", unit);
    out += escape;
}

void AppendTextOf(std::string &out, pugi::xml_node t) {
    out += t.text().get();
}

} // namespace

std::string StringItemText(pugi::xml_node item) {
    std::string raw;
    for (pugi::xml_node child = item.first_child(); child; child = child.next_sibling()) {
        if (child.type() != pugi::node_element)
            continue;
        const std::string_view name = LocalName(child);
        if (name == "t")
            AppendTextOf(raw, child);
        else if (name == "r")
            ForEachChild(child, "t", [&](pugi::xml_node t) { AppendTextOf(raw, t); });
    }
    // Decoding waits until the runs are joined, so a surrogate pair whose halves stand in two runs
    // still becomes one character.
    return DecodeEscapes(raw);
}

std::string DecodeEscapes(std::string_view text) {
    if (text.find('_') == std::string_view::npos)
        return std::string(text);
    std::string out;
    out.reserve(text.size());
    for (size_t pos = 0; pos < text.size();) {
        const int32_t unit = EscapeAt(text, pos);
        if (unit < 0) {
            // Only one byte is passed over, so an escape may start right after a stray underscore:
            // "__x0041_" gives "_A".
            out += text[pos++];
            continue;
        }
        pos += 7;
        uint32_t cp = static_cast<uint32_t>(unit);
        if (cp >= 0xD800 && cp < 0xDC00) {
            const int32_t low = EscapeAt(text, pos);
            if (low >= 0xDC00 && low < 0xE000) {
                // "_xD83D__xDE00_" gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600, one character
                // from two escapes.
                cp = 0x10000 + ((cp - 0xD800) << 10) + static_cast<uint32_t>(low - 0xDC00);
                pos += 7;
            } else {
                // The escape after a lone high surrogate is not consumed; the next round decodes
                // it by itself.
                cp = 0xFFFD;
            }
        } else if (cp >= 0xDC00 && cp < 0xE000) {
            cp = 0xFFFD;
        }
        AppendUtf8(out, cp);
    }
    return out;
}

// "_x0041_" becomes "_x005F_x0041_": decoding turns the first seven characters into an underscore,
// and the remaining "x0041_" no longer starts an escape.
std::string EncodeEscapes(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t pos = 0; pos < text.size(); ++pos) {
        // Unsigned, because bytes of multi-byte characters would be negative in a signed char and
        // pass for control characters.
        const auto c = static_cast<unsigned char>(text[pos]);
        // XML readers turn a carriage return into a line feed, so it is escaped as well.
        if (c < 0x20 && c != '\t' && c != '\n')
            AppendEscape(out, c);
        else if (EscapeAt(text, pos) >= 0)
            AppendEscape(out, '_'); // the underscore, so that the rest reads as plain text
        else
            out += static_cast<char>(c);
    }
    return out;
}

bool IsValidUtf8(std::string_view text) {
    for (size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        size_t length = 0;
        uint32_t cp = 0;
        if (c < 0x80) {
            ++i;
            continue;
        }
        if ((c & 0xE0) == 0xC0) {
            length = 2;
            cp = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            length = 3;
            cp = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            length = 4;
            cp = c & 0x07;
        } else {
            return false;
        }
        if (i + length > text.size())
            return false;
        for (size_t k = 1; k < length; ++k) {
            const auto cont = static_cast<unsigned char>(text[i + k]);
            if ((cont & 0xC0) != 0x80)
                return false;
            cp = (cp << 6) | (cont & 0x3F);
        }
        // The smallest code point that needs this length; C0 80 decodes to 0, below 0x80, and is
        // rejected as overlong.
        const uint32_t minimum = length == 2 ? 0x80 : length == 3 ? 0x800 : 0x10000;
        if (cp < minimum || cp > 0x10FFFF || (cp >= 0xD800 && cp < 0xE000))
            return false;
        i += length;
    }
    return true;
}

} // namespace kestrane
