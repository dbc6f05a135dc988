#pragma once
// What one device answers to each accepted frame: its CPU ID to command 1, a status to the key
// frame (command 3, storing the key on success), the stored key to command 4. Pure.

#include "device/wire/frame.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kestrane::sim {

// Status byte of a reply that carries no failure.
inline constexpr uint8_t StatusOk = 0;
// Status of a key frame whose data is not a 32-byte key (whatever keyStatus says).
inline constexpr uint8_t StatusBadKeyLength = 1;
// What an unprogrammed device reads back: erased flash.
inline constexpr uint8_t ErasedByte = 0xFF;

struct Answer {
    // The reply frame, sealed; empty when the device does not answer.
    std::vector<uint8_t> frame;
    // One line for the operator's console. Never holds key material.
    std::string note;
};

// How every device of a run behaves, as asked for on the command line.
struct DeviceBehaviour {
    // What the device answers to a well-formed key frame; 0 stores the key.
    uint8_t keyStatus = StatusOk;
    // Read-backs differ from the key held in the lowest bit of their last byte, as from a
    // device whose key store went bad.
    bool wrongReadKey = false;
};

class DeviceModel {
public:
    DeviceModel(std::vector<uint8_t> cpuId, DeviceBehaviour behaviour);

    // The device's reaction to an accepted frame.
    Answer Respond(const uint8_t *frame);

    const std::vector<uint8_t> &CpuId() const { return cpuId_; }
    bool HoldsKey() const { return key_.has_value(); }

private:
    Answer ReadCpuId() const;
    Answer WriteKey(const uint8_t *frame);
    Answer ReadKey() const;

    std::vector<uint8_t> cpuId_;
    DeviceBehaviour behaviour_;
    std::optional<std::array<uint8_t, KeySize>> key_;
};

} // namespace kestrane::sim
