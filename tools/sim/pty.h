#pragma once
// The pseudo-terminal the simulator plays the device on.

#include <string>

namespace kestrane::sim {

class PseudoTerminal {
public:
    // Creates the pair in raw mode (8-bit clean, no echo, no line editing). The simulator
    // keeps its own handle on the terminal side open for its whole life, so the tool closing
    // and reopening the port before every transmission never hangs the line up. Throws
    // SimError naming the failing step.
    PseudoTerminal();
    ~PseudoTerminal();
    PseudoTerminal(const PseudoTerminal &) = delete;
    PseudoTerminal &operator=(const PseudoTerminal &) = delete;

    // Non-blocking descriptor of the device's side.
    int MasterFd() const { return master_; }
    // The path the tool opens, e.g. /dev/pts/3.
    const std::string &TerminalPath() const { return terminalPath_; }

    // Makes a symbolic link at path pointing at the terminal; an existing symbolic link is
    // replaced, any other existing file is refused (SimError). The link is removed again
    // by the destructor.
    void LinkAt(const std::string &path);

private:
    int master_ = -1;
    int terminal_ = -1;
    std::string terminalPath_;
    std::string linkPath_;
};

} // namespace kestrane::sim
