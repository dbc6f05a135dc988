/*
 * Steps through a production run in which one device may come up several times. The constructor
 * builds the devices and the plug-in order, Next advances through that order, and Describe reports
 * the current place, counted from 1.
 */
#include "tools/sim/device_run.h"

#include "device/wire/hex_text.h"
#include "tools/sim/sim_error.h"

#include <algorithm>

namespace kestrane::sim {

DeviceRun::DeviceRun(const std::vector<std::vector<uint8_t>> &cpuIds, DeviceBehaviour behaviour) {
    if (cpuIds.empty())
        throw SimError("a run needs at least one device");
    for (const std::vector<uint8_t> &id : cpuIds) {
        const auto known = std::find_if(devices_.begin(), devices_.end(),
                                        [&](const DeviceModel &d) { return d.CpuId() == id; });
        // For a new ID this is the index the device is about to get: IDs A, B, A give 0, 1, 0. It
        // must precede emplace_back, which may invalidate known.
        order_.push_back(static_cast<size_t>(known - devices_.begin()));
        if (known == devices_.end())
            devices_.emplace_back(id, behaviour);
    }
}

void DeviceRun::Next() {
    // The constructor refuses an empty list, so the divisor is at least 1.
    position_ = (position_ + 1) % order_.size();
}

std::string DeviceRun::Describe() const {
    const DeviceModel &device = devices_[order_[position_]];
    const std::string id =
        device.CpuId().empty()
            ? std::string("none")
            : BytesToHexText(device.CpuId().data(), static_cast<int>(device.CpuId().size()));
    return "device " + std::to_string(position_ + 1) + " of " + std::to_string(order_.size()) +
           ": CPU ID " + id + (device.HoldsKey() ? ", holds a key" : ", no key stored");
}

} // namespace kestrane::sim
