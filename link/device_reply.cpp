/*
 * Reads the frame in place through the wire header's helpers: the command decides whether CpuId
 * makes text of the data, at most ReplyDataCapacity bytes of it, while Copy takes the overhead
 * plus the data length.
 */
#include "link/device_reply.h"

#include "device/device_text.h"
#include "device/wire/frame.h"

#include <algorithm>

namespace kestrane {

bool DeviceReply::IsCpuId() const {
    return FrameCommand(frame_) == CommandReadCpuId;
}

QString DeviceReply::CpuId() const {
    if (!IsCpuId())
        return {};
    const int count = std::min<int>(FrameDataLength(frame_), ReplyDataCapacity);
    return CpuIdText(frame_ + FrameDataOffset, count);
}

QByteArray DeviceReply::Copy() const {
    return QByteArray(reinterpret_cast<const char *>(frame_),
                      qsizetype(FrameOverhead + FrameDataLength(frame_)));
}

} // namespace kestrane
