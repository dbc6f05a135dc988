#pragma once
// The command line of kestrane-station: a table of jobs (job_table.cpp) over one parser for
// the options jobs share, one usage-error path and one printer (output.h).

#include "station/cli/exit_codes.h"
#include "station/cli/output.h"

#include <QCommandLineParser>
#include <QHash>
#include <QString>
#include <QStringList>

#include <vector>

namespace kestrane::station {

// The options jobs share, parsed and checked in one place; a job names the ones it takes.
enum CommonOption : unsigned {
    OptJson = 1u << 0,    // --json: JSON Lines on standard output
    OptPorts = 1u << 1,   // --port P, --slot NAME=PATH, --slots FILE (one port at least), --baud N
    OptStation = 1u << 2, // --station NAME (the ledger role's name, else the host name)
    OptLog = 1u << 3,     // --log FILE
    OptLoop = 1u << 4,    // --loop
    OptLedger = 1u << 5,  // --ledger URI, never one holding a password; --ledger-wait S
    OptRoot = 1u << 6,    // --root DIR, hidden: tests lay out a machine under it
    OptKek = 1u << 7,     // --kek URI: the key-encryption key in a PKCS#11 token
};
// What every job on devices takes.
inline constexpr unsigned DeviceRunOptions =
    OptJson | OptPorts | OptStation | OptLog | OptLoop | OptLedger;

inline constexpr quint32 DefaultBaud = 57600;
// The longest --ledger-wait, in seconds.
inline constexpr int MaxLedgerWaitS = 3600;

struct CommonOptions {
    bool json = false;
    QStringList ports;                 // of --port and of the slots, each slot's once
    QHash<QString, QString> slotNames; // port, as given, to its slot's name
    quint32 baud = DefaultBaud;
    QString station;
    QString logPath;
    bool loop = false;
    QString ledger;       // empty when not given
    int ledgerWaitMs = 0; // --ledger-wait: the bound of each wait for the server; 0: defaults
    QString root = QStringLiteral("/");
    QString kek; // empty when not given
};

// An option of one job alone; a flag when valueName is empty. The tables name only the fields
// they set; the empty {} of the others keeps GCC's -Wmissing-field-initializers quiet.
struct OwnOption {
    QString name{};
    QString description{};
    QString valueName{};
    QString defaultValue{};
};

class Invocation;

// One job of the table, declared with designated initializers in this order (as OwnOption).
struct JobEntry {
    QString name{}; // "record", or "ledger init" for an action of the ledger
    int (*run)(const Invocation &) = nullptr;
    unsigned common = 0; // the shared options it takes (CommonOption)
    std::vector<OwnOption> own{};
    QString positional{}; // the one positional argument it needs ("FILE"), or empty for none
    QString positionalHelp{};
    QString summary{};  // one line for the job list
    QString synopsis{}; // what it needs, for the job list; may be empty
    QString footer{};   // help after the options (help_texts.h)
    std::vector<ExitCode> exits{};
};

// A job's parsed command line, handed to its run function.
class Invocation {
public:
    Invocation(const JobEntry &job, const CommonOptions &common, const QCommandLineParser &parser,
               Output &out)
        : job(job), common(common), out(out), parser_(parser) {}

    // Of the job's own options.
    QString Value(const QString &option) const { return parser_.value(option); }
    bool IsSet(const QString &option) const { return parser_.isSet(option); }
    // Every value of an option given more than once.
    QStringList Values(const QString &option) const { return parser_.values(option); }
    // The job's positional argument (empty for a job that takes none).
    QString Positional() const { return parser_.positionalArguments().value(0); }
    // Reports a usage error in the one form; returns ExitUsage.
    int Usage(const QString &message) const { return UsageError(common.json, job.name, message); }

    const JobEntry &job;
    const CommonOptions &common;
    Output &out;

private:
    const QCommandLineParser &parser_;
};

// The table of jobs, in the order the help lists them.
const std::vector<JobEntry> &JobTable();

// Runs the command line (the arguments after the program's name): picks the job from the
// table, parses its options, runs it. Returns the exit status (exit_codes.h).
int RunCommandLine(const QStringList &args);

} // namespace kestrane::station
