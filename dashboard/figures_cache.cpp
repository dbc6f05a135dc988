#include "dashboard/figures_cache.h"

namespace kestrane::station {

FiguresAnswer FiguresCache::Get(const ledger::Window &window) {
    const Key key{window.since.toMSecsSinceEpoch(), window.until.toMSecsSinceEpoch()};
    // A read that ends after this request came is as new as one of its own.
    const Clock::time_point asked = Clock::now();
    std::unique_lock lock(mutex_);
    for (;;) {
        const auto kept = kept_.find(key);
        if (kept != kept_.end() &&
            (kept->second.at >= asked || Clock::now() - kept->second.at < keep_))
            return kept->second.answer;
        if (!reading_.contains(key))
            break;
        if (waiting_ == StaleWhileReading && kept != kept_.end())
            return kept->second.answer;
        done_.wait(lock);
    }
    reading_.insert(key);
    lock.unlock();
    FiguresAnswer answer;
    try {
        answer = reader_(window);
    } catch (...) {
        lock.lock();
        reading_.erase(key);
        done_.notify_all();
        throw;
    }
    lock.lock();
    reading_.erase(key);
    const Clock::time_point now = Clock::now();
    // Windows nobody asked for again are let go, so that distinct windows cannot pile up.
    std::erase_if(kept_, [&](const auto &entry) {
        return entry.first != key && now - entry.second.at >= keep_;
    });
    kept_[key] = {answer, now};
    done_.notify_all();
    return answer;
}

} // namespace kestrane::station
