#pragma once
// Hex text both ways: the form of CPU IDs in the workbooks, of keys and of read-back keys.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrane {

// Two uppercase hex digits per byte, high nibble first, no separators: {0x1A, 0x05}
// gives "1A05". An empty input (n <= 0) gives the empty text.
std::string BytesToHexText(const uint8_t *bytes, int n);

// 0..15 for '0'-'9', 'a'-'f' and 'A'-'F'; -1 for any other character.
inline int HexDigitValue(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// The bytes of hex text: two digits a byte, high nibble first, either case. Characters of
// separators may stand between bytes ("1A:05" with ":"), never inside one. nullopt for an odd
// number of digits or any other character; the empty text gives no bytes.
std::optional<std::vector<uint8_t>> HexTextToBytes(std::string_view text,
                                                   std::string_view separators = {});

} // namespace kestrane
