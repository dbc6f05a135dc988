#pragma once
// One port of a station: its engines (DeviceLink), its books and its operator. The session
// runs one job at a time and turns the outcome the engines tell into one result.

#include "ledger/key_release.h"
#include "link/device_link.h"
#include "seams/progress_view.h"
#include "station/cli/job_result.h"
#include "station/run/job_books.h"
#include "station/run/station_operator.h"

#include <QElapsedTimer>
#include <QObject>
#include <QSet>
#include <QString>
#include <QTimer>

#include <exception>
#include <functional>
#include <optional>

namespace kestrane::station {

class LedgerLink;
class FetchedKey;

enum class Job { ReadId, Record, WriteKey, Upload };
QString JobName(Job job);

// The station's progress window: none, only the position, for the progress events.
class SessionProgress : public ProgressView {
public:
    // Called whenever the engine moves the bar of the "showing" window.
    std::function<void()> OnPosition;

    void ShowProgress(const QString &, uint32_t) override { showing_ = true; }
    bool BarSetShowing() const override { return showing_; }
    void SetBarPosition(int) override {
        if (showing_ && OnPosition)
            OnPosition();
    }
    void CloseProgress() override { showing_ = false; }

private:
    bool showing_ = false;
};

class PortSession : public QObject {
    Q_OBJECT
public:
    // The loop asks each port for its CPU ID this often.
    static constexpr int PollIntervalMs = 1000;
    // Least time between two progress reports of one port.
    static constexpr int ProgressIntervalMs = 250;

    // port: the name or path given; slot: its fixture slot, empty for none; sharedBooks: the
    // books of the run, router: the operator they report to (both outlive the session).
    // timerScale shortens the engines' deadlines (1 for the real periods).
    PortSession(const QString &port, const QString &slot, quint32 baud, CpuIdBooks &sharedBooks,
                RoutedOperator &router, Job job, double timerScale);

    // Opens the port and starts the job; the result comes by Finished, from the event loop.
    // upgradeFile: the image of an upload job.
    void Start(const QString &upgradeFile = QString());
    // Unattended: asks the device on the port for its CPU ID about once a second, and runs the
    // job once for every device whose ID has not been handled on this port yet (handled is
    // shared by all ports of the run, by port and ID). A port that cannot be opened, or goes away,
    // is tried again at every poll.
    void StartLoop(QSet<QString> &handled, const QString &upgradeFile = QString());
    // Ends a running job with code (a running upload stops), ends the loop and releases the
    // port.
    void Stop(ResultCode code, const QString &message);
    // Ends the loop: no device gets the job any more; a running job goes on to its result, an
    // idle port is released.
    void EndLoop();
    bool Running() const { return running_; }
    // In a loop: the port could not be opened at its last try, and is waited for.
    bool Missing() const { return missingTold_; }
    // Records and fetches keys on the ledger, whose answers come later from the event loop;
    // key is where this port's fetched keys go (the key source of the books given at
    // construction). Both outlive the session.
    void UseLedger(LedgerLink &ledger, FetchedKey &key);
    const QString &Port() const { return port_; }

    // In the order they depend on each other.
    StationOperator Operator;
    SessionProgress Progress;
    PortBooks Books;
    DeviceLink Link;

signals:
    void Started(const QString &port);
    void Finished(const kestrane::station::JobResult &result);
    void ProgressChanged(const QString &port, quint32 sent, quint32 total);
    // Something the operator must know about the port that is no job's result: in a loop, that
    // it cannot be opened and is waited for, and that it is there again.
    void Notice(const QString &message);

private:
    void Guarded(const std::function<void()> &handler);
    void OnReply(const DeviceReply &reply);
    // An operation ended: the job's result, with message or else the status line's text.
    void OnEnded(Outcome outcome, const QString &message = QString());
    void ReportProgress();
    void Release();
    void Finish(ResultCode code, const QString &message, Outcome outcome = Outcome::None);

    const QString port_;
    const QString slot_;
    const Job job_;
    void Poll();
    void BeginJob();
    // Asks the ledger for what the job needs of the CPU ID in reply (a record, or the key).
    void AskLedger(const DeviceReply &reply);
    void OnRecorded(std::exception_ptr error, bool repeat);
    void OnKeyFetched(std::exception_ptr error, ledger::KeyRelease release,
                      const QByteArray &frame);
    // Ends the job with the error thrown, as a handler's would.
    void Failed(std::exception_ptr error);

    bool running_ = false;
    QSet<QString> *handled_ = nullptr; // the loop's devices done, or none outside a loop
    bool pollPending_ = false;
    bool missingTold_ = false; // the loop has said the port cannot be opened
    QTimer pollTimer_;
    QString cpuId_;
    QElapsedTimer clock_;
    QElapsedTimer pollClock_; // since the loop's last request went to the device
    bool stopping_ = false;   // Stop takes what the port received: no new job starts
    QElapsedTimer progressClock_;
    bool completeReported_ = false;
    LedgerLink *ledger_ = nullptr;
    FetchedKey *ledgerKey_ = nullptr;
    quint64 jobNumber_ = 0; // tells a late answer of the ledger from the job's own
};

} // namespace kestrane::station
