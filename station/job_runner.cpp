/*
 * Runs one device job on all the given ports at once inside a single Qt event loop and turns the
 * outcome into an exit status. RunDeviceJob maps the job name to a Job, ParseOptions checks the
 * arguments and fills an Options, and Run opens the log, the workbook and the ledger in that order
 * before it creates a PortSession per port. The sessions share the books and report through
 * signals; the handlers in Run print, log and count each result. The loop ends when every port has
 * its result, when a signal arrives or when the log can no longer be written. The books are closed
 * and the status is chosen only after that.
 */
#include "job_runner.h"

#include "cpu_id_table.h"
#include "exit_codes.h"
#include "ledger_link.h"
#include "output.h"
#include "port_session.h"
#include "provisioning_books.h"
#include "run_log.h"
#include "station_operator.h"
#include "workbook_connection.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QSocketNotifier>
#include <QSysInfo>

#include <csignal>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

namespace kestrane::station {

namespace {

constexpr quint32 DefaultBaud = 57600;

// Compares against JobName rather than a second list of spellings, so help, output and parsing
// share the same names. A job left out of this list cannot be started from the command line. The
// match is exact and case-sensitive.
std::optional<Job> JobFromName(const QString &name) {
    for (Job job : {Job::ReadId, Job::Record, Job::WriteKey, Job::Upload})
        if (JobName(job) == name)
            return job;
    return std::nullopt;
}

// Tests shorten Timer1 and Timer2 with KESTRANE_STATION_TIMER_SCALE (a factor in (0, 1]), so
// that a silent device times out in milliseconds; unset or invalid, the real periods run.
double TimerScale() {
    bool ok = false;
    const double scale = qEnvironmentVariable("KESTRANE_STATION_TIMER_SCALE").toDouble(&ok);
    return ok && scale > 0 && scale <= 1 ? scale : 1.0;
}

// The longest wait for the boot loader's answer to the first block that --erase-wait takes.
constexpr int MaxEraseWaitS = 600;

// SIGINT and SIGTERM reach the event loop through a socket pair: the handler may only write.
int signalPipe[2] = {-1, -1};

// Runs in signal context, where only async-signal-safe calls such as write() are allowed. The
// byte's value carries no meaning; its arrival on the other end wakes the notifier.
void OnSignal(int) {
    const char byte = 1;
    [[maybe_unused]] const ssize_t n = ::write(signalPipe[1], &byte, 1);
}

// Calls stop from the event loop when SIGINT or SIGTERM arrives; the old handlers come back
// when the object goes.
class SignalStop {
public:
    explicit SignalStop(std::function<void()> stop) {
        // The socket pair is made on first use and stays open for later objects. If it cannot be
        // made, notifier_ stays null and no handler is installed, so SIGINT and SIGTERM keep the
        // behaviour they had.
        if (signalPipe[0] < 0 &&
            ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, signalPipe) != 0)
            return;
        // The reading end is watched before the handlers go in, so a signal that comes right after
        // sigaction() already has a listener.
        notifier_ = std::make_unique<QSocketNotifier>(signalPipe[0], QSocketNotifier::Read);
        QObject::connect(notifier_.get(), &QSocketNotifier::activated, notifier_.get(),
                         [stop = std::move(stop)] {
                             char byte = 0;
                             // One byte is taken per activation. Without the read the socket would
                             // stay readable and the notifier would fire again and again; with it,
                             // two delivered signals mean two calls of stop.
                             [[maybe_unused]] const ssize_t n = ::read(signalPipe[0], &byte, 1);
                             stop();
                         });
        struct sigaction action {};
        action.sa_handler = OnSignal;
        sigemptyset(&action.sa_mask);
        // System calls that a signal interrupts are restarted where the platform allows it,
        // instead of failing with EINTR in code that does not expect that.
        action.sa_flags = SA_RESTART;
        ::sigaction(SIGINT, &action, &oldInt_);
        ::sigaction(SIGTERM, &action, &oldTerm_);
    }
    ~SignalStop() {
        // A null notifier_ means the constructor gave up before it replaced any handler, so
        // oldInt_ and oldTerm_ hold nothing saved and must not be installed.
        if (!notifier_)
            return;
        ::sigaction(SIGINT, &oldInt_, nullptr);
        ::sigaction(SIGTERM, &oldTerm_, nullptr);
    }

private:
    // Doubles as the mark that the handlers were installed; the destructor depends on that.
    std::unique_ptr<QSocketNotifier> notifier_;
    struct sigaction oldInt_ {};
    struct sigaction oldTerm_ {};
};

// The checked command line of one run. Fields that belong to another job keep their defaults, so
// Run can pass pace and eraseWaitMs to every session without asking which job it is.
struct Options {
    Job job = Job::ReadId;
    QStringList ports;
    quint32 baud = DefaultBaud;
    bool json = false;
    QString station;
    QString logPath;
    QString workbook; // --workbook (record) or --keys (write-key)
    QString ledger;   // --ledger (record, write-key): a libpq URI without password
    bool create = false;
    QString upgradeFile;
    UploadPace pace = UploadPace::Standard;
    // The default comes from UploadWaits; an upload replaces it with the parsed --erase-wait, in
    // milliseconds.
    int eraseWaitMs = UploadWaits{}.eraseMs;
    bool loop = false;
};

// The options, or the exit status when the run ends here (help shown or a usage error).
std::variant<Options, int> ParseOptions(Job job, const QStringList &args) {
    // Works in three steps: register the options this job knows, parse, then check the values in
    // turn. The first problem is reported through usage() and ends the run, so an Options comes
    // back only when every check has passed.
    QCommandLineParser parser;
    parser.setApplicationDescription(
        QStringLiteral("kestrane-station %1: runs the job on every --port at once.")
            .arg(JobName(job)));
    parser.addHelpOption();
    const QCommandLineOption port(QStringLiteral("port"),
                                  QStringLiteral("Serial port (name or path); repeat for more."),
                                  QStringLiteral("P"));
    const QCommandLineOption baud(QStringLiteral("baud"), QStringLiteral("Bit rate (57600)."),
                                  QStringLiteral("N"), QString::number(DefaultBaud));
    const QCommandLineOption json(QStringLiteral("json"),
                                  QStringLiteral("JSON Lines on standard output."));
    const QCommandLineOption station(QStringLiteral("station"),
                                     QStringLiteral("Station name (the host name)."),
                                     QStringLiteral("NAME"), QSysInfo::machineHostName());
    const QCommandLineOption log(QStringLiteral("log"),
                                 QStringLiteral("Append every result to FILE as a JSON line."),
                                 QStringLiteral("FILE"));
    const QCommandLineOption workbook(QStringLiteral("workbook"),
                                      QStringLiteral("CPU ID workbook to record into."),
                                      QStringLiteral("FILE"));
    const QCommandLineOption create(QStringLiteral("create"),
                                    QStringLiteral("Create the workbook when it does not exist."));
    const QCommandLineOption keys(QStringLiteral("keys"),
                                  QStringLiteral("Key workbook (CPU ID, key)."),
                                  QStringLiteral("FILE"));
    const QCommandLineOption loop(
        QStringLiteral("loop"),
        QStringLiteral("Keep running: each new device on a port gets the job once; SIGINT or "
                       "SIGTERM ends the run with a summary."));
    const QCommandLineOption ledger(
        QStringLiteral("ledger"),
        QStringLiteral("Device ledger (PostgreSQL URI or key=value text) instead of a workbook; "
                       "the password comes from ~/.pgpass, PGPASSFILE or PGPASSWORD."),
        QStringLiteral("URI"));
    parser.addOptions({port, baud, json, station, log, loop});
    // Options are registered only for the jobs that use them. Elsewhere the parser rejects them as
    // unknown, so read-id with --workbook is a usage error and not silently ignored.
    if (job == Job::Record)
        parser.addOptions({workbook, create, ledger});
    if (job == Job::WriteKey)
        parser.addOptions({keys, ledger});
    const QCommandLineOption pace(
        QStringLiteral("pace"),
        QStringLiteral("standard (a pause before every packet) or fast (each packet as soon as "
                       "the last one is acknowledged; the boot loader must answer every block "
                       "with ACK or NAK)."),
        QStringLiteral("PACE"), QStringLiteral("standard"));
    const QCommandLineOption eraseWait(
        QStringLiteral("erase-wait"),
        QStringLiteral("Seconds the boot loader may take to answer the first block, which it "
                       "answers after erasing the flash (10; at most %1).")
            .arg(MaxEraseWaitS),
        QStringLiteral("S"), QStringLiteral("10"));
    if (job == Job::Upload) {
        parser.addOptions({pace, eraseWait});
        parser.addPositionalArgument(QStringLiteral("FILE"), QStringLiteral("Firmware image."));
    }

    // Looked up in the raw arguments because the error to report may be the parse failure itself,
    // when the parser's own answer cannot be relied on yet.
    const bool jsonWanted = args.contains(QStringLiteral("--json"));
    const auto usage = [&](const QString &message) -> int {
        Output::RunError(jsonWanted, QStringLiteral("usage"), message);
        return ExitUsage;
    };
    // parse() takes its first element as the program name, so one is put in front. Unlike
    // process(), it returns on errors and on --help, which lets this function choose the output
    // and the exit status.
    if (!parser.parse(QStringList{QStringLiteral("kestrane-station")} + args))
        return usage(parser.errorText());
    // Comes before the value checks, so --help works without --port, --workbook or the other
    // required arguments.
    if (parser.isSet(QStringLiteral("help"))) {
        const QByteArray help =
            (parser.helpText() +
             ExitStatusHelp({ExitOk, ExitSomeFailed, ExitUsage, ExitPortError, ExitTimeout,
                             ExitDuplicate, ExitNoKey, ExitKeyMismatch, ExitUploadFailed,
                             ExitWorkbookError, ExitLedgerError, ExitLogError, ExitInterrupted}))
                .toUtf8();
        std::fwrite(help.constData(), 1, size_t(help.size()), stdout);
        return ExitOk;
    }

    Options options;
    options.job = job;
    options.ports = parser.values(port);
    options.json = parser.isSet(json);
    options.station = parser.value(station);
    options.logPath = parser.value(log);
    options.loop = parser.isSet(loop);
    bool baudOk = false;
    options.baud = parser.value(baud).toUInt(&baudOk);
    // toUInt also fails for text, a negative number or one beyond 32 bits, so these are refused
    // together with 0.
    if (!baudOk || options.baud == 0)
        return usage(QStringLiteral("--baud needs a positive number"));
    if (options.ports.isEmpty())
        return usage(QStringLiteral("give at least one --port"));
    if (job == Job::Record) {
        options.workbook = parser.value(workbook);
        options.create = parser.isSet(create);
        if (options.workbook.isEmpty() && !parser.isSet(ledger))
            return usage(QStringLiteral("record needs --workbook FILE or --ledger URI"));
    }
    if (job == Job::WriteKey) {
        // The key workbook uses the same field as the recording workbook; options.job tells which
        // one it is.
        options.workbook = parser.value(keys);
        if (options.workbook.isEmpty() && !parser.isSet(ledger))
            return usage(QStringLiteral("write-key needs --keys FILE or --ledger URI"));
    }
    if ((job == Job::Record || job == Job::WriteKey) && parser.isSet(ledger)) {
        options.ledger = parser.value(ledger);
        // Gets told whether a workbook and --create were given as well, since the ledger stands in
        // place of a workbook. A non-empty answer is the message for the user.
        const QString error =
            LedgerUsageError(options.ledger, !options.workbook.isEmpty(), options.create);
        if (!error.isEmpty())
            return usage(error);
    }
    if (job == Job::Upload) {
        if (parser.positionalArguments().size() != 1)
            return usage(QStringLiteral("upload needs exactly one FILE"));
        options.upgradeFile = parser.positionalArguments().first();
        const QString paceName = parser.value(pace);
        if (paceName != QStringLiteral("standard") && paceName != QStringLiteral("fast"))
            return usage(QStringLiteral("--pace is standard or fast, not %1").arg(paceName));
        options.pace = paceName == QStringLiteral("fast") ? UploadPace::Fast : UploadPace::Standard;
        bool waitOk = false;
        const double seconds = parser.value(eraseWait).toDouble(&waitOk);
        // Written as a negated range test so that NaN, for which every comparison is false, is
        // refused too. Both ends are allowed: 0 and 600 pass, 600.5 does not.
        if (!waitOk || !(seconds >= 0 && seconds <= MaxEraseWaitS))
            return usage(QStringLiteral("--erase-wait is a number of seconds from 0 to %1, not %2")
                             .arg(MaxEraseWaitS)
                             .arg(parser.value(eraseWait)));
        // Fractions of a second survive to the millisecond: 2.5 becomes 2500. The upper limit
        // gives 600000, well within an int.
        options.eraseWaitMs = qRound(seconds * 1000);
    } else if (!parser.positionalArguments().isEmpty()) {
        const QString extra = parser.positionalArguments().first();
        // Positions count the job name as 1, so args[0] is 2. In "read-id --json foo" the word foo
        // has index 1 in args and is reported as argument 3.
        return usage(UnexpectedArgument(QStringLiteral("unexpected argument"), extra,
                                        int(args.indexOf(extra)) + 2));
    }
    return options;
}

// The books every port shares: one workbook, one CPU ID table.
struct SharedBooks {
    // The declaration order matters: the router refers to the operator, the connection to the
    // router, and the table and the adapter to what stands above them. Members are built from top
    // to bottom and destroyed in reverse, so none outlives what it refers to.
    StationOperator runOperator;
    RoutedOperator router{runOperator};
    WorkbookConnection connection{router};
    CpuIdTable table{connection, router};
    ProvisioningBooksAdapter books{connection, table};
    std::unique_ptr<LedgerLink> ledger; // instead of the workbook, with --ledger
};

// Creates the recording workbook when asked and missing; the error text, empty on success.
QString PrepareWorkbook(const Options &options, SharedBooks &shared) {
    // Only record with --create may make a file, and an existing workbook is left as it is. In all
    // other cases there is nothing to prepare, which counts as success.
    if (options.job != Job::Record || !options.create ||
        WorkbookConnection::FileExists(options.workbook))
        return {};
    try {
        shared.connection.CreateWorkbook(options.workbook);
    } catch (const std::exception &error) {
        return QString::fromUtf8(error.what());
    }
    // CreateWorkbook can also return without an exception and without a file. The file's presence
    // therefore decides, and the message comes from the last box the run's operator was shown.
    if (!WorkbookConnection::FileExists(options.workbook))
        return shared.runOperator.LastBox();
    return {};
}

// Sets up everything that can fail before a port is involved, wires the sessions, runs the event
// loop, then closes the books and picks the status. The handlers capture locals of this function
// by reference, so they may run only while it is active.
int Run(const Options &options) {
    Output output(options.json, options.station);
    RunLog log;
    // Opened first, so an unusable log path ends the run before a workbook is created or a device
    // is touched.
    if (!options.logPath.isEmpty() && !log.Open(options.logPath)) {
        Output::RunError(options.json, QStringLiteral("log_error"), log.Error());
        return ExitLogError;
    }
    SharedBooks shared;
    if (const QString error = PrepareWorkbook(options, shared); !error.isEmpty()) {
        Output::RunError(options.json, QStringLiteral("workbook_error"), error);
        return ExitWorkbookError;
    }
    if (!options.ledger.isEmpty()) {
        // Must be started before the sessions are built, because each of them takes its books from
        // it.
        shared.ledger =
            std::make_unique<LedgerLink>(options.ledger, options.station, shared.router);
        if (const QString error = shared.ledger->Start(); !error.isEmpty()) {
            Output::RunError(options.json, QStringLiteral("ledger_error"), error);
            return ExitLedgerError;
        }
        for (const QString &settled : shared.ledger->SettledEarlier())
            Output::Notice(options.json, settled);
    }

    const double scale = TimerScale();
    std::vector<std::unique_ptr<PortSession>> sessions;
    for (const QString &port : options.ports) {
        // With a ledger each port asks for its own books by port name; with a workbook all ports
        // get the same adapter. The sessions keep using what they get here, so shared is declared
        // before them and is destroyed after them.
        ProvisioningBooks &books = shared.ledger ? shared.ledger->BooksFor(port) : shared.books;
        const QString &record = shared.ledger ? shared.ledger->Label() : options.workbook;
        sessions.push_back(std::make_unique<PortSession>(port, options.baud, books, shared.router,
                                                         options.job, record, scale));
        sessions.back()->Upload.SetPace(options.pace);
        sessions.back()->SetEraseWait(options.eraseWaitMs);
    }

    QElapsedTimer clock;
    clock.start();
    // Counts the results still awaited: three ports start at 3, and the third result brings it to
    // 0 and ends a run without --loop.
    int pending = int(sessions.size());
    int done = 0;
    std::vector<JobResult> results;
    bool logFailed = false;
    const QString jobName = JobName(options.job);
    const auto stopAll = [&](const QString &code, const QString &message) {
        for (auto &session : sessions)
            session->Stop(code, message);
    };
    // An interrupted job ends with its result: a running upload stops, the port is released.
    bool interrupted = false;
    // Declared after the sessions, so the old signal handlers are back before any session is
    // destroyed and stopAll cannot reach a dead one.
    const SignalStop signalStop([&] {
        interrupted = true;
        stopAll(QStringLiteral("interrupted"), QStringLiteral("Interrupted"));
        // After the results the stops have queued.
        QMetaObject::invokeMethod(QCoreApplication::instance(), &QCoreApplication::quit,
                                  Qt::QueuedConnection);
    });
    // One set is handed to every session when looping, so what one port has handled is shared with
    // the others.
    QSet<QString> handled;
    for (auto &session : sessions) {
        // A key goes to a device only once its write is on record: a station killed before the
        // result still leaves a trace of it.
        session->Books.OnKeyWriteStarting =
            [&, port = session->Port()](const QString &cpuId, const QString &fingerprint) {
                if (shared.ledger)
                    shared.ledger->NoteKeyWriteStarted(port, cpuId, fingerprint);
                // The answer decides whether the key may be written. Without a log, or after a
                // successful append, it is true. Once the log has failed it is false without
                // another attempt, which also holds back keys on the other ports.
                if (!log.IsOpen() || logFailed ||
                    log.AppendKeyWriteStarted(port, cpuId, fingerprint, options.station))
                    return !logFailed;
                logFailed = true;
                Output::RunError(options.json, QStringLiteral("log_error"), log.Error());
                // From the event loop: the port's engines are on the stack.
                QMetaObject::invokeMethod(
                    QCoreApplication::instance(),
                    [&] {
                        stopAll(QStringLiteral("log_error"), log.Error());
                        // After the results the stops have queued.
                        QMetaObject::invokeMethod(QCoreApplication::instance(),
                                                  &QCoreApplication::quit, Qt::QueuedConnection);
                    },
                    Qt::QueuedConnection);
                return false;
            };
        QObject::connect(session.get(), &PortSession::Started, session.get(),
                         [&](const QString &port) { output.Start(port, jobName); });
        QObject::connect(session.get(), &PortSession::ProgressChanged, session.get(),
                         [&](const QString &port, quint32 sent, quint32 total) {
                             output.Progress(port, jobName, sent, total);
                         });
        QObject::connect(
            session.get(), &PortSession::Finished, session.get(), [&](const JobResult &result) {
                output.Result(result);
                results.push_back(result);
                if (shared.ledger)
                    shared.ledger->Note(result);
                done += result.Ok() ? 1 : 0;
                // logFailed is set before the sessions are stopped because their results come back
                // through this handler. With the flag set they are still printed and counted but
                // no longer logged, so the error appears once.
                if (log.IsOpen() && !logFailed && !log.Append(result, options.station)) {
                    logFailed = true;
                    Output::RunError(options.json, QStringLiteral("log_error"), log.Error());
                    stopAll(QStringLiteral("log_error"), log.Error());
                    QMetaObject::invokeMethod(QCoreApplication::instance(), &QCoreApplication::quit,
                                              Qt::QueuedConnection);
                }
                // Under --loop a port can deliver many results, so pending says nothing about the
                // end there; only a signal or a failed log stops such a run.
                if (--pending == 0 && !options.loop)
                    QCoreApplication::quit();
            });
    }
    for (auto &session : sessions) {
        PortSession *raw = session.get();
        // Queued so that the jobs begin inside exec(). A job that failed at once before the loop
        // ran would call quit() with no effect, and exec() would then wait forever. The raw
        // pointer is captured by value because the loop variable is gone by then.
        QMetaObject::invokeMethod(
            raw,
            [&, raw] {
                if (options.loop)
                    raw->StartLoop(handled, options.upgradeFile);
                else
                    raw->Start(options.upgradeFile);
            },
            Qt::QueuedConnection);
    }
    QCoreApplication::exec();

    // Waits until exec() has returned, when no session is handling events that could still use the
    // workbook.
    try {
        shared.connection.CloseWorkbook();
    } catch (const std::exception &error) {
        Output::RunError(options.json, QStringLiteral("workbook_error"),
                         QString::fromUtf8(error.what()));
    }
    if (shared.ledger) {
        if (const QString unwritten = shared.ledger->Finish(); !unwritten.isEmpty())
            Output::RunError(options.json, QStringLiteral("ledger_error"), unwritten);
        // Records of earlier runs settled when the server came back during this one.
        for (const QString &settled : shared.ledger->SettledEarlier())
            Output::Notice(options.json, settled);
    }
    // Every result is either done or failed: five results with three Ok give two failures. A
    // single port without --json or --loop gets no summary, since its one result says it all.
    const int failed = int(results.size()) - done;
    if (sessions.size() > 1 || options.json || options.loop)
        output.Summary(jobName, done, failed, clock.elapsed());
    if (logFailed)
        return ExitLogError;
    // A signal alone is not enough: some result must carry the interrupted code. If the signal
    // came while a loop was idle or after the jobs had finished, the status follows from the
    // results below.
    if (interrupted && std::any_of(results.begin(), results.end(), [](const JobResult &result) {
            return result.code == QLatin1String("interrupted");
        }))
        return ExitInterrupted;
    if (options.loop)
        return failed == 0 ? ExitOk : ExitSomeFailed;
    // One port can report the exact reason of its result as the status; no result at all counts as
    // port_error. Several ports may fail for different reasons, so they share ExitSomeFailed.
    if (sessions.size() == 1)
        return ExitCodeFor(results.empty() ? QStringLiteral("port_error") : results.front().code);
    return failed == 0 ? ExitOk : ExitSomeFailed;
}

} // namespace

bool IsDeviceJob(const QString &job) {
    return JobFromName(job).has_value();
}

int RunDeviceJob(const QString &jobName, const QStringList &args) {
    const std::optional<Job> job = JobFromName(jobName);
    if (!job) {
        Output::RunError(args.contains(QStringLiteral("--json")), QStringLiteral("usage"),
                         UnexpectedArgument(QStringLiteral("unknown job"), jobName, 1));
        return ExitUsage;
    }
    // Lets a JobResult be carried by queued signal connections, so it has to happen before Run
    // connects and starts the sessions.
    qRegisterMetaType<JobResult>();
    const auto parsed = ParseOptions(*job, args);
    // An int in the variant means that help or a usage error was already printed, and it is the
    // final exit status.
    if (const int *exit = std::get_if<int>(&parsed))
        return *exit;
    return Run(std::get<Options>(parsed));
}

} // namespace kestrane::station
