#include "tools/sim/ymodem/ymodem_receiver.h"

#include "upgrade/ymodem/ymodem_packets.h"

#include <algorithm>
#include <filesystem>
#include <fstream>

namespace kestrane::sim {

namespace {

// Silence in the middle of a packet after which a boot loader takes it as cut short (a byte
// lost on the line): it drops what came of it and refuses it, and the sender resends it whole.
constexpr BootLoaderSession::Clock::duration PacketSilence = std::chrono::milliseconds(1000);
// After a damaged packet (or one that ended early: a byte added on the line), the silence the
// receiver waits for before refusing it: what is still on its way belongs to the same packet
// and is dropped, so that the resend is read from its first byte.
constexpr BootLoaderSession::Clock::duration PurgeSilence = std::chrono::milliseconds(100);
// Ticks after the batch's final block within which the sender's last EOT is expected.
constexpr int TrailingEotTicks = 2;
// Far more than any image a boot loader takes; a sender that goes past it is cancelled.
constexpr size_t ImageLimit = 64u * 1024 * 1024;
const char *const DefaultImageName = "image.bin";

uint16_t PacketCrc(const std::vector<uint8_t> &packet) {
    const size_t end = packet.size();
    return static_cast<uint16_t>(packet[end - 2] << 8 | packet[end - 1]);
}

// The part of a received name that cannot climb out of the output folder.
std::string SafeName(const std::string &name) {
    const size_t cut = name.find_last_of("/\\");
    std::string base = cut == std::string::npos ? name : name.substr(cut + 1);
    if (base.empty() || base == "." || base == "..")
        return DefaultImageName;
    return base;
}

// The name as the console shows it: bytes that could drive the terminal become "?".
std::string Printable(const std::string &name) {
    std::string shown = name;
    for (char &c : shown) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F)
            c = '?';
    }
    return shown;
}

} // namespace

YmodemReceiver::YmodemReceiver(YmodemReceiverOptions options)
    : options_(std::move(options)), naksLeft_(options_.nakCount) {}

std::vector<uint8_t> YmodemReceiver::Begin() {
    return {CrcRequest};
}

std::vector<uint8_t> YmodemReceiver::Feed(const uint8_t *bytes, size_t count) {
    // A byte that comes after the silence finds the EOT already taken, and one that comes
    // after the erasing or programming finds its answer sent.
    const Clock::time_point now = options_.clock();
    std::vector<uint8_t> out = WakeUntil(now);
    lastHeard_ = now;
    heardSinceTick_ = true;
    silentTicks_ = 0;
    for (size_t i = 0; i < count && !Finished(); ++i)
        TakeOrHold(bytes[i], out);
    RefreshResync();
    return out;
}

std::vector<uint8_t> YmodemReceiver::Tick() {
    std::vector<uint8_t> out;
    if (Finished())
        return out;
    // While erasing or programming the sender waits for our answer: no silence of its own,
    // and what it sent meanwhile still counts as heard (a half packet must survive).
    if (busyUntil_)
        return out;
    if (!heardSinceTick_)
        ++silentTicks_;
    heardSinceTick_ = false;
    if (phase_ == Phase::AfterBatch && silentTicks_ >= TrailingEotTicks) {
        // A sender that ends the batch with the final block alone (as sz does).
        Complete();
        return out;
    }
    if (silentTicks_ >= options_.giveUpTicks) {
        Note("boot loader gave up: nothing received for " + std::to_string(silentTicks_) +
             " ticks");
        outcome_ = ReceiveOutcome::GaveUp;
        return out;
    }
    // No request for block 0 while one is arriving or being refused.
    if (cPending_ || (phase_ == Phase::WaitHeader && !ResyncDue()))
        out.push_back(CrcRequest);
    cPending_ = false;
    return out;
}

std::optional<YmodemReceiver::Clock::time_point> YmodemReceiver::WakeAt() const {
    // While busy the receiver reads nothing, so no other wait can end.
    if (busyUntil_)
        return busyUntil_;
    if (eotHeldSince_)
        return *eotHeldSince_ + std::chrono::milliseconds(options_.eotSilenceMs);
    return ResyncDue();
}

