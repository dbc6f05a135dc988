#pragma once
// The firmware upload: a one-file YMODEM batch (CRC-16, 1024-byte blocks) to the device's
// boot loader, driven by the "Upgrade Program" button, by received bytes and by Timer1. It
// advances on ACK and resends on NAK, on a "C" that refuses a data block and when Timer1 finds
// a packet unanswered; two CANs in a row end it with "Upgrade Error!"; any other byte is line
// noise.
//
// A packet counts as unanswered only when it has had its time on the line (at the port's rate)
// and the boot loader its time to answer after that: Timer1 is armed for that moment at every
// packet, not ticked once a second. Block 0 gets a long answer time, since boot loaders erase
// the flash before they answer it. An ACK carries no block number: when a packet went out more
// than once, the answers of its other copies are waited for (or their time let pass) before the
// next packet goes, so that an acknowledged duplicate never passes for the next packet's ACK.
//
// Two paces, with the same rules. The standard pace sends every packet through the send path's
// reopen and 10 ms pause. The fast pace writes each packet as soon as the answer to the one
// before has arrived, without reopening the port or pausing, and has received bytes handed over
// as they are read; a NAK of block 0, of EOT or
// of the final block is answered at once, and nothing follows the final block's ACK. The start
// byte and the pause after it stay (the device needs them to enter its boot loader); what the
// device said before the start byte and before block 0, and what is pending when Timer1
// resends, is thrown away.

#include "device/sendpath.h"
#include "seams/operator.h"
#include "seams/progress_view.h"
#include "upgrade/upgrade_image.h"
#include "upgrade/ymodem/ymodem_packets.h"

#include <QByteArray>
#include <QString>
#include <QTimer>

#include <cstdint>
#include <functional>

namespace kestrane {

// The bytes of the file name that block 0 carries: what follows the last path separator
// ("/"; also "\" and ":" on Windows), in the local 8-bit encoding, cut at a character
// boundary so that it takes at most limit bytes.
QByteArray UploadName(const QString &path, size_t limit);

enum class UploadPace : uint8_t { Standard, Fast };

// How long the boot loader may take to answer a packet once the packet has left the line.
struct UploadWaits {
    // Data blocks, EOT and the final block.
    int answerMs = 1000;
    // Block 0: boot loaders erase the flash the announced size needs before answering it.
    int eraseMs = 10000;
};

class UploadEngine {
public:
    static constexpr int Timer1IntervalMs = 1000;
    // Beyond the answer time: the answer's own way back through the adapter and the driver
    // (an FTDI adapter holds received bytes up to 16 ms), so that a boot loader answering at
    // the last moment is not raced by a resend.
    static constexpr int AnswerMarginMs = 50;
    static constexpr int StartPauseMs = 100;
    static constexpr int CompletionPauseMs = 500;
    // Resends without an ACK, by Timer1 or answering a NAK of block 0 (and, in the fast pace,
    // of EOT and the final block); the next such occasion gives up with "Send Timeout!".
    static constexpr int32_t ResendTickLimit = 10;
    // Resends of one data block, caused by replies (NAK or "C"), after which the upload gives
    // up with "Upgrade Error!".
    static constexpr uint32_t BlockRetryLimit = 10;
    static constexpr uint32_t FullBar = 100;

    // The outcomes it shows on the status line.
    static inline const QString UploadOkText = QStringLiteral("Upgrade Successfully!");
    static inline const QString UploadErrorText = QStringLiteral("Upgrade Error!");
    static inline const QString SendTimeoutText = QStringLiteral("Send Timeout!");
    static inline const QString PortLostText = QStringLiteral("Upgrade Stopped, Port Lost!");
    // The boot loader took the whole batch, but its last bytes never left the port.
    static inline const QString EndNotSentText = QStringLiteral("Upgrade Stopped, End Not Sent!");
    // How long the batch's last bytes may take to leave the port before the upload fails: the
    // serial component abandons a write it could not finish in this time.
    static constexpr int EndSentLimitMs = 5000;
    static inline const QString NoUploadFileText = QStringLiteral("Please Select Upgrade File!");

