#pragma once
// The devices an operator plugs into the line one after another during a production run.
// Each distinct CPU ID is one device with a key store of its own: a key written to one device
// is read back from that device only. Pure.

#include "tools/sim/device_model.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace kestrane::sim {

class DeviceRun {
public:
    // cpuIds in the order the devices are plugged in; an ID given twice is the same device
    // plugged in again, holding what it was given before. Throws SimError for an empty list.
    DeviceRun(const std::vector<std::vector<uint8_t>> &cpuIds, DeviceBehaviour behaviour);

    // The device on the line now.
    DeviceModel &Current() { return devices_[order_[position_]]; }
    // Plugs in the next device of the list; after the last comes the first again, so that a
    // run can be rehearsed more than once.
    void Next();

    // Place of the current device in the list, from 0.
    size_t Position() const { return position_; }
    size_t Size() const { return order_.size(); }

    // One line for the operator, e.g. "device 2 of 5: CPU ID 1A2B3C, no key stored".
    // A CPU ID is no secret; whether a key is held is said, the key never.
    std::string Describe() const;

private:
    std::vector<DeviceModel> devices_; // one per distinct CPU ID
    std::vector<size_t> order_;        // the run, as indices into devices_
    size_t position_ = 0;
};

} // namespace kestrane::sim
