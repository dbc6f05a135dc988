#pragma once
// The dashboard's HTTP server: the page, its script and style (built into the program), and
// the figures' API. A ConnectionGate holds every connection until its client has sent a whole
// request head; only then does a worker read and answer it with the HTTP library, so that a
// slow, silent or hostile client costs a socket, never a worker. GET and HEAD only, Host one
// of the dashboard's own names, every request bounded in size and time. No request reaches
// the file system, and nothing of a request goes into SQL text. /metrics gives the figures to
// Prometheus under the same rules.

#include "dashboard/figures_cache.h"
#include "dashboard/host_names.h"
#include "dashboard/listen_address.h"

#include <QDateTime>
#include <QList>
#include <QPair>
#include <QString>
#include <QTime>

#include <openssl/ssl.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace kestrane::station {

class BasicAuth;

// The limits of one connection and its requests.
struct HttpLimits {
    static constexpr int HeadBytes = 64 * 1024; // a request: its line, headers and any body
    static constexpr int Headers = 100;         // header fields of a request
    static constexpr int HeadMs = 10000;        // a request from its first byte to its end
    static constexpr int IdleMs = 5000;         // a connection's wait for its next request
    static constexpr int WriteMs = 10000;       // an answer, from its first byte to its last
    static constexpr int RequestsPerConnection = 100;
    static constexpr int Workers = 32;       // requests answered at once; more wait their turn
    static constexpr int PerPeer = 64;       // connections open at once from one address
    static constexpr int Connections = 8192; // connections open at once in all (and fds allow)
};

// The longest window the API reads.
inline constexpr int MaxWindowDays = 31;

// The window a request of the figures asks for: params are the query's, since and until as
// ledger::AskedWindow takes them (neither: the current shift, or day without shifts; since
// alone: until now; until alone: from the shift's start). nullopt with why for an unknown or
// repeated parameter, a time that is not one, since not before until, or a window longer than
// MaxWindowDays.
std::optional<ledger::Window> RequestedWindow(const QList<QPair<QString, QString>> &params,
                                              const QDateTime &now,
                                              const std::vector<QTime> &shifts, QString *why);

// Raises this process's limit of open files to its hard limit, so that the connections the
// server holds are bounded by its own limits first; the limit now in force.
long RaiseFileLimit();

class DashboardServer {
public:
    // The figures of a window for the client at peer (its address).
    using Figures = std::function<FiguresAnswer(const ledger::Window &, const std::string &peer)>;
    // The metrics' exposition (FiguresAnswer's body: Prometheus' text format).
    using Metrics = std::function<FiguresAnswer()>;

    struct Options {
        std::vector<QTime> shifts;
        int refreshS = 5;
        QStringList allowHosts;          // names the page may be reached by, beyond its own
        std::shared_ptr<SSL_CTX> tls;    // serves HTTPS with it; null: plain HTTP
        std::shared_ptr<BasicAuth> auth; // asks for a login; null: none
        Metrics metrics;                 // serves /metrics with it; null: not served
    };

    DashboardServer(Figures figures, Options options);
    ~DashboardServer();
    DashboardServer(const DashboardServer &) = delete;
    DashboardServer &operator=(const DashboardServer &) = delete;

    // Binds the listening socket: the port bound, or 0 with why.
    quint16 Bind(const ListenAddress &address, QString *why);
    // Serves on threads of its own until Stop; returns at once.
    void Start();
    // Stops taking connections and waits for the requests under way (each bounded).
    void Stop();

private:
    class Http;
    std::unique_ptr<Http> http_;
    std::thread thread_;
};

} // namespace kestrane::station
