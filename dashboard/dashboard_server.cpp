#include "dashboard/dashboard_server.h"

#include "dashboard/basic_auth.h"
#include "dashboard/connection_gate.h"
#include "dashboard/figures_reader.h"
#include "dashboard/metrics_text.h"
#include "seams/timer_scale.h"

#include <QFile>
#include <QUrlQuery>

#include <httplib.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>

namespace kestrane::station {

namespace {

using SteadyClock = std::chrono::steady_clock;

const char *const JsonType = "application/json; charset=utf-8";
// A wait for a socket is cut into slices this long, so that a stopping server ends it soon.
constexpr int SliceMs = 100;

// A limit's time as the server applies it (tests shorten it, timer_scale.h).
std::chrono::milliseconds Limit(int ms) {
    return std::chrono::milliseconds(std::max(1, qRound(ms * TimerScale())));
}

// Set on a worker thread when the library refused the request it could not read (a
// malformed request line, a URI too long): its connection then ends.
thread_local bool refused = false;

// What a page of the dashboard is made of, built into the program.
struct Asset {
    const char *path;
    const char *resource;
    const char *type;
};
constexpr Asset Assets[] = {
    {"/", ":/dashboard/index.html", "text/html; charset=utf-8"},
    {"/dashboard.js", ":/dashboard/dashboard.js", "text/javascript; charset=utf-8"},
    {"/dashboard.css", ":/dashboard/dashboard.css", "text/css; charset=utf-8"},
};

// Every answer's headers: the page takes nothing from elsewhere and is framed by no one.
const httplib::Headers SecurityHeaders{{"Content-Security-Policy", "default-src 'self'"},
                                       {"X-Content-Type-Options", "nosniff"},
                                       {"Referrer-Policy", "no-referrer"},
                                       {"X-Frame-Options", "DENY"}};

std::string Bytes(const QByteArray &bytes) {
    return bytes.toStdString();
}

// Waits until fd is ready for events, the deadline passes or stopping says so; true when
// ready (or closed or failed, which the next call then reports).
bool Ready(int fd, short events, SteadyClock::time_point deadline,
           const std::atomic<bool> &stopping) {
    for (;;) {
        if (stopping)
            return false;
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now())
                .count();
        if (left <= 0)
            return false;
        pollfd socket{fd, events, 0};
        const int ready = ::poll(&socket, 1, int(std::min<qint64>(left, SliceMs)));
        if (ready > 0)
            return true;
        if (ready < 0 && errno != EINTR)
            return false;
    }
}

void Address(int fd, bool peer, std::string &ip, int &port) {
    sockaddr_storage address{};
    socklen_t size = sizeof address;
    const int got = peer ? ::getpeername(fd, reinterpret_cast<sockaddr *>(&address), &size)
                         : ::getsockname(fd, reinterpret_cast<sockaddr *>(&address), &size);
    char text[INET6_ADDRSTRLEN] = {};
    if (got != 0)
        return;
    if (address.ss_family == AF_INET) {
        const auto *v4 = reinterpret_cast<const sockaddr_in *>(&address);
        ::inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text);
        port = ntohs(v4->sin_port);
    } else if (address.ss_family == AF_INET6) {
        const auto *v6 = reinterpret_cast<const sockaddr_in6 *>(&address);
        ::inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text);
        port = ntohs(v6->sin6_port);
    }
    ip = text;
}

// A connection's request as the library reads it: first the bytes the gate read ahead, then
// the socket's (plain or TLS, non-blocking), the reading under the head's deadline and size,
// the answer's writing under a deadline of its own.
class ChannelStream final : public httplib::Stream {
public:
    ChannelStream(HttpChannel &channel, const std::atomic<bool> &stopping)
        : channel_(channel), stopping_(stopping),
          readBy_(channel.started + Limit(HttpLimits::HeadMs)) {}

