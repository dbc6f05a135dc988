#include "device_model.h"

#include <algorithm>

namespace kestrane::sim {

DeviceModel::DeviceModel(std::vector<uint8_t> cpuId, uint8_t keyStatus)
    : cpuId_(std::move(cpuId)), keyStatus_(keyStatus) {}

Answer DeviceModel::Respond(const uint8_t *frame) {
    switch (FrameCommand(frame)) {
    case CommandReadCpuId:
        return ReadCpuId();
    case CommandWriteKey:
        return WriteKey(frame);
    case CommandReadKey:
        return ReadKey();
    default:
        return {{}, "ignored command " + std::to_string(FrameCommand(frame))};
    }
}

Answer DeviceModel::ReadCpuId() const {
    return {BuildFrame(CommandReadCpuId, StatusOk, cpuId_.data(), cpuId_.size()),
            "CPU ID sent (" + std::to_string(cpuId_.size()) + " bytes)"};
}

Answer DeviceModel::WriteKey(const uint8_t *frame) {
    const uint16_t length = FrameDataLength(frame);
    if (length != KeySize) {
        return {BuildFrame(CommandWriteKey, StatusBadKeyLength, nullptr, 0),
                "key refused: " + std::to_string(length) + " bytes instead of 32"};
    }
    if (keyStatus_ != StatusOk) {
        return {BuildFrame(CommandWriteKey, keyStatus_, nullptr, 0),
                "key refused (status " + std::to_string(keyStatus_) + ")"};
    }
    std::array<uint8_t, KeySize> key;
    std::copy_n(frame + FrameDataOffset, KeySize, key.begin());
    key_ = key;
    return {BuildFrame(CommandWriteKey, StatusOk, nullptr, 0), "key stored (32 bytes)"};
}

Answer DeviceModel::ReadKey() const {
    if (!key_) {
        const std::array<uint8_t, KeySize> erased = [] {
            std::array<uint8_t, KeySize> bytes;
            bytes.fill(ErasedByte);
            return bytes;
        }();
        return {BuildFrame(CommandReadKey, StatusOk, erased.data(), erased.size()),
                "key read back: none stored (32 bytes of FF)"};
    }
    return {BuildFrame(CommandReadKey, StatusOk, key_->data(), key_->size()),
            "key read back (32 bytes)"};
}

} // namespace kestrane::sim
