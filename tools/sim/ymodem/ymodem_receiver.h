#pragma once
// The boot loader's YMODEM receiver (CRC-16, 128- and 1024-byte blocks, one file a batch),
// as the simulator plays it after the start byte. It checks block numbers, complements and
// CRCs, answers ACK or NAK, and writes the image cut to the size announced in block 0. As a
// real one, it finds its way back to the packets after a byte lost, added or damaged on the
// line: a packet cut short is refused after a second of silence, a damaged one once the line
// is quiet, and the sender's resend is read from its first byte.
// It can take a real boot loader's time to erase and program, and misbehave on request, to
// try the sender's waits and retries.

#include "tools/sim/ymodem/bootloader.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace kestrane::sim {

// When the receiver sends "C" after acknowledging block 0 or an EOT.
enum class CAfterAck { None, SameWrite, LaterWrite };

struct YmodemReceiverOptions {
    // Where the image goes: a file path, or an existing folder that takes the received name.
    // Empty: the image is only kept in memory.
    std::string outputPath;
    // A real boot loader asks for the next header or block right after its ACK; LaterWrite
    // holds the "C" back until the next tick.
    CAfterAck cAfterAck = CAfterAck::SameWrite;
    // Answer the first EOT with NAK, as many receivers do; the second is acknowledged.
    bool nakFirstEot = false;
    // Blocks are counted from 0 (block 0), data blocks from 1, without wrapping.
    // The block numbered nakBlock is refused with NAK its first nakCount times.
    int nakBlock = -1;
    int nakCount = 0;
    // A data block received again is refused with NAK instead of acknowledged, as boot
    // loaders that take every block as a new one to program do.
    bool nakDuplicates = false;
    // The first ACK for this block is not sent (lost on the line); the block is kept.
    int dropAckBlock = -1;
    // After this block has arrived the boot loader leaves without another word.
    int goAwayAfterBlock = -1;
    // Ticks without any byte from the sender after which the receiver gives up.
    int giveUpTicks = 60;
    // An EOT ends the file only after this long without another byte from the sender, as
    // lrzsz's rb --ymodem takes it; an EOT within that time starts the wait over. 0: at once.
    int eotSilenceMs = 0;
    // A real IAP boot loader erases the flash the announced size needs before it answers
    // block 0: the ACK (and its "C") of a block 0 with a file name goes out this long after
    // it arrived. 0: at once.
    int eraseMs = 0;
    // And programs each new data block before answering it: its ACK goes out this long after
    // it arrived. Repeated and refused blocks are answered at once. 0: at once.
    int programMs = 0;
    // The receiver's time, for those waits; tests give a clock of their own.
    std::function<BootLoaderSession::Clock::time_point()> clock = BootLoaderSession::Clock::now;
    // One line per event worth telling the operator (header, image written, faults).
    std::function<void(const std::string &)> note;
};

enum class ReceiveOutcome { Running, Completed, Cancelled, GaveUp, WentAway };

class YmodemReceiver : public BootLoaderSession {
public:
    explicit YmodemReceiver(YmodemReceiverOptions options = {});

    std::vector<uint8_t> Begin() override;
    std::vector<uint8_t> Feed(const uint8_t *bytes, size_t count) override;
    std::vector<uint8_t> Tick() override;
    std::optional<Clock::time_point> WakeAt() const override;
    std::vector<uint8_t> Wake() override;
    bool Finished() const override { return outcome_ != ReceiveOutcome::Running; }
    bool WentAway() const override { return outcome_ == ReceiveOutcome::WentAway; }

    ReceiveOutcome Outcome() const { return outcome_; }
    // Name and size from block 0; the size is absent when block 0 carried no digits.
    const std::string &FileName() const { return fileName_; }
    std::optional<uint32_t> AnnouncedSize() const { return announcedSize_; }
    // The data received so far; after the EOT, cut to the announced size.
    const std::vector<uint8_t> &Image() const { return image_; }
    // The file the image was written to; empty when none was asked for or writing failed.
    const std::string &WrittenPath() const { return writtenPath_; }
    // Why the transfer was cancelled, or why writing the image failed.
    const std::string &Failure() const { return failure_; }

