/*
 * Opens a pseudo-terminal pair, makes the terminal side raw and the master side non-blocking, and
 * can publish the terminal under a symbolic link. The constructor ends with both descriptors open
 * or throws with neither. LinkAt() points its link at the path the constructor stored, and the
 * destructor removes that link before closing the pair.
 */
#include "tools/sim/pty.h"

#include "tools/sim/sim_error.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

namespace kestrane::sim {

namespace {

[[noreturn]] void Fail(const std::string &what) {
    throw SimError(what + ": " + std::strerror(errno));
}

void MakeRaw(int fd, const std::string &path) {
    termios settings{};
    if (tcgetattr(fd, &settings) != 0)
        Fail("cannot read the settings of " + path);
    cfmakeraw(&settings);
    if (tcsetattr(fd, TCSANOW, &settings) != 0)
        Fail("cannot make " + path + " raw");
}

} // namespace

PseudoTerminal::PseudoTerminal() {
    master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master_ < 0)
        Fail("cannot create a pseudo-terminal");
    if (grantpt(master_) != 0 || unlockpt(master_) != 0) {
        // close() may overwrite errno, which Fail() turns into its message, so it is kept across
        // the call. The descriptor is closed by hand because no destructor runs when a constructor
        // throws.
        const int saved = errno;
        close(master_);
        errno = saved;
        Fail("cannot unlock the pseudo-terminal");
    }
    char name[128];
    if (ptsname_r(master_, name, sizeof name) != 0) {
        const int saved = errno;
        close(master_);
        errno = saved;
        Fail("cannot name the pseudo-terminal");
    }
    terminalPath_ = name;
    terminal_ = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (terminal_ < 0) {
        const int saved = errno;
        close(master_);
        errno = saved;
        Fail("cannot open " + terminalPath_);
    }
    try {
        MakeRaw(terminal_, terminalPath_);
        if (fcntl(master_, F_SETFL, fcntl(master_, F_GETFL) | O_NONBLOCK) != 0)
            Fail("cannot make the pseudo-terminal non-blocking");
    } catch (...) {
        close(terminal_);
        close(master_);
        throw;
    }
}

PseudoTerminal::~PseudoTerminal() {
    if (!linkPath_.empty())
        unlink(linkPath_.c_str());
    close(terminal_);
    close(master_);
}

void PseudoTerminal::LinkAt(const std::string &path) {
    struct stat existing {};
    // lstat() looks at the link itself. stat() would follow it and fail on a link to a terminal
    // that is gone, and symlink() would then stop at the leftover name.
    if (lstat(path.c_str(), &existing) == 0) {
        if (!S_ISLNK(existing.st_mode)) {
            // lstat() succeeded, so errno holds no reason yet for Fail() to print.
            errno = EEXIST;
            Fail("refusing to replace " + path + ", which is not a symbolic link");
        }
        if (unlink(path.c_str()) != 0)
            Fail("cannot remove the old link " + path);
    }
    if (symlink(terminalPath_.c_str(), path.c_str()) != 0)
        Fail("cannot link " + path + " to " + terminalPath_);
    // Set only once the link exists, so the destructor never unlinks a path that was refused.
    linkPath_ = path;
}

} // namespace kestrane::sim