void YmodemReceiver::RefreshResync() {
    if (purging_)
        resyncAt_ = lastHeard_ + PurgeSilence;
    else if (!packet_.empty())
        resyncAt_ = lastHeard_ + PacketSilence;
    else
        resyncAt_.reset();
}

std::vector<uint8_t> YmodemReceiver::Wake() {
    return WakeUntil(options_.clock());
}

std::vector<uint8_t> YmodemReceiver::WakeUntil(Clock::time_point now) {
    std::vector<uint8_t> out;
    // The earlier wait first: the bytes taken at the end of one may start the other.
    for (auto due = WakeAt(); due && *due <= now && !Finished(); due = WakeAt()) {
        if (due == busyUntil_)
            EndBusy(out);
        else if (eotHeldSince_)
            TakeWaitingEot(out);
        else
            Resync(out);
    }
    return out;
}

void YmodemReceiver::Resync(std::vector<uint8_t> &out) {
    if (!packet_.empty())
        Note("packet cut short (" + std::to_string(packet_.size()) + " of " +
             std::to_string(packetLength_) + " bytes), refused after " +
             std::to_string(
                 std::chrono::duration_cast<std::chrono::milliseconds>(PacketSilence).count()) +
             " ms of silence");
    packet_.clear();
    purging_ = false;
    RefreshResync();
    Refuse(out);
}

void YmodemReceiver::TakeWaitingEot(std::vector<uint8_t> &out) {
    eotHeldSince_.reset();
    Note("EOT taken after " + std::to_string(options_.eotSilenceMs) + " ms of silence");
    EndFile(out);
}

// A boot loader busy with its flash leaves what arrives in its UART's buffer until it is done.
void YmodemReceiver::TakeOrHold(uint8_t byte, std::vector<uint8_t> &out) {
    if (busyUntil_)
        heldBytes_.push_back(byte);
    else
        TakeByte(byte, out);
}

// Acknowledges (answer true: and asks for more) once ms have passed, or at once for 0;
// without an answer the receiver is only busy that long.
void YmodemReceiver::AnswerAfter(int ms, std::optional<bool> answer, std::vector<uint8_t> &out) {
    if (ms <= 0) {
        if (answer)
            Acknowledge(out, *answer);
        return;
    }
    busyUntil_ = options_.clock() + std::chrono::milliseconds(ms);
    answerWhenReady_ = answer;
}

void YmodemReceiver::EndBusy(std::vector<uint8_t> &out) {
    // What waited in the buffer is read now: a packet's silence counts from here.
    lastHeard_ = std::max(lastHeard_, *busyUntil_);
    busyUntil_.reset();
    if (answerWhenReady_)
        Acknowledge(out, *answerWhenReady_);
    answerWhenReady_.reset();
    std::vector<uint8_t> held;
    held.swap(heldBytes_);
    for (size_t i = 0; i < held.size() && !Finished(); ++i)
        TakeOrHold(held[i], out);
    RefreshResync();
}

void YmodemReceiver::TakeByte(uint8_t byte, std::vector<uint8_t> &out) {
    if (purging_)
        return;
    if (TakeWithinSilence(byte))
        return;
    if (!packet_.empty()) {
        packet_.push_back(byte);
        if (packet_.size() == packetLength_) {
            OnPacket(out);
            packet_.clear();
        }
        return;
    }
    switch (byte) {
    case Soh:
    case Stx:
        packetLength_ = byte == Stx ? PacketBufferSize : ShortPacketSize;
        packet_.push_back(byte);
        return;
    case Eot:
        OnEot(out);
        return;
    default:
        // Between packets anything else is line noise, or the sender's start byte.
        return;
    }
}

