#include "dashboard_server.h"

#include "figures_reader.h"
#include "timer_scale.h"

#include <QFile>
#include <QUrlQuery>

#include <httplib.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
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
// malformed request line, a URI too long): its connection loop then ends the connection.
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

// A connection's reading and writing, each request and its answer under deadlines of their
// own, the reading also under HeadBytes a request: the library reads a header line whole
// before it checks its length, so without this a client sending one endless line would fill
// the memory. Reads are buffered (the library asks for a byte at a time); what a client sent
// ahead is kept for its next request.
class BoundedStream final : public httplib::Stream {
public:
    BoundedStream(int fd, const std::atomic<bool> &stopping) : fd_(fd), stopping_(stopping) {}

    // Starts the limits of the next request.
    void NextRequest() {
        readBy_ = SteadyClock::now() + Limit(HttpLimits::HeadMs);
        writeBy_.reset();
        left_ = HttpLimits::HeadBytes;
    }
    // True when bytes of the client's are here already.
    bool Pending() const { return begin_ < end_; }

    bool is_readable() const override {
        return Pending() || Ready(fd_, POLLIN, readBy_, stopping_);
    }
    bool is_writable() const override { return Ready(fd_, POLLOUT, WriteBy(), stopping_); }

    ssize_t read(char *ptr, size_t size) override {
        if (left_ == 0)
            return -1;
        if (!Pending()) {
            if (!Ready(fd_, POLLIN, readBy_, stopping_))
                return -1;
            const ssize_t n = ::recv(fd_, buffer_.data(), buffer_.size(), 0);
            if (n <= 0)
                return n;
            begin_ = 0;
            end_ = size_t(n);
        }
        const size_t n = std::min({size, left_, end_ - begin_});
        std::memcpy(ptr, buffer_.data() + begin_, n);
        begin_ += n;
        left_ -= n;
        return ssize_t(n);
    }
    ssize_t write(const char *ptr, size_t size) override {
        if (!is_writable())
            return -1;
        return ::send(fd_, ptr, size, MSG_NOSIGNAL);
    }
    void get_remote_ip_and_port(std::string &ip, int &port) const override {
        Address(fd_, true, ip, port);
    }
    void get_local_ip_and_port(std::string &ip, int &port) const override {
        Address(fd_, false, ip, port);
    }
    socket_t socket() const override { return fd_; }

private:
    // The answer's deadline runs from its first write.
    SteadyClock::time_point WriteBy() const {
        if (!writeBy_)
            writeBy_ = SteadyClock::now() + Limit(HttpLimits::WriteMs);
        return *writeBy_;
    }

