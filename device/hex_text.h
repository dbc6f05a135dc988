#pragma once
// Hex text: the form of CPU IDs in the workbooks and of read-back keys.

#include <cstdint>
#include <string>

namespace kestrane {

// Two uppercase hex digits per byte, high nibble first, no separators: {0x1A, 0x05}
// gives "1A05". An empty input (n <= 0) gives the empty text.
std::string BytesToHexText(const uint8_t *bytes, int n);

} // namespace kestrane