    // While Draining(), the packet of the state is the next to go and not out yet.
    enum State : uint8_t {
        SendingBlockZero = 0, // block 0 is out
        BuildingBlock = 1,    // the block at DataPointer is about to be built
        SendingBlock = 2,     // a data block is out
        SendingEot = 3,       // the last data block was acknowledged, EOT is out
        SendingFinalBlock = 4,
        EndingBatch = 5, // passing: the final block was acknowledged
        Idle = 255,
    };

    // Makes Timer1 single-shot (the engine arms it for every packet); the owner connects its
    // timeout to Timer1Timer().
    UploadEngine(SendPath &send, OperatorUi &ui, ProgressView &progress, QTimer &timer1);
    UploadEngine(const UploadEngine &) = delete;
    UploadEngine &operator=(const UploadEngine &) = delete;

    const UpgradeImage &Image() const { return image_; }

    // Chooses the pace for the packets from now on and the way the port delivers what it
    // receives (prompt delivery in the fast pace). Standard until set.
    void SetPace(UploadPace pace);
    UploadPace Pace() const { return pace_; }
    // The answer times for the packets sent from now on; negative values count as 0.
    void SetWaits(const UploadWaits &waits);
    const UploadWaits &Waits() const { return waits_; }

    // Loads the chosen file into the image and reports the outcome on the status line.
    // Refused, with the image unchanged, while an upload is under way. A successful load
    // ends an upload that stopped on a timeout or an error, so that it cannot go on with
    // another file. True when the image changed.
    bool SelectUpgradeFile(const QString &path);

    // Uploads the chosen image to a boot loader that listens: "Upgrade Program...", then
    // StartUpload. Telling the operator to put the device into its boot loader is the front
    // end's part.
    void UploadImage();
    // Starts over from the start byte and block 0, also while an upload runs. Sends the
    // first imageSize bytes of the image (at most the image); refuses without an image.
    void StartUpload(uint32_t imageSize);
    // Sends the packet of the current state and arms Timer1. Sends nothing when idle.
    // False when the port was lost and the upload has stopped.
    bool SendUploadPacket();
    // A received chunk, whether or not an upload runs: every byte goes to OnUploadReply, except
    // those that cannot answer the packet out (read before it was written, or before it could
    // have crossed the line and been answered). In both, two CANs in a row (in a chunk or
    // across chunks) are the receiver cancelling the upload under way. The upload's success
    // is reported once the batch's last bytes have left the port.
    void OnUploadChunk(const uint8_t *bytes, size_t count);
    // One byte the device answered with.
    void OnUploadReply(uint8_t reply);
    // Closes the progress window the fast pace left showing the full bar at the end; the
    // owner need not call it (a single-shot timer does, CompletionPauseMs after the end).
    void CompletionTimer();
    bool CompletionPending() const { return completionTimer_.isActive(); }
    // Timer1's timeout: the packet out had its time without an answer, so it is resent or the
    // upload gives up; or the time of a packet's other copies has passed, and the next packet
    // goes.
    void Timer1Timer();
    // When the packet out counts as unanswered, or the wait for the answers of its other copies
    // ends: what Timer1 was armed for last (on the send path's clock).
    SendPath::Clock::time_point AnswerDue() const { return answerDue_; }
    // Copies of the packet out (or of the one just acknowledged) whose answers have not come.
    uint32_t CopiesUnanswered() const { return copiesOut_; }
    // The packet was acknowledged, and the next waits for the answers of its other copies.
    bool Draining() const { return draining_; }
    // An upload runs: started and neither completed nor stopped.
    bool Busy() const;

