/*
 * Passes the tool's bytes through the incoming wire's faults and then, one by one, to the
 * boot-loader session if one runs, else to the frame parser. A complete frame comes back through
 * OnFrame(), which records it, may leave it unanswered, and otherwise sends the current device's
 * reply. Replies and session output meet in Send(), where the outgoing wire's faults are applied
 * before the writer queues them. Each call into a session is followed by a check whether it has
 * finished, as that is what hands the line back to frames.
 */
#include "tools/sim/simulator.h"

#include "device/wire/frame_text.h"
#include "device/wire/hex_text.h"
#include "tools/sim/sim_error.h"

namespace kestrane::sim {

namespace {
// Line noise put before replies; never a start mark, but an end mark among it.
const std::vector<uint8_t> NoiseBytes{0x00, 0xFF, 0x10, 0x55, 0xAA, 0x16};
// Line noise put after the boot loader's answers on request, as a write of its own: late enough
// to reach the tool while its next block is on the line (89 ms at 115200 bit/s), not with
// the answer.
constexpr uint8_t StrayByte = 0xFF;
constexpr auto StrayDelay = std::chrono::milliseconds(50);
// Flipped into the checksum of a corrupted reply; a zero result would read as "not tested".
constexpr uint16_t ChecksumCorruption = 0x5A5A;
} // namespace

Simulator::Simulator(const SimOptions &options, PacedWriter &writer, std::ostream &console)
    : options_(options), writer_(writer), console_(console), parser_(MakeParser()),
      run_(options.cpuIds, {options.keyStatus, options.wrongReadKey}),
      silentLeft_(options.silentRequests), silentKeyFramesLeft_(options.silentKeyFrames),
      corruptLeft_(options.corruptReplies), toDevice_(options.toDevice), toTool_(options.toTool) {
    // Without a path record_ stays closed, which is how Record() knows that nothing is to be
    // recorded.
    if (options.recordPath.empty())
        return;
    record_.open(options.recordPath, std::ios::out | std::ios::trunc);
    if (!record_)
        throw SimError("cannot create the record file " + options.recordPath);
}

FrameParser Simulator::MakeParser() {
    return FrameParser([this](const uint8_t *frame, size_t count) { OnFrame(frame, count); },
                       ChecksumRule::Strict);
}

void Simulator::SetBootLoaderFactory(BootLoaderFactory factory) {
    bootLoaderFactory_ = std::move(factory);
    if (bootLoaderFactory_ && options_.bootLoader == BootLoaderMode::AtStart)
        StartBootLoader();
}

void Simulator::Receive(const uint8_t *bytes, size_t count) {
    if (!toDevice_.Faulty()) {
        ReceiveFaithfully(bytes, count);
        return;
    }
    // The fault count is compared around the whole piece, so several faults in it give one note.
    // The byte named is the end of the piece: a fault at index 7 in a first piece of 10 bytes is
    // noted as before byte 10.
    const int before = toDevice_.Faults();
    const std::vector<uint8_t> arrived = toDevice_.Carry(bytes, count);
    if (toDevice_.Faults() != before)
        Note("line fault on the way to the device, before byte " +
             std::to_string(toDevice_.Carried()));
    ReceiveFaithfully(arrived.data(), arrived.size());
}

void Simulator::ReceiveFaithfully(const uint8_t *bytes, size_t count) {
    // Checked for every byte, since a session can leave the line partway through a piece; the rest
    // of the piece is then dropped.
    for (size_t i = 0; i < count && !wentAway_; ++i) {
        if (bootLoader_) {
            // One byte at a time: the bytes after the end of a session are frames again.
            SendAnswer(bootLoader_->Feed(bytes + i, 1));
            EndBootLoaderIfFinished();
            continue;
        }
        // Parser state 0 means no frame is under way, so a 0x31 inside a frame stays frame data.
        // The start byte itself goes neither to the parser nor to the new session.
        if (bootLoaderFactory_ && parser_.RxState() == 0 && bytes[i] == BootLoaderStartByte) {
            StartBootLoader();
            continue;
        }
        parser_.Step(bytes[i]);
    }
}

void Simulator::Tick() {
    if (!bootLoader_)
        return;
    // Goes straight to Send(), so what a tick produces gets no answer noise and does not count
    // towards the stray bytes.
    Send(bootLoader_->Tick());
    EndBootLoaderIfFinished();
}

std::optional<BootLoaderSession::Clock::time_point> Simulator::WakeAt() const {
    if (!bootLoader_)
        return std::nullopt;
    return bootLoader_->WakeAt();
}

void Simulator::Wake() {
    if (!bootLoader_)
        return;
    SendAnswer(bootLoader_->Wake());
    EndBootLoaderIfFinished();
}

void Simulator::AnnounceDevice() {
    Note(run_.Describe());
}

void Simulator::NextDevice() {
    parser_ = MakeParser();
    bootLoader_.reset();
    // Must come before a new session starts below, or the opening bytes of that session would be
    // dropped too. The silence and corruption counters are not reset, so they run on across
    // devices.
    writer_.Discard();
    run_.Next();
    AnnounceDevice();
    if (bootLoaderFactory_ && options_.bootLoader == BootLoaderMode::AtStart)
        StartBootLoader();
}

void Simulator::OnFrame(const uint8_t *frame, size_t count) {
    // Recorded before the silence is decided, so unanswered frames appear in the record as well.
    Record(frame, count);
    if (LeftUnanswered(frame))
        return;
    Answer answer = run_.Current().Respond(frame);
    Note("command " + std::to_string(FrameCommand(frame)) + ": " + answer.note);
    if (!answer.frame.empty())
        SendReply(std::move(answer.frame));
}

bool Simulator::LeftUnanswered(const uint8_t *frame) {
    const std::string command = "command " + std::to_string(FrameCommand(frame));
    // General silence is used up first, and a key frame swallowed here leaves silentKeyFramesLeft_
    // alone. With 1 silent request and 1 silent key frame, two key frames in a row go unanswered.
    // Either way Respond() is not called, so the device never sees the frame.
    if (silentLeft_ > 0) {
        --silentLeft_;
        Note(command + " left unanswered (silent, " + std::to_string(silentLeft_) + " more)");
        return true;
    }
    if (FrameCommand(frame) == CommandWriteKey && silentKeyFramesLeft_ > 0) {
        --silentKeyFramesLeft_;
        Note(command + " left unanswered, key not stored (silent key frames, " +
             std::to_string(silentKeyFramesLeft_) + " more)");
        return true;
    }
    return false;
}

void Simulator::Record(const uint8_t *frame, size_t count) {
    if (!record_.is_open())
        return;
    // The parser hands frames over with the checksum field zeroed; a strictly checked frame
    // carried exactly the checksum that sealing it again gives.
    std::vector<uint8_t> received(frame, frame + count);
    SealFrame(received.data(), static_cast<uint16_t>(count));
    const std::string line = options_.recordKeys
                                 ? BytesToHexText(received.data(), static_cast<int>(count))
                                 : MaskedFrameText(received.data(), count, FrameSender::Tool);
    record_ << line << '\n' << std::flush;
}

void Simulator::SendReply(std::vector<uint8_t> frame) {
    if (corruptLeft_ > 0) {
        --corruptLeft_;
        uint16_t corrupted = FrameStoredChecksum(frame.data()) ^ ChecksumCorruption;
        // Happens when the stored checksum is 0x5A5A itself, as 0x5A5A ^ 0x5A5A is 0; 1 is still
        // wrong.
        if (corrupted == 0)
            corrupted = 1;
        frame[FrameChecksumOffset] = static_cast<uint8_t>(corrupted >> 8);
        frame[FrameChecksumOffset + 1] = static_cast<uint8_t>(corrupted & 0xFF);
        Note("reply sent with a wrong checksum");
    }
    // Added after the corruption, because the checksum offset counts from the first byte of the
    // frame.
    if (options_.noise)
        frame.insert(frame.begin(), NoiseBytes.begin(), NoiseBytes.end());
    Send(frame, std::chrono::milliseconds(options_.replyMs));
}

void Simulator::Send(const std::vector<uint8_t> &bytes, std::chrono::milliseconds pause) {
    const auto gap = options_.splitBytes ? std::chrono::milliseconds(options_.splitGapMs)
                                         : std::chrono::milliseconds(0);
    std::vector<uint8_t> carried = bytes;
    if (toTool_.Faulty()) {
        const int before = toTool_.Faults();
        // Faults are played when bytes are queued, not when they are written, so byte indexes
        // follow queueing order.
        carried = toTool_.Carry(bytes.data(), bytes.size());
        if (toTool_.Faults() != before)
            Note("line fault on the way to the tool, before byte " +
                 std::to_string(toTool_.Carried()));
    }
    // A dropped byte can leave nothing to send, and an empty vector has no first byte to split off
    // below.
    if (pause.count() <= 0 || carried.empty()) {
        writer_.Queue(carried, gap);
        return;
    }
    // Split into single bytes, the first waits for the pause and the rest follow it.
    const size_t first = gap.count() > 0 ? 1 : carried.size();
    // With a reply pause of 20 ms and a gap of 5 ms, the first byte waits 20 ms and each later one
    // 5 ms after the one before. Without a gap the whole reply goes here.
    writer_.QueueAfterPause({carried.begin(), carried.begin() + first}, pause);
    writer_.Queue({carried.begin() + first, carried.end()}, gap);
}

void Simulator::SendAnswer(const std::vector<uint8_t> &answer) {
    if (options_.answerNoise && !answer.empty()) {
        std::vector<uint8_t> noisy = NoiseBytes;
        noisy.insert(noisy.end(), answer.begin(), answer.end());
        Send(noisy);
    } else {
        Send(answer);
    }
    const int every = options_.strayByteEvery;
    // The order of the tests matters: empty answers are not counted, and 0 never reaches the
    // modulo. With every at 3, the 3rd, 6th and 9th answers get a stray byte. The count runs on
    // from one session to the next.
    if (answer.empty() || every <= 0 || ++answers_ % every != 0)
        return;
    // Bypasses Send(), so the stray byte meets no line fault and does not shift the wire's byte
    // indexes.
    writer_.QueueAfterPause({StrayByte}, StrayDelay);
}

void Simulator::StartBootLoader() {
    bootLoader_ = bootLoaderFactory_([this](const std::string &line) { Note(line); });
    // The factory may return no session; the start byte is then simply swallowed and frames go on.
    if (!bootLoader_)
        return;
    Note("boot loader started");
    Send(bootLoader_->Begin());
    EndBootLoaderIfFinished();
}

void Simulator::EndBootLoaderIfFinished() {
    if (!bootLoader_ || !bootLoader_->Finished())
        return;
    // Read before reset() destroys the session that knows it.
    wentAway_ = bootLoader_->WentAway();
    bootLoader_.reset();
    Note(wentAway_ ? "device gone" : "boot loader finished, answering frames again");
}

void Simulator::Note(const std::string &line) {
    if (!options_.quiet)
        console_ << line << std::endl;
}

} // namespace kestrane::sim
