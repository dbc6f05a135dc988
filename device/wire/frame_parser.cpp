#include "device/wire/frame_parser.h"

#include <algorithm>
#include <cstring>

namespace kestrane {

FrameParser::FrameParser(FrameHandler onFrame, ChecksumRule rule)
    : onFrame_(std::move(onFrame)), rule_(rule) {}

void FrameParser::Feed(const uint8_t *bytes, size_t count) {
    for (size_t i = 0; i < count; ++i)
        Step(bytes[i]);
}

void FrameParser::Step(uint8_t byte) {
    switch (rxState_) {
    case 0:
        if (byte != FrameStartMark)
            return;
        rxFrame_[0] = byte;
        rxState_ = 1;
        return;
    case 1:
    case 2:
        rxFrame_[rxState_] = byte;
        ++rxState_;
        return;
    case 3:
        rxFrame_[3] = byte;
        rxCount_ = 4;
        rxState_ = 4;
        return;
    case 4:
        Store(byte);
        if (rxCount_ == static_cast<int32_t>(FrameLengthOffset))
            rxState_ = 5;
        return;
    case 5:
        Store(byte);
        if (rxCount_ < static_cast<int32_t>(FrameDataOffset))
            return;
        // A frame longer than the buffer cannot be assembled: give it up before any of its
        // data is stored, and look for the next start mark from the next byte on.
        rxState_ = FrameDataLength(rxFrame_.data()) > MaxFrameData ? 0 : 6;
        return;
    case 6:
        Store(byte);
        if (rxCount_ >= static_cast<int32_t>(FrameDataLength(rxFrame_.data()) + FrameOverhead))
            Complete();
        return;
    default:
        rxState_ = 0;
        return;
    }
}

void FrameParser::Complete() {
    rxState_ = 0;
    const auto count = static_cast<uint16_t>(rxCount_);
    // The handler gets its own copy: a modal box inside it lets later chunks run through this
    // parser before it returns, and they would overwrite the frame it is still reading. A frame
    // may carry a key read back: none stays in the parser, nor in the copy once it is handled.
    std::array<uint8_t, MaxFrameSize> frame;
    std::copy_n(rxFrame_.begin(), count, frame.begin());
    explicit_bzero(rxFrame_.data(), count);
    const struct Wipe {
        uint8_t *bytes;
        size_t count;
        ~Wipe() { explicit_bzero(bytes, count); }
    } wipe{frame.data(), count};
    if (frame[count - 1] != FrameEndMark)
        return;
    const uint16_t received = FrameStoredChecksum(frame.data());
    frame[FrameChecksumOffset] = 0;
    frame[FrameChecksumOffset + 1] = 0;
    const bool unchecked = rule_ == ChecksumRule::ZeroSkipsTest && received == 0;
    if (!unchecked && received != FrameChecksum(frame.data(), count))
        return;
    if (onFrame_)
        onFrame_(frame.data(), count);
}

} // namespace kestrane
