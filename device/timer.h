#pragma once
#include <QTimer>

namespace kestrane {

// Enabling a timer that already runs keeps its running period: only a stopped
// timer starts a fresh one.
inline void EnableTimer(QTimer &timer) {
    if (!timer.isActive())
        timer.start();
}

} // namespace kestrane
