#pragma once
// The simulator's boot-loader side, as the frame side of the simulator sees it.
// After the device receives the start byte 0x31 outside a frame, every further byte
// goes to a BootLoaderSession until it reports Finished(); the bytes a call returns
// are written back on the line (paced like every other reply).

#include <cstddef>
#include <cstdint>
#include <vector>

namespace kestrane::sim {

class BootLoaderSession {
public:
    virtual ~BootLoaderSession() = default;
    // Called once, right after the start byte; returns what the boot loader sends at once.
    virtual std::vector<uint8_t> Begin() = 0;
    // Bytes received from the tool, in arrival order, in whatever pieces the line gives.
    virtual std::vector<uint8_t> Feed(const uint8_t *bytes, size_t count) = 0;
    // Called about once a second while the session runs (a real boot loader repeats "C"
    // while it waits for block 0).
    virtual std::vector<uint8_t> Tick() = 0;
    // True once the transfer ended (completed, or given up); the simulator then
    // returns to answering device frames.
    virtual bool Finished() const = 0;
};

} // namespace kestrane::sim
