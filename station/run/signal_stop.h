#pragma once
// SIGINT and SIGTERM turned into a call from the event loop, for a run that must end with
// its results instead of dying.

#include <QSocketNotifier>

#include <csignal>
#include <functional>
#include <memory>

namespace kestrane::station {

class SignalStop {
public:
    // Calls stop from the event loop when SIGINT or SIGTERM arrives, while the object lives;
    // the old handlers come back when it goes.
    explicit SignalStop(std::function<void()> stop);
    ~SignalStop();
    SignalStop(const SignalStop &) = delete;
    SignalStop &operator=(const SignalStop &) = delete;

private:
    std::unique_ptr<QSocketNotifier> notifier_;
    struct sigaction oldInt_ {};
    struct sigaction oldTerm_ {};
};

} // namespace kestrane::station