    // Gives the bytes not taken back to the channel, for its next request.
    ~ChannelStream() override { channel_.ahead.erase(0, taken_); }

    bool is_readable() const override {
        return taken_ < channel_.ahead.size() || Ready(channel_.Fd(), POLLIN, readBy_, stopping_);
    }
    bool is_writable() const override {
        return Ready(channel_.Fd(), POLLOUT, WriteBy(), stopping_);
    }

    ssize_t read(char *ptr, size_t size) override {
        if (taken_ >= channel_.ahead.size() && !Fill())
            return -1;
        const size_t n = std::min(size, channel_.ahead.size() - taken_);
        std::memcpy(ptr, channel_.ahead.data() + taken_, n);
        taken_ += n;
        return ssize_t(n);
    }
    ssize_t write(const char *ptr, size_t size) override {
        for (;;) {
            Io io = Io::Done;
            const ssize_t n = channel_.Write(ptr, size, &io);
            if (n >= 0)
                return n;
            if (io == Io::Failed || io == Io::Closed)
                return -1;
            if (!Ready(channel_.Fd(), io == Io::WantRead ? POLLIN : POLLOUT, WriteBy(), stopping_))
                return -1;
        }
    }
    void get_remote_ip_and_port(std::string &ip, int &port) const override {
        Address(channel_.Fd(), true, ip, port);
    }
    void get_local_ip_and_port(std::string &ip, int &port) const override {
        Address(channel_.Fd(), false, ip, port);
    }
    socket_t socket() const override { return channel_.Fd(); }

private:
    // More of the client's bytes, within the head's size and deadline.
    bool Fill() {
        if (channel_.ahead.size() >= size_t(HttpLimits::HeadBytes))
            return false;
        char buffer[4096];
        for (;;) {
            Io io = Io::Done;
            const ssize_t n = channel_.Read(buffer, sizeof buffer, &io);
            if (n > 0) {
                channel_.ahead.append(buffer, size_t(n));
                return true;
            }
            if (io == Io::Failed || io == Io::Closed)
                return false;
            if (!Ready(channel_.Fd(), io == Io::WantWrite ? POLLOUT : POLLIN, readBy_, stopping_))
                return false;
        }
    }
    // The answer's deadline runs from its first write.
    SteadyClock::time_point WriteBy() const {
        if (!writing_)
            writeBy_ = SteadyClock::now() + Limit(HttpLimits::WriteMs);
        writing_ = true;
        return writeBy_;
    }

    HttpChannel &channel_;
    const std::atomic<bool> &stopping_;
    const SteadyClock::time_point readBy_;
    mutable SteadyClock::time_point writeBy_{};
    mutable bool writing_ = false;
    size_t taken_ = 0;
};

QByteArray LoadAsset(const char *resource, int refreshS) {
    QFile file(QString::fromLatin1(resource));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    QByteArray bytes = file.readAll();
    // The page learns its refresh period from its own markup: no inline script.
    bytes.replace("@REFRESH_S@", QByteArray::number(refreshS));
    return bytes;
}

void Json(httplib::Response &response, int status, const QByteArray &body) {
    response.status = status;
    response.set_content(Bytes(body), JsonType);
}

void Refuse(httplib::Response &response, int status, const char *code, const QString &message) {
    Json(response, status, ErrorJson(QLatin1String(code), message));
}

// The query of a request as the library decoded it, in Qt's types.
QList<QPair<QString, QString>> Params(const httplib::Request &request) {
    QList<QPair<QString, QString>> params;
    for (const auto &[name, value] : request.params)
        params.append({QString::fromStdString(name), QString::fromStdString(value)});
    return params;
}

