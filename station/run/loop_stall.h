#pragma once
// A test hook: KESTRANE_STATION_TEST_STALL="AFTER_MS,FOR_MS" blocks the station's event loop
// once, FOR_MS milliseconds long, AFTER_MS after the run is ready, so that a test sees the
// watchdog starve. Read from the process's environment only: a station's configuration file
// cannot set it (run-instance refuses every name that is not a setting), and a stall is
// bounded (MaxStallMs) and announced.

#include <QObject>
#include <QString>

#include <functional>
#include <optional>

namespace kestrane::station {

struct LoopStall {
    static constexpr int MaxStallMs = 10000;
    int afterMs = 0;
    int forMs = 0;
};

// The stall the text asks for ("AFTER_MS,FOR_MS", both whole milliseconds, FOR_MS from 1 to
// MaxStallMs); none for an empty or malformed text.
std::optional<LoopStall> ParseLoopStall(const QString &text);

// Arms the stall KESTRANE_STATION_TEST_STALL asks for, if any, on context's thread; tell hears
// of it before the loop stops.
void ArmTestStall(QObject &context, const std::function<void(const QString &)> &tell);

} // namespace kestrane::station
