#include "station/run/device_run.h"

#include "custody/custody_error.h"
#include "custody/token_kek.h"
#include "seams/timer_scale.h"
#include "station/cli/result_codes.h"
#include "station/cli/thrown_code.h"
#include "station/line/ledger_link.h"
#include "station/run/loop_stall.h"
#include "station/run/run_log.h"
#include "station/run/run_status.h"
#include "station/run/service_notify.h"
#include "station/run/signal_stop.h"
#include "station/run/station_operator.h"
#include "workbook/cpu_id_table.h"
#include "workbook/workbook_books.h"
#include "workbook/workbook_connection.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTimer>

#include <algorithm>
#include <array>
#include <memory>
#include <vector>

namespace kestrane::station {

namespace {

// Quits once the events queued so far (results of stopped jobs among them) are handled.
void QuitSoon() {
    QMetaObject::invokeMethod(QCoreApplication::instance(), &QCoreApplication::quit,
                              Qt::QueuedConnection);
}

// The books every port shares: one workbook, one CPU ID table.
struct SharedBooks {
    // workbook: the recording workbook of a record job, the key workbook of a key write.
    SharedBooks(Job job, const QString &workbook)
        : choice(books,
                 WorkbookRoles{[] { return QString(); },
                               [=] { return job == Job::Record ? workbook : QString(); },
                               [=] { return job == Job::WriteKey ? workbook : QString(); }}) {}

    StationOperator runOperator;
    RoutedOperator router{runOperator};
    WorkbookConnection connection{router};
    CpuIdTable table{connection, router};
    TableBooks books{connection, table};
    WorkbookChoice choice;
    std::unique_ptr<LedgerLink> ledger; // instead of the workbook, with --ledger
};

// The devices whose job failed on the ledger (nothing of it was done), to be done again, but for
// those whose record the ledger settles (notToRedo). Empty when there are none.
QString DevicesToRedo(const std::vector<JobResult> &results, const QSet<QString> &notToRedo) {
    QSet<QString> done = notToRedo;
    for (const JobResult &result : results)
        if (result.Ok())
            done.insert(result.cpuId);
    QStringList devices;
    for (const JobResult &result : results)
        if (result.code == ResultCode::LedgerError && !result.cpuId.isEmpty() &&
            !done.contains(result.cpuId))
            devices << QStringLiteral("%1 (%2)").arg(result.cpuId, result.port);
    devices.removeDuplicates();
    if (devices.isEmpty())
        return {};
    return QStringLiteral("do these devices again, their job failed on the ledger: %1")
        .arg(devices.join(QStringLiteral(", ")));
}

// The released key that wrapped holds, opened with this station's key-encryption key; throws
// CustodyError when the key was wrapped by another one (label) or does not open.
std::optional<std::array<uint8_t, 32>> Unwrap(const custody::TokenKek &kek,
                                              const QByteArray &wrapped, const QString &label) {
    if (label != kek.Label())
        throw custody::CustodyError(QStringLiteral("the ledger's key was wrapped by the key-"
                                                   "encryption key %1, and --kek names %2")
                                        .arg(label, kek.Label())
                                        .toStdString(),
                                    custody::CustodyError::Kind::NotWrapped);
    const custody::SecretKey key = kek.Unwrap(wrapped);
    std::array<uint8_t, 32> clear{};
    std::copy_n(key.data(), clear.size(), clear.begin());
    return clear;
}

class DeviceRun {
public:
    // How long the jobs wait for the ledger's first answer before they start all the same.
    static constexpr int LedgerTryMs = 1000;

    DeviceRun(const DeviceOptions &options, Output &out)
        : options_(options), station_(options.common.station), out_(out),
          jobName_(JobName(options.job)), shared_(options.job, options.workbook) {}
    int Exec();

private:
    int Open();
    QString PrepareWorkbook();
    void MakeSessions();
    void Wire(PortSession &session);
    void StartAll();
    bool KeyWriteStarting(const QString &port, const QString &cpuId, const QString &fingerprint);
    void OnResult(const JobResult &result);
    void LogFailed();
    void OutputLost();
    int Failed(const std::exception &error, ResultCode otherwise);
    void LedgerUnusable(ResultCode code, const QString &why);
    void StopAll(ResultCode code, const QString &message);
    bool Idle() const;
    QString StatusNow() const;
    void Close();
    int ExitStatus() const;

