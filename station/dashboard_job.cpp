#include "dashboard_job.h"

#include "dashboard_server.h"
#include "figures_reader.h"
#include "listen_address.h"
#include "signal_stop.h"
#include "timer_scale.h"

#include <QEventLoop>

#include <algorithm>

namespace kestrane::station {

namespace {

struct DashboardOptions {
    ListenAddress address;
    std::vector<QTime> shifts;
    int refreshS = DefaultRefreshS;
};

// The dashboard's own options, or the usage error's text.
std::optional<DashboardOptions> ReadOptions(const Invocation &call, QString *why) {
    DashboardOptions options;
    const auto address = ParseListenAddress(call.Value(QStringLiteral("listen")), why);
    if (!address) {
        *why = QStringLiteral("--listen: ") + *why;
        return std::nullopt;
    }
    options.address = *address;
    if (call.IsSet(QStringLiteral("shifts"))) {
        const auto shifts = ledger::ParseShiftStarts(call.Value(QStringLiteral("shifts")), why);
        if (!shifts) {
            *why = QStringLiteral("--shifts: ") + *why;
            return std::nullopt;
        }
        options.shifts = *shifts;
    }
    bool ok = false;
    options.refreshS = call.Value(QStringLiteral("refresh")).toInt(&ok);
    if (!ok || options.refreshS < 1 || options.refreshS > MaxRefreshS) {
        *why = QStringLiteral("--refresh needs whole seconds from 1 to %1").arg(MaxRefreshS);
        return std::nullopt;
    }
    return options;
}

} // namespace

int RunLedgerDashboard(const Invocation &call) {
    if (call.common.ledger.isEmpty())
        return call.Usage(QStringLiteral("give the ledger with --ledger URI"));
    QString why;
    const std::optional<DashboardOptions> options = ReadOptions(call, &why);
    if (!options)
        return call.Usage(why);
    // A station's bounds: a page waits for the ledger no longer than a station job does.
    ledger::LedgerBounds bounds;
    if (call.common.ledgerWaitMs > 0)
        bounds = {call.common.ledgerWaitMs, call.common.ledgerWaitMs};
    Output &out = call.out;
    out.Start({}, call.job.name);

    FiguresReader reader(call.common.ledger, bounds, [&out](const QString &why) {
        out.Notice(why.isEmpty() ? QStringLiteral("the ledger answers again")
                                 : QStringLiteral("the ledger cannot be read, the page says so "
                                                  "until it can: ") +
                                       why);
    });
    // Browsers a refresh apart share a read: half the period keeps the figures fresh enough.
    const std::chrono::milliseconds keep(qRound(options->refreshS * 500 * TimerScale()));
    FiguresCache cache([&reader](const ledger::Window &window) { return reader.Read(window); },
                       keep);
    DashboardServer server([&cache](const ledger::Window &window) { return cache.Get(window); },
                           options->shifts, options->refreshS);
    const quint16 port = server.Bind(options->address, &why);
    if (port == 0) {
        out.RunError(QStringLiteral("listen_error"), why);
        return ExitListenError;
    }
    // Stopping is set up before anyone learns the address, so a signal right after it ends
    // the run cleanly.
    QEventLoop loop;
    const SignalStop stop([&loop] { loop.quit(); });
    server.Start();
    const QString url = options->address.Url(port);
    if (!options->address.loopback)
        out.Notice(QStringLiteral("listening on %1, not only on this machine: the page has no "
                                  "login, everyone who reaches this address sees the figures")
                       .arg(options->address.host));
    out.Event({{"event", "listening"},
               {"url", url},
               {"address", options->address.host},
               {"port", port},
               {"loopback", options->address.loopback}},
              QStringLiteral("the line's figures at %1 (SIGINT or SIGTERM stops)").arg(url));
    loop.exec();
    // A request waiting for the ledger is answered at once, and the workers end.
    reader.Stop();
    server.Stop();
    return ExitOk;
}

} // namespace kestrane::station
