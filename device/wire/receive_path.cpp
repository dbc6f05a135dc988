#include "device/wire/receive_path.h"

#include <algorithm>
#include <array>

namespace kestrane {

ReceivePath::ReceivePath(ReplyHandler handleReply, UploadReplyHook onUploadReply)
    : handleReply_(std::move(handleReply)), onUploadReply_(std::move(onUploadReply)),
      parser_([this](const uint8_t *frame, size_t) {
          if (handleReply_)
              handleReply_(frame);
      }) {}

void ReceivePath::Comm1ReceiveData(const uint8_t *buffer, uint16_t length) {
    // The serial component never delivers more than 1024 bytes at once; should a longer
    // delivery come anyway, it is handled as the chunks it would have been, so no byte is lost.
    for (size_t done = 0; done < length; done += WorkAreaSize)
        ReceiveChunk(buffer + done, std::min<size_t>(WorkAreaSize, length - done));
}

void ReceivePath::ReceiveChunk(const uint8_t *buffer, size_t length) {
    // The work area lives on the stack: a chunk handled nested inside a reply handler
    // (while a modal box runs) must not overwrite the chunk still being parsed.
    std::array<uint8_t, WorkAreaSize> work;
    std::copy_n(buffer, length, work.begin());
    if (onUploadReply_)
        onUploadReply_(work.data(), length);
    parser_.Feed(work.data(), length);
}

} // namespace kestrane
