#include "serial/line_speed.h"

// Only termios2 carries any rate as a number; its header clashes with <termios.h>, which is
// why this file includes nothing else of the terminal interface.
#if defined(__linux__)
#include <asm/termbits.h>
#include <sys/ioctl.h>
#endif

namespace kestrane {

std::optional<uint32_t> ReportedLineSpeed(int fd) {
#if defined(__linux__) && defined(TCGETS2)
    termios2 settings{};
    if (ioctl(fd, TCGETS2, &settings) != 0 || settings.c_ospeed == 0)
        return std::nullopt;
    return settings.c_ospeed;
#else
    (void)fd;
    return std::nullopt;
#endif
}

bool LineSpeedServes(uint32_t requested, uint32_t actual) {
    if (requested == 0 || actual == 0)
        return false;
    const uint64_t difference = requested > actual ? requested - actual : actual - requested;
    return difference * 1000 <= uint64_t{requested} * BaudToleranceMillis;
}

} // namespace kestrane
