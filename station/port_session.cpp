#include "port_session.h"

#include "cpu_id_table.h"
#include "frame.h"
#include "hex_text.h"
#include "ledger_error.h"
#include "ledger_link.h"
#include "port_names.h"

#include <QPointer>

#include <algorithm>
#include <exception>

namespace kestrane::station {

namespace {

const QString PortErrorText = QStringLiteral("Port Error!");

// The station's code for each way an engine ends an operation.
struct OutcomeCode {
    Outcome outcome;
    const char *code;
};
constexpr OutcomeCode OutcomeCodes[] = {
    {Outcome::CpuIdEmpty, "device_refused"},
    {Outcome::Recorded, "ok"},
    {Outcome::Repeat, "duplicate"},
    {Outcome::BooksError, "workbook_error"},
    {Outcome::NoKey, "no_key"},
    {Outcome::KeyFormat, "key_format"},
    {Outcome::KeyRefused, "device_refused"},
    {Outcome::KeyVerified, "ok"},
    {Outcome::KeyMismatch, "key_mismatch"},
    {Outcome::NoResponse, "timeout"},
    {Outcome::UploadDone, "ok"},
    {Outcome::UploadFailed, "upload_failed"},
    {Outcome::UploadTimeout, "upload_failed"},
    {Outcome::UploadPortLost, "port_error"},
    {Outcome::NoUploadFile, "upload_failed"},
};

const char *CodeOf(Outcome outcome) {
    for (const OutcomeCode &entry : OutcomeCodes)
        if (entry.outcome == outcome)
            return entry.code;
    return nullptr;
}

// Timer periods scaled for tests; at least a millisecond.
int Scaled(int intervalMs, double scale) {
    return std::max(1, qRound(intervalMs * scale));
}

} // namespace

QString JobName(Job job) {
    switch (job) {
    case Job::ReadId:
        return QStringLiteral("read-id");
    case Job::Record:
        return QStringLiteral("record");
    case Job::WriteKey:
        return QStringLiteral("write-key");
    case Job::Upload:
        return QStringLiteral("upload");
    }
    return {};
}

PortSession::PortSession(const QString &port, quint32 baud, ProvisioningBooks &sharedBooks,
                         RoutedOperator &router, Job job, const QString &workbook,
                         double timerScale)
    : Send(Comm1, PortOpen), Commands(Timer2, Send, Operator),
      Receive([this](const uint8_t *frame) { Commands.HandleReply(frame); },
              [this](const uint8_t *chunk, size_t length) { Upload.OnUploadChunk(chunk, length); }),
      Upload(Send, Operator, Progress, Timer1), Books(sharedBooks, router, Operator),
      Keys(Commands, Operator, Books,
           WorkbookRoles{[] { return QString(); },
                         [this] { return job_ == Job::Record ? workbook_ : QString(); },
                         [this] { return job_ == Job::WriteKey ? workbook_ : QString(); }}),
      port_(port), job_(job), timerScale_(timerScale), workbook_(workbook) {
    Comm1.CommName = ports::DeviceFromName(port);
    Comm1.BaudRate = baud;
    // Precise, as the window's: a coarse timer ticks up to 5 % early, and the peers time
    // these resends.
    Upload.SetWaits({Scaled(UploadEngine::Timer1IntervalMs, timerScale),
                     Scaled(UploadWaits{}.eraseMs, timerScale)});
    Timer1.setTimerType(Qt::PreciseTimer);
    Timer2.setInterval(Scaled(DeviceCommands::Timer2IntervalMs, timerScale));
    Timer2.setTimerType(Qt::PreciseTimer);
    connect(&Timer1, &QTimer::timeout, this, [this] { Guarded([this] { Upload.Timer1Timer(); }); });
    connect(&Timer2, &QTimer::timeout, this,
            [this] { Guarded([this] { Commands.Timer2Timer(); }); });
    Comm1.OnReceiveData = [this](const uint8_t *buffer, uint16_t length) {
        Guarded([&] { Receive.Comm1ReceiveData(buffer, length); });
    };
    // The station needs the CPU ID itself; the provisioning rows get every frame after it.
    Commands.SetReplyReaction([this](const uint8_t *frame) { OnReply(frame); });
    Operator.OnEnded = [this](Outcome outcome) { OnEnded(outcome); };
    Progress.OnPosition = [this] { ReportProgress(); };
}

PortSession::~PortSession() {
    // The serial component must not outlive its reader: stop it before anything else goes.
    Comm1.StopComm();
    Comm1.OnReceiveData = nullptr;
}

template <typename Handler> void PortSession::Guarded(Handler &&handler) {
    try {
        handler();
    } catch (const CommError &error) {
        Finish(QStringLiteral("port_error"), QString::fromUtf8(error.what()));
    } catch (const ledger::LedgerError &error) {
        Finish(QStringLiteral("ledger_error"), QString::fromUtf8(error.what()));
    } catch (const std::exception &error) {
        // Below the device commands only the workbooks throw; the upload reads its image
        // before the port is opened.
        Finish(job_ == Job::Upload ? QStringLiteral("upload_failed")
                                   : QStringLiteral("workbook_error"),
               QString::fromUtf8(error.what()));
    }
}

void PortSession::SetEraseWait(int ms) {
    UploadWaits waits = Upload.Waits();
    waits.eraseMs = Scaled(ms, timerScale_);
    Upload.SetWaits(waits);
}

void PortSession::UseLedger(LedgerLink &ledger, FetchedKeyBooks &books) {
    ledger_ = &ledger;
    ledgerBooks_ = &books;
}

void PortSession::BeginJob() {
    ++jobNumber_;
    running_ = true;
    clock_.start();
    progressClock_.invalidate();
    completeReported_ = false;
    Operator.Clear();
    Books.ForgetFingerprint();
    emit Started(port_);
}

void PortSession::Start(const QString &upgradeFile) {
    cpuId_.clear();
    BeginJob();
    if (job_ == Job::Upload && !Upload.SelectUpgradeFile(upgradeFile)) {
        Finish(QStringLiteral("upload_failed"), Operator.Status());
        return;
    }
    try {
        Comm1.StartComm();
    } catch (const CommError &) {
        Finish(QStringLiteral("port_error"), PortErrorText);
        return;
    }
    PortOpen = 1;
    Guarded([this] {
        switch (job_) {
        case Job::ReadId:
        case Job::Record:
            Commands.Read_ButtonClick();
            break;
        case Job::WriteKey:
            Keys.WriteKey_ButtonClick();
            break;
        case Job::Upload:
            Upload.Update_ButtonClick();
            break;
        }
    });
}

void PortSession::StartLoop(QSet<QString> &handled, const QString &upgradeFile) {
    handled_ = &handled;
    if (job_ == Job::Upload && !Upload.SelectUpgradeFile(upgradeFile)) {
        // Every device would fail alike: one result says why, and the port stays idle.
        BeginJob();
        Finish(QStringLiteral("upload_failed"), Operator.Status());
        handled_ = nullptr;
        return;
    }
    pollTimer_.setInterval(PollIntervalMs);
    connect(&pollTimer_, &QTimer::timeout, this, [this] { Poll(); });
    pollTimer_.start();
    Poll();
}

void PortSession::Poll() {
    if (running_)
        return;
    // A poll left unanswered is not resent: the next poll asks again.
    Commands.StopResends();
    pollPending_ = false;
    try {
        if (!Comm1.IsOpen())
            Comm1.StartComm();
        PortOpen = 1;
        pollPending_ = true;
        Commands.Read_ButtonClick();
    } catch (const CommError &) {
        // Unplugged or not there yet: waited for, tried again at the next poll.
        pollPending_ = false;
        PortOpen = 0;
        Comm1.StopComm();
    }
}

void PortSession::Stop(const QString &code, const QString &message) {
    EndLoop();
    Finish(code, message);
}

void PortSession::EndLoop() {
    pollTimer_.stop();
    if (handled_ && !running_) {
        Commands.StopResends();
        Release();
    }
    handled_ = nullptr;
}

void PortSession::OnReply(const uint8_t *frame) {
    const bool cpuIdReply = FrameCommand(frame) == CommandReadCpuId;
    if (!running_ && !(cpuIdReply && pollPending_))
        return;
    if (cpuIdReply) {
        const int count = std::min<int>(FrameDataLength(frame), ReplyDataCapacity);
        cpuId_ = QString::fromStdString(BytesToHexText(frame + FrameDataOffset, count)).toUpper();
    }
    if (!running_) {
        // The loop's poll: a device not handled on this port in this run gets the job, once.
        // Put on another port (moved, or a second device with its ID) it gets its result
        // there too: for a record, the repeat.
        pollPending_ = false;
        const QString handled = port_ + u'\n' + cpuId_;
        if (!handled_ || cpuId_.isEmpty() || handled_->contains(handled))
            return;
        handled_->insert(handled);
        BeginJob();
        if (job_ == Job::Upload) {
            Upload.Update_ButtonClick();
            return;
        }
    }
    if (job_ == Job::ReadId) {
        if (cpuIdReply && cpuId_.isEmpty())
            Finish(QStringLiteral("device_refused"), Provisioning::EmptyCpuIdText);
        else if (cpuIdReply)
            Finish(QStringLiteral("ok"), Provisioning::ReadOkText);
        return;
    }
    if (ledger_ && cpuIdReply && !cpuId_.isEmpty()) {
        AskLedger(frame);
        return;
    }
    // The engines end the job (OnEnded).
    Keys.HandleReply(frame);
}

void PortSession::AskLedger(const uint8_t *frame) {
    const quint64 job = jobNumber_;
    // The answer may come after this job has ended (stopped, interrupted): it is its own.
    auto current = [self = QPointer<PortSession>(this), job] {
        return self && self->running_ && self->jobNumber_ == job ? self.data() : nullptr;
    };
    if (job_ == Job::Record) {
        ledger_->Record(cpuId_, port_, [current](std::exception_ptr error, bool repeat) {
            if (PortSession *self = current())
                self->OnRecorded(error, repeat);
        });
        return;
    }
    const QByteArray copy(reinterpret_cast<const char *>(frame),
                          qsizetype(FrameOverhead + FrameDataLength(frame)));
    ledger_->KeyOf(cpuId_,
                   [current, copy](std::exception_ptr error, std::optional<QByteArray> key) {
                       if (PortSession *self = current())
                           self->OnKeyFetched(error, std::move(key), copy);
                   });
}

void PortSession::OnRecorded(std::exception_ptr error, bool repeat) {
    if (error)
        Failed(error);
    else
        OnEnded(repeat ? Outcome::Repeat : Outcome::Recorded,
                repeat ? CpuIdTable::RepeatText : Provisioning::ReadOkText);
}

void PortSession::OnKeyFetched(std::exception_ptr error, std::optional<QByteArray> key,
                               const QByteArray &frame) {
    if (error) {
        Failed(error);
        return;
    }
    ledgerBooks_->Offer(cpuId_, std::move(key));
    Guarded([&] { Keys.HandleReply(reinterpret_cast<const uint8_t *>(frame.constData())); });
}

void PortSession::Failed(std::exception_ptr error) {
    Guarded([&] { std::rethrow_exception(error); });
}

void PortSession::OnEnded(Outcome outcome, const QString &message) {
    const char *code = CodeOf(outcome);
    if (!running_ || !code)
        return;
    if (!message.isEmpty())
        Finish(QLatin1String(code), message, outcome);
    // A workbook that could not be opened says why in a box.
    else if (Operator.Status().isEmpty())
        Finish(QLatin1String(code), Operator.LastBox(), outcome);
    else
        Finish(QLatin1String(code), Operator.Status(), outcome);
}

void PortSession::ReportProgress() {
    if (!running_)
        return;
    // The engine's bar counts whole kilobyte blocks and is full long before the end of a
    // small image: the bytes come from where the engine stands.
    const uint32_t total = Upload.Image().ImageSize();
    const bool complete = Upload.UploadState() == UploadEngine::Idle;
    if (!complete && progressClock_.isValid() && progressClock_.elapsed() < ProgressIntervalMs)
        return;
    // The engine shows the last packet's position and then the full bar: one report of the end.
    if (complete && completeReported_)
        return;
    completeReported_ = complete;
    progressClock_.start();
    uint32_t sent = total;
    if (!complete)
        sent = Upload.DataPointer()
                   ? uint32_t(std::min<ptrdiff_t>(
                         Upload.DataPointer() - Upload.Image().ImageBuffer(), total))
                   : 0;
    emit ProgressChanged(port_, sent, total);
}

void PortSession::Finish(const QString &code, const QString &message, Outcome outcome) {
    if (!running_)
        return;
    running_ = false;
    // Nothing of this job may go on: no resend, no upload tick.
    Commands.StopResends();
    Timer1.stop();
    const JobResult result{port_,
                           JobName(job_),
                           code,
                           message,
                           cpuId_,
                           clock_.elapsed(),
                           job_ == Job::WriteKey ? Books.Fingerprint() : QString(),
                           outcome};
    // Engines may still be on the stack: the port goes and the result leaves from the loop.
    QMetaObject::invokeMethod(
        this,
        [this, result] {
            Release();
            emit Finished(result);
        },
        Qt::QueuedConnection);
}

void PortSession::Release() {
    PortOpen = 0;
    Comm1.StopComm();
}

} // namespace kestrane::station
