/*
 * Renders the whole frame as hex first and then overwrites digits in place, so byte k stays at
 * digits 2k and 2k + 1.
 */
#include "device/wire/frame_text.h"

#include "device/wire/frame.h"
#include "device/wire/hex_text.h"

namespace kestrane {

namespace {

bool CarriesKey(const uint8_t *frame, FrameSender sender) {
    const uint8_t command = FrameCommand(frame);
    return command == CommandWriteKey ||
           (command == CommandReadKey && sender == FrameSender::Device);
}

} // namespace

std::string MaskedFrameText(const uint8_t *frame, size_t count, FrameSender sender) {
    std::string text = BytesToHexText(frame, static_cast<int>(count));
    // The length test comes first: it keeps the command read in bounds and the subtraction below
    // from wrapping.
    if (count < FrameOverhead || !CarriesKey(frame, sender))
        return text;
    text.replace(2 * FrameChecksumOffset, 4, 4, '*');
    const size_t dataDigits = 2 * (count - FrameOverhead);
    text.replace(2 * FrameDataOffset, dataDigits, dataDigits, '*');
    return text;
}

} // namespace kestrane
