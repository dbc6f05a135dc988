// kestrane-sim: plays the device on a pseudo-terminal, so that the tool can be tried and
// tested without hardware. Prints the terminal's path on its first line of output.

#include "kestrane_version.h"
#include "tools/sim/bootloader_factory.h"
#include "tools/sim/next_device_input.h"
#include "tools/sim/options.h"
#include "tools/sim/paced_reader.h"
#include "tools/sim/paced_writer.h"
#include "tools/sim/pty.h"
#include "tools/sim/sim_error.h"
#include "tools/sim/simulator.h"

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

// Signals reach the main loop as bytes on this pipe: QuitByte or NextDeviceByte.
int signalPipe[2] = {-1, -1};
constexpr char QuitByte = 'q';
constexpr char NextDeviceByte = 'n';

extern "C" void OnSignal(int signal) {
    const int saved = errno;
    const char byte = signal == SIGUSR1 ? NextDeviceByte : QuitByte;
    [[maybe_unused]] const ssize_t n = write(signalPipe[1], &byte, 1);
    errno = saved;
}

void InstallSignals() {
    if (pipe2(signalPipe, O_CLOEXEC | O_NONBLOCK) != 0)
        throw SimError(std::string("cannot create the signal pipe: ") + std::strerror(errno));
    struct sigaction action {};
    action.sa_handler = OnSignal;
    sigemptyset(&action.sa_mask);
    for (const int signal : {SIGTERM, SIGINT, SIGHUP, SIGUSR1})
        sigaction(signal, &action, nullptr);
    // A reader of our console that went away must not end the device.
    std::signal(SIGPIPE, SIG_IGN);
    // Reading the terminal from the background must fail, not stop the device.
    std::signal(SIGTTIN, SIG_IGN);
}

// Acts on the signals that came; false once one asks the simulator to end.
bool TakeSignals(Simulator &simulator) {
    char bytes[64];
    ssize_t n;
    while ((n = read(signalPipe[0], bytes, sizeof bytes)) > 0 || (n < 0 && errno == EINTR)) {
        for (ssize_t i = 0; i < n; ++i) {
            if (bytes[i] == QuitByte)
                return false;
            simulator.NextDevice();
        }
    }
    return true;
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
    NextDeviceInput enter(STDIN_FILENO);
    auto nextTick = Clock::now() + TickPeriod;
    for (;;) {
        // Before any byte that arrived: a signal sent (or Enter pressed) before the tool wrote
        // those bytes has been delivered by now, and the bytes must reach the device it
        // plugged in.
        if (!TakeSignals(simulator))
            return 0;
        for (int presses = enter.TakePresses(); presses > 0; --presses)
            simulator.NextDevice();
        const auto now = Clock::now();
        if (now >= nextTick) {
            simulator.Tick();
            nextTick += TickPeriod;
        }
        // Before the bytes that arrived: a wait that has run out ended before they came.
        if (const auto due = simulator.WakeAt(); due && now >= *due)
            simulator.Wake();
        const std::vector<uint8_t> arrived = reader.TakeArrived(now);
        simulator.Receive(arrived.data(), arrived.size());
        if (simulator.WentAway())
            return 0;
        auto wake = nextTick;
        for (const auto due : {writer.Pump(now), reader.NextDue(), simulator.WakeAt()})
            if (due)
                wake = std::min(wake, *due);
        const timespec timeout = WaitUntil(wake, now);
        pollfd fds[3] = {{terminal.MasterFd(), POLLIN, 0},
                         {signalPipe[0], POLLIN, 0},
                         {enter.PollFd(), POLLIN, 0}};
        const int ready = ppoll(fds, 3, &timeout, nullptr);
        if (ready < 0 && errno != EINTR) {
            std::cerr << "kestrane-sim: poll failed: " << std::strerror(errno) << std::endl;
            return 1;
        }
        if (ready <= 0)
            continue;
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
    if (std::find(args.begin(), args.end(), "--version") != args.end()) {
        std::cout << kestrane::VersionLine("kestrane-sim");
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
        simulator.AnnounceDevice();
        simulator.SetBootLoaderFactory(MakeBootLoaderFactory(options));
        return Run(terminal, reader, writer, simulator);
    } catch (const SimError &error) {
        std::cerr << "kestrane-sim: " << error.what() << std::endl;
        return 1;
    }
}