// A listening socket on address (non-blocking), or -1 with why. SO_REUSEADDR only: with
// SO_REUSEPORT a second server on the same port would share its connections instead of
// failing to bind.
int Listen(const ListenAddress &address, QString *why) {
    sockaddr_storage storage{};
    socklen_t size = 0;
    const bool v6 = address.host.contains(u':');
    if (v6) {
        auto *in6 = reinterpret_cast<sockaddr_in6 *>(&storage);
        in6->sin6_family = AF_INET6;
        in6->sin6_port = htons(address.port);
        ::inet_pton(AF_INET6, address.host.toLatin1().constData(), &in6->sin6_addr);
        size = sizeof *in6;
    } else {
        auto *in4 = reinterpret_cast<sockaddr_in *>(&storage);
        in4->sin_family = AF_INET;
        in4->sin_port = htons(address.port);
        ::inet_pton(AF_INET, address.host.toLatin1().constData(), &in4->sin_addr);
        size = sizeof *in4;
    }
    const int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        *why = QString::fromLocal8Bit(std::strerror(errno));
        return -1;
    }
    const int yes = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    if (v6)
        ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &yes, sizeof yes);
    if (::bind(fd, reinterpret_cast<sockaddr *>(&storage), size) != 0 ||
        ::listen(fd, SOMAXCONN) != 0) {
        *why = QString::fromLocal8Bit(std::strerror(errno));
        ::close(fd);
        return -1;
    }
    return fd;
}

quint16 BoundPort(int fd) {
    std::string ip;
    int port = 0;
    Address(fd, false, ip, port);
    return quint16(port);
}

// The answer to a head over HttpLimits::HeadBytes, which the library cannot read: 414 when
// its request line has no end within it, 431 when its header fields are too many bytes.
std::string Oversized(const std::string &head) {
    const bool line = head.find("\r\n") == std::string::npos;
    const int status = line ? 414 : 431;
    const QString what = line ? QStringLiteral("the request line is longer than %1 bytes")
                              : QStringLiteral("the request's header fields are longer than %1 "
                                               "bytes");
    const std::string body = Bytes(
        ErrorJson(line ? QStringLiteral("uri_too_long") : QStringLiteral("header_fields_too_large"),
                  what.arg(HttpLimits::HeadBytes)));
    std::string answer = "HTTP/1.1 " + std::to_string(status) + ' ' +
                         (line ? "URI Too Long" : "Request Header Fields Too Large") + "\r\n";
    for (const auto &[name, value] : SecurityHeaders)
        answer += name + ": " + value + "\r\n";
    answer += std::string("Content-Type: ") + JsonType +
              "\r\nContent-Length: " + std::to_string(body.size()) +
              "\r\nConnection: close\r\n\r\n" + body;
    return answer;
}

} // namespace

std::optional<ledger::Window> RequestedWindow(const QList<QPair<QString, QString>> &params,
                                              const QDateTime &now,
                                              const std::vector<QTime> &shifts, QString *why) {
    QString since, until; // null: not given
    for (const auto &[name, value] : params) {
        QString *given = name == QLatin1String("since")   ? &since
                         : name == QLatin1String("until") ? &until
                                                          : nullptr;
        if (!given) {
            *why = QStringLiteral("unknown parameter '%1' (since and until are known)").arg(name);
            return std::nullopt;
        }
        if (!given->isNull()) {
            *why = QStringLiteral("%1 is given twice").arg(name);
            return std::nullopt;
        }
        // Not null even when empty: an empty time is a malformed one, not a missing one.
        *given = value.isNull() ? QStringLiteral("") : value;
    }
    const std::optional<ledger::Window> window =
        ledger::AskedWindow(since, until, now, shifts, why);
    if (window && window->since.addDays(MaxWindowDays) < window->until) {
        *why = QStringLiteral("a window is at most %1 days").arg(MaxWindowDays);
        return std::nullopt;
    }
    return window;
}

long RaiseFileLimit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return 1024;
    if (limit.rlim_cur < limit.rlim_max) {
        rlimit raised{limit.rlim_max, limit.rlim_max};
        if (::setrlimit(RLIMIT_NOFILE, &raised) == 0)
            limit = raised;
    }
    return limit.rlim_cur == RLIM_INFINITY ? 1L << 20 : long(limit.rlim_cur);
}

