#pragma once
// The figures' API behind the page. The current shift's figures (what the page asks for) come
// from a cache of their own, read on a ledger session of their own, so that the page is
// answered whatever else is asked. Every other window goes through a small pool of sessions
// with a short queue and a limit per client: past those it is refused at once (429 for the
// client over its limit, 503 when the queue is full), never left to pile up on the workers.

#include "dashboard/figures_cache.h"

#include <QTime>

#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace kestrane::station {

struct WindowLimits {
    static constexpr int Sessions = 2;  // ledger sessions for windows other than the current
    static constexpr int Queue = 6;     // such requests waiting for a session, beyond those
    static constexpr int PerClient = 2; // such requests of one client address at once
};

class FiguresService {
public:
    using Reader = FiguresCache::Reader;

    // current reads the current shift's window; sessions read other windows, one read at a
    // time each; keep as FiguresCache's; shifts as the server's.
    FiguresService(Reader current, std::vector<Reader> sessions, std::chrono::milliseconds keep,
                   std::vector<QTime> shifts);

    // The answer for window to the client at peer.
    FiguresAnswer Get(const ledger::Window &window, const std::string &peer);

private:
    FiguresAnswer ReadOther(const ledger::Window &window);
    // Counts a request of peer in, or says why not (429 or 503).
    std::optional<FiguresAnswer> Admit(const std::string &peer);
    void Leave(const std::string &peer);

    const std::vector<Reader> sessions_;
    const std::vector<QTime> shifts_;
    FiguresCache current_;
    FiguresCache others_;
    std::mutex mutex_;
    std::condition_variable freed_;
    std::vector<bool> busy_;
    std::map<std::string, int> perClient_;
    int admitted_ = 0;
};

} // namespace kestrane::station