    const DeviceOptions &options_;
    const QString &station_;
    Output &out_;
    const QString jobName_;
    RunLog log_;
    SharedBooks shared_;
    std::unique_ptr<custody::TokenKek> kek_; // with --kek: opens the keys the ledger releases
    std::vector<std::unique_ptr<PortSession>> sessions_;
    std::vector<JobResult> results_;
    QSet<QString> handled_; // the loop's devices, by port and CPU ID
    QElapsedTimer clock_;
    int pending_ = 0;
    int done_ = 0;
    bool logFailed_ = false;
    bool interrupted_ = false;
    int unusable_ = 0; // the exit status once the ledger cannot serve this run; 0 while it can
    bool started_ = false;
    bool draining_ = false; // standard output lost: no job starts any more
    LedgerState ledgerState_ = LedgerState::None;
    ServiceNotify service_; // systemd's readiness, status and watchdog
};

int DeviceRun::Exec() {
    if (const int status = Open(); status >= 0)
        return status;
    MakeSessions();
    service_.WatchStatus([this] { return StatusNow(); });
    out_.OnFailed = [this] { OutputLost(); };
    clock_.start();
    // An interrupted job ends with its result: a running upload stops, the port is released.
    const SignalStop signalStop([this] {
        // No wait for the ledger may hold the end up: what is not written yet is kept.
        if (shared_.ledger)
            shared_.ledger->Interrupt();
        interrupted_ = true;
        StopAll(ResultCode::Interrupted, QStringLiteral("Interrupted"));
        QuitSoon();
    });
    // On a ledger, once it has been tried (a ledger this program cannot use ends the run before
    // any job), or after a moment when its server is slow to answer: the jobs' requests then
    // wait behind that first try and share its outcome.
    if (shared_.ledger) {
        ledgerState_ = LedgerState::Waiting;
        shared_.ledger->OnReady = [this] {
            if (ledgerState_ == LedgerState::Waiting)
                ledgerState_ = LedgerState::Answering;
            StartAll();
        };
        QTimer::singleShot(LedgerTryMs, QCoreApplication::instance(), [this] { StartAll(); });
    } else {
        StartAll();
    }
    QCoreApplication::exec();
    service_.Stopping(shared_.ledger ? QStringLiteral("ending the run: writing its results to the "
                                                      "ledger")
                                     : QStringLiteral("ending the run"));
    Close();
    out_.OnFailed = nullptr;
    return ExitStatus();
}

// The log, the workbook and the ledger, before any port: the exit status when the run ends
// here, -1 when it goes on.
int DeviceRun::Open() {
    if (!options_.common.logPath.isEmpty() && !log_.Open(options_.common.logPath)) {
        out_.RunError(ResultCode::LogError, log_.Error());
        return ExitLogError;
    }
    if (const QString error = PrepareWorkbook(); !error.isEmpty()) {
        out_.RunError(ResultCode::WorkbookError, error);
        return ExitWorkbookError;
    }
    if (options_.common.ledger.isEmpty())
        return -1;
    ledger::LedgerBounds bounds;
    if (options_.common.ledgerWaitMs > 0)
        bounds = {options_.common.ledgerWaitMs, options_.common.ledgerWaitMs};
    shared_.ledger = std::make_unique<LedgerLink>(options_.common.ledger, station_,
                                                  options_.common.slotNames, bounds);
    if (!options_.common.kek.isEmpty()) {
        try {
            kek_ = custody::TokenKek::Open(options_.common.kek, false);
        } catch (const custody::CustodyError &error) {
            return Failed(error, ResultCode::KekError);
        }
        shared_.ledger->Unwrapper = [this](const QByteArray &wrapped, const QString &label) {
            return Unwrap(*kek_, wrapped, label);
        };
        shared_.ledger->BeforeRelease = [this] { kek_->CheckReady(); };
    }
    shared_.ledger->OnNotice = [this](const QString &settled) { out_.Notice(settled); };
    shared_.ledger->OnUnusable = [this](const QString &why) {
        LedgerUnusable(ResultCode::LedgerError, why);
    };
    shared_.ledger->OnKekUnusable = [this](const QString &why) {
        LedgerUnusable(ResultCode::KekError, why);
    };
    shared_.ledger->releasesKeys = options_.job == Job::WriteKey;
    if (const QString error = shared_.ledger->Start(); !error.isEmpty()) {
        out_.RunError(ResultCode::LedgerError, error);
        return ExitLedgerError;
    }
    return -1;
}

// Creates the recording workbook when asked and missing; the error text, empty on success.
QString DeviceRun::PrepareWorkbook() {
    if (options_.job != Job::Record || !options_.create ||
        WorkbookConnection::FileExists(options_.workbook))
        return {};
    try {
        shared_.connection.CreateWorkbook(options_.workbook);
    } catch (const std::exception &error) {
        return QString::fromUtf8(error.what());
    }
    if (!WorkbookConnection::FileExists(options_.workbook))
        return shared_.runOperator.LastBox();
    return {};
}

void DeviceRun::MakeSessions() {
    const double scale = TimerScale();
    // read-id and upload only keep their results in the ledger: they never ask it for a
    // record or a key, so their ports have the books they have without one.
    const bool asksLedger =
        shared_.ledger && (options_.job == Job::Record || options_.job == Job::WriteKey);
    for (const QString &port : options_.common.ports) {
        LedgerPortBooks *ledgerBooks = asksLedger ? &shared_.ledger->NewPortBooks() : nullptr;
        CpuIdBooks &books =
            ledgerBooks ? static_cast<CpuIdBooks &>(ledgerBooks->books) : shared_.choice;
        sessions_.push_back(std::make_unique<PortSession>(
            port, options_.common.slotNames.value(port), options_.common.baud, books,
            shared_.router, options_.job, scale));
        sessions_.back()->Link.SetPace(options_.pace);
        sessions_.back()->Link.SetEraseWait(options_.eraseWaitMs);
        if (ledgerBooks)
            sessions_.back()->UseLedger(*shared_.ledger, ledgerBooks->key);
        Wire(*sessions_.back());
    }
    pending_ = int(sessions_.size());
}

void DeviceRun::Wire(PortSession &session) {
    // A key goes to a device only once its write is on record: a station killed before the
    // result still leaves a trace of it.
    session.Books.OnKeyWriteStarting = [this, port = session.Port()](const QString &cpuId,
                                                                     const QString &fingerprint) {
        return KeyWriteStarting(port, cpuId, fingerprint);
    };
    QObject::connect(&session, &PortSession::Started, &session,
                     [this](const QString &port) { out_.Start(port, jobName_); });
    QObject::connect(&session, &PortSession::ProgressChanged, &session,
                     [this](const QString &port, quint32 sent, quint32 total) {
                         out_.Progress(port, jobName_, sent, total);
                     });
    QObject::connect(&session, &PortSession::Notice, &session,
                     [this](const QString &message) { out_.Notice(message); });
    QObject::connect(&session, &PortSession::Finished, &session,
                     [this](const JobResult &result) { OnResult(result); });
}

void DeviceRun::StartAll() {
    if (started_ || interrupted_ || unusable_ != 0)
        return;
    started_ = true;
    service_.Ready(StatusNow());
    ArmTestStall(*QCoreApplication::instance(),
                 [this](const QString &message) { out_.Notice(message); });
    for (auto &session : sessions_) {
        PortSession *raw = session.get();
        QMetaObject::invokeMethod(
            raw,
            [this, raw] {
                if (options_.common.loop)
                    raw->StartLoop(handled_, options_.upgradeFile);
                else
                    raw->Start(options_.upgradeFile);
            },
            Qt::QueuedConnection);
    }
}

bool DeviceRun::KeyWriteStarting(const QString &port, const QString &cpuId,
                                 const QString &fingerprint) {
    if (shared_.ledger)
        shared_.ledger->NoteKeyWriteStarted(port, cpuId, fingerprint);
    if (!log_.IsOpen() || logFailed_ ||
        log_.AppendKeyWriteStarted(port, cpuId, fingerprint, station_))
        return !logFailed_;
    // From the event loop: the port's engines are on the stack.
    QMetaObject::invokeMethod(
        QCoreApplication::instance(), [this] { LogFailed(); }, Qt::QueuedConnection);
    logFailed_ = true;
    return false;
}

void DeviceRun::OnResult(const JobResult &result) {
    // One time for the log and standard output, so that their lines can be matched.
    const QDateTime time = QDateTime::currentDateTimeUtc();
    // The durable record first: whoever reads standard output may be gone by now.
    if (log_.IsOpen() && !logFailed_ && !log_.Append(result, station_, time)) {
        logFailed_ = true;
        LogFailed();
    }
    out_.Result(result, time);
    results_.push_back(result);
    if (shared_.ledger)
        shared_.ledger->Note(result);
    done_ += result.Ok() ? 1 : 0;
    --pending_;
    // Only record and write-key wait for the ledger's answer: their results tell of it.
    const bool asksLedger = options_.job == Job::Record || options_.job == Job::WriteKey;
    if (shared_.ledger && asksLedger && result.code == ResultCode::LedgerError)
        ledgerState_ = LedgerState::NotAnswering;
    else if (shared_.ledger && asksLedger && result.Ok())
        ledgerState_ = LedgerState::Answering;
    if ((pending_ == 0 && !options_.common.loop) || (draining_ && Idle()))
        QuitSoon();
}

// A log that cannot take a line stops every job: their work would go unrecorded.
void DeviceRun::LogFailed() {
    out_.RunError(ResultCode::LogError, log_.Error());
    StopAll(ResultCode::LogError, log_.Error());
    QuitSoon();
}

// Standard output lost (its reader closed it): the log says so, jobs under way end as they
// would (no device is left halfway) and are logged, and no new one starts.
void DeviceRun::OutputLost() {
    if (log_.IsOpen() && !logFailed_ &&
        !log_.AppendRunError(ResultCode::OutputError, out_.FailedText(), station_)) {
        logFailed_ = true;
        LogFailed();
    }
    out_.RunError(ResultCode::OutputError, out_.FailedText());
    if (draining_)
        return;
    draining_ = true;
    QMetaObject::invokeMethod(
        QCoreApplication::instance(),
        [this] {
            for (auto &session : sessions_)
                session->EndLoop();
            if (Idle())
                QuitSoon();
        },
        Qt::QueuedConnection);
}

// A ledger of a schema this program does not know (ledger_error), or whose keys this station's
// key-encryption key cannot open (kek_error): no job can use it.
// What the run threw, as its error: the exit status it ends with.
int DeviceRun::Failed(const std::exception &error, ResultCode otherwise) {
    const ResultCode code = ThrownCode(error).value_or(otherwise);
    out_.RunError(code, QString::fromUtf8(error.what()));
    return ExitCodeFor(code);
}

void DeviceRun::LedgerUnusable(ResultCode code, const QString &why) {
    if (unusable_ != 0)
        return;
    unusable_ = ExitCodeFor(code);
    out_.RunError(code, why);
    QuitSoon();
}

void DeviceRun::StopAll(ResultCode code, const QString &message) {
    for (auto &session : sessions_)
        session->Stop(code, message);
}

// No job under way: in a loop, none running; otherwise every port has its result.
bool DeviceRun::Idle() const {
    if (!options_.common.loop)
        return pending_ <= 0;
    return std::none_of(sessions_.begin(), sessions_.end(),
                        [](const auto &session) { return session->Running(); });
}

QString DeviceRun::StatusNow() const {
    RunFigures figures{jobName_, int(sessions_.size()),        0,           0,
                       done_,    int(results_.size()) - done_, ledgerState_};
    for (const auto &session : sessions_) {
        figures.portsOpen += session->Missing() ? 0 : 1;
        figures.running += session->Running() ? 1 : 0;
    }
    return RunStatusText(figures);
}

void DeviceRun::Close() {
    try {
        shared_.connection.CloseWorkbook();
    } catch (const std::exception &error) {
        Failed(error, ResultCode::WorkbookError);
    }
    if (shared_.ledger) {
        for (const QString &problem : shared_.ledger->Finish(!options_.common.logPath.isEmpty()))
            out_.RunError(ResultCode::LedgerError, problem);
        if (const QString redo = DevicesToRedo(results_, shared_.ledger->NotToRedo());
            !redo.isEmpty())
            out_.RunError(ResultCode::LedgerError, redo);
    }
    const int failed = int(results_.size()) - done_;
    if (sessions_.size() > 1 || options_.common.json || options_.common.loop)
        out_.Summary(jobName_, done_, failed, clock_.elapsed());
}

int DeviceRun::ExitStatus() const {
    const int failed = int(results_.size()) - done_;
    if (logFailed_)
        return ExitLogError;
    if (unusable_ != 0)
        return unusable_;
    if (out_.Failed())
        return ExitOutputError;
    // Interrupted before any job, or with jobs under way.
    if (interrupted_ &&
        (results_.empty() || std::any_of(results_.begin(), results_.end(), [](const JobResult &r) {
             return r.code == ResultCode::Interrupted;
         })))
        return ExitInterrupted;
    if (sessions_.size() == 1 && !options_.common.loop)
        return ExitCodeFor(results_.empty() ? ResultCode::PortError : results_.front().code);
    return failed == 0 ? ExitOk : ExitSomeFailed;
}

} // namespace

int RunDevices(const DeviceOptions &options, Output &out) {
    qRegisterMetaType<JobResult>();
    DeviceRun run(options, out);
    return run.Exec();
}

} // namespace kestrane::station