class DashboardServer::Http : public httplib::Server {
public:
    Http(Figures figures, DashboardServer::Options options)
        : figures_(std::move(figures)), options_(std::move(options)) {
        for (const Asset &asset : Assets)
            assets_.push_back(LoadAsset(asset.resource, options_.refreshS));
        // What the answers announce: the gate and the workers keep to it.
        set_keep_alive_max_count(HttpLimits::RequestsPerConnection);
        set_keep_alive_timeout(std::max<time_t>(1, Limit(HttpLimits::IdleMs).count() / 1000));
        set_default_headers(SecurityHeaders);
        // No request has a body for us; one that sends more than this is refused (413).
        set_payload_max_length(1024);
        set_pre_routing_handler(
            [this](const httplib::Request &request, httplib::Response &response) {
                Answer(request, response);
                return HandlerResponse::Handled;
            });
        // The library's own refusals (a malformed request line, a URI too long) in our form.
        set_error_handler(
            HandlerWithResponse([](const httplib::Request &, httplib::Response &response) {
                if (!response.body.empty())
                    return HandlerResponse::Unhandled;
                refused = true;
                // The bytes after a request that could not be read are not to be trusted.
                response.set_header("Connection", "close");
                Refuse(response, response.status, "bad_request",
                       QStringLiteral("the request is not one this server reads (HTTP %1)")
                           .arg(response.status));
                return HandlerResponse::Handled;
            }));
    }

    quint16 Bind(const ListenAddress &address, QString *why) {
        hosts_ = std::make_unique<HostNames>(address, options_.allowHosts);
        listenFd_ = Listen(address, why);
        return listenFd_ < 0 ? 0 : BoundPort(listenFd_);
    }

    // The gate on the calling thread until Stop.
    void Run() {
        const long files = RaiseFileLimit();
        // Each connection is one descriptor; the rest is kept for the ledger and the program.
        const int connections = int(std::clamp<long>(files - 64, 16, HttpLimits::Connections));
        gate_ = std::make_unique<ConnectionGate>(
            listenFd_, options_.tls.get(),
            GateLimits{int(Limit(HttpLimits::HeadMs).count()),
                       int(Limit(HttpLimits::IdleMs).count()), HttpLimits::HeadBytes,
                       HttpLimits::PerPeer, connections},
            [this](std::unique_ptr<HttpChannel> channel, bool overflow) {
                workers_.enqueue([this, raw = channel.release(), overflow] {
                    Serve(std::unique_ptr<HttpChannel>(raw), overflow);
                });
            });
        {
            const std::lock_guard lock(gateMutex_);
            gateReady_ = true;
        }
        gateChanged_.notify_all();
        if (!stopping_)
            gate_->Run();
    }

    void Stop() {
        stopping_ = true;
        std::unique_lock lock(gateMutex_);
        gateChanged_.wait(lock, [this] { return gateReady_; });
        gate_->Stop();
    }

