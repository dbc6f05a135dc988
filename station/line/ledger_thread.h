#pragma once
// The device ledger on a thread of its own, so that no port's event loop ever waits for the
// server: work is queued to the ledger's thread and its end reported back on the loop. Every
// wait there is bounded by the ledger's own deadlines, and Interrupt ends it at once.

#include "ledger/interrupter.h"
#include "ledger/ledger.h"

#include <QObject>

#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace kestrane::station {

class LedgerThread {
public:
    // Runs on the ledger's thread.
    using Work = std::function<void(ledger::Ledger &)>;
    // Runs on context's thread (the event loop) once the work has ended: null, or what it threw.
    using Done = std::function<void(std::exception_ptr error)>;

    // Takes the ledger over: from now on only the ledger's thread touches it.
    LedgerThread(std::unique_ptr<ledger::Ledger> ledger, QObject &context);
    // Interrupts what runs, drops what waits (their Done never runs) and ends the thread.
    ~LedgerThread();
    LedgerThread(const LedgerThread &) = delete;
    LedgerThread &operator=(const LedgerThread &) = delete;

    // Queues work. A request (a job waiting for its answer) that is still queued when the
    // server fails another one (unreachable, no answer, connection lost, interrupted) ends with
    // that error at once instead of waiting out the same bound in its turn.
    void Post(Work work, Done done = {}, bool request = false);
    // Ends every wait for the server, now and from now on (the run is ending). Thread-safe and
    // async-signal-safe.
    void Interrupt() noexcept { interrupter_.Signal(); }

private:
    struct Task {
        Work work;
        Done done;
        bool request = false;
    };
    void Loop();
    void Report(Done done, std::exception_ptr error);
    // Ends the queued requests with error.
    void FailQueuedRequests(std::exception_ptr error);

    std::unique_ptr<ledger::Ledger> ledger_;
    ledger::Interrupter interrupter_;
    QObject &context_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Task> tasks_;
    bool stopping_ = false;
    std::thread thread_;
};

} // namespace kestrane::station
