#include "dashboard/connection_gate.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>

namespace kestrane::station {

namespace {

using Clock = std::chrono::steady_clock;

// How often deadlines are looked at, and how soon a Stop is seen.
constexpr int TickMs = 100;

// The peer's address as text ("127.0.0.1", "::1"), the unit of the limit per peer.
std::string PeerText(const sockaddr_storage &address) {
    char text[INET6_ADDRSTRLEN] = {};
    if (address.ss_family == AF_INET)
        ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in *>(&address)->sin_addr, text,
                    sizeof text);
    else if (address.ss_family == AF_INET6)
        ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6 *>(&address)->sin6_addr, text,
                    sizeof text);
    return text;
}

bool HeadEnded(const std::string &bytes) {
    return bytes.find("\r\n\r\n") != std::string::npos;
}

} // namespace

ConnectionGate::ConnectionGate(int listenFd, SSL_CTX *tls, GateLimits limits, Handoff handoff)
    : listenFd_(listenFd), tls_(tls), limits_(limits), handoff_(std::move(handoff)),
      peers_(std::make_shared<PeerTable>(limits.perPeer, limits.connections)),
      epoll_(::epoll_create1(EPOLL_CLOEXEC)), wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    epoll_event listen{EPOLLIN, {.fd = listenFd_}};
    ::epoll_ctl(epoll_, EPOLL_CTL_ADD, listenFd_, &listen);
    epoll_event wake{EPOLLIN, {.fd = wake_}};
    ::epoll_ctl(epoll_, EPOLL_CTL_ADD, wake_, &wake);
}

ConnectionGate::~ConnectionGate() {
    waiting_.clear();
    returned_.clear();
    ::close(wake_);
    ::close(epoll_);
}

void ConnectionGate::Run() {
    std::array<epoll_event, 256> events{};
    while (!stopping_) {
        const int n = ::epoll_wait(epoll_, events.data(), int(events.size()), TickMs);
        for (int i = 0; i < n && !stopping_; ++i) {
            const int fd = events[size_t(i)].data.fd;
            if (fd == listenFd_) {
                AcceptAll();
                continue;
            }
            if (fd == wake_) {
                TakeReturned();
                continue;
            }
            const auto found = waiting_.find(fd);
            if (found != waiting_.end())
                Advance(found->second);
        }
        Expire();
    }
    waiting_.clear();
    const std::lock_guard lock(returnedMutex_);
    returned_.clear();
}

void ConnectionGate::Stop() {
    stopping_ = true;
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = ::write(wake_, &one, sizeof one);
}

void ConnectionGate::Return(std::unique_ptr<HttpChannel> channel) {
    {
        const std::lock_guard lock(returnedMutex_);
        if (stopping_)
            return; // closed here
        returned_.push_back(std::move(channel));
    }
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = ::write(wake_, &one, sizeof one);
}

void ConnectionGate::TakeReturned() {
    uint64_t count = 0;
    [[maybe_unused]] const ssize_t read = ::read(wake_, &count, sizeof count);
    std::vector<std::unique_ptr<HttpChannel>> returned;
    {
        const std::lock_guard lock(returnedMutex_);
        returned.swap(returned_);
    }
    for (auto &channel : returned)
        Adopt(std::move(channel));
}

void ConnectionGate::AcceptAll() {
    for (;;) {
        sockaddr_storage address{};
        socklen_t size = sizeof address;
        const int fd = ::accept4(listenFd_, reinterpret_cast<sockaddr *>(&address), &size,
                                 SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0)
            return; // EAGAIN: all taken; EMFILE and the like: tried again at the next event
        const std::string peer = PeerText(address);
        // Over the limits the connection is closed at once: a full doorway must not make
        // the clients already in it wait.
        if (!peers_->Admit(peer)) {
            ::close(fd);
            continue;
        }
        // An answer goes out in several writes (head, body): waiting for the client's
        // acknowledgement of the first (Nagle's algorithm against a delayed ACK) would add
        // some 40 ms to every answer on a kept-alive connection.
        const int yes = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
        SSL *ssl = tls_ ? SSL_new(tls_) : nullptr;
        if (tls_ && !ssl) {
            ::close(fd);
            peers_->Release(peer);
            continue;
        }
        Adopt(std::make_unique<HttpChannel>(fd, peer, ssl, peers_));
    }
}

void ConnectionGate::Adopt(std::unique_ptr<HttpChannel> channel) {
    const int fd = channel->Fd();
    Waiting &waiting = waiting_[fd];
    waiting.channel = std::move(channel);
    waiting.deadline = Clock::now() + std::chrono::milliseconds(limits_.idleMs);
    waiting.started = false;
    waiting.events = 0;
    // Bytes a client sent ahead already start its next request.
    if (!waiting.channel->ahead.empty())
        Start(waiting);
    epoll_event event{EPOLLIN, {.fd = fd}};
    if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &event) != 0) {
        waiting_.erase(fd);
        return;
    }
    waiting.events = EPOLLIN;
    if (HeadEnded(waiting.channel->ahead))
        HandOff(fd, false);
    else if (waiting.channel->Buffered())
        Advance(waiting);
}

void ConnectionGate::Start(Waiting &waiting) {
    if (waiting.started)
        return;
    waiting.started = true;
    waiting.channel->started = Clock::now();
    waiting.deadline = waiting.channel->started + std::chrono::milliseconds(limits_.headMs);
}

void ConnectionGate::Watch(Waiting &waiting, unsigned events) {
    if (waiting.events == events)
        return;
    epoll_event event{events, {.fd = waiting.channel->Fd()}};
    ::epoll_ctl(epoll_, EPOLL_CTL_MOD, waiting.channel->Fd(), &event);
    waiting.events = events;
}

void ConnectionGate::Advance(Waiting &waiting) {
    HttpChannel &channel = *waiting.channel;
    const int fd = channel.Fd();
    // A handshake is the start of the first request: its bound runs from here.
    if (channel.Tls())
        Start(waiting);
    Io io = channel.Handshake();
    if (io == Io::Closed || io == Io::Failed)
        return Drop(fd);
    if (io != Io::Done)
        return Watch(waiting, io == Io::WantWrite ? EPOLLOUT : EPOLLIN);
    char buffer[16384];
    // Read until the socket (and TLS's own buffer) has nothing more, within the head's size.
    while (channel.ahead.size() < size_t(limits_.headBytes)) {
        const ssize_t n = channel.Read(buffer, sizeof buffer, &io);
        if (n < 0) {
            if (io == Io::Closed || io == Io::Failed)
                return Drop(fd);
            Watch(waiting, io == Io::WantWrite ? EPOLLOUT : EPOLLIN);
            break;
        }
        Start(waiting);
        channel.ahead.append(buffer, size_t(n));
        if (HeadEnded(channel.ahead))
            return HandOff(fd, false);
    }
    if (channel.ahead.size() >= size_t(limits_.headBytes))
        HandOff(fd, true);
}

void ConnectionGate::Drop(int fd) {
    waiting_.erase(fd); // the channel closes its socket, which leaves the epoll set
}

void ConnectionGate::HandOff(int fd, bool overflow) {
    const auto found = waiting_.find(fd);
    std::unique_ptr<HttpChannel> channel = std::move(found->second.channel);
    waiting_.erase(found);
    ::epoll_ctl(epoll_, EPOLL_CTL_DEL, fd, nullptr);
    handoff_(std::move(channel), overflow);
}

void ConnectionGate::Expire() {
    const Clock::time_point now = Clock::now();
    std::erase_if(waiting_, [now](const auto &entry) { return entry.second.deadline <= now; });
}

} // namespace kestrane::station
