#pragma once
// The handler of received chunks: every chunk goes to the upload engine (which looks at its
// first byte, or at every byte in its fast pace), then every byte goes through the frame
// parser; accepted frames go to the reply handler.

#include "device/wire/frame_parser.h"

#include <cstddef>
#include <cstdint>
#include <functional>

namespace kestrane {

class ReceivePath {
public:
    // A chunk holds at most this many bytes; a longer delivery is taken as several chunks.
    static constexpr size_t WorkAreaSize = 1024;

    // Gets every chunk (1 to WorkAreaSize bytes, valid only during the call), before any byte
    // of that chunk is parsed.
    using UploadReplyHook = std::function<void(const uint8_t *chunk, size_t length)>;
    // Gets every accepted frame (checksum field zeroed), valid only during the call.
    using ReplyHandler = std::function<void(const uint8_t *frame)>;

    explicit ReceivePath(ReplyHandler handleReply, UploadReplyHook onUploadReply = {});

    // One received chunk of length bytes (1 to 1024); an empty chunk does nothing.
    void Comm1ReceiveData(const uint8_t *buffer, uint16_t length);

    const FrameParser &Parser() const { return parser_; }

private:
    void ReceiveChunk(const uint8_t *buffer, size_t length);

    ReplyHandler handleReply_;
    UploadReplyHook onUploadReply_;
    FrameParser parser_;
};

} // namespace kestrane