    // After Run returned: the requests under way end (each bounded), then the listener.
    void Finish() {
        if (finished_)
            return;
        finished_ = true;
        workers_.shutdown();
        if (listenFd_ >= 0)
            ::close(listenFd_);
        listenFd_ = -1;
    }

private:
    void Answer(const httplib::Request &request, httplib::Response &response) {
        // The library adds the peer's address and port to the fields it read.
        if (request.headers.size() > size_t(HttpLimits::Headers) + 2) {
            Refuse(response, 431, "header_fields_too_large",
                   QStringLiteral("at most %1 header fields").arg(HttpLimits::Headers));
            return;
        }
        if (const QString malformed = Malformed(request); !malformed.isEmpty()) {
            response.set_header("Connection", "close");
            Refuse(response, 400, "bad_request", malformed);
            return;
        }
        // Browsers always name the host; an HTTP/1.0 client without one is no browser that a
        // foreign page could steer.
        if (request.has_header("Host") && !hosts_->Allows(request.get_header_value("Host"))) {
            Refuse(response, 421, "misdirected_request",
                   QStringLiteral("this server does not answer to that name (Host); its "
                                  "operator can allow it with --allow-host"));
            return;
        }
        if (request.method != "GET" && request.method != "HEAD") {
            response.set_header("Allow", "GET, HEAD");
            Refuse(response, 405, "method_not_allowed",
                   QStringLiteral("only GET and HEAD are served"));
            return;
        }
        if (!LoggedIn(request, response))
            return;
        if (request.path == "/api/figures") {
            AnswerFigures(request, response);
            return;
        }
        if (request.path == "/metrics" && options_.metrics) {
            AnswerMetrics(response);
            return;
        }
        for (size_t i = 0; i < std::size(Assets); ++i)
            if (request.path == Assets[i].path) {
                response.set_header("Cache-Control", "no-cache");
                response.set_content(Bytes(assets_[i]), Assets[i].type);
                return;
            }
        Refuse(response, 404, "not_found", QStringLiteral("no such page"));
    }

    // Why request is not one HTTP/1.1 allows (empty when it is): a server that guessed what
    // it means could read it otherwise than a proxy in front of it.
    static QString Malformed(const httplib::Request &request) {
        const size_t hosts = request.get_header_value_count("Host");
        if (hosts == 0 && request.version == "HTTP/1.1")
            return QStringLiteral("an HTTP/1.1 request names its Host");
        if (hosts > 1)
            return QStringLiteral("Host is given more than once");
        if (request.get_header_value_count("Content-Length") > 1)
            return QStringLiteral("Content-Length is given more than once");
        return {};
    }

    bool LoggedIn(const httplib::Request &request, httplib::Response &response) {
        if (!options_.auth)
            return true;
        switch (options_.auth->Check(request.get_header_value("Authorization"))) {
        case BasicAuth::Allowed:
            return true;
        case BasicAuth::Busy:
            response.set_header("Retry-After", "1");
            Refuse(response, 503, "busy", QStringLiteral("too many logins at once; try again"));
            return false;
        case BasicAuth::Denied:
            break;
        }
        response.set_header("WWW-Authenticate",
                            "Basic realm=\"kestrane dashboard\", charset=\"UTF-8\"");
        Refuse(response, 401, "unauthorized",
               QStringLiteral("log in with a user of the dashboard's web configuration"));
        return false;
    }

    void AnswerFigures(const httplib::Request &request, httplib::Response &response) {
        response.set_header("Cache-Control", "no-store");
        QString why;
        const std::optional<ledger::Window> window =
            RequestedWindow(Params(request), QDateTime::currentDateTime(), options_.shifts, &why);
        if (!window) {
            Refuse(response, 400, "bad_request", why);
            return;
        }
        const FiguresAnswer answer = figures_(*window, request.remote_addr);
        if (answer.status == 429 || answer.status == 503)
            response.set_header("Retry-After", std::to_string(options_.refreshS));
        Json(response, answer.status, answer.body);
    }

    void AnswerMetrics(httplib::Response &response) {
        response.set_header("Cache-Control", "no-store");
        const FiguresAnswer answer = options_.metrics();
        response.status = answer.status;
        response.set_content(Bytes(answer.body), MetricsType);
    }