    const int fd_;
    const std::atomic<bool> &stopping_;
    SteadyClock::time_point readBy_;
    mutable std::optional<SteadyClock::time_point> writeBy_;
    size_t left_ = 0;
    std::array<char, 4096> buffer_{};
    size_t begin_ = 0, end_ = 0;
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

// The reason a bind failed: the library does not say, so a socket of our own tries.
QString BindFailure(const ListenAddress &address) {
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
    const int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return QString::fromLocal8Bit(std::strerror(errno));
    const int yes = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    const bool bound = ::bind(fd, reinterpret_cast<sockaddr *>(&storage), size) == 0;
    const int error = errno;
    ::close(fd);
    return bound ? QStringLiteral("the address cannot be bound")
                 : QString::fromLocal8Bit(std::strerror(error));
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

class DashboardServer::Http : public httplib::Server {
public:
    Http(Figures figures, std::vector<QTime> shifts, int refreshS)
        : figures_(std::move(figures)), shifts_(std::move(shifts)) {
        for (const Asset &asset : Assets)
            assets_.push_back(LoadAsset(asset.resource, refreshS));
        // The library asks for its queue once its loop runs, when stop() starts to work.
        new_task_queue = [this] {
            LoopKnown();
            return new httplib::ThreadPool(HttpLimits::Workers);
        };
        // What the answers announce; process_and_close_socket keeps to it.
        set_keep_alive_max_count(HttpLimits::RequestsPerConnection);
        set_keep_alive_timeout(std::max<time_t>(1, Limit(HttpLimits::IdleMs).count() / 1000));
        set_default_headers({{"Content-Security-Policy", "default-src 'self'"},
                             {"X-Content-Type-Options", "nosniff"},
                             {"Referrer-Policy", "no-referrer"},
                             {"X-Frame-Options", "DENY"}});
        // SO_REUSEADDR only: the library's default also sets SO_REUSEPORT, with which a second
        // server on the same port would share its connections instead of failing to bind.
        set_socket_options([](socket_t sock) {
            const int yes = 1;
            ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        });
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

    void Stopping() { stopping_ = true; }

    // The serving loop runs, or has returned without running.
    void LoopKnown() {
        {
            const std::lock_guard lock(loopMutex_);
            loopKnown_ = true;
        }
        loopChanged_.notify_all();
    }
    void WaitForLoop() {
        std::unique_lock lock(loopMutex_);
        loopChanged_.wait(lock, [this] { return loopKnown_; });
    }

private:
    void Answer(const httplib::Request &request, httplib::Response &response) {
        if (request.method != "GET" && request.method != "HEAD") {
            response.set_header("Allow", "GET, HEAD");
            Refuse(response, 405, "method_not_allowed",
                   QStringLiteral("only GET and HEAD are served"));
            return;
        }
        // The library adds the peer's address and port to the fields it read.
        if (request.headers.size() > size_t(HttpLimits::Headers) + 2) {
            Refuse(response, 431, "header_fields_too_large",
                   QStringLiteral("at most %1 header fields").arg(HttpLimits::Headers));
            return;
        }
        if (request.path == "/api/figures") {
            AnswerFigures(request, response);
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

    void AnswerFigures(const httplib::Request &request, httplib::Response &response) {
        response.set_header("Cache-Control", "no-store");
        QString why;
        const std::optional<ledger::Window> window =
            RequestedWindow(Params(request), QDateTime::currentDateTime(), shifts_, &why);
        if (!window) {
            Refuse(response, 400, "bad_request", why);
            return;
        }
        const FiguresAnswer answer = figures_(*window);
        Json(response, answer.status, answer.body);
    }

    // Serves one connection: requests one after another while it keeps them coming, each
    // under the limits of a BoundedStream.
    bool process_and_close_socket(socket_t sock) override {
        bool ok = false;
        BoundedStream stream(sock, stopping_);
        for (int served = 0; served < HttpLimits::RequestsPerConnection; ++served) {
            const auto idleBy = SteadyClock::now() + Limit(HttpLimits::IdleMs);
            if (!stream.Pending() && !Ready(sock, POLLIN, idleBy, stopping_))
                break;
            stream.NextRequest();
            refused = false;
            bool closed = false;
            bool hasBody = false;
            ok = process_request(stream, served + 1 == HttpLimits::RequestsPerConnection, closed,
                                 [&hasBody](httplib::Request &request) {
                                     // A body is never read: the connection ends with the
                                     // answer, before its bytes could pass for a request.
                                     hasBody = request.has_header("Transfer-Encoding") ||
                                               (request.has_header("Content-Length") &&
                                                request.get_header_value("Content-Length") != "0");
                                     if (hasBody) {
                                         request.headers.erase("Connection");
                                         request.set_header("Connection", "close");
                                     }
                                 });
            if (!ok || closed)
                break;
            if (hasBody || refused) {
                Linger(sock);
                break;
            }
        }
        ::shutdown(sock, SHUT_RDWR);
        ::close(sock);
        return ok;
    }

    // Ends a connection whose client may still be sending (a body, the rest of a request
    // too large): a close with unread bytes would reset the connection and could throw away
    // the answer before the client read it. So the sending side closes first, and what still
    // comes is read and dropped for a bounded while.
    void Linger(int sock) {
        ::shutdown(sock, SHUT_WR);
        const auto until = SteadyClock::now() + Limit(LingerMs);
        char buffer[4096];
        for (int drained = 0; drained < LingerBytes && Ready(sock, POLLIN, until, stopping_);) {
            const ssize_t n = ::recv(sock, buffer, sizeof buffer, 0);
            if (n <= 0)
                return;
            drained += int(n);
        }
    }
    static constexpr int LingerMs = 1000;
    static constexpr int LingerBytes = 1024 * 1024;

    const Figures figures_;
    const std::vector<QTime> shifts_;
    std::vector<QByteArray> assets_;
    std::atomic<bool> stopping_ = false;
    std::mutex loopMutex_;
    std::condition_variable loopChanged_;
    bool loopKnown_ = false;
};

DashboardServer::DashboardServer(Figures figures, std::vector<QTime> shifts, int refreshS)
    : http_(std::make_unique<Http>(std::move(figures), std::move(shifts), refreshS)) {}

DashboardServer::~DashboardServer() {
    Stop();
}

quint16 DashboardServer::Bind(const ListenAddress &address, QString *why) {
    const std::string host = address.host.toStdString();
    int port = address.port;
    if (port == 0)
        port = http_->bind_to_any_port(host);
    else if (!http_->bind_to_port(host, port))
        port = -1;
    if (port > 0)
        return quint16(port);
    *why = QStringLiteral("cannot listen on %1: %2")
               .arg(address.Url(address.port), BindFailure(address));
    return 0;
}

void DashboardServer::Start() {
    thread_ = std::thread([this] {
        http_->listen_after_bind();
        http_->LoopKnown();
    });
}

void DashboardServer::Stop() {
    if (!thread_.joinable())
        return;
    http_->Stopping();
    // The library's stop() does nothing before its loop runs: a Stop right after Start (a
    // signal as soon as the address is known) would leave the loop running for ever.
    http_->WaitForLoop();
    http_->stop();
    thread_.join();
}

} // namespace kestrane::station
