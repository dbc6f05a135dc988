#pragma once
// How long bytes take on a serial line, for pacing the simulator's side of it.

#include <chrono>
#include <cstdint>

namespace kestrane::sim {

// Start bit, eight data bits, stop bit.
inline constexpr int BitsPerByte = 10;

// The time one byte takes at baud bit/s; zero for an unpaced line (baud 0).
inline std::chrono::steady_clock::duration ByteTime(uint32_t baud) {
    if (baud == 0)
        return std::chrono::steady_clock::duration::zero();
    return std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::nanoseconds(int64_t{BitsPerByte} * 1'000'000'000 / int64_t{baud}));
}

} // namespace kestrane::sim
