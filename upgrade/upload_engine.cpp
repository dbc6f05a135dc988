#include "upload_engine.h"

#include "hex_text.h"
#include "timer.h"

#include <QLoggingCategory>

#include <algorithm>
#include <cstring>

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
    : send_(send), ui_(ui), progress_(progress), Timer1(timer1) {
    Timer1.setInterval(Timer1IntervalMs);
}

bool UploadEngine::Busy() const {
    // Both stops leave the state as it was but switch Timer1 off.
    return UploadState != Idle && Timer1.isActive();
}

bool UploadEngine::SelectUpgradeFile(const QString &path) {
    if (Busy()) {
        ui_.SetStatus(QStringLiteral("Upgrade Running, File Not Changed!"));
        return false;
    }
    const LoadResult result = Image_.LoadUpgradeImage(path);
    ui_.SetStatus(LoadResultText(result));
    if (result != LoadResult::Loaded)
        return false;
    // A stopped upload still moves on when a late ACK comes; it must not do so from
    // the new file.
    if (UploadState != Idle)
        EndUpload();
    return true;
}

void UploadEngine::Update_ButtonClick() {
    ui_.PlainMessageBox(QStringLiteral("Make Sure Machine In IAP Mode!"), QStringLiteral("Prompt"),
                        BoxIcon::Question, BoxButtons::Ok);
    ui_.SetStatus(QStringLiteral("Upgrade Program..."));
    StartUpload(Image_.ImageSize());
}

void UploadEngine::StartUpload(uint32_t imageSize) {
    const uint32_t size = std::min(imageSize, Image_.ImageSize());
    if (Image_.FileName().isEmpty() || size == 0) {
        ui_.SetStatus(QStringLiteral("Please Select Upgrade File!"));
        return;
    }
    ClearCounters();
    UploadRunning = 0;
    StartRequestDue = 0;
    UploadState = SendingBlockZero;
    // A fresh upload gets the whole tick budget and a whole first period.
    ResendTicks = 0;
    Timer1.stop();
    const uint8_t start = UploadStartByte;
    if (!Send(&start, 1))
        return;
    send_.Sleep(StartPauseMs);

    uploadSize_ = size;
    const QByteArray name =
        UploadName(Image_.FileName(), std::min(FileNameFieldSize - 1, BlockZeroNameLimit(size)));
    progress_.ShowProgress(Image_.FileName(), uploadSize_);
    BlockRetries = 0;
    DataPointer = Image_.ImageBuffer();
    BytesLeft = size;
    BlockNumber = 1;
    UploadFileName.fill(0);
    std::memcpy(UploadFileName.data(), name.constData(), static_cast<size_t>(name.size()));
    SendUploadPacket();
}

bool UploadEngine::SendUploadPacket() {
    if (UploadState == Idle)
        return true;
    Packet.fill(0);
    switch (UploadState) {
    case SendingBlockZero:
        BuildBlockZero(UploadFileName, BytesLeft, Packet);
        if (!Send(Packet.data(), ShortPacketSize))
            return false;
        break;
    case BuildingBlock:
    case SendingBlock:
        // The buffer was just cleared: a data block is always built afresh.
        BuildDataBlock(DataPointer, BlockNumber, BytesLeft, Packet);
        UploadState = SendingBlock;
        if (BytesLeft == 0) {
            // Nothing to carry: EOT goes out at the next tick.
            UploadState = SendingEot;
            BlockRetries = 0;
            break;
        }
        BlockSize = static_cast<uint32_t>(DataBlockLength(BytesLeft));
        if (!Send(Packet.data(), PutBlockCrc(Packet, BlockSize)))
            return false;
        break;
    case SendingEot:
        if (!Send(&Eot, 1))
            return false;
        break;
    case SendingFinalBlock:
        BlockRetries = 0;
        if (!Send(Packet.data(), BuildFinalBlock(Packet)))
            return false;
        break;
    case EndingBatch:
        if (!Send(&Eot, 1))
            return false;
        UploadState = Idle;
        break;
    default:
        break;
    }
    EnableTimer(Timer1);
    AwaitingReply = 1;
    progress_.ShowProgress(Image_.FileName(), uploadSize_);
    progress_.SetBarPosition(BarPosition());
    if (UploadState == Idle)
        Complete();
    return true;
}

