/*
 * Turns SIGINT and SIGTERM into a byte on a process-wide socket pair, whose read end wakes a
 * notifier that calls stop() in the event loop. The destructor puts back the handlers saved at
 * construction; the pair stays open, and the next object reuses it.
 */
#include "station/run/signal_stop.h"

#include <sys/socket.h>
#include <unistd.h>

namespace kestrane::station {

namespace {

// The signals reach the event loop through a socket pair: the handler may only write.
int signalPipe[2] = {-1, -1};

void OnSignal(int) {
    const char byte = 1;
    [[maybe_unused]] const ssize_t n = ::write(signalPipe[1], &byte, 1);
}

} // namespace

SignalStop::SignalStop(std::function<void()> stop) {
    if (signalPipe[0] < 0 && ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, signalPipe) != 0)
        return;
    notifier_ = std::make_unique<QSocketNotifier>(signalPipe[0], QSocketNotifier::Read);
    QObject::connect(notifier_.get(), &QSocketNotifier::activated, notifier_.get(),
                     [stop = std::move(stop)] {
                         char byte = 0;
                         [[maybe_unused]] const ssize_t n = ::read(signalPipe[0], &byte, 1);
                         stop();
                     });
    struct sigaction action {};
    action.sa_handler = OnSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGINT, &action, &oldInt_);
    ::sigaction(SIGTERM, &action, &oldTerm_);
}

SignalStop::~SignalStop() {
    // A null notifier_ means the constructor gave up before it replaced a handler, so there is
    // nothing to restore.
    if (!notifier_)
        return;
    ::sigaction(SIGINT, &oldInt_, nullptr);
    ::sigaction(SIGTERM, &oldTerm_, nullptr);
}

} // namespace kestrane::station
