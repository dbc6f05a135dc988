#pragma once
// Servers that never answer, for tests of every wait that must end by itself: a listener that
// takes connections and says nothing, and a database backend stopped for a while.

#include <QString>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

namespace kestrane::test {

// A TCP socket on 127.0.0.1 that takes connections (the kernel completes them) and never
// says a word; closed with the object.
class SilentListener {
public:
    SilentListener() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr *>(&address), size) != 0 ||
            ::listen(fd_, 16) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr *>(&address), &size) != 0)
            return;
        port_ = ntohs(address.sin_port);
    }
    ~SilentListener() {
        if (fd_ >= 0)
            ::close(fd_);
    }
    // 0 when no socket could be made.
    int Port() const { return port_; }
    QString Conninfo() const {
        return QStringLiteral("host=127.0.0.1 port=%1 dbname=none user=postgres").arg(port_);
    }

private:
    int fd_;
    int port_ = 0;
};

// A backend stopped with SIGSTOP for the object's life; SIGCONT whatever the test did.
class StoppedBackend {
public:
    explicit StoppedBackend(int pid) : pid_(pid), stopped_(pid > 0 && ::kill(pid, SIGSTOP) == 0) {}
    ~StoppedBackend() { Resume(); }
    bool Stopped() const { return stopped_; }
    void Resume() {
        if (stopped_)
            ::kill(pid_, SIGCONT);
        stopped_ = false;
    }

private:
    int pid_;
    bool stopped_;
};

} // namespace kestrane::test
