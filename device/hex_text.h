#pragma once
// Hex text: the form of CPU IDs in the workbooks and of read-back keys.

#include <cstdint>
#include <string>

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

} // namespace kestrane
