/*
 * Reads and writes one client's socket, plain or through TLS, and tells each outcome as an Io, so
 * that the caller knows which socket event to wait for. PeerTable counts the connections: a
 * channel given a table releases its peer's place when destroyed, so Admit must have counted it
 * first.
 */
#include "dashboard/http_channel.h"

#include <openssl/err.h>

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace kestrane::station {

bool PeerTable::Admit(const std::string &peer) {
    const std::lock_guard lock(mutex_);
    // Checked before the lookup, so a refusal here adds no entry for the peer.
    if (all_ >= total_)
        return false;
    int &open = open_[peer];
    if (open >= perPeer_)
        return false;
    ++open;
    ++all_;
    return true;
}

void PeerTable::Release(const std::string &peer) {
    const std::lock_guard lock(mutex_);
    const auto found = open_.find(peer);
    // An unknown peer leaves all_ alone, which keeps it the sum of the entries.
    if (found == open_.end())
        return;
    --all_;
    if (--found->second <= 0)
        open_.erase(found);
}

int PeerTable::Open(const std::string &peer) {
    const std::lock_guard lock(mutex_);
    const auto found = open_.find(peer);
    return found == open_.end() ? 0 : found->second;
}

HttpChannel::HttpChannel(int fd, std::string peer, SSL *ssl, std::shared_ptr<PeerTable> peers)
    : fd_(fd), peer_(std::move(peer)), ssl_(ssl), peers_(std::move(peers)) {
    if (ssl_)
        SSL_set_fd(ssl_, fd_);
}

HttpChannel::~HttpChannel() {
    // SSL_set_fd leaves the descriptor to its owner, so SSL_free does not close it. The peer's
    // place is given back last, once the descriptor is gone.
    if (ssl_)
        SSL_free(ssl_);
    ::close(fd_);
    if (peers_)
        peers_->Release(peer_);
}

// SSL_get_error also looks at the thread's error queue, so each caller clears it before its TLS
// call and comes here straight after.
Io HttpChannel::SslIo(int result) {
    switch (SSL_get_error(ssl_, result)) {
    case SSL_ERROR_WANT_READ:
        return Io::WantRead;
    case SSL_ERROR_WANT_WRITE:
        return Io::WantWrite;
    case SSL_ERROR_ZERO_RETURN:
        return Io::Closed;
    default:
        // What failed stays with this connection: the next one starts with a clean queue.
        ERR_clear_error();
        return Io::Failed;
    }
}

Io HttpChannel::Handshake() {
    if (!ssl_ || handshaken_)
        return Io::Done;
    ERR_clear_error();
    const int result = SSL_accept(ssl_);
    if (result == 1) {
        handshaken_ = true;
        return Io::Done;
    }
    return SslIo(result);
}

ssize_t HttpChannel::Read(char *data, size_t size, Io *io) {
    if (ssl_) {
        ERR_clear_error();
        // SSL_read takes an int, hence the cap at 1 << 30 bytes.
        const int n = SSL_read(ssl_, data, int(std::min<size_t>(size, 1 << 30)));
        if (n > 0)
            return n;
        *io = SslIo(n);
        return -1;
    }
    const ssize_t n = ::recv(fd_, data, size, 0);
    if (n > 0)
        return n;
    *io = n == 0                                      ? Io::Closed
          : (errno == EAGAIN || errno == EWOULDBLOCK) ? Io::WantRead
          : errno == EINTR                            ? Io::WantRead
                                                      : Io::Failed;
    return -1;
}

ssize_t HttpChannel::Write(const char *data, size_t size, Io *io) {
    if (ssl_) {
        ERR_clear_error();
        const int n = SSL_write(ssl_, data, int(std::min<size_t>(size, 1 << 30)));
        if (n > 0)
            return n;
        *io = SslIo(n);
        return -1;
    }
    // Without MSG_NOSIGNAL, a client that has gone would raise SIGPIPE, which ends the process by
    // default.
    const ssize_t n = ::send(fd_, data, size, MSG_NOSIGNAL);
    if (n >= 0)
        return n;
    *io = (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) ? Io::WantWrite : Io::Failed;
    return -1;
}

void HttpChannel::ShutdownWrite() {
    // close_notify must go before the FIN, after which nothing can be sent.
    if (ssl_ && handshaken_) {
        ERR_clear_error();
        SSL_shutdown(ssl_);
    }
    ::shutdown(fd_, SHUT_WR);
}

} // namespace kestrane::station
