// kestrane-sim: plays the device on a pseudo-terminal, so that the tool can be tried and
// tested without hardware. Prints the terminal's path on its first line of output.

#include "bootloader_factory.h"
#include "options.h"
#include "paced_writer.h"
#include "pty.h"
#include "sim_error.h"
#include "simulator.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <iostream>
#include <poll.h>
#include <unistd.h>

namespace kestrane::sim {
namespace {

constexpr auto TickPeriod = std::chrono::seconds(1);

int quitPipe[2] = {-1, -1};

extern "C" void OnQuitSignal(int) {
    const int saved = errno;
    const char byte = 'q';
    [[maybe_unused]] const ssize_t n = write(quitPipe[1], &byte, 1);
    errno = saved;
}

void InstallSignals() {
    if (pipe2(quitPipe, O_CLOEXEC | O_NONBLOCK) != 0)
        throw SimError(std::string("cannot create the signal pipe: ") + std::strerror(errno));
    struct sigaction action {};
    action.sa_handler = OnQuitSignal;
    sigemptyset(&action.sa_mask);
    for (const int signal : {SIGTERM, SIGINT, SIGHUP})
        sigaction(signal, &action, nullptr);
    // A reader of our console that went away must not end the device.
    std::signal(SIGPIPE, SIG_IGN);
}

int MillisecondsUntil(PacedWriter::Clock::time_point when, PacedWriter::Clock::time_point now) {
    if (when <= now)
        return 0;
    // Rounded up, so that a wake-up never comes before the byte is due.
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(when - now);
    return static_cast<int>(wait.count());
}

// Reads what the tool wrote; false when the line failed for good.
bool Drain(int fd, Simulator &simulator) {
    std::array<uint8_t, 4096> buffer;
    for (;;) {
        const ssize_t n = read(fd, buffer.data(), buffer.size());
        if (n > 0) {
            simulator.Receive(buffer.data(), static_cast<size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return true;
        std::cerr << "kestrane-sim: reading the pseudo-terminal failed: "
                  << (n == 0 ? "end of file" : std::strerror(errno)) << std::endl;
        return false;
    }
}

int Run(const PseudoTerminal &terminal, PacedWriter &writer, Simulator &simulator) {
    auto nextTick = PacedWriter::Clock::now() + TickPeriod;
    for (;;) {
        auto now = PacedWriter::Clock::now();
        if (now >= nextTick) {
            simulator.Tick();
            nextTick += TickPeriod;
        }
        const auto due = writer.Pump(now);
        const int timeout = MillisecondsUntil(due ? std::min(*due, nextTick) : nextTick, now);
        pollfd fds[2] = {{terminal.MasterFd(), POLLIN, 0}, {quitPipe[0], POLLIN, 0}};
        const int ready = poll(fds, 2, timeout);
        if (ready < 0 && errno != EINTR) {
            std::cerr << "kestrane-sim: poll failed: " << std::strerror(errno) << std::endl;
            return 1;
        }
        if (ready <= 0)
            continue;
        if (fds[1].revents != 0)
            return 0;
        if (fds[0].revents != 0 && !Drain(terminal.MasterFd(), simulator))
            return 1;
    }
}

} // namespace
} // namespace kestrane::sim

int main(int argc, char **argv) {
    using namespace kestrane::sim;
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (std::find(args.begin(), args.end(), "--help") != args.end()) {
        std::cout << UsageText();
        return 0;
    }
    SimOptions options;
    try {
        options = ParseOptions(args);
    } catch (const SimError &error) {
        std::cerr << "kestrane-sim: " << error.what() << "\n" << UsageText();
        return 2;
    }
    try {
        InstallSignals();
        PseudoTerminal terminal;
        if (!options.linkPath.empty())
            terminal.LinkAt(options.linkPath);
        PacedWriter writer(terminal.MasterFd(), options.baud);
        Simulator simulator(options, writer, std::cout);
        simulator.SetBootLoaderFactory(MakeBootLoaderFactory(options));
        std::cout << terminal.TerminalPath() << std::endl;
        return Run(terminal, writer, simulator);
    } catch (const SimError &error) {
        std::cerr << "kestrane-sim: " << error.what() << std::endl;
        return 1;
    }
}
