#pragma once
// Tests shorten the station's timers with KESTRANE_STATION_TIMER_SCALE (a factor in (0, 1]),
// so that a silent device or client times out in milliseconds; unset or invalid, the real
// periods run.

#include <QtGlobal>

namespace kestrane::station {

inline double TimerScale() {
    bool ok = false;
    const double scale = qEnvironmentVariable("KESTRANE_STATION_TIMER_SCALE").toDouble(&ok);
    return ok && scale > 0 && scale <= 1 ? scale : 1.0;
}

} // namespace kestrane::station