void UploadEngine::OnUploadReply(uint8_t reply) {
    qCDebug(lcUpload, "reply %02X in state %d", reply, UploadState);
    // Nothing is out while idle: a stray ACK (the device acknowledging the last EOT, or
    // noise) must not report a success that did not happen.
    if (UploadState == Idle)
        return;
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
    Timer1.stop();
    ResendTicks = 0;
    switch (UploadState) {
    case SendingBlockZero:
        UploadRunning = 1;
        StartRequestDue = 1;
        UploadState = BuildingBlock;
        BlockNumber = 1;
        BlockRetries = 0;
        break;
    case SendingBlock:
        if (BytesLeft <= BlockSize) {
            BytesLeft = 0;
            UploadState = SendingEot;
            break;
        }
        DataPointer += BlockSize;
        BytesLeft -= BlockSize;
        ++BlockNumber;
        BlockRetries = 0;
        UploadState = BuildingBlock;
        break;
    case SendingEot:
        UploadState = SendingFinalBlock;
        break;
    case SendingFinalBlock:
        UploadState = EndingBatch;
        break;
    default:
        break;
    }
    SendUploadPacket();
}

void UploadEngine::OnNak() {
    // A receiver that refuses blocks has asked for the file long ago: a "C" from now on
    // refuses too.
    StartRequestDue = 0;
    // NAKs of block 0 are not counted: only the tick limit ends them.
    if (UploadState == SendingBlockZero) {
        SendUploadPacket();
        return;
    }
    // EOT and the final block are resent by the next tick, not at once. After the
    // "Upgrade Error!" stop a NAK must not start the resends over: the stop would never hold
    // against a device that keeps refusing.
    if (UploadState == SendingBlock && UploadRunning == 1) {
        ResendBlock();
        if (UploadState == Idle)
            return;
    }
    if (BlockRetries >= BlockRetryLimit) {
        UploadRunning = 0;
        BlockRetries = 0;
        ui_.SetStatus(QStringLiteral("Upgrade Error!"));
        Timer1.stop();
    }
}

void UploadEngine::OnCrcRequest() {
    // The receiver's request for the file, which follows the ACK of block 0 in the same chunk
    // or, split off by an adapter's latency timer, in a later one: it refuses nothing.
    if (StartRequestDue == 1) {
        StartRequestDue = 0;
        return;
    }
    if (UploadState == SendingBlock && UploadRunning == 1)
        ResendBlock();
}

void UploadEngine::ResendBlock() {
    UploadState = BuildingBlock;
    if (SendUploadPacket())
        ++BlockRetries;
}

void UploadEngine::Timer1Timer() {
    if (AwaitingReply != 1)
        return;
    const int32_t ticks = ResendTicks++;
    if (ticks < ResendTickLimit) {
        qCDebug(lcUpload, "no reply in state %d, resend", UploadState);
        if (UploadState == SendingBlock)
            UploadState = BuildingBlock;
        SendUploadPacket();
        return;
    }
    qCDebug(lcUpload, "no reply in state %d, given up", UploadState);
    AwaitingReply = 0;
    ResendTicks = 0;
    Timer1.stop();
    ui_.SetStatus(QStringLiteral("Send Timeout!"));
}

int UploadEngine::BarPosition() const {
    if (uploadSize_ == 0)
        return 0;
    // 102400 is 100 percent times 1024 bytes; the 128-byte blocks at the end of an image
    // carry the count past 100.
    const uint64_t percent = uint64_t{BlockNumber} * 102400 / uploadSize_;
    return static_cast<int>(std::min<uint64_t>(percent, FullBar));
}

bool UploadEngine::Send(const uint8_t *bytes, size_t count) {
    if (lcUpload().isDebugEnabled())
        qCDebug(lcUpload, "sent %s", BytesToHexText(bytes, static_cast<int>(count)).c_str());
    try {
        send_.SendBytes(bytes, static_cast<uint16_t>(count));
        return true;
    } catch (const CommError &) {
        // The port could not be reopened (adapter unplugged): every further tick would
        // fail the same way, so the upload ends here, once.
        StopOnLostLine();
        return false;
    }
}

void UploadEngine::Complete() {
    AwaitingReply = 0;
    UploadRunning = 0;
    if (progress_.BarSetShowing()) {
        progress_.SetBarPosition(FullBar);
        send_.Sleep(CompletionPauseMs);
        progress_.CloseProgress();
    }
    ui_.SetStatus(QStringLiteral("Upgrade Successfully!"));
    Timer1.stop();
    ClearCounters();
}

void UploadEngine::ClearCounters() {
    BlockNumber = 0;
    BlockRetries = 0;
    BytesLeft = 0;
    BlockSize = 0;
}

void UploadEngine::EndUpload() {
    Timer1.stop();
    UploadState = Idle;
    UploadRunning = 0;
    AwaitingReply = 0;
    ResendTicks = 0;
    ClearCounters();
    progress_.CloseProgress();
}

void UploadEngine::StopOnLostLine() {
    EndUpload();
    ui_.SetStatus(QStringLiteral("Upgrade Stopped, Port Lost!"));
}

} // namespace kestrane
