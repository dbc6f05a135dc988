#pragma once
// The bit rate a serial device really runs at, as its driver reports it back. A driver that
// cannot make the rate asked for (a USB adapter without the divisor) usually takes the nearest
// rate it can, or falls back to 9600, without failing the request.

#include <cstdint>
#include <optional>

namespace kestrane {

// Two ends of a line agree when their clocks differ by at most this much (per thousand); a
// larger difference garbles bytes.
constexpr uint32_t BaudToleranceMillis = 30;

// The output rate the driver of the open device fd reports; nothing where it cannot tell.
std::optional<uint32_t> ReportedLineSpeed(int fd);

// True when a device running at actual serves a line asked to run at requested.
bool LineSpeedServes(uint32_t requested, uint32_t actual);

} // namespace kestrane
