#include "station/line/dashboard_job.h"

#include "dashboard/basic_auth.h"
#include "dashboard/dashboard_server.h"
#include "dashboard/figures_reader.h"
#include "dashboard/figures_service.h"
#include "dashboard/host_names.h"
#include "dashboard/listen_address.h"
#include "dashboard/metrics_reader.h"
#include "dashboard/web_config.h"
#include "seams/timer_scale.h"
#include "station/run/service_notify.h"
#include "station/run/signal_stop.h"

#include <QEventLoop>

#include <algorithm>

namespace kestrane::station {

namespace {

struct DashboardOptions {
    ListenAddress address;
    std::vector<QTime> shifts;
    int refreshS = DefaultRefreshS;
    QStringList allowHosts;
    std::optional<WebConfig> web;
};

// The web configuration's file, or nullopt with why: read at start, never again. A login
// over plain HTTP beyond this machine would give its password to the network.
bool ReadWeb(const Invocation &call, DashboardOptions &options, QString *why) {
    if (!call.IsSet(QStringLiteral("web-config")))
        return true;
    options.web = ReadWebConfig(call.Value(QStringLiteral("web-config")), why);
    if (!options.web)
        return false;
    if (!options.web->users.empty() && !options.web->Tls() && !options.address.loopback) {
        *why = QStringLiteral("--web-config: a login over plain HTTP beyond this machine would "
                              "show its password to the network; give tls_server_config too, "
                              "or listen on a loopback address");
        return false;
    }
    return true;
}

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
    for (const QString &name : call.Values(QStringLiteral("allow-host"))) {
        if (!ValidHostName(name)) {
            *why =
                QStringLiteral("--allow-host: '%1' is not a host name or an IP address").arg(name);
            return std::nullopt;
        }
        options.allowHosts << name;
    }
    if (!ReadWeb(call, options, why))
        return std::nullopt;
    return options;
}

DashboardServer::Options ServerOptions(const DashboardOptions &options, QString *why) {
    DashboardServer::Options server{
        options.shifts, options.refreshS, options.allowHosts, {}, {}, {}};
    if (!options.web)
        return server;
    if (options.web->Tls() && !(server.tls = MakeTlsContext(*options.web, why)))
        return server;
    if (!options.web->users.empty())
        server.auth = std::make_shared<BasicAuth>(options.web->users);
    return server;
}

} // namespace

int RunLedgerDashboard(const Invocation &call) {
    if (call.common.ledger.isEmpty())
        return call.Usage(QStringLiteral("give the ledger with --ledger URI"));
    QString why;
    const std::optional<DashboardOptions> options = ReadOptions(call, &why);
    if (!options)
        return call.Usage(why);
    DashboardServer::Options serverOptions = ServerOptions(*options, &why);
    if (options->web && options->web->Tls() && !serverOptions.tls)
        return call.Usage(QStringLiteral("--web-config: ") + why);
    // A station's bounds: a page waits for the ledger no longer than a station job does.
    ledger::LedgerBounds bounds;
    if (call.common.ledgerWaitMs > 0)
        bounds = {call.common.ledgerWaitMs, call.common.ledgerWaitMs};
    Output &out = call.out;
    out.Start({}, call.job.name);

    // The current shift's figures on a session of their own, other windows on a few more.
    FiguresReader current(call.common.ledger, bounds, [&out](const QString &why) {
        out.Notice(why.isEmpty() ? QStringLiteral("the ledger answers again")
                                 : QStringLiteral("the ledger cannot be read, the page says so "
                                                  "until it can: ") +
                                       why);
    });
    std::vector<std::unique_ptr<FiguresReader>> others;
    std::vector<FiguresService::Reader> sessions;
    for (int i = 0; i < WindowLimits::Sessions; ++i) {
        others.push_back(std::make_unique<FiguresReader>(call.common.ledger, bounds));
        sessions.push_back([reader = others.back().get()](const ledger::Window &window) {
            return reader->Read(window);
        });
    }
    // Browsers a refresh apart share a read: half the period keeps the figures fresh enough.
    const std::chrono::milliseconds keep(qRound(options->refreshS * 500 * TimerScale()));
    FiguresService figures(
        [&current](const ledger::Window &window) { return current.Read(window); },
        std::move(sessions), keep, options->shifts);
    // Prometheus' scrapes on a session of their own, shared as the page's are: any number of
    // scrapers cost the ledger one read per period.
    MetricsReader metricsReader(call.common.ledger, bounds);
    FiguresCache metrics(
        [&metricsReader](const ledger::Window &shift) { return metricsReader.Read(shift); }, keep,
        FiguresCache::StaleWhileReading);
    serverOptions.metrics = [&metrics, shifts = options->shifts] {
        return metrics.Get(ledger::CurrentShift(QDateTime::currentDateTime(), shifts));
    };
    DashboardServer server(
        [&figures](const ledger::Window &window, const std::string &peer) {
            return figures.Get(window, peer);
        },
        serverOptions);
    const quint16 port = server.Bind(options->address, &why);
    if (port == 0) {
        out.RunError(ResultCode::ListenError, why);
        return ExitListenError;
    }
    // Stopping is set up before anyone learns the address, so a signal right after it ends
    // the run cleanly.
    QEventLoop loop;
    const SignalStop stop([&loop] { loop.quit(); });
    server.Start();
    const bool tls = serverOptions.tls != nullptr;
    const QString url = options->address.Url(port, tls);
    if (!options->address.loopback && !serverOptions.auth)
        out.Notice(QStringLiteral("listening on %1, not only on this machine: the page has no "
                                  "login, everyone who reaches this address sees the figures "
                                  "(--web-config gives it TLS and a login)")
                       .arg(options->address.host));
    out.Event({{"event", "listening"},
               {"url", url},
               {"address", options->address.host},
               {"port", port},
               {"loopback", options->address.loopback},
               {"tls", tls},
               {"login", serverOptions.auth != nullptr}},
              QStringLiteral("the line's figures at %1 (SIGINT or SIGTERM stops)").arg(url));
    // Run by systemd: ready once the page is served, and the watchdog fed from this loop.
    ServiceNotify service;
    service.Ready(QStringLiteral("serving the line's figures at %1").arg(url));
    loop.exec();
    service.Stopping(QStringLiteral("stopping: answering the requests under way"));
    // A request waiting for the ledger is answered at once, and the workers end.
    current.Stop();
    for (const auto &reader : others)
        reader->Stop();
    metricsReader.Stop();
    server.Stop();
    return ExitOk;
}

} // namespace kestrane::station