void YmodemReceiver::OnPacket(std::vector<uint8_t> &out) {
    const uint8_t number = packet_[1];
    const uint8_t *data = packet_.data() + PacketHeaderSize;
    const size_t length = packetLength_ - PacketHeaderSize - PacketCrcSize;
    if (packet_[2] != static_cast<uint8_t>(~number) ||
        Crc16Xmodem(data, length) != PacketCrc(packet_)) {
        // A flipped byte, or a packet that ended early because a byte was added: the rest of
        // it may still come, and must not be read as the start of the next.
        Note("damaged packet, refused once the line is quiet");
        purging_ = true;
        return;
    }
    switch (phase_) {
    case Phase::WaitHeader:
        if (number != 0) {
            Refuse(out);
            return;
        }
        OnHeader(data, out);
        return;
    case Phase::Data:
        OnDataBlock(number, data, length, out);
        return;
    case Phase::WaitFinalHeader:
        if (number != 0) {
            Cancel("a data block after the end of the file", out);
            return;
        }
        OnFinalHeader(data, out);
        return;
    case Phase::AfterBatch:
        // The final block again: our ACK was lost.
        Acknowledge(out, false);
        return;
    }
}

void YmodemReceiver::OnHeader(const uint8_t *data, std::vector<uint8_t> &out) {
    if (Misbehave(0, out))
        return;
    const auto nameEnd = std::find(data, data + ShortBlockData, 0);
    fileName_.assign(data, nameEnd);
    if (fileName_.empty()) {
        // An empty batch: nothing to receive.
        Acknowledge(out, false);
        Complete();
        return;
    }
    const uint8_t *digit = nameEnd + 1;
    const uint8_t *end = data + ShortBlockData;
    uint64_t size = 0;
    bool any = false;
    for (; digit < end && *digit >= '0' && *digit <= '9' && size <= UINT32_MAX; ++digit) {
        size = size * 10 + (*digit - '0');
        any = true;
    }
    if (any && size <= UINT32_MAX)
        announcedSize_ = static_cast<uint32_t>(size);
    Note("block 0: " + Printable(fileName_) + ", " +
         (announcedSize_ ? std::to_string(*announcedSize_) + " bytes" : "no size"));
    phase_ = Phase::Data;
    nextBlock_ = 1;
    if (options_.eraseMs > 0)
        Note("erasing for " + std::to_string(options_.eraseMs) + " ms before answering block 0");
    AnswerAfter(options_.eraseMs, true, out);
}

void YmodemReceiver::OnFinalHeader(const uint8_t *data, std::vector<uint8_t> &out) {
    if (data[0] != 0) {
        Cancel("a second file in the batch", out);
        return;
    }
    phase_ = Phase::AfterBatch;
    silentTicks_ = 0;
    Acknowledge(out, false);
}

void YmodemReceiver::OnDataBlock(uint8_t number, const uint8_t *data, size_t length,
                                 std::vector<uint8_t> &out) {
    const int previous = nextBlock_ - 1;
    if (number == static_cast<uint8_t>(previous)) {
        // The sender missed our ACK and sent the block again; block 0 asks for more again.
        ++duplicates_;
        if (options_.nakDuplicates && previous > 0) {
            Note("block " + std::to_string(previous) + " received again, refused");
            Refuse(out);
            return;
        }
        Note("block " + std::to_string(previous) + " received again, acknowledged");
        Acknowledge(out, previous == 0);
        return;
    }
    if (number != static_cast<uint8_t>(nextBlock_)) {
        Cancel("block " + std::to_string(number) + " out of sequence, expected " +
                   std::to_string(nextBlock_ & 0xFF),
               out);
        return;
    }
    if (Misbehave(nextBlock_, out))
        return;
    if (image_.size() + length > ImageLimit) {
        Cancel("image larger than the boot loader takes", out);
        return;
    }
    image_.insert(image_.end(), data, data + length);
    ++blocksAccepted_;
    ++nextBlock_;
    if (options_.programMs > 0 && !programNoted_) {
        programNoted_ = true;
        Note("programming each data block for " + std::to_string(options_.programMs) +
             " ms before answering it");
    }
    std::optional<bool> answer = false;
    if (options_.dropAckBlock == nextBlock_ - 1 && !ackDropped_) {
        ackDropped_ = true;
        Note("ACK of block " + std::to_string(options_.dropAckBlock) + " dropped on request");
        answer.reset();
    }
    AnswerAfter(options_.programMs, answer, out);
}

