#include "device/provisioning.h"

#include "device/wire/hex_text.h"

#include <algorithm>
#include <cstring>

namespace kestrane {

void HexDigitsToNibbles(char *chars, int n) {
    for (int i = 0; i < n; ++i) {
        const int value = HexDigitValue(chars[i]);
        if (value >= 0)
            chars[i] = static_cast<char>(value);
    }
}

Provisioning::Provisioning(DeviceCommands &commands, OperatorUi &ui, CpuIdBooks &books)
    : commands_(commands), ui_(ui), books_(books) {
    commands_.SetReplyReaction([this](const uint8_t *frame) { HandleReply(frame); });
}

void Provisioning::WriteKey() {
    if (!books_.KeysChosen()) {
        End(PleaseOpenExcelText, Outcome::BooksError);
        return;
    }
    commands_.SendCommand(CommandReadCpuId, 1);
}

void Provisioning::HandleReply(const uint8_t *frame) {
    // The commands refuse longer replies, so the data always fits the reply area.
    const int count = std::min<int>(FrameDataLength(frame), ReplyDataCapacity);
    uint8_t data[ReplyDataCapacity] = {};
    std::copy_n(frame + FrameDataOffset, count, data);
    switch (FrameCommand(frame)) {
    case CommandReadCpuId:
        OnCpuId(data, count);
        break;
    case CommandWriteKey:
        OnKeyStored(FrameFlag(frame));
        break;
    case CommandReadKey:
        OnKeyReadBack(data, count);
        break;
    default:
        break;
    }
}

void Provisioning::OnCpuId(const uint8_t *id, int count) {
    if (count == 0) {
        // An empty row would be recorded, and every later look-up in that workbook fail.
        End(EmptyCpuIdText, Outcome::CpuIdEmpty);
        return;
    }
    switch (books_.UseOfCpuId()) {
    case CpuIdBooks::Use::Record:
        Record(id, count);
        break;
    case CpuIdBooks::Use::WriteKey:
        WriteKeyFor(id, count);
        break;
    case CpuIdBooks::Use::None:
        End(PleaseOpenExcelText, Outcome::BooksError);
        break;
    }
}

void Provisioning::Record(const uint8_t *id, int count) {
    RecordResult result = RecordResult::NotRecorded;
    try {
        IdRecorder *recorder = books_.RecorderReady();
        if (!recorder) {
            ui_.Ended(Outcome::BooksError);
            return;
        }
        ui_.SetStatus(ReadOkText);
        result = recorder->Record(id, count);
    } catch (...) {
        // The error box says why; the status line must not claim the ID is in the file.
        ui_.SetStatus(NotRecordedText);
        throw;
    }
    // The books have set the status of a repeat or a failure.
    switch (result) {
    case RecordResult::Recorded:
        ui_.Ended(Outcome::Recorded);
        break;
    case RecordResult::Repeat:
        ui_.Ended(Outcome::Repeat);
        break;
    case RecordResult::NotRecorded:
        ui_.Ended(Outcome::BooksError);
        break;
    }
}

void Provisioning::WriteKeyFor(const uint8_t *id, int count) {
    // The operator chose this key source: a key workbook is opened when it is not the open one.
    keys_ = books_.KeysReady();
    if (!keys_) {
        ui_.Ended(Outcome::BooksError);
        return;
    }
    ui_.SetStatus(ReadOkText);
    if (!keys_->LookUpKey(id, count)) {
        End(WriteKeyFailedText, Outcome::NoKey);
        return;
    }
    SendKey();
}

void Provisioning::SendKey() {
    std::array<uint8_t, KeySize> key{};
    if (!KeyTextToBytes(keys_->KeyToSend(), key)) {
        // A wrong key would stay in the device: send nothing and end the chain here.
        End(KeyFormatErrorText, Outcome::KeyFormat);
        return;
    }
    if (!keys_->KeyWriteStarting()) {
        explicit_bzero(key.data(), key.size());
        return;
    }
    KeyFrame frame = BuildKeyFrame(key);
    explicit_bzero(key.data(), key.size());
    commands_.SendFrame(frame.data(), static_cast<uint16_t>(frame.size()));
    explicit_bzero(frame.data(), frame.size());
}

void Provisioning::OnKeyStored(uint8_t status) {
    if (status != 0) {
        End(ReadKeyFailedText, Outcome::KeyRefused);
        return;
    }
    AwaitingKeyReadBack = 1;
    commands_.SendCommand(CommandReadKey, 0);
    ui_.SetStatus(ReadKeyText);
}

void Provisioning::OnKeyReadBack(const uint8_t *key, int count) {
    if (!AwaitingKeyReadBack)
        return;
    AwaitingKeyReadBack = 0;
    // Compared as bytes, case aside: no text of the key read back is made.
    const bool same = keys_ && SameKey(key, count, keys_->KeyToVerify());
    if (same)
        End(WriteKeyOkText, Outcome::KeyVerified);
    else
        End(KeyErrorText, Outcome::KeyMismatch);
}

void Provisioning::End(const QString &status, Outcome outcome) {
    ui_.SetStatus(status);
    ui_.Ended(outcome);
}

} // namespace kestrane
