#include "station/run/port_session.h"

#include "custody/memory_guard.h"
#include "seams/enum_words.h"
#include "serial/port_inventory.h"
#include "serial/port_names.h"
#include "station/cli/thrown_code.h"
#include "station/line/ledger_link.h"
#include "workbook/cpu_id_table.h"

#include <QPointer>

#include <exception>
#include <optional>
#include <utility>

namespace kestrane::station {

namespace {

const QString PortErrorText = QStringLiteral("Port Error!");

// The station's code for each way an engine ends an operation.
struct OutcomeCode {
    Outcome outcome;
    ResultCode code;
};
constexpr OutcomeCode OutcomeCodes[] = {
    {Outcome::CpuIdEmpty, ResultCode::DeviceRefused},
    {Outcome::Recorded, ResultCode::Ok},
    {Outcome::Repeat, ResultCode::Duplicate},
    {Outcome::BooksError, ResultCode::WorkbookError},
    {Outcome::NoKey, ResultCode::NoKey},
    {Outcome::KeyFormat, ResultCode::KeyFormat},
    {Outcome::KeyRefused, ResultCode::DeviceRefused},
    {Outcome::KeyVerified, ResultCode::Ok},
    {Outcome::KeyMismatch, ResultCode::KeyMismatch},
    {Outcome::NoResponse, ResultCode::Timeout},
    {Outcome::UploadDone, ResultCode::Ok},
    {Outcome::UploadFailed, ResultCode::UploadFailed},
    {Outcome::UploadTimeout, ResultCode::UploadFailed},
    {Outcome::UploadPortLost, ResultCode::PortError},
    {Outcome::NoUploadFile, ResultCode::UploadFailed},
};

// Why the port could not be opened, found as the ports job finds it: what an operator reads
// after the window's own text.
QString WhyNotOpened(const CommError &error, const QString &device) {
    const QString what = QString::fromUtf8(error.what());
    if (dynamic_cast<const BaudRateError *>(&error))
        return what;
    return ports::OpenProblemText(ports::WhyNotOpened(device, what));
}

std::optional<ResultCode> CodeOf(Outcome outcome) {
    for (const OutcomeCode &entry : OutcomeCodes)
        if (entry.outcome == outcome)
            return entry.code;
    return std::nullopt;
}

} // namespace

QString JobName(Job job) {
    static constexpr EnumWord<Job> Names[] = {
        {Job::ReadId, "read-id"},
        {Job::Record, "record"},
        {Job::WriteKey, "write-key"},
        {Job::Upload, "upload"},
    };
    return WordOf(Names, job);
}

PortSession::PortSession(const QString &port, const QString &slot, quint32 baud,
                         CpuIdBooks &sharedBooks, RoutedOperator &router, Job job,
                         double timerScale)
    : Books(sharedBooks, router, Operator),
      Link(Operator, Progress, Books,
           [this](const std::function<void()> &handler) { Guarded(handler); }),
      port_(port), slot_(slot), job_(job) {
    Link.SetPort(ports::DeviceFromName(port), baud);
    Link.SetTimerScale(timerScale);
    // The station needs the CPU ID itself; the provisioning workflow gets every frame after it.
    Link.LookAtReplies([this](const DeviceReply &reply) { OnReply(reply); });
    Operator.OnEnded = [this](Outcome outcome) { OnEnded(outcome); };
    Progress.OnPosition = [this] { ReportProgress(); };
}

void PortSession::Guarded(const std::function<void()> &handler) {
    try {
        handler();
    } catch (const std::exception &error) {
        // A released key that did not open (kek_error) never went to the device. Below the
        // device commands only the workbooks throw; the upload reads its image before the port
        // is opened.
        const ResultCode otherwise =
            job_ == Job::Upload ? ResultCode::UploadFailed : ResultCode::WorkbookError;
        Finish(ThrownCode(error).value_or(otherwise), QString::fromUtf8(error.what()));
    }
}

void PortSession::UseLedger(LedgerLink &ledger, FetchedKey &key) {
    ledger_ = &ledger;
    ledgerKey_ = &key;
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
    if (job_ == Job::Upload && !Link.ChooseImage(upgradeFile)) {
        Finish(ResultCode::UploadFailed, Operator.Status());
        return;
    }
    try {
        Link.Open();
    } catch (const CommError &error) {
        Finish(ResultCode::PortError, PortErrorText + u' ' + WhyNotOpened(error, Link.PortPath()));
        return;
    }
    Guarded([this] {
        switch (job_) {
        case Job::ReadId:
        case Job::Record:
            Link.ReadCpuId();
            break;
        case Job::WriteKey:
            Link.WriteAndVerifyKey();
            break;
        case Job::Upload:
            Link.UploadImage();
            break;
        }
    });
}

void PortSession::StartLoop(QSet<QString> &handled, const QString &upgradeFile) {
    handled_ = &handled;
    if (job_ == Job::Upload && !Link.ChooseImage(upgradeFile)) {
        // Every device would fail alike: one result says why, and the port stays idle.
        BeginJob();
        Finish(ResultCode::UploadFailed, Operator.Status());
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
    // The answer to the last poll may wait unread (the station was held up past this poll): it
    // is taken, not thrown away by the reopen before the next request. A job it began goes on.
    if (pollPending_) {
        const quint64 jobs = jobNumber_;
        Link.DeliverReceived();
        if (jobNumber_ != jobs)
            return;
    }
    // A poll left unanswered is not resent: the next poll asks again.
    Link.StopResends();
    pollPending_ = false;
    try {
        if (Link.OpenIfClosed() && std::exchange(missingTold_, false))
            emit Notice(QStringLiteral("%1: the port can be opened now").arg(port_));
        pollPending_ = true;
        // A job found by this poll began with its request.
        pollClock_.start();
        Link.ReadCpuId();
    } catch (const CommError &error) {
        // Unplugged or not there yet: waited for, tried again at the next poll. Said once, not
        // at every poll.
        pollPending_ = false;
        const bool wasOpen = Link.IsOpen();
        Link.Close();
        if (!wasOpen && !std::exchange(missingTold_, true))
            emit Notice(QStringLiteral("%1: %2 %3; waiting for it")
                            .arg(port_, PortErrorText, WhyNotOpened(error, Link.PortPath())));
    }
}

void PortSession::Stop(ResultCode code, const QString &message) {
    // A device that has answered gets its result, or this one naming it: what the port holds
    // is read before the port goes.
    // Only an answer that ends a job, or finds a device, is taken: nothing more goes to the
    // device now.
    stopping_ = true;
    if ((pollPending_ && !running_) || (running_ && job_ == Job::ReadId))
        Link.DeliverReceived();
    stopping_ = false;
    EndLoop();
    Finish(code, message);
}

void PortSession::EndLoop() {
    pollTimer_.stop();
    if (handled_ && !running_) {
        Link.StopResends();
        Release();
    }
    handled_ = nullptr;
}

void PortSession::OnReply(const DeviceReply &reply) {
    const bool cpuIdReply = reply.IsCpuId();
    if (!running_ && !(cpuIdReply && pollPending_))
        return;
    if (stopping_ && running_ && job_ != Job::ReadId)
        return;
    if (cpuIdReply)
        cpuId_ = reply.CpuId();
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
        // The job's time counts from its first byte to the device: the poll's request.
        if (pollClock_.isValid())
            clock_ = pollClock_;
        // Stopping: the device gets the result of what it answered, nothing more is sent.
        if (stopping_ && job_ != Job::ReadId)
            return;
        if (job_ == Job::Upload) {
            Link.UploadImage();
            return;
        }
    }
    if (job_ == Job::ReadId) {
        if (cpuIdReply && cpuId_.isEmpty())
            Finish(ResultCode::DeviceRefused, Provisioning::EmptyCpuIdText);
        else if (cpuIdReply)
            Finish(ResultCode::Ok, Provisioning::ReadOkText);
        return;
    }
    if (ledger_ && cpuIdReply && !cpuId_.isEmpty()) {
        AskLedger(reply);
        return;
    }
    // The engines end the job (OnEnded).
    Link.PassOn(reply);
}

void PortSession::AskLedger(const DeviceReply &reply) {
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
    // A key this station could not open would cost the device one of its releases for nothing.
    if (ledger_->BeforeRelease) {
        bool ready = false;
        Guarded([&] {
            ledger_->BeforeRelease();
            ready = true;
        });
        if (!ready)
            return;
    }
    const QByteArray copy = reply.Copy();
    ledger_->ReleaseKey(cpuId_, port_,
                        [current, copy](std::exception_ptr error, ledger::KeyRelease release) {
                            if (PortSession *self = current())
                                self->OnKeyFetched(error, std::move(release), copy);
                        });
}

void PortSession::OnRecorded(std::exception_ptr error, bool repeat) {
    if (error)
        Failed(error);
    else
        OnEnded(repeat ? Outcome::Repeat : Outcome::Recorded,
                repeat ? CpuIdTable::RepeatText : Provisioning::ReadOkText);
}

void PortSession::OnKeyFetched(std::exception_ptr error, ledger::KeyRelease release,
                               const QByteArray &frame) {
    if (error) {
        Failed(error);
        return;
    }
    ledgerKey_->Offer(cpuId_, std::move(release));
    Guarded([&] { Link.PassOn(frame); });
}

void PortSession::Failed(std::exception_ptr error) {
    Guarded([&] { std::rethrow_exception(error); });
}

void PortSession::OnEnded(Outcome outcome, const QString &message) {
    const std::optional<ResultCode> code = CodeOf(outcome);
    if (!running_ || !code)
        return;
    if (!message.isEmpty())
        Finish(*code, message, outcome);
    // A workbook that could not be opened says why in a box.
    else if (Operator.Status().isEmpty())
        Finish(*code, Operator.LastBox(), outcome);
    else
        Finish(*code, Operator.Status(), outcome);
}

void PortSession::ReportProgress() {
    if (!running_)
        return;
    // The engine's bar counts whole kilobyte blocks and is full long before the end of a
    // small image: the bytes come from where the engine stands.
    const UploadProgress upload = Link.Uploaded();
    const bool complete = !upload.running;
    if (!complete && progressClock_.isValid() && progressClock_.elapsed() < ProgressIntervalMs)
        return;
    // The engine shows the last packet's position and then the full bar: one report of the end.
    if (complete && completeReported_)
        return;
    completeReported_ = complete;
    progressClock_.start();
    emit ProgressChanged(port_, complete ? upload.total : upload.sent, upload.total);
}

void PortSession::Finish(ResultCode code, const QString &message, Outcome outcome) {
    if (!running_)
        return;
    running_ = false;
    // Nothing of this job may go on: no resend, no upload tick.
    Link.StopOperation();
    // The key of this job has gone to the device (or never will): it is not kept.
    Books.ForgetKey();
    if (ledgerKey_)
        ledgerKey_->ForgetKey();
    const JobResult result{port_,
                           JobName(job_),
                           code,
                           message,
                           cpuId_,
                           clock_.elapsed(),
                           job_ == Job::WriteKey ? Books.Fingerprint() : QString(),
                           outcome,
                           slot_};
    // Engines may still be on the stack: the port goes and the result leaves from the loop.
    QMetaObject::invokeMethod(
        this,
        [this, result] {
            Release();
            // The key's frames, its read-back and its unwrapping ran on deeper frames of this
            // stack than the event loop's: none of them stays there.
            if (job_ == Job::WriteKey)
                custody::WipeStackBelow();
            emit Finished(result);
        },
        Qt::QueuedConnection);
}

void PortSession::Release() {
    Link.Close();
}

} // namespace kestrane::station
