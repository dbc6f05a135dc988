#pragma once
// Assembles device frames from received bytes, one byte at a time, across any split
// of the byte stream into chunks. Pure: no Qt, no I/O.

#include "device/wire/frame.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>

namespace kestrane {

enum class ChecksumRule {
    // The tool's rule: a received checksum of zero means "not tested".
    ZeroSkipsTest,
    // The device's rule (used by the simulator): the checksum must always match.
    Strict,
};

class FrameParser {
public:
    // Called once per accepted frame with the frame as received except that its checksum
    // field reads zero; count is N + 9. The bytes stay valid only during the call. The parser
    // is idle again when this runs, so the handler may feed the parser (nested chunks).
    using FrameHandler = std::function<void(const uint8_t *frame, size_t count)>;

    explicit FrameParser(FrameHandler onFrame, ChecksumRule rule = ChecksumRule::ZeroSkipsTest);

    // Takes one received byte. Bytes outside a frame are skipped until a start mark. A frame
    // whose end mark or checksum is wrong is dropped silently; so is a frame announcing more
    // than MaxFrameData data bytes, at once when its length field is complete.
    void Step(uint8_t byte);
    void Feed(const uint8_t *bytes, size_t count);

    // 0 = idle, looking for a start mark; 1 to 3 = header bytes; 4, 5 = checksum and length
    // fields; 6 = data and end mark.
    uint8_t RxState() const { return rxState_; }
    // Frame bytes stored so far (meaningful from state 4 on).
    int32_t RxCount() const { return rxCount_; }

private:
    void Store(uint8_t byte) { rxFrame_[static_cast<size_t>(rxCount_++)] = byte; }
    void Complete();

    FrameHandler onFrame_;
    ChecksumRule rule_;
    uint8_t rxState_ = 0;
    std::array<uint8_t, MaxFrameSize> rxFrame_{};
    int32_t rxCount_ = 0;
};

} // namespace kestrane
