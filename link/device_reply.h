#pragma once
// A reply of the device as a front end sees it before the workflow does
// (DeviceLink::LookAtReplies): what it answers, read without knowing the frame's layout.

#include <QByteArray>
#include <QString>

#include <cstdint>

namespace kestrane {

class DeviceLink;

// A view of one accepted reply, valid only during the call that hands it over; Copy() keeps
// it for later.
class DeviceReply {
public:
    // frame: a whole reply that passed its checks.
    explicit DeviceReply(const uint8_t *frame) : frame_(frame) {}

    // An answer to the request for the CPU ID.
    bool IsCpuId() const;
    // The CPU ID it carries as hex text, at most the 32 bytes a reply holds; empty when the
    // device has none, and for every other reply (a key's bytes are never turned into text).
    QString CpuId() const;
    // The whole frame, to be passed on (DeviceLink::PassOn) after the look has returned. The
    // copy is not wiped when it goes: keep a CPU ID's reply this way, never a key's.
    QByteArray Copy() const;

private:
    friend class DeviceLink;
    const uint8_t *frame_;
};

} // namespace kestrane
