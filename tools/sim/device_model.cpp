/*
 * Plays one device that keeps its key in memory. Respond picks a handler by the frame's command;
 * WriteKey is the only one that changes state, and ReadKey reports what it stored. Handlers return
 * a sealed reply with a console line, while an unknown command gives an empty frame and so no
 * answer.
 */
#include "tools/sim/device_model.h"

#include <algorithm>

namespace kestrane::sim {

DeviceModel::DeviceModel(std::vector<uint8_t> cpuId, DeviceBehaviour behaviour)
    : cpuId_(std::move(cpuId)), behaviour_(behaviour) {}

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
    // Checked before the configured status, so a 31-byte key gets StatusBadKeyLength in every run,
    // and the copy below reads exactly KeySize bytes of data.
    if (length != KeySize) {
        return {BuildFrame(CommandWriteKey, StatusBadKeyLength, nullptr, 0),
                "key refused: " + std::to_string(length) + " bytes instead of 32"};
    }
    // A refusal leaves a key stored earlier in place.
    if (behaviour_.keyStatus != StatusOk) {
        return {BuildFrame(CommandWriteKey, behaviour_.keyStatus, nullptr, 0),
                "key refused (status " + std::to_string(behaviour_.keyStatus) + ")"};
    }
    std::array<uint8_t, KeySize> key;
    std::copy_n(frame + FrameDataOffset, KeySize, key.begin());
    key_ = key;
    return {BuildFrame(CommandWriteKey, StatusOk, nullptr, 0), "key stored (32 bytes)"};
}

Answer DeviceModel::ReadKey() const {
    std::array<uint8_t, KeySize> held;
    if (key_)
        held = *key_;
    else
        held.fill(ErasedByte);
    std::string note =
        key_ ? "key read back (32 bytes)" : "key read back: none stored (32 bytes of FF)";
    // Alters the copy, not key_, so repeated reads agree; with no key stored the last byte reads
    // FE.
    if (behaviour_.wrongReadKey) {
        held.back() ^= 0x01;
        note += ", one bit altered";
    }
    return {BuildFrame(CommandReadKey, StatusOk, held.data(), held.size()), note};
}

} // namespace kestrane::sim
