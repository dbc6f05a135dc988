#include "upgrade/upload_engine.h"

#include "device/wire/hex_text.h"

#include <QLoggingCategory>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>

namespace kestrane {

namespace {

// The line trace of the upload; off unless QT_LOGGING_RULES="kestrane.*.debug=true".
Q_LOGGING_CATEGORY(lcUpload, "kestrane.upload", QtWarningMsg)

QString FileNamePart(const QString &path) {
#ifdef Q_OS_WIN
    const qsizetype cut =
        std::max({path.lastIndexOf(QLatin1Char('/')), path.lastIndexOf(QLatin1Char('\\')),
                  path.lastIndexOf(QLatin1Char(':'))});
#else
    const qsizetype cut = path.lastIndexOf(QLatin1Char('/'));
#endif
    return path.mid(cut + 1);
}

} // namespace

QByteArray UploadName(const QString &path, size_t limit) {
    QString name = FileNamePart(path);
    QByteArray bytes = name.toLocal8Bit();
    // Shorten by whole characters so that the receiver never sees half of one.
    while (static_cast<size_t>(bytes.size()) > limit) {
        const bool pair = name.size() >= 2 && name.back().isLowSurrogate() &&
                          name.at(name.size() - 2).isHighSurrogate();
        name.chop(pair ? 2 : 1);
        bytes = name.toLocal8Bit();
    }
    return bytes;
}

UploadEngine::UploadEngine(SendPath &send, OperatorUi &ui, ProgressView &progress, QTimer &timer1)
    : send_(send), ui_(ui), progress_(progress), timer1_(timer1) {
    timer1_.setInterval(Timer1IntervalMs);
    timer1_.setSingleShot(true);
    completionTimer_.setSingleShot(true);
    completionTimer_.setInterval(CompletionPauseMs);
    QObject::connect(&completionTimer_, &QTimer::timeout, [this] { CompletionTimer(); });
}

void UploadEngine::SetPace(UploadPace pace) {
    pace_ = pace;
    send_.SetPromptDelivery(pace == UploadPace::Fast);
}

void UploadEngine::SetWaits(const UploadWaits &waits) {
    waits_.answerMs = std::max(0, waits.answerMs);
    waits_.eraseMs = std::max(0, waits.eraseMs);
}

bool UploadEngine::Busy() const {
    // Both stops leave the state as it was but switch Timer1 off.
    return (state_.UploadState != Idle && timer1_.isActive()) || StartPausing();
}

bool UploadEngine::SelectUpgradeFile(const QString &path) {
    if (Busy()) {
        ui_.SetStatus(QStringLiteral("Upgrade Running, File Not Changed!"));
        return false;
    }
    const LoadResult result = image_.LoadUpgradeImage(path);
    ui_.SetStatus(LoadResultText(result));
    if (result != LoadResult::Loaded)
        return false;
    // A stopped upload still moves on when a late ACK comes; it must not do so from
    // the new file.
    if (state_.UploadState != Idle)
        EndUpload();
    return true;
}

void UploadEngine::UploadImage() {
    ui_.SetStatus(QStringLiteral("Upgrade Program..."));
    StartUpload(image_.ImageSize());
}

void UploadEngine::StartUpload(uint32_t imageSize) {
    const uint32_t size = std::min(imageSize, image_.ImageSize());
    if (image_.FileName().isEmpty() || size == 0) {
        ui_.SetStatus(NoUploadFileText);
        ui_.Ended(Outcome::NoUploadFile);
        return;
    }
    // A start still in its pause is started over; the end of an upload before is let finish.
    if (StartPausing())
        send_.CancelPause(enginePause_);
    send_.FinishPause();
    ClearCounters();
    // The window of an upload that just ended must not close over this one's, nor its end be
    // reported in this one's place.
    completionTimer_.stop();
    send_.CancelWhenSent();
    cancelRun_ = 0;
    copiesOut_ = 0;
    draining_ = false;
    discardFirst_ = false;
    state_.UploadRunning = 0;
    state_.StartRequestDue = 0;
    state_.UploadState = SendingBlockZero;
    // A fresh upload gets the whole tick budget and a whole first period.
    state_.ResendTicks = 0;
    timer1_.stop();
    if (!Send(&UploadStartByte, 1, true))
        return;
    // The device needs the pause to enter its boot loader; what it says meanwhile is thrown
    // away with block 0.
    PauseThen(PauseKind::Start, StartPauseMs, [this, size] { BeginBatch(size); });
}

void UploadEngine::BeginBatch(uint32_t size) {
    uploadSize_ = size;
    const QByteArray name =
        UploadName(image_.FileName(), std::min(FileNameFieldSize - 1, BlockZeroNameLimit(size)));
    progress_.ShowProgress(image_.FileName(), uploadSize_);
    state_.BlockRetries = 0;
    state_.DataPointer = image_.ImageBuffer();
    state_.BytesLeft = size;
    state_.BlockNumber = 1;
    state_.UploadFileName.fill(0);
    std::memcpy(state_.UploadFileName.data(), name.constData(), static_cast<size_t>(name.size()));
    SendUploadPacket();
}

void UploadEngine::PauseThen(PauseKind kind, int ms, std::function<void()> then) {
    pauseKind_ = kind;
    enginePause_ = send_.Pause(ms, [this, then = std::move(then)] {
        enginePause_ = 0;
        then();
    });
}

bool UploadEngine::StartPausing() const {
    return enginePause_ != 0 && send_.PendingPause() == enginePause_ &&
           pauseKind_ == PauseKind::Start;
}

bool UploadEngine::SendUploadPacket() {
    if (state_.UploadState == Idle)
        return true;
    packet_.fill(0);
    bool sent = true;
    switch (state_.UploadState) {
    case SendingBlockZero:
        BuildBlockZero(state_.UploadFileName, state_.BytesLeft, packet_);
        if (!Send(packet_.data(), ShortPacketSize))
            return false;
        break;
    case BuildingBlock:
    case SendingBlock:
        // The buffer was just cleared: a data block is always built afresh.
        BuildDataBlock(state_.DataPointer, state_.BlockNumber, state_.BytesLeft, packet_);
        state_.UploadState = SendingBlock;
        if (state_.BytesLeft == 0) {
            // Nothing to carry: EOT goes out when Timer1 comes.
            state_.UploadState = SendingEot;
            state_.BlockRetries = 0;
            sent = false;
            break;
        }
        state_.BlockSize = static_cast<uint32_t>(DataBlockLength(state_.BytesLeft));
        if (!Send(packet_.data(), PutBlockCrc(packet_, state_.BlockSize)))
            return false;
        break;
    case SendingEot:
        if (!Send(&Eot, 1))
            return false;
        break;
    case SendingFinalBlock:
        state_.BlockRetries = 0;
        if (!Send(packet_.data(), BuildFinalBlock(packet_)))
            return false;
        break;
    case EndingBatch:
        // The fast pace ends the batch with the final block, as sz does: a byte after it would
        // reach whatever runs on the device once its boot loader is done.
        if (pace_ == UploadPace::Standard && !Send(&Eot, 1))
            return false;
        state_.UploadState = Idle;
        break;
    default:
        break;
    }
    state_.AwaitingReply = 1;
    if (state_.UploadState != Idle) {
        if (sent)
            ++copiesOut_;
        const int waitMs =
            state_.UploadState == SendingBlockZero ? waits_.eraseMs : waits_.answerMs;
        ArmTimer1(std::max(send_.LineClearAt(), send_.Now()) +
                  std::chrono::milliseconds(waitMs + AnswerMarginMs));
    }
    progress_.ShowProgress(image_.FileName(), uploadSize_);
    progress_.SetBarPosition(BarPosition());
    if (state_.UploadState == Idle)
        Complete();
    return true;
}

void UploadEngine::ArmTimer1(SendPath::Clock::time_point due) {
    answerDue_ = due;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(due - send_.Now()).count();
    timer1_.start(static_cast<int>(std::clamp<int64_t>(left, 1, INT32_MAX)));
}

void UploadEngine::OnUploadChunk(const uint8_t *bytes, size_t count) {
    // Every byte counts, in both paces: an answer behind line noise in the same read is still
    // the answer.
    const uint32_t sendsBefore = sends_;
    for (size_t i = 0; i < count; ++i) {
        if (CancelledIn(bytes + i, 1))
            return;
        // Read before the packet that went was written: no answer to it (a doubled byte, the
        // rest of an answer already taken).
        if (sends_ != sendsBefore || !AnswerInTime()) {
            qCDebug(lcUpload, "reply %02X before the packet could have crossed, no answer",
                    bytes[i]);
            TakeStartRequest(bytes[i]);
            continue;
        }
        OnUploadReply(bytes[i]);
    }
}

bool UploadEngine::AnswerInTime() const {
    // A byte that comes before the packet out could have crossed the line and been answered
    // answers an earlier one: a doubled ACK taken for the next packet's would put the upload
    // one packet ahead of the boot loader. With copies of the packet out, it answers one of
    // them.
    return send_.CouldHaveCrossed() || copiesOut_ > 1 || state_.UploadState == Idle;
}

bool UploadEngine::CancelledIn(const uint8_t *bytes, size_t count) {
    // Two CANs in a row are the receiver giving up (it lost the sequence, or its storage
    // failed): going on would end in a success the device never had.
    for (size_t i = 0; i < count; ++i) {
        cancelRun_ = bytes[i] == Can ? cancelRun_ + 1 : 0;
        if (cancelRun_ < 2 || !Busy())
            continue;
        qCDebug(lcUpload, "cancelled by the receiver in state %d", state_.UploadState);
        cancelRun_ = 0;
        EndUpload();
        ui_.SetStatus(UploadErrorText);
        ui_.Ended(Outcome::UploadFailed);
        return true;
    }
    return false;
}

void UploadEngine::OnUploadReply(uint8_t reply) {
    qCDebug(lcUpload, "reply %02X in state %d", reply, state_.UploadState);
    // Nothing is out while idle: a stray ACK (the device acknowledging the last EOT, or
    // noise) must not report a success that did not happen.
    if (state_.UploadState == Idle)
        return;
    if (draining_) {
        if (reply == Ack || reply == Nak)
            OnDrainAnswer();
        return;
    }
    if (reply == Ack) {
        OnAck();
        return;
    }
    if (reply == Nak) {
        OnNak();
        return;
    }
    // Anything else is line noise: a resend on it would be acknowledged as well, and that
    // second ACK would pass for the next block's, one block ahead of the receiver from then on.
    if (reply == CrcRequest)
        OnCrcRequest();
}

void UploadEngine::OnAck() {
    timer1_.stop();
    state_.ResendTicks = 0;
    CopyAnswered();
    switch (state_.UploadState) {
    case SendingBlockZero:
        state_.UploadRunning = 1;
        state_.StartRequestDue = 1;
        state_.UploadState = BuildingBlock;
        state_.BlockNumber = 1;
        state_.BlockRetries = 0;
        break;
    case SendingBlock:
        if (state_.BytesLeft <= state_.BlockSize) {
            state_.BytesLeft = 0;
            state_.UploadState = SendingEot;
            break;
        }
        state_.DataPointer += state_.BlockSize;
        state_.BytesLeft -= state_.BlockSize;
        ++state_.BlockNumber;
        state_.BlockRetries = 0;
        state_.UploadState = BuildingBlock;
        break;
    case SendingEot:
        state_.UploadState = SendingFinalBlock;
        break;
    case SendingFinalBlock:
        state_.UploadState = EndingBatch;
        break;
    default:
        break;
    }
    // The last answer ends the batch: nothing follows that another copy's answer could
    // be taken for.
    if (copiesOut_ > 0 && state_.UploadState != EndingBatch) {
        // Another copy of this packet is out, or its answer is on its way: taken for the
        // next packet's ACK, it would move the upload past a packet the boot loader never
        // had. The next packet goes when those answers have come or their time has passed.
        qCDebug(lcUpload, "%u more copies out, waiting for their answers", copiesOut_);
        draining_ = true;
        ArmTimer1(answerDue_);
        return;
    }
    copiesOut_ = 0;
    SendUploadPacket();
}

void UploadEngine::CopyAnswered() {
    if (copiesOut_ > 0)
        --copiesOut_;
}

void UploadEngine::OnDrainAnswer() {
    CopyAnswered();
    if (copiesOut_ == 0)
        EndDrain();
}

void UploadEngine::EndDrain() {
    timer1_.stop();
    draining_ = false;
    copiesOut_ = 0;
    // Whatever a copy still said is no answer to the next packet.
    discardFirst_ = true;
    SendUploadPacket();
    discardFirst_ = false;
}

void UploadEngine::OnNak() {
    // The receiver's request for the file may still come after a NAK (it comes a second late
    // from some receivers): taken for a refusal, it would make a resend nobody asked for. So a
    // NAK leaves it due, at the cost of a resend should the receiver refuse a block with "C"
    // first.
    if (state_.UploadState == SendingBlock) {
        RefuseBlock();
        return;
    }
    CopyAnswered();
    // Another copy is still out: its answer, or its time, decides.
    if (copiesOut_ > 0)
        return;
    // Block 0 again at once; in the fast pace EOT and the final block too (most receivers
    // refuse the first EOT), where the standard pace leaves them to Timer1. These resends
    // count like Timer1's: every copy gets its full answer time, so a receiver refusing
    // block 0 for ever must still come to an end.
    if (state_.UploadState == SendingBlockZero || pace_ == UploadPace::Fast)
        ResendOrGiveUp();
}

void UploadEngine::OnCrcRequest() {
    if (TakeStartRequest(CrcRequest))
        return;
    if (state_.UploadState == SendingBlock)
        RefuseBlock();
}

bool UploadEngine::TakeStartRequest(uint8_t reply) {
    // The receiver's request for the file, which follows the ACK of block 0 in the same chunk
    // or, split off by an adapter's latency timer, in a later one: it refuses nothing.
    if (reply != CrcRequest || state_.StartRequestDue != 1)
        return false;
    state_.StartRequestDue = 0;
    return true;
}

void UploadEngine::RefuseBlock() {
    // After the "Upgrade Error!" stop a refusal must not start the resends over: the stop
    // would never hold against a device that keeps refusing.
    if (state_.UploadRunning != 1)
        return;
    CopyAnswered();
    if (copiesOut_ == 0) {
        ResendBlock();
        if (state_.UploadState == Idle)
            return;
    }
    // A "C" counts as a NAK does: with every copy given its full answer time, the limit is
    // what ends a receiver that keeps refusing.
    if (state_.BlockRetries >= BlockRetryLimit) {
        state_.UploadRunning = 0;
        state_.BlockRetries = 0;
        ui_.SetStatus(UploadErrorText);
        ui_.Ended(Outcome::UploadFailed);
        timer1_.stop();
    }
}

void UploadEngine::ResendBlock() {
    state_.UploadState = BuildingBlock;
    if (SendUploadPacket())
        ++state_.BlockRetries;
}

void UploadEngine::Timer1Timer() {
    if (draining_) {
        qCDebug(lcUpload, "answers of %u copies not come, next packet", copiesOut_);
        EndDrain();
        return;
    }
    if (state_.AwaitingReply != 1)
        return;
    qCDebug(lcUpload, "no reply in state %d", state_.UploadState);
    // As in the standard pace's reopen: an answer not yet read is thrown away, so that the
    // receiver's answer to the copy that goes now is the one that counts.
    resendByTick_ = true;
    ResendOrGiveUp();
    resendByTick_ = false;
}

void UploadEngine::ResendOrGiveUp() {
    if (state_.ResendTicks++ >= ResendTickLimit) {
        SendTimeout();
        return;
    }
    if (state_.UploadState == SendingBlock)
        state_.UploadState = BuildingBlock;
    SendUploadPacket();
}

void UploadEngine::SendTimeout() {
    qCDebug(lcUpload, "no reply in state %d, given up", state_.UploadState);
    state_.AwaitingReply = 0;
    state_.ResendTicks = 0;
    timer1_.stop();
    ui_.SetStatus(SendTimeoutText);
    ui_.Ended(Outcome::UploadTimeout);
}

int UploadEngine::BarPosition() const {
    if (uploadSize_ == 0)
        return 0;
    // 102400 is 100 percent times 1024 bytes; the 128-byte blocks at the end of an image
    // carry the count past 100.
    const uint64_t percent = uint64_t{state_.BlockNumber} * 102400 / uploadSize_;
    return static_cast<int>(std::min<uint64_t>(percent, FullBar));
}

bool UploadEngine::Send(const uint8_t *bytes, size_t count, bool startByte) {
    ++sends_;
    if (lcUpload().isDebugEnabled())
        qCDebug(lcUpload, "sent %s", BytesToHexText(bytes, static_cast<int>(count)).c_str());
    try {
        const auto length = static_cast<uint16_t>(count);
        // What the device said before the batch (a boot loader already waiting may have
        // refused the start byte) must not pass for an answer to block 0, nor what came before
        // a resend or a drain for an answer to the packet that goes now.
        const bool discard =
            startByte || state_.UploadState == SendingBlockZero || resendByTick_ || discardFirst_;
        if (pace_ == UploadPace::Standard) {
            send_.SendBytes(bytes, length);
        } else if (discard) {
            send_.DiscardAndWrite(bytes, length);
        } else {
            send_.WriteBytes(bytes, length);
        }
        return true;
    } catch (const CommError &) {
        // The port could not be reopened (adapter unplugged): every further tick would
        // fail the same way, so the upload ends here, once.
        StopOnLostLine();
        return false;
    }
}

void UploadEngine::Complete() {
    state_.AwaitingReply = 0;
    state_.UploadRunning = 0;
    copiesOut_ = 0;
    draining_ = false;
    timer1_.stop();
    if (progress_.BarSetShowing()) {
        progress_.SetBarPosition(FullBar);
        // The fast pace leaves the full bar up a moment and has the result at once; the standard
        // pace shows the full bar for the pause and the result after it.
        if (pace_ == UploadPace::Fast) {
            completionTimer_.start();
        } else {
            PauseThen(PauseKind::Completion, CompletionPauseMs, [this] {
                progress_.CloseProgress();
                Completed();
            });
            return;
        }
    }
    Completed();
}

void UploadEngine::Completed() {
    ClearCounters();
    // Done only when the batch's last bytes have left the port: the program may end, or the
    // port close, right after the success, and either throws away what is still queued.
    send_.WhenSent(EndSentLimitMs, [this](bool sent) {
        if (!sent) {
            qCDebug(lcUpload, "the end of the batch did not leave the port");
            ui_.SetStatus(EndNotSentText);
            ui_.Ended(Outcome::UploadPortLost);
            return;
        }
        ui_.SetStatus(UploadOkText);
        ui_.Ended(Outcome::UploadDone);
    });
}

void UploadEngine::CompletionTimer() {
    completionTimer_.stop();
    progress_.CloseProgress();
}

void UploadEngine::ClearCounters() {
    state_.BlockNumber = 0;
    state_.BlockRetries = 0;
    state_.BytesLeft = 0;
    state_.BlockSize = 0;
}

void UploadEngine::EndUpload() {
    send_.CancelPause(enginePause_);
    send_.CancelWhenSent();
    enginePause_ = 0;
    timer1_.stop();
    completionTimer_.stop();
    state_.UploadState = Idle;
    state_.UploadRunning = 0;
    state_.AwaitingReply = 0;
    state_.ResendTicks = 0;
    copiesOut_ = 0;
    draining_ = false;
    ClearCounters();
    progress_.CloseProgress();
}

void UploadEngine::StopOnLostLine() {
    EndUpload();
    ui_.SetStatus(PortLostText);
    ui_.Ended(Outcome::UploadPortLost);
}

} // namespace kestrane
