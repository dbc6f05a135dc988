#pragma once
// Enter on the simulator's standard input plugs in the next device of a run, so that an
// operator rehearsing a production run can change devices from the simulator's console.

namespace kestrane::sim {

class NextDeviceInput {
public:
    // Watches fd when it is a terminal, a pipe or a socket; anything else (a file,
    // /dev/null) is never read, since it does not come from someone pressing Enter.
    explicit NextDeviceInput(int fd);

    // The descriptor to poll for reading now, or -1 for none: not watched, or a terminal while
    // the simulator runs in the background (its input belongs to the shell then).
    int PollFd() const;

    // How many times Enter was pressed since the last call; never blocks. An end of input
    // (a closed pipe, Ctrl+D) ends the watch for good.
    int TakePresses();

private:
    int fd_ = -1;
    bool terminal_ = false;
};

} // namespace kestrane::sim