void YmodemReceiver::OnEot(std::vector<uint8_t> &out) {
    switch (phase_) {
    case Phase::WaitHeader:
        return;
    case Phase::Data:
        if (options_.nakFirstEot && !eotRefused_) {
            eotRefused_ = true;
            Note("first EOT refused on request");
            Refuse(out);
            return;
        }
        if (options_.eotSilenceMs > 0) {
            eotHeldSince_ = options_.clock();
            return;
        }
        EndFile(out);
        return;
    case Phase::WaitFinalHeader:
        // Our ACK of the EOT was lost.
        Acknowledge(out, true);
        return;
    case Phase::AfterBatch:
        // The sender's last EOT closes the session.
        Acknowledge(out, false);
        Complete();
        return;
    }
}

// A byte while an EOT waits for its silence: an EOT starts the wait over (true: nothing more
// to do with it); anything else means the sender went on, so the EOT was line noise.
bool YmodemReceiver::TakeWithinSilence(uint8_t byte) {
    if (!eotHeldSince_)
        return false;
    eotHeldSince_.reset();
    if (byte != Eot)
        return false;
    ++eotsWithinSilence_;
    Note("EOT again within " + std::to_string(options_.eotSilenceMs) + " ms: waiting anew");
    eotHeldSince_ = options_.clock();
    return true;
}

void YmodemReceiver::EndFile(std::vector<uint8_t> &out) {
    FinishFile();
    phase_ = Phase::WaitFinalHeader;
    Acknowledge(out, true);
}

// True when the block was answered (or not) by a fault asked for.
bool YmodemReceiver::Misbehave(int block, std::vector<uint8_t> &out) {
    if (block == options_.goAwayAfterBlock) {
        Note("boot loader went away after block " + std::to_string(block));
        outcome_ = ReceiveOutcome::WentAway;
        return true;
    }
    if (block == options_.nakBlock && naksLeft_ > 0) {
        --naksLeft_;
        Note("block " + std::to_string(block) + " refused on request (" +
             std::to_string(options_.nakCount - naksLeft_) + " of " +
             std::to_string(options_.nakCount) + ")");
        Refuse(out);
        return true;
    }
    return false;
}

void YmodemReceiver::Acknowledge(std::vector<uint8_t> &out, bool askForMore) {
    out.push_back(Ack);
    if (!askForMore || options_.cAfterAck == CAfterAck::None)
        return;
    if (options_.cAfterAck == CAfterAck::SameWrite)
        out.push_back(CrcRequest);
    else
        cPending_ = true;
}

void YmodemReceiver::Refuse(std::vector<uint8_t> &out) {
    ++naksSent_;
    out.push_back(Nak);
}

void YmodemReceiver::Cancel(const std::string &why, std::vector<uint8_t> &out) {
    failure_ = why;
    Note("transfer cancelled: " + why);
    out.insert(out.end(), {Can, Can});
    outcome_ = ReceiveOutcome::Cancelled;
}

void YmodemReceiver::Complete() {
    outcome_ = ReceiveOutcome::Completed;
    Note("transfer done: " + std::to_string(blocksAccepted_) + " blocks, " +
         std::to_string(duplicates_) + " repeated, " + std::to_string(naksSent_) + " NAKs");
}

void YmodemReceiver::FinishFile() {
    if (announcedSize_ && *announcedSize_ < image_.size())
        image_.resize(*announcedSize_);
    if (announcedSize_ && *announcedSize_ > image_.size())
        Note("received " + std::to_string(image_.size()) + " bytes, fewer than announced");
    if (!options_.outputPath.empty())
        WriteImage();
}

void YmodemReceiver::WriteImage() {
    namespace fs = std::filesystem;
    fs::path path(options_.outputPath);
    std::error_code error;
    if (fs::is_directory(path, error))
        path /= SafeName(fileName_);
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<const char *>(image_.data()),
               static_cast<std::streamsize>(image_.size()));
    file.close();
    if (!file) {
        failure_ = "cannot write the image to " + path.string();
        Note(failure_);
        return;
    }
    writtenPath_ = path.string();
    Note("image written to " + writtenPath_ + " (" + std::to_string(image_.size()) + " bytes)");
}

void YmodemReceiver::Note(const std::string &line) const {
    if (options_.note)
        options_.note(line);
}

} // namespace kestrane::sim
