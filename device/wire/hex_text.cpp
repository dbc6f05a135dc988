/*
 * Converts bytes to hex text and back, the decoder pairing digits in a single pass and giving up
 * at the first misfit.
 */
#include "device/wire/hex_text.h"

namespace kestrane {

std::string BytesToHexText(const uint8_t *bytes, int n) {
    static constexpr char Digits[] = "0123456789ABCDEF";
    std::string text;
    if (n <= 0)
        return text;
    text.reserve(static_cast<size_t>(n) * 2);
    for (int i = 0; i < n; ++i) {
        text += Digits[bytes[i] >> 4];
        text += Digits[bytes[i] & 0x0F];
    }
    return text;
}

std::optional<std::vector<uint8_t>> HexTextToBytes(std::string_view text,
                                                   std::string_view separators) {
    std::vector<uint8_t> bytes;
    bytes.reserve(text.size() / 2);
    // High nibble waiting for its partner, or -1 between bytes: "1A" holds 1, then pushes 1 << 4 |
    // 10 = 0x1A.
    int high = -1;
    for (const char c : text) {
        if (high < 0 && separators.find(c) != std::string_view::npos)
            continue;
        const int digit = HexDigitValue(c);
        if (digit < 0)
            return std::nullopt;
        if (high < 0) {
            high = digit;
            continue;
        }
        bytes.push_back(static_cast<uint8_t>(high << 4 | digit));
        high = -1;
    }
    // A nibble still waiting here means the digit count was odd.
    if (high >= 0)
        return std::nullopt;
    return bytes;
}

} // namespace kestrane
