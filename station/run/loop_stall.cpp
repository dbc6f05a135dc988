/*
 * Turns a text into a bounded pause and blocks the event loop for it once, from a single-shot
 * timer; a text that does not parse arms nothing.
 */
#include "station/run/loop_stall.h"

#include <QStringList>
#include <QThread>
#include <QTimer>

namespace kestrane::station {

std::optional<LoopStall> ParseLoopStall(const QString &text) {
    const QStringList parts = text.split(u',');
    if (parts.size() != 2)
        return std::nullopt;
    bool afterOk = false;
    bool forOk = false;
    const LoopStall stall{parts[0].trimmed().toInt(&afterOk), parts[1].trimmed().toInt(&forOk)};
    // toInt gives 0 on failure, a valid afterMs, hence the flags. "500, 2000" passes; "500,0" and
    // "500,10001" do not.
    if (!afterOk || !forOk || stall.afterMs < 0 || stall.forMs < 1 ||
        stall.forMs > LoopStall::MaxStallMs)
        return std::nullopt;
    return stall;
}

void ArmTestStall(QObject &context, const std::function<void(const QString &)> &tell) {
    const std::optional<LoopStall> stall =
        ParseLoopStall(qEnvironmentVariable("KESTRANE_STATION_TEST_STALL"));
    if (!stall)
        return;
    // The timer fires after this function returns, so tell is captured by copy; destroying context
    // first cancels the call.
    QTimer::singleShot(stall->afterMs, &context, [forMs = stall->forMs, tell] {
        tell(QStringLiteral("KESTRANE_STATION_TEST_STALL: the event loop stops for %1 ms on "
                            "purpose (a test of the watchdog)")
                 .arg(forMs));
        // The point of the hook: nothing of the loop runs meanwhile.
        QThread::msleep(forMs);
    });
}

} // namespace kestrane::station
