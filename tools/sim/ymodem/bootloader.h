#pragma once
// The simulator's boot-loader side, as the frame side of the simulator sees it.
// After the device receives the start byte 0x31 outside a frame, every further byte
// goes to a BootLoaderSession until it reports Finished(); the bytes a call returns
// are written back on the line (paced like every other reply).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace kestrane::sim {

// Takes one short line about an event for the operator's console; never key material.
using NoteFn = std::function<void(const std::string &line)>;

class BootLoaderSession {
public:
    using Clock = std::chrono::steady_clock;

    virtual ~BootLoaderSession() = default;
    // Called once, right after the start byte; returns what the boot loader sends at once.
    virtual std::vector<uint8_t> Begin() = 0;
    // Bytes received from the tool, in arrival order, in whatever pieces the line gives.
    virtual std::vector<uint8_t> Feed(const uint8_t *bytes, size_t count) = 0;
    // Called about once a second while the session runs (a real boot loader repeats "C"
    // while it waits for block 0).
    virtual std::vector<uint8_t> Tick() = 0;
    // When the session wants Wake() called though no byte comes (a wait of its own, finer
    // than a tick); nothing while it waits for none.
    virtual std::optional<Clock::time_point> WakeAt() const { return std::nullopt; }
    // Called once WakeAt() has come; returns what the boot loader sends then.
    virtual std::vector<uint8_t> Wake() { return {}; }
    // True once the transfer ended (completed, or given up); the simulator then
    // returns to answering device frames.
    virtual bool Finished() const = 0;
    // True when the session ended by leaving the line on request, as a device that is
    // switched off or unplugged mid-upload; the simulator then ends too.
    virtual bool WentAway() const { return false; }
};

} // namespace kestrane::sim
