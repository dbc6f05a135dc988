/*
 * Keeps the signalled state in the counter of a non-blocking eventfd: a write makes it nonzero and
 * the descriptor readable, poll() sees that without consuming it, and a read sets it back to zero.
 */
#include "ledger/interrupter.h"

#include "ledger/ledger_error.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

namespace kestrane::ledger {

Interrupter::Interrupter() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    if (fd_ < 0)
        throw LedgerError(std::string("cannot make the ledger's interrupter: ") +
                          std::strerror(errno));
}

Interrupter::~Interrupter() {
    ::close(fd_);
}

void Interrupter::Signal() noexcept {
    const uint64_t one = 1;
    // Only a counter at its maximum refuses: it is signalled already.
    [[maybe_unused]] const ssize_t written = ::write(fd_, &one, sizeof one);
}

void Interrupter::Reset() noexcept {
    uint64_t count = 0;
    // One read takes the whole count, however many signals came; at zero it fails at once instead
    // of waiting.
    [[maybe_unused]] const ssize_t read = ::read(fd_, &count, sizeof count);
}

bool Interrupter::Signalled() const noexcept {
    pollfd watched{fd_, POLLIN, 0};
    return ::poll(&watched, 1, 0) == 1;
}

} // namespace kestrane::ledger
