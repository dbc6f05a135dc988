#pragma once
// The dashboard's doorway: one thread that holds every connection while its client has not
// sent a whole request head, so that slow, silent or idle clients cost a socket and a few
// bytes, never a worker. It accepts from the listening socket, counts connections per peer
// address (those over the limit are closed at once), carries TLS handshakes on without
// blocking, and hands a connection to the workers only when its head is whole (or over the
// size limit, for them to refuse). A head must be whole within a bound counted from its first
// byte; a connection with no request starts is closed after the idle bound. Workers give a
// kept-alive connection back to wait here for its next request.

#include "dashboard/http_channel.h"

#include <openssl/ssl.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

namespace kestrane::station {

struct GateLimits {
    int headMs;      // a request head, from its first byte to its end
    int idleMs;      // a connection's wait for a request to start
    int headBytes;   // a request head's size
    int perPeer;     // connections open at once from one peer address
    int connections; // connections open at once in all
};

class ConnectionGate {
public:
    // overflow: the head did not end within headBytes.
    using Handoff = std::function<void(std::unique_ptr<HttpChannel> channel, bool overflow)>;

    // Serves listenFd (non-blocking, listening); tls: the context of a TLS port, or null.
    ConnectionGate(int listenFd, SSL_CTX *tls, GateLimits limits, Handoff handoff);
    ~ConnectionGate();
    ConnectionGate(const ConnectionGate &) = delete;
    ConnectionGate &operator=(const ConnectionGate &) = delete;

    // Runs the doorway until Stop; on a thread of its own.
    void Run();
    // Ends Run soon; the connections still waiting are closed.
    void Stop();
    // Takes back a connection whose answer was sent, to wait for its next request.
    void Return(std::unique_ptr<HttpChannel> channel);

    // The connections of each peer address (shared with the channels, which count out).
    const std::shared_ptr<PeerTable> &Peers() const { return peers_; }

private:
    struct Waiting {
        std::unique_ptr<HttpChannel> channel;
        std::chrono::steady_clock::time_point deadline;
        bool started = false; // a request (or a handshake) has begun
        unsigned events = 0;  // what epoll watches for
    };

    void AcceptAll();
    void Adopt(std::unique_ptr<HttpChannel> channel);
    void Advance(Waiting &waiting);
    void Watch(Waiting &waiting, unsigned events);
    void Drop(int fd);
    void HandOff(int fd, bool overflow);
    void Expire();
    void TakeReturned();
    void Start(Waiting &waiting);

    const int listenFd_;
    SSL_CTX *const tls_;
    const GateLimits limits_;
    const Handoff handoff_;
    const std::shared_ptr<PeerTable> peers_;
    int epoll_ = -1;
    int wake_ = -1; // an eventfd: returns and Stop
    std::atomic<bool> stopping_ = false;
    std::map<int, Waiting> waiting_;
    std::mutex returnedMutex_;
    std::vector<std::unique_ptr<HttpChannel>> returned_;
};

} // namespace kestrane::station