    int BlocksAccepted() const { return blocksAccepted_; }
    int Duplicates() const { return duplicates_; }
    int NaksSent() const { return naksSent_; }
    // EOTs that came while an EOT waited for its silence.
    int EotsWithinSilence() const { return eotsWithinSilence_; }
    // True once the final block 0 has been acknowledged or the session completed: the
    // receiver saw the end of the batch.
    bool BatchEnded() const {
        return phase_ == Phase::AfterBatch || outcome_ == ReceiveOutcome::Completed;
    }

private:
    enum class Phase { WaitHeader, Data, WaitFinalHeader, AfterBatch };

    // Every wait that has ended by now, in order.
    std::vector<uint8_t> WakeUntil(Clock::time_point now);
    void TakeOrHold(uint8_t byte, std::vector<uint8_t> &out);
    void TakeByte(uint8_t byte, std::vector<uint8_t> &out);
    void AnswerAfter(int ms, std::optional<bool> answer, std::vector<uint8_t> &out);
    void EndBusy(std::vector<uint8_t> &out);
    void TakeWaitingEot(std::vector<uint8_t> &out);
    // When a packet cut short or a damaged one is to be refused: after a silence. Kept up to
    // date by RefreshResync once bytes were taken, since the simulator asks at every byte.
    std::optional<Clock::time_point> ResyncDue() const { return resyncAt_; }
    void RefreshResync();
    void Resync(std::vector<uint8_t> &out);
    void OnPacket(std::vector<uint8_t> &out);
    void OnEot(std::vector<uint8_t> &out);
    bool TakeWithinSilence(uint8_t byte);
    void EndFile(std::vector<uint8_t> &out);
    void OnHeader(const uint8_t *data, std::vector<uint8_t> &out);
    void OnFinalHeader(const uint8_t *data, std::vector<uint8_t> &out);
    void OnDataBlock(uint8_t number, const uint8_t *data, size_t length, std::vector<uint8_t> &out);
    bool Misbehave(int block, std::vector<uint8_t> &out);
    void Acknowledge(std::vector<uint8_t> &out, bool askForMore);
    void Refuse(std::vector<uint8_t> &out);
    void Cancel(const std::string &why, std::vector<uint8_t> &out);
    void Complete();
    void FinishFile();
    void WriteImage();
    void Note(const std::string &line) const;

    YmodemReceiverOptions options_;
    ReceiveOutcome outcome_ = ReceiveOutcome::Running;
    Phase phase_ = Phase::WaitHeader;
    std::vector<uint8_t> packet_;
    size_t packetLength_ = 0;
    int nextBlock_ = 0; // index of the block expected next, 0 for block 0
    int naksLeft_;
    bool ackDropped_ = false;
    bool eotRefused_ = false;
    bool cPending_ = false;
    std::optional<Clock::time_point> eotHeldSince_; // an EOT waits for its silence
    // While erasing or programming: when that ends, the answer then due (ACK; true: and ask
    // for more; none: the ACK is dropped on request) and the bytes that came meanwhile.
    std::optional<Clock::time_point> busyUntil_;
    std::optional<bool> answerWhenReady_;
    std::vector<uint8_t> heldBytes_;
    bool programNoted_ = false;
    bool heardSinceTick_ = false;
    Clock::time_point lastHeard_{}; // the sender's last byte, or the end of a busy time
    bool purging_ = false;          // a damaged packet waits for the line to be quiet
    std::optional<Clock::time_point> resyncAt_;
    int silentTicks_ = 0;
    std::string fileName_;
    std::optional<uint32_t> announcedSize_;
    std::vector<uint8_t> image_;
    std::string writtenPath_;
    std::string failure_;
    int blocksAccepted_ = 0;
    int duplicates_ = 0;
    int naksSent_ = 0;
    int eotsWithinSilence_ = 0;
};

} // namespace kestrane::sim
