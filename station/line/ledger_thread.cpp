/*
 * Runs queued tasks one at a time, in the order posted, on the one thread that uses the ledger,
 * and posts their ends to the context object's thread. The mutex guards the queue and the stop
 * flag, while work runs outside it, so posting does not wait for the server. A request that fails
 * with the server takes the queued requests with it.
 */
#include "station/line/ledger_thread.h"

#include "ledger/ledger_error.h"

namespace kestrane::station {

namespace {

// The server itself failed (not one statement): what waits behind it would fail alike.
bool ServerFailed(const std::exception_ptr &error) {
    try {
        std::rethrow_exception(error);
    } catch (const ledger::LedgerError &failure) {
        using Kind = ledger::LedgerError::Kind;
        const Kind kind = failure.ErrorKind();
        return kind == Kind::Unreachable || kind == Kind::LoginRefused || kind == Kind::NoAnswer ||
               kind == Kind::ConnectionLost || kind == Kind::Interrupted;
    } catch (...) {
        return false;
    }
}

} // namespace

LedgerThread::LedgerThread(std::unique_ptr<ledger::Ledger> ledger, QObject &context)
    : ledger_(std::move(ledger)), context_(context) {
    ledger_->SetInterrupter(&interrupter_);
    // Started last, once the interrupter is set and the other members exist, because Loop uses
    // them at once.
    thread_ = std::thread([this] { Loop(); });
}

LedgerThread::~LedgerThread() {
    {
        const std::lock_guard lock(mutex_);
        // Set under the lock so that Loop cannot miss the wake-up between its test and its wait.
        // The signal then cuts short running work that join would otherwise wait out.
        stopping_ = true;
        tasks_.clear();
    }
    interrupter_.Signal();
    wake_.notify_all();
    thread_.join();
}

void LedgerThread::Post(Work work, Done done, bool request) {
    {
        const std::lock_guard lock(mutex_);
        if (stopping_)
            return;
        tasks_.push_back({std::move(work), std::move(done), request});
    }
    wake_.notify_one();
}

void LedgerThread::Loop() {
    for (;;) {
        Task task;
        {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [this] { return stopping_ || !tasks_.empty(); });
            if (stopping_)
                return;
            task = std::move(tasks_.front());
            tasks_.pop_front();
        }
        std::exception_ptr error;
        try {
            task.work(*ledger_);
        } catch (...) {
            error = std::current_exception();
        }
        // Comes before this task's own report, so a new request posted by its completion is not
        // failed along with the old ones.
        if (error && task.request && ServerFailed(error))
            FailQueuedRequests(error);
        Report(std::move(task.done), error);
    }
}

void LedgerThread::FailQueuedRequests(std::exception_ptr error) {
    // Moved out under the lock and reported after it, in queue order.
    std::deque<Task> failed;
    {
        const std::lock_guard lock(mutex_);
        for (auto it = tasks_.begin(); it != tasks_.end();) {
            if (!it->request) {
                ++it;
                continue;
            }
            failed.push_back(std::move(*it));
            it = tasks_.erase(it);
        }
    }
    for (Task &task : failed)
        Report(std::move(task.done), error);
}

void LedgerThread::Report(Done done, std::exception_ptr error) {
    if (!done)
        return;
    QMetaObject::invokeMethod(
        &context_, [done = std::move(done), error] { done(error); }, Qt::QueuedConnection);
}

} // namespace kestrane::station
