#include "tools/sim/next_device_input.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kestrane::sim {

NextDeviceInput::NextDeviceInput(int fd) {
    struct stat info {};
    if (fstat(fd, &info) != 0)
        return;
    terminal_ = isatty(fd) == 1;
    if (terminal_ || S_ISFIFO(info.st_mode) || S_ISSOCK(info.st_mode))
        fd_ = fd;
}

int NextDeviceInput::PollFd() const {
    if (fd_ < 0)
        return -1;
    if (terminal_ && tcgetpgrp(fd_) != getpgrp())
        return -1;
    return fd_;
}

int NextDeviceInput::TakePresses() {
    pollfd ready{PollFd(), POLLIN, 0};
    if (ready.fd < 0 || poll(&ready, 1, 0) <= 0)
        return 0;
    // One read, which cannot block now: the descriptor is not made non-blocking, since a
    // terminal's flags are shared with the shell. A terminal in line mode hands over whole
    // lines.
    std::array<char, 256> buffer;
    const ssize_t n = read(fd_, buffer.data(), buffer.size());
    if (n > 0)
        return static_cast<int>(std::count(buffer.begin(), buffer.begin() + n, '\n'));
    // EIO: moved to the background between the poll and the read (SIGTTIN is ignored).
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EIO))
        return 0;
    fd_ = -1;
    return 0;
}

} // namespace kestrane::sim