    // Answers one request of a connection whose head the gate read, then gives the connection
    // back to the gate to wait for its next one, or ends it.
    void Serve(std::unique_ptr<HttpChannel> channel, bool overflow) {
        if (stopping_)
            return;
        if (overflow) {
            WriteAll(*channel, Oversized(channel->ahead));
            Linger(*channel);
            return;
        }
        refused = false;
        bool closed = false;
        bool hasBody = false;
        const bool last = ++channel->served >= HttpLimits::RequestsPerConnection;
        bool ok = false;
        {
            ChannelStream stream(*channel, stopping_);
            ok = process_request(stream, last, closed, [&hasBody](httplib::Request &request) {
                Prepare(request, hasBody);
            });
        }
        if (!ok || stopping_)
            return;
        if (hasBody || refused) {
            Linger(*channel);
            return;
        }
        if (closed || last) {
            channel->ShutdownWrite();
            return;
        }
        gate_->Return(std::move(channel));
    }

    // Before the request is answered: a body is never read, so the connection ends with the
    // answer, before its bytes could pass for a request; and at most one byte range is
    // served, more get the whole answer (as HTTP allows), so that a few bytes of ranges
    // cannot ask for the answer a thousand times over.
    static void Prepare(httplib::Request &request, bool &hasBody) {
        hasBody = request.has_header("Transfer-Encoding") ||
                  request.get_header_value_count("Content-Length") > 1 ||
                  (request.has_header("Content-Length") &&
                   request.get_header_value("Content-Length") != "0");
        if (hasBody) {
            request.headers.erase("Connection");
            request.set_header("Connection", "close");
        }
        if (request.ranges.size() > 1)
            request.ranges.clear();
    }

    void WriteAll(HttpChannel &channel, const std::string &bytes) {
        ChannelStream stream(channel, stopping_);
        for (size_t sent = 0; sent < bytes.size();) {
            const ssize_t n = stream.write(bytes.data() + sent, bytes.size() - sent);
            if (n <= 0)
                return;
            sent += size_t(n);
        }
    }

    // Ends a connection whose client may still be sending (a body, the rest of a request
    // too large): a close with unread bytes would reset the connection and could throw away
    // the answer before the client read it. So the sending side closes first, and what still
    // comes is read and dropped for a bounded while.
    void Linger(HttpChannel &channel) {
        channel.ShutdownWrite();
        const auto until = SteadyClock::now() + Limit(LingerMs);
        char buffer[4096];
        for (int drained = 0; drained < LingerBytes;) {
            Io io = Io::Done;
            const ssize_t n = channel.Read(buffer, sizeof buffer, &io);
            if (n > 0) {
                drained += int(n);
                continue;
            }
            if (io == Io::Closed || io == Io::Failed ||
                !Ready(channel.Fd(), POLLIN, until, stopping_))
                return;
        }
    }
    static constexpr int LingerMs = 1000;
    static constexpr int LingerBytes = 1024 * 1024;

    const Figures figures_;
    const DashboardServer::Options options_;
    std::unique_ptr<HostNames> hosts_;
    std::vector<QByteArray> assets_;
    int listenFd_ = -1;
    std::atomic<bool> stopping_ = false;
    httplib::ThreadPool workers_{HttpLimits::Workers};
    std::unique_ptr<ConnectionGate> gate_;
    std::mutex gateMutex_;
    std::condition_variable gateChanged_;
    bool gateReady_ = false;
    bool finished_ = false;
};

DashboardServer::DashboardServer(Figures figures, Options options)
    : http_(std::make_unique<Http>(std::move(figures), std::move(options))) {}

DashboardServer::~DashboardServer() {
    Stop();
    http_->Finish();
}

quint16 DashboardServer::Bind(const ListenAddress &address, QString *why) {
    QString reason;
    const quint16 port = http_->Bind(address, &reason);
    if (port == 0)
        *why = QStringLiteral("cannot listen on %1: %2").arg(address.Url(address.port), reason);
    return port;
}

void DashboardServer::Start() {
    thread_ = std::thread([this] { http_->Run(); });
}

void DashboardServer::Stop() {
    if (!thread_.joinable())
        return;
    http_->Stop();
    thread_.join();
    http_->Finish();
}

} // namespace kestrane::station
