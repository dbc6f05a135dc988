#include "custody/memory_guard.h"

#include <cerrno>
#include <cstring>
#include <sys/prctl.h>
#include <sys/resource.h>

namespace kestrane::custody {

std::string KeepOutOfCores() {
    const rlimit none{0, 0};
    if (::setrlimit(RLIMIT_CORE, &none) != 0)
        return std::string("cannot set the core file limit to 0: ") + std::strerror(errno);
    if (::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0)
        return std::string("cannot make the process not dumpable: ") + std::strerror(errno);
    return {};
}

__attribute__((noinline)) void WipeStackBelow() {
    unsigned char area[StackWipeBytes];
    ::explicit_bzero(area, sizeof area);
    // The area must be seen as used, or the call could be dropped with it.
    asm volatile("" : : "r"(area) : "memory");
}

} // namespace kestrane::custody
