/*
 * Turns bytes into hex text through a digit table.
 */
#include "hex_text.h"

namespace kestrane {

std::string BytesToHexText(const uint8_t *bytes, int n) {
    static constexpr char Digits[] = "0123456789ABCDEF";
    std::string text;
    if (n <= 0)
        return text;
    // Widened before doubling, so a large n cannot overflow int.
    text.reserve(static_cast<size_t>(n) * 2);
    for (int i = 0; i < n; ++i) {
        text += Digits[bytes[i] >> 4];
        text += Digits[bytes[i] & 0x0F];
    }
    return text;
}

} // namespace kestrane
