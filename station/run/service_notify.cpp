#include "station/run/service_notify.h"

#include <systemd/sd-daemon.h>

#include <algorithm>
#include <cstdint>

namespace kestrane::station {

namespace {

// A status is one short line: systemctl shows it beside the unit's name.
constexpr qsizetype StatusLimit = 200;

QString OneLine(const QString &status) {
    QString line = status.simplified();
    if (line.size() > StatusLimit)
        line = line.left(StatusLimit - 3) + QStringLiteral("...");
    return line;
}

} // namespace

std::chrono::milliseconds WatchdogPeriod() {
    uint64_t usec = 0;
    // Checks WATCHDOG_PID against this process, so that a child never feeds its parent's dog.
    if (sd_watchdog_enabled(0, &usec) <= 0 || usec == 0)
        return std::chrono::milliseconds(0);
    return std::chrono::milliseconds(std::max<uint64_t>(usec / 2000, 1));
}

ServiceNotify::ServiceNotify() : active_(!qEnvironmentVariableIsEmpty("NOTIFY_SOCKET")) {
    if (!active_)
        return;
    if (const std::chrono::milliseconds period = WatchdogPeriod(); period.count() > 0) {
        // Fed only when the loop turns: a handler that never returns starves the dog.
        QObject::connect(&watchdog_, &QTimer::timeout, &context_,
                         [this] { Send(QStringLiteral("WATCHDOG=1")); });
        watchdog_.setTimerType(Qt::PreciseTimer);
        watchdog_.start(period);
    }
    QObject::connect(&statusTimer_, &QTimer::timeout, &context_, [this] { CheckStatus(); });
}

ServiceNotify::~ServiceNotify() = default;

void ServiceNotify::Ready(const QString &status) {
    if (!active_ || ready_)
        return;
    ready_ = true;
    sent_ = OneLine(status);
    Send(QStringLiteral("READY=1\nSTATUS=") + sent_);
    statusTimer_.start(StatusIntervalMs);
}

void ServiceNotify::WatchStatus(std::function<QString()> status) {
    status_ = std::move(status);
}

void ServiceNotify::Stopping(const QString &status) {
    if (!active_)
        return;
    statusTimer_.stop();
    sent_ = OneLine(status);
    Send(QStringLiteral("STOPPING=1\nSTATUS=") + sent_);
}

void ServiceNotify::CheckStatus() {
    if (!active_ || !status_)
        return;
    const QString line = OneLine(status_());
    if (line == sent_)
        return;
    sent_ = line;
    Send(QStringLiteral("STATUS=") + line);
}

void ServiceNotify::Send(const QString &message) {
    // What sd_notify could not send is no reason to stop a station: systemd judges it by what
    // arrives.
    sd_notify(0, message.toUtf8().constData());
}

} // namespace kestrane::station
