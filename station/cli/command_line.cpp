/*
 * Turns the words of a command line into one run of a job from the job table, and that run into an
 * exit status. RunCommandLine answers top-level help and --version itself, then hands a known job
 * to RunJob, a bare group name to RunGroup, and the rest to a usage error. RunJob builds a parser
 * from the job's entry, reads the shared options into CommonOptions, checks the positional
 * arguments and calls the entry's run function. The reading and checking helpers print nothing:
 * they return what is wrong as text, empty when all is well, and RunJob makes the usage error of
 * it.
 */
#include "station/cli/command_line.h"

#include "custody/kek_uri.h"
#include "kestrane_version.h"
#include "ledger/pg_connection.h"
#include "station/cli/fixture_slots.h"
#include "station/cli/help_texts.h"
#include "station/cli/near_names.h"

#include <QSysInfo>

#include <algorithm>

namespace kestrane::station {

namespace {

const QString Program = QStringLiteral("kestrane-station");

// Looks at the raw words, not at a parser, because it serves the errors that arise before a
// parser's answers can be used: a failed parse, an unknown job, a group without an action.
bool WantsJson(const QStringList &args) {
    return args.contains(QStringLiteral("--json"));
}

// Serves the first word and group names only; a job's own help is asked of its parser in RunJob.
bool WantsHelp(const QStringList &args) {
    return args.contains(QStringLiteral("--help")) || args.contains(QStringLiteral("-h"));
}

// Counts separators, so a job's name must have exactly one space between words: "ledger init" has
// one space and gives 2. RunCommandLine drops that many words before parsing.
int WordsOf(const JobEntry &job) {
    return int(job.name.count(u' ')) + 1;
}

// common is a set of Opt bits. An option whose bit is missing is not declared at all, so giving it
// to that job is a parse error and not silently ignored.
QList<QCommandLineOption> CommonOptionsOf(unsigned common) {
    QList<QCommandLineOption> options;
    if (common & OptPorts) {
        // The long name comes last in the list because ParseError suggests names().last().
        options << QCommandLineOption(
            {QStringLiteral("p"), QStringLiteral("port")},
            QStringLiteral("Serial port (name or path); repeat for more."), QStringLiteral("P"));
        options << QCommandLineOption(QStringLiteral("slot"), help::Slot(),
                                      QStringLiteral("NAME=PATH"));
        options << QCommandLineOption(QStringLiteral("slots"), help::Slots(),
                                      QStringLiteral("FILE"));
        // The default is given as text and passes the same number check in ReadCommon as a typed
        // rate.
        options << QCommandLineOption({QStringLiteral("b"), QStringLiteral("baud")},
                                      QStringLiteral("Bit rate (57600)."), QStringLiteral("N"),
                                      QString::number(DefaultBaud));
    }
    if (common & OptJson)
        options << QCommandLineOption(QStringLiteral("json"),
                                      QStringLiteral("JSON Lines on standard output."));
    // The default does not make isSet() true; ReadCommon relies on that to tell a station typed by
    // the user from the host name.
    if (common & OptStation)
        options << QCommandLineOption(QStringLiteral("station"), help::Station(),
                                      QStringLiteral("NAME"), QSysInfo::machineHostName());
    if (common & OptLog)
        options << QCommandLineOption(QStringLiteral("log"),
                                      QStringLiteral("Append every result to FILE as a JSON line."),
                                      QStringLiteral("FILE"));
    if (common & OptLoop)
        options << QCommandLineOption(QStringLiteral("loop"), help::Loop());
    if (common & OptLedger)
        options << QCommandLineOption(QStringLiteral("ledger"), help::Ledger(),
                                      QStringLiteral("URI"));
    // Declared without a default: ReadCommon leaves ledgerWaitMs alone unless the option is given.
    if (common & OptLedger)
        options << QCommandLineOption(QStringLiteral("ledger-wait"), help::LedgerWait(),
                                      QStringLiteral("S"));
    if (common & OptKek)
        options << QCommandLineOption(QStringLiteral("kek"), help::Kek(), QStringLiteral("URI"));
    if (common & OptRoot) {
        options << QCommandLineOption(QStringLiteral("root"), QStringLiteral("Root folder."),
                                      QStringLiteral("DIR"), QStringLiteral("/"));
        // Acts on the option appended just before, so nothing may be added between the two. The
        // flag also keeps --root out of ParseError's suggestions.
        options.last().setFlags(QCommandLineOption::HiddenFromHelp);
    }
    return options;
}

// Every option of the job, in the order its help lists them. Not Qt's addHelpOption(): its
// --help-all (Qt's own options besides the job's) means nothing for a program whose Qt options
// nobody sets, and an option that is accepted and then ignored lets the job run.
QList<QCommandLineOption> OptionsOf(const JobEntry &job) {
    QList<QCommandLineOption> options{
        QCommandLineOption({QStringLiteral("h"), QStringLiteral("help")},
                           QStringLiteral("Displays help on commandline options."))};
    options << CommonOptionsOf(job.common);
    // An own option needs a name that no shared option of the same job uses: the parser does not
    // add a second option under a name already taken.
    for (const OwnOption &own : job.own)
        options << QCommandLineOption(own.name, own.description, own.valueName, own.defaultValue);
    return options;
}

void AddOptions(QCommandLineParser &parser, const JobEntry &job) {
    parser.setApplicationDescription(job.summary);
    parser.addOptions(OptionsOf(job));
    // This only describes the argument in the help text. Qt does not enforce it; CheckPositional
    // does.
    if (!job.positional.isEmpty())
        parser.addPositionalArgument(job.positional, job.positionalHelp);
}

// Qt's word on a command line it could not parse, with the option the job has that an
// unknown one was probably meant to be.
QString ParseError(const QCommandLineParser &parser, const JobEntry &job) {
    const QString error = parser.errorText();
    const QStringList unknown = parser.unknownOptionNames();
    // The list is empty for other errors, such as an option without its value, and first() may be
    // called only after the size test. Several unknown names, or one of a single letter, give too
    // little to guess from.
    if (unknown.size() != 1 || unknown.first().size() < 2)
        return error;
    QStringList names;
    for (const QCommandLineOption &option : OptionsOf(job))
        if (!(option.flags() & QCommandLineOption::HiddenFromHelp))
            names << option.names().last();
    const QString suggestion = DidYouMean(unknown.first(), names, QStringLiteral("--"));
    if (suggestion.isEmpty())
        return error;
    // Qt's sentence loses its full stop so that the suggestion can follow in the same line:
    // "Unknown option 'prot'." becomes "Unknown option 'prot'; " and the suggestion.
    return (error.endsWith(u'.') ? error.chopped(1) : error) + QStringLiteral("; ") + suggestion;
}

// The ports of a device job and their slots: the slot file's, then those of --slot, then the
// ports of --port that are no slot's (a --port naming a slot's path is that slot). What is
// wrong with them, or empty.
QString ReadPorts(const QCommandLineParser &parser, CommonOptions &options) {
    SlotTable table;
    for (const QString &file : parser.values(QStringLiteral("slots")))
        if (const QString wrong = table.AddFile(file); !wrong.isEmpty())
            return wrong;
    for (const QString &slot : parser.values(QStringLiteral("slot")))
        if (const QString wrong = table.Add(slot, QStringLiteral("--slot ") + slot);
            !wrong.isEmpty())
            return wrong;
    // Taken once both sources are in the table, and before the --port loop, which looks ports up
    // in it by path.
    options.slotNames = table.ByPath();
    options.ports.clear();
    for (const Slot &slot : table.Slots())
        options.ports << slot.path;
    // Ports of slots are in the list already; skipping them here keeps a device from being listed
    // once as a slot and once as a plain port.
    for (const QString &port : parser.values(QStringLiteral("port")))
        if (!options.slotNames.contains(port))
            options.ports << port;
    if (options.ports.isEmpty())
        return QStringLiteral("give at least one --port or --slot");
    return {};
}

// Reads the shared options the job takes into options; what is wrong with them, or empty.
QString ReadCommon(const QCommandLineParser &parser, unsigned common, CommonOptions &options) {
    // Each bit is tested before the parser is asked, since Qt warns about a query for an option
    // never declared. json and station come before the first check that can fail, because RunJob
    // uses both even when an error is returned.
    options.json = (common & OptJson) && parser.isSet(QStringLiteral("json"));
    if (common & OptStation)
        options.station = parser.value(QStringLiteral("station"));
    if (common & OptLog)
        options.logPath = parser.value(QStringLiteral("log"));
    options.loop = (common & OptLoop) && parser.isSet(QStringLiteral("loop"));
    if (common & OptRoot)
        options.root = parser.value(QStringLiteral("root"));
    if (common & OptPorts) {
        bool ok = false;
        options.baud = parser.value(QStringLiteral("baud")).toUInt(&ok);
        // Text, a negative number or one too large for the type clears ok; "0" converts well and
        // needs its own test.
        if (!ok || options.baud == 0)
            return QStringLiteral("--baud needs a positive number");
        if (const QString wrong = ReadPorts(parser, options); !wrong.isEmpty())
            return wrong;
    }
    if ((common & OptKek) && parser.isSet(QStringLiteral("kek"))) {
        options.kek = parser.value(QStringLiteral("kek"));
        if (const QString refused = custody::RefusedKekUri(options.kek); !refused.isEmpty())
            return QStringLiteral("--kek: ") + refused;
    }
    // Everything below is for ledger jobs only. An option that other jobs take as well has to be
    // read above this return.
    if (!(common & OptLedger))
        return {};
    // Checked before --ledger is looked at, so a bad wait is reported even when no ledger is
    // given.
    if (parser.isSet(QStringLiteral("ledger-wait"))) {
        bool ok = false;
        const double seconds = parser.value(QStringLiteral("ledger-wait")).toDouble(&ok);
        if (!ok || !(seconds > 0) || seconds > MaxLedgerWaitS)
            return QStringLiteral("--ledger-wait needs seconds above 0, at most %1")
                .arg(MaxLedgerWaitS);
        // 2.5 gives 2500. A tiny wait such as 0.0004 would round to 0 ms and is raised to 1.
        options.ledgerWaitMs = std::max(1, qRound(seconds * 1000));
    }
    if (!parser.isSet(QStringLiteral("ledger")))
        return {};
    options.ledger = parser.value(QStringLiteral("ledger"));
    if (options.ledger.trimmed().isEmpty())
        return QStringLiteral("--ledger needs a connection URI");
    if (const QString refused = ledger::RefusedConninfo(options.ledger); !refused.isEmpty())
        return refused;
    // On a ledger a station writes rows of its login role's name only.
    if ((common & OptStation) && !parser.isSet(QStringLiteral("station")))
        options.station = ledger::ConninfoUser(options.ledger);
    return {};
}

// What is wrong with the positional arguments, or empty; rest: the words after the job's
// name, which takes the first `words` words of the command line.
QString CheckPositional(const QCommandLineParser &parser, const JobEntry &job,
                        const QStringList &rest) {
    const QStringList positional = parser.positionalArguments();
    if (!job.positional.isEmpty()) {
        if (positional.size() == 1)
            return {};
        return QStringLiteral("%1 needs exactly one %2").arg(job.name, job.positional);
    }
    if (positional.isEmpty())
        return {};
    // Positions count from 1 over the whole command line, job name included: in "ledger init
    // extra", rest is just "extra", so index 0 plus 2 words plus 1 gives 3.
    return UnexpectedArgument(QStringLiteral("unexpected argument"), positional.first(),
                              int(rest.indexOf(positional.first())) + WordsOf(job) + 1);
}

QString HelpText(const QCommandLineParser &parser, const JobEntry &job) {
    // Only the text before the first line break is exchanged below. The footer is appended without
    // a separator, so it has to bring its own line breaks.
    QString help = parser.helpText();
    // Qt names the program by the path it was started with; the job belongs in the line.
    help.replace(
        0, help.indexOf(u'\n'),
        QStringLiteral("Usage: %1 %2 [options]%3")
            .arg(Program, job.name, job.positional.isEmpty() ? QString() : u' ' + job.positional));
    return help + job.footer + ExitStatusHelp(job.exits);
}

// What printing ended with: a job's status stands unless its output was lost.
int Finished(const Output &out, int status) {
    // Lost output overrides even the status of a failed job; only ExitLogError outranks it.
    return out.Failed() && status != ExitLogError ? ExitOutputError : status;
}

int RunJob(const JobEntry &job, const QStringList &rest) {
    QCommandLineParser parser;
    AddOptions(parser, job);
    // The parser takes the first word for the program's name and skips it. The job's words are
    // already cut from rest, so Program fills that place; without it the first option would be
    // lost.
    if (!parser.parse(QStringList{Program} + rest))
        return UsageError(WantsJson(rest), job.name, ParseError(parser, job));
    CommonOptions common;
    // Kept, not reported at once: "JOB --help" without a --port must show the help and not
    // complain about the missing port. A line that does not parse still fails above, help or not.
    const QString error = ReadCommon(parser, job.common, common);
    Output out(common.json, common.station);
    if (parser.isSet(QStringLiteral("help"))) {
        out.Text(HelpText(parser, job));
        return Finished(out, ExitOk);
    }
    if (!error.isEmpty())
        return UsageError(common.json, job.name, error);
    if (const QString wrong = CheckPositional(parser, job, rest); !wrong.isEmpty())
        return UsageError(common.json, job.name, wrong);
    // The job runs while the argument is evaluated, so Finished asks about the output after the
    // job has written it.
    return Finished(out, job.run(Invocation(job, common, parser, out)));
}

// The job named by the first words of args, the one of most words; null when none is.
const JobEntry *FindJob(const QStringList &args) {
    const JobEntry *found = nullptr;
    for (const JobEntry &job : JobTable()) {
        const QStringList words = job.name.split(u' ');
        // The longest name wins whatever the table's order: with jobs "a" and "a b", the words "a
        // b" find the second. mid() stops at the end of args, so a line shorter than the name does
        // not match. The name must lead the line, before any option.
        if (args.mid(0, words.size()) == words && (!found || WordsOf(job) > WordsOf(*found)))
            found = &job;
    }
    return found;
}

// The jobs whose names start with group and a space ("ledger init", ...).
std::vector<const JobEntry *> GroupOf(const QString &group) {
    std::vector<const JobEntry *> jobs;
    // The pointers are used after this loop, so JobTable() must give the same lasting table on
    // each call.
    for (const JobEntry &job : JobTable())
        if (job.name.startsWith(group + u' '))
            jobs.push_back(&job);
    return jobs;
}

QString JobList(const std::vector<const JobEntry *> &jobs, int skip) {
    QString text;
    for (const JobEntry *job : jobs) {
        // skip drops leading words: 1 turns "ledger init" into "init" for a group's help, 0 keeps
        // the full name.
        const QString name = job->name.section(u' ', skip);
        // A name over 20 characters is not cut; it pushes its summary to the right. The synopsis
        // below starts in the summary's usual column.
        text += QStringLiteral("  %1%2\n").arg(name.leftJustified(20), job->summary);
        if (!job->synopsis.isEmpty())
            text += QStringLiteral("  %1%2\n").arg(QString(20, u' '), job->synopsis);
    }
    return text;
}

QString TopHelp() {
    std::vector<const JobEntry *> jobs;
    for (const JobEntry &job : JobTable())
        jobs.push_back(&job);
    return QStringLiteral("usage: %1 JOB [options]   (JOB --help for its options)\n"
                          "       %1 --version\nJobs:\n")
               .arg(Program) +
           JobList(jobs, 0) + ExitStatusHelp();
}

// A group's name without a known action after it: its help, or a usage error.
int RunGroup(const QString &group, const QStringList &args) {
    // The caller must have checked that the group has jobs: takeLast() and front() below need at
    // least one entry.
    const std::vector<const JobEntry *> jobs = GroupOf(group);
    const bool json = WantsJson(args);
    QStringList actions;
    for (const JobEntry *job : jobs)
        actions << job->name.section(u' ', 1);
    // Comes before the help test, so a wrong action is reported even when --help follows it.
    if (args.size() > 1 && !args.at(1).startsWith(u'-'))
        return UsageError(json, group,
                          UnexpectedArgument(QStringLiteral("unknown %1 action").arg(group),
                                             args.at(1), 2, actions));
    if (!WantsHelp(args)) {
        // Split off for the "or": actions init, check and status read "init, check or status".
        const QString last = actions.takeLast();
        return UsageError(json, group,
                          QStringLiteral("%1 needs an action: %2 or %3")
                              .arg(group, actions.join(QStringLiteral(", ")), last));
    }
    Output out(false, QString());
    // The footer and exit statuses shown for the whole group are those of its first job in the
    // table.
    out.Text(QStringLiteral("usage: %1 %2 ACTION [options]\nActions:\n").arg(Program, group) +
             JobList(jobs, 1) + jobs.front()->footer + ExitStatusHelp(jobs.front()->exits));
    return Finished(out, ExitOk);
}

} // namespace

// args starts with the job, without the program's name. Only the first word is tested for help
// here, so that "JOB --help" reaches the job's own help.
int RunCommandLine(const QStringList &args) {
    if (args.isEmpty() || WantsHelp(args.mid(0, 1))) {
        // Help that was asked for is a result and goes to standard output; an empty command line
        // is a usage error, so the same text goes to standard error.
        Output out(false, QString(), args.isEmpty() ? stderr : stdout);
        out.Text(TopHelp());
        return args.isEmpty() ? ExitUsage : Finished(out, ExitOk);
    }
    if (args.first() == QLatin1String("--version")) {
        Output out(false, QString());
        out.Text(QString::fromStdString(VersionLine(Program.toStdString())));
        return Finished(out, ExitOk);
    }
    // Jobs are tried before groups, so a job whose name is also the first word of others still
    // runs when named alone.
    if (const JobEntry *job = FindJob(args))
        return RunJob(*job, args.mid(WordsOf(*job)));
    if (!GroupOf(args.first()).empty())
        return RunGroup(args.first(), args);
    QStringList names;
    // Only first words are offered, each once, so a group appears as one suggestion however many
    // actions it has.
    for (const JobEntry &job : JobTable())
        if (const QString first = job.name.section(u' ', 0, 0); !names.contains(first))
            names << first;
    return UsageError(WantsJson(args), QString(),
                      UnexpectedArgument(QStringLiteral("unknown job"), args.first(), 1, names));
}

} // namespace kestrane::station
