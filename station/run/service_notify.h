#pragma once
// What a station started by systemd tells its service manager through sd_notify: that it is
// ready (READY=1), what it is doing (STATUS=, the line `systemctl status` shows), and that its
// event loop still turns (WATCHDOG=1, so that a loop that stalls is restarted). A process
// started without a notify socket (NOTIFY_SOCKET unset) sends nothing and runs no timer.

#include <QObject>
#include <QString>
#include <QTimer>

#include <chrono>
#include <functional>

namespace kestrane::station {

// The period at which the watchdog is fed: half the interval the service manager expects
// (WATCHDOG_USEC, meant for this process when WATCHDOG_PID is unset or names it), 0 when no
// watchdog is asked for.
std::chrono::milliseconds WatchdogPeriod();

class ServiceNotify {
public:
    // How often the status is looked at; a change is sent at most this often.
    static constexpr int StatusIntervalMs = 1000;

    // Feeds the watchdog from the event loop from now on, while the object lives.
    ServiceNotify();
    ~ServiceNotify();
    ServiceNotify(const ServiceNotify &) = delete;
    ServiceNotify &operator=(const ServiceNotify &) = delete;

    // A notify socket was given: the messages go somewhere.
    bool Active() const { return active_; }
    // The service is up (its ports and ledger set up); status is what it does now. Once.
    void Ready(const QString &status);
    // From Ready on, status() is asked every StatusIntervalMs and sent when it changed.
    void WatchStatus(std::function<QString()> status);
    // The service is ending; status says what it still does (results written to the ledger).
    void Stopping(const QString &status);
    // The status timer's handler: sends status() when it changed since the last one sent.
    void CheckStatus();

private:
    void Send(const QString &message);

    bool active_ = false;
    bool ready_ = false;
    QObject context_;
    QTimer watchdog_;
    QTimer statusTimer_;
    std::function<QString()> status_;
    QString sent_;
};

} // namespace kestrane::station