    // Engine state, read by the window, the station and tests; written only by the engine.
    uint8_t UploadState() const { return state_.UploadState; }
    // Block 0 was acknowledged; cleared by the error stop.
    uint8_t UploadRunning() const { return state_.UploadRunning; }
    // Block 0 was acknowledged and the receiver's "C" asking for the file may still come on
    // its own; cleared by that "C" and by a new upload.
    uint8_t StartRequestDue() const { return state_.StartRequestDue; }
    // A packet is out; ticks resend.
    uint8_t AwaitingReply() const { return state_.AwaitingReply; }
    // Resends since the last ACK that count towards ResendTickLimit.
    int32_t ResendTicks() const { return state_.ResendTicks; }
    // Data block being sent, 1 while block 0 is out.
    uint16_t BlockNumber() const { return state_.BlockNumber; }
    // Resends of this data block caused by replies.
    uint32_t BlockRetries() const { return state_.BlockRetries; }
    const uint8_t *DataPointer() const { return state_.DataPointer; }
    uint32_t BytesLeft() const { return state_.BytesLeft; }
    // Data length of the last data block sent.
    uint32_t BlockSize() const { return state_.BlockSize; }
    const FileNameField &UploadFileName() const { return state_.UploadFileName; }

private:
    void OnAck();
    void OnNak();
    void OnCrcRequest();
    // True when reply is the receiver's request for the file that follows block 0's ACK.
    bool TakeStartRequest(uint8_t reply);
    void RefuseBlock();
    void ResendBlock();
    // A resend that counts towards ResendTickLimit, or the "Send Timeout!" stop past it.
    void ResendOrGiveUp();
    void SendTimeout();
    // An answer to one of the copies of the acknowledged packet, while draining.
    // An ACK or NAK answered one of the copies out.
    void CopyAnswered();
    void OnDrainAnswer();
    void EndDrain();
    void ArmTimer1(SendPath::Clock::time_point due);
    int BarPosition() const;
    // startByte: the byte that sends the device to its boot loader.
    bool Send(const uint8_t *bytes, size_t count, bool startByte = false);
    // After the start byte's pause: block 0 of the first size bytes of the image.
    void BeginBatch(uint32_t size);
    enum class PauseKind : uint8_t { Start, Completion };
    // A pause of the engine's own on the send path, then then.
    void PauseThen(PauseKind kind, int ms, std::function<void()> then);
    bool StartPausing() const;
    void Complete();
    // The success, once the full bar has been shown.
    void Completed();
    bool CancelledIn(const uint8_t *bytes, size_t count);
    // A byte read now may be an answer to the packet out.
    bool AnswerInTime() const;
    void ClearCounters();
    void EndUpload();
    void StopOnLostLine();

    struct Fields {
        uint8_t UploadState = Idle;
        uint8_t UploadRunning = 0;
        uint8_t StartRequestDue = 0;
        uint8_t AwaitingReply = 0;
        int32_t ResendTicks = 0;
        uint16_t BlockNumber = 0;
        uint32_t BlockRetries = 0;
        const uint8_t *DataPointer = nullptr;
        uint32_t BytesLeft = 0;
        uint32_t BlockSize = 0;
        FileNameField UploadFileName{};
    };

    Fields state_;
    UpgradeImage image_;
    SendPath &send_;
    OperatorUi &ui_;
    ProgressView &progress_;
    QTimer &timer1_;
    QTimer completionTimer_;
    UploadPace pace_ = UploadPace::Standard;
    UploadWaits waits_;
    PacketBuffer packet_{};
    int cancelRun_ = 0;         // CAN bytes received in a row
    bool resendByTick_ = false; // Timer1's resend is being sent
    bool discardFirst_ = false; // what is pending goes before the next packet
    uint32_t sends_ = 0;        // packets handed to the send path, to tell what came before
    uint32_t copiesOut_ = 0;
    bool draining_ = false;
    SendPath::Clock::time_point answerDue_{};
    uint32_t uploadSize_ = 0;
    int enginePause_ = 0; // the send path's number of the engine's pause, 0 when none
    PauseKind pauseKind_ = PauseKind::Start;
};

} // namespace kestrane
