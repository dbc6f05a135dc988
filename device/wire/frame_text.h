#pragma once
// Frames as one line of hex text, for the simulator's record and the line trace, with key
// material masked: a text that may reach a log file must never carry a key.

#include <cstddef>
#include <cstdint>
#include <string>

namespace kestrane {

enum class FrameSender { Tool, Device };

// BytesToHexText of the count bytes of frame, except for the frames that carry a key: every
// key frame (command 3) and the device's answer to read key (command 4). Their checksum and
// data digits are each shown as '*' (the checksum is a sum over the key), so that the text
// keeps the frame's length and layout.
std::string MaskedFrameText(const uint8_t *frame, size_t count, FrameSender sender);

} // namespace kestrane
