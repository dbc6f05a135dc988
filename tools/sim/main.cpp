// kestrane-sim: plays the device on a pseudo-terminal, so that the tool can be tried and
// tested without hardware. Prints the terminal's path on its first line of output.

#include "bootloader_factory.h"
#include "options.h"
#include "paced_reader.h"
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

using Clock = std::chrono::steady_clock;

// The wait until when, for ppoll: exact to the nanosecond, since a paced line at 115200
// bit/s moves a byte every 87 microseconds and a whole-millisecond wait would add up.
timespec WaitUntil(Clock::time_point when, Clock::time_point now) {
    const auto wait = std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::max(Clock::duration::zero(), when - now));
    return {static_cast<time_t>(wait.count() / 1'000'000'000),
            static_cast<long>(wait.count() % 1'000'000'000)};
}

// Reads what the tool wrote onto the line; false when the terminal failed for good.
bool Drain(int fd, PacedReader &line) {
    std::array<uint8_t, 4096> buffer;
    for (;;) {
        const ssize_t n = read(fd, buffer.data(), buffer.size());
        if (n > 0) {
            line.Arrived(buffer.data(), static_cast<size_t>(n), Clock::now());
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

int Run(const PseudoTerminal &terminal, PacedReader &reader, PacedWriter &writer,
        Simulator &simulator) {
    auto nextTick = Clock::now() + TickPeriod;
    for (;;) {
        const auto now = Clock::now();
        if (now >= nextTick) {
            simulator.Tick();
            nextTick += TickPeriod;
        }
        const std::vector<uint8_t> arrived = reader.TakeArrived(now);
        simulator.Receive(arrived.data(), arrived.size());
        if (simulator.WentAway())
            return 0;
        auto wake = nextTick;
        for (const auto due : {writer.Pump(now), reader.NextDue()})
            if (due)
                wake = std::min(wake, *due);
        const timespec timeout = WaitUntil(wake, now);
        pollfd fds[2] = {{terminal.MasterFd(), POLLIN, 0}, {quitPipe[0], POLLIN, 0}};
        const int ready = ppoll(fds, 2, &timeout, nullptr);
        if (ready < 0 && errno != EINTR) {
            std::cerr << "kestrane-sim: poll failed: " << std::strerror(errno) << std::endl;
            return 1;
        }
        if (ready <= 0)
            continue;
        if (fds[1].revents != 0)
            return 0;
        if (fds[0].revents != 0 && !Drain(terminal.MasterFd(), reader))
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
        PacedReader reader(options.baud);
        PacedWriter writer(terminal.MasterFd(), options.baud);
        Simulator simulator(options, writer, std::cout);
        std::cout << terminal.TerminalPath() << std::endl;
        simulator.SetBootLoaderFactory(MakeBootLoaderFactory(options));
        return Run(terminal, reader, writer, simulator);
    } catch (const SimError &error) {
        std::cerr << "kestrane-sim: " << error.what() << std::endl;
        return 1;
    }
}
