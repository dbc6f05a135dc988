#pragma once
// The dashboard's one session with the ledger: reads the figures of a window as the API's
// JSON, opening the session again after it was lost, and answers 503 with the reason while
// the ledger cannot be read. Every wait has the ledger's bounds; Stop ends a wait at once.

#include "dashboard/figures_bounds.h"
#include "dashboard/figures_cache.h"
#include "ledger/interrupter.h"
#include "ledger/pg_connection.h"

#include <QString>

#include <functional>
#include <mutex>

namespace kestrane::station {

// How many of the last results the page's table shows.
inline constexpr int DashboardRecentResults = FiguresBounds::Recent;

// The JSON body of an API error: {"error": code, "message": message}.
QByteArray ErrorJson(const QString &code, const QString &message);

class FiguresReader {
public:
    // changed: called (under the reader's lock) when the ledger goes out of reach, with why,
    // and when it is back, with an empty text; for the operator's notices.
    FiguresReader(QString conninfo, ledger::LedgerBounds bounds,
                  std::function<void(const QString &why)> changed = {});

    // Thread-safe: one read at a time on the one session.
    FiguresAnswer Read(const ledger::Window &window);
    // Ends a wait for the server at once, and every later one.
    void Stop() noexcept { interrupter_.Signal(); }

private:
    const QString conninfo_;
    ledger::Interrupter interrupter_;
    std::function<void(const QString &)> changed_;
    std::mutex mutex_;
    ledger::PgConnection connection_;
    bool reachable_ = true;
};

} // namespace kestrane::station
