#pragma once
// One client connection of the dashboard: a non-blocking socket, plain or through TLS, the
// bytes of the client's read ahead, and its place in the count of its peer's connections.
// Used by one thread at a time: the gate while it waits for a request, then a worker.

#include <openssl/ssl.h>

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

namespace kestrane::station {

// The open connections of each peer address, under a limit per address and one in all.
class PeerTable {
public:
    PeerTable(int perPeer, int total) : perPeer_(perPeer), total_(total) {}
    // True and counted when peer may open another connection.
    bool Admit(const std::string &peer);
    void Release(const std::string &peer);
    int Open(const std::string &peer);

private:
    const int perPeer_, total_;
    int all_ = 0;
    std::mutex mutex_;
    std::unordered_map<std::string, int> open_;
};

// What a read, write or handshake came to.
enum class Io { Done, WantRead, WantWrite, Closed, Failed };

class HttpChannel {
public:
    // Takes fd (closed with the channel) and ssl (null for plain HTTP); counted for peer in
    // peers until it closes.
    HttpChannel(int fd, std::string peer, SSL *ssl, std::shared_ptr<PeerTable> peers);
    ~HttpChannel();
    HttpChannel(const HttpChannel &) = delete;
    HttpChannel &operator=(const HttpChannel &) = delete;

    int Fd() const { return fd_; }
    const std::string &Peer() const { return peer_; }
    bool Tls() const { return ssl_ != nullptr; }
    // TLS holds bytes of the client's already decrypted, which no socket event will announce.
    bool Buffered() const { return ssl_ && SSL_pending(ssl_) > 0; }

    // Carries the TLS handshake on (Done at once for plain HTTP).
    Io Handshake();
    // Bytes read into data (> 0), or -1 with io saying why none were.
    ssize_t Read(char *data, size_t size, Io *io);
    ssize_t Write(const char *data, size_t size, Io *io);
    // Ends the sending side: TLS's close_notify, then the socket's FIN.
    void ShutdownWrite();

    // The client's bytes read ahead and not yet taken by a request.
    std::string ahead;
    // Requests answered on this connection.
    int served = 0;
    // When the client's next request started to arrive (its first byte, or the handshake's).
    std::chrono::steady_clock::time_point started;

private:
    Io SslIo(int result);

    const int fd_;
    const std::string peer_;
    SSL *const ssl_;
    const std::shared_ptr<PeerTable> peers_;
    bool handshaken_ = false;
};

} // namespace kestrane::station
