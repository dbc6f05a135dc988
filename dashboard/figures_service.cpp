/*
 * Sends a request for figures one of two ways. The current shift's window goes straight to its own
 * cache; another window is counted in by Admit, answered through the second cache and counted out
 * by Leave. That cache reads through ReadOther, which borrows a free session for the length of one
 * read. One mutex guards the counts and the busy flags, and it is not held while a session reads.
 */
#include "dashboard/figures_service.h"

#include "dashboard/figures_reader.h"

namespace kestrane::station {

// busy_ is sized from the member sessions_, as the parameter has been moved from by then.
FiguresService::FiguresService(Reader current, std::vector<Reader> sessions,
                               std::chrono::milliseconds keep, std::vector<QTime> shifts)
    : sessions_(std::move(sessions)), shifts_(std::move(shifts)),
      current_(std::move(current), keep, FiguresCache::StaleWhileReading),
      others_([this](const ledger::Window &window) { return ReadOther(window); }, keep),
      busy_(sessions_.size(), false) {}

FiguresAnswer FiguresService::Get(const ledger::Window &window, const std::string &peer) {
    const ledger::Window current = ledger::CurrentShift(QDateTime::currentDateTime(), shifts_);
    if (window.since == current.since && window.until == current.until)
        return current_.Get(window);
    if (auto refused = Admit(peer))
        return *refused;
    FiguresAnswer answer;
    try {
        answer = others_.Get(window);
    } catch (...) {
        // A request counted in must be counted out on a throw too, or its client would keep a
        // place taken.
        Leave(peer);
        throw;
    }
    Leave(peer);
    return answer;
}

std::optional<FiguresAnswer> FiguresService::Admit(const std::string &peer) {
    const std::lock_guard lock(mutex_);
    // A new peer gets an entry of 0 here, which the 503 below erases again.
    int &mine = perClient_[peer];
    if (mine >= WindowLimits::PerClient)
        return FiguresAnswer{429, ErrorJson(QStringLiteral("too_many_requests"),
                                            QStringLiteral("at most %1 windows other than the "
                                                           "current shift's at once per client")
                                                .arg(WindowLimits::PerClient))};
    // With two sessions and a queue of 6, the ninth request at once is refused.
    if (admitted_ >= int(sessions_.size()) + WindowLimits::Queue) {
        if (mine == 0)
            perClient_.erase(peer);
        return FiguresAnswer{503, ErrorJson(QStringLiteral("busy"),
                                            QStringLiteral("the ledger is reading other windows "
                                                           "for others; try again in a while"))};
    }
    ++mine;
    ++admitted_;
    return std::nullopt;
}

void FiguresService::Leave(const std::string &peer) {
    const std::lock_guard lock(mutex_);
    --admitted_;
    const auto found = perClient_.find(peer);
    if (found != perClient_.end() && --found->second <= 0)
        perClient_.erase(found);
}

FiguresAnswer FiguresService::ReadOther(const ledger::Window &window) {
    size_t session = 0;
    {
        std::unique_lock lock(mutex_);
        // Admission bounds the waiting: at most Queue requests wait here.
        freed_.wait(lock, [this, &session] {
            // Leaves the index of the free session in session; the lock is still held when it is
            // marked busy.
            for (session = 0; session < busy_.size(); ++session)
                if (!busy_[session])
                    return true;
            return false;
        });
        busy_[session] = true;
    }
    const auto release = [this, session] {
        {
            const std::lock_guard lock(mutex_);
            busy_[session] = false;
        }
        // One freed session serves one waiter, so waking one is enough.
        freed_.notify_one();
    };
    try {
        FiguresAnswer answer = sessions_[session](window);
        release();
        return answer;
    } catch (...) {
        release();
        throw;
    }
}

} // namespace kestrane::station
