/*
 * Carries out one administrative action on the PostgreSQL device ledger: creating or upgrading its
 * tables, importing or exporting workbooks, or reporting. RunLedgerJob finds the action in a
 * table, checks the arguments before connecting, then opens one connection and hands it with a
 * Printer to the function for that action. Those functions leave the database work to the ledger
 * namespace and turn its results into output. They do not catch errors: LedgerError and
 * WorkbookError travel up to RunLedgerJob, which prints them and chooses the exit status.
 */
#include "ledger_jobs.h"

#include "exit_codes.h"
#include "ledger_schema.h"
#include "ledger_transfer.h"
#include "output.h"
#include "pg_connection.h"
#include "workbook_error.h"

#include <QCommandLineParser>
#include <QJsonDocument>
#include <QJsonObject>

#include <cstdio>

namespace kestrane::station {

namespace {

// Shown only when help is asked for without an action; help for a single action is built by the
// parser. A new action needs a line here as well as in Actions.
const char *const Usage = R"(usage: kestrane-station ledger ACTION --ledger URI [options]
Actions:
  init                   create the ledger's tables, or upgrade an older ledger
  import-ids WORKBOOK    add the CPU IDs of a CPU ID workbook as recorded devices
  import-keys WORKBOOK   add the keys of a key workbook (CPU ID, 64 hex digits)
  export --workbook FILE write every recorded CPU ID, sorted, as CPU ID workbooks
  report                 counts per station and outcome; devices without a verified key
)";

// Appended to both kinds of help. By the limit it states, 10000 CPU IDs fill three workbooks: two
// with 4998 each and a third with the remaining 4. The limits in this text have to change together
// with the transfer code.
const char *const HelpFooter = R"(
URI is a libpq connection URI or key=value text, e.g. postgresql://station@db.example/kestrane
or "host=/run/postgresql dbname=kestrane". It must not hold a password: libpq reads it from
~/.pgpass, PGPASSFILE or PGPASSWORD (or uses a client certificate; sslmode=verify-full asks
for TLS with a checked server).

An import checks the whole workbook first: when any row is bad (a CPU ID that is not hex
digits or comes twice, a key that is not 64 hex digits or is given to two devices, also
counting the keys the ledger holds), every bad row is listed and nothing is taken. Otherwise
the whole file goes in, in one transaction; rows the ledger holds already are left alone.

An export writes at most 4998 IDs per workbook (rows 2 to 4999): FILE first, then
NAME-2.xlsx, NAME-3.xlsx, ... beside it (NAME being FILE without ".xlsx").
)";

// Kept in one place so the general help and the help of each action list the same statuses.
QString LedgerExits() {
    return ExitStatusHelp({ExitOk, ExitUsage, ExitWorkbookError, ExitLedgerError});
}

enum class Action { Init, ImportIds, ImportKeys, Export, Report };

// Ties the word typed on the command line to its Action.
struct ActionName {
    const char *name;
    Action action;
};
// Searched from the front by exact name. A new action also needs a case in the switch of
// RunLedgerJob and a mention in the message that lists the actions.
constexpr ActionName Actions[] = {
    {"init", Action::Init},
    {"import-ids", Action::ImportIds},
    {"import-keys", Action::ImportKeys},
    {"export", Action::Export},
    {"report", Action::Report},
};

// What a ledger action prints: lines for people, or one JSON object per event.
class Printer {
public:
    explicit Printer(bool json) : json_(json) {}
    // The caller supplies both forms of the event and json_ picks one, so each caller must keep
    // the two in agreement. Compact JSON contains no line breaks, which keeps one object on one
    // line.
    void Event(const QJsonObject &object, const QString &line) const {
        const QByteArray text =
            json_ ? QJsonDocument(object).toJson(QJsonDocument::Compact) : line.toUtf8();
        std::fwrite(text.constData(), 1, size_t(text.size()), stdout);
        std::fputc('\n', stdout);
        // When standard output is a pipe it is normally buffered in blocks; the flush lets a
        // reader see each event as it happens.
        std::fflush(stdout);
    }

private:
    const bool json_;
};

// InitSchema returns the version it found, with 0 standing for no ledger yet. If SchemaVersion
// were 3, a result of 3 would read "already", 0 "created" and 2 "upgraded from 2 to 3". All three
// count as success, so init can be repeated.
int Init(ledger::PgConnection &connection, const Printer &out) {
    const int before = ledger::InitSchema(connection);
    const QString line =
        before == ledger::SchemaVersion
            ? QStringLiteral("the ledger is at schema version %1 already").arg(before)
        : before == 0
            ? QStringLiteral("ledger created at schema version %1").arg(ledger::SchemaVersion)
            : QStringLiteral("ledger upgraded from schema version %1 to %2")
                  .arg(before)
                  .arg(ledger::SchemaVersion);
    out.Event({{"event", "init"},
               {"ok", true},
               {"previous_version", before},
               {"schema_version", ledger::SchemaVersion}},
              line);
    return ExitOk;
}

// Serves both imports, with keys choosing the transfer function and the noun in the message. Bad
// rows are a normal return value here, not an exception, so that all of them can be listed.
int Import(ledger::PgConnection &connection, const Printer &out, bool keys,
           const QString &workbook) {
    const ledger::ImportResult result =
        keys ? ledger::ImportKeys(connection, workbook) : ledger::ImportIds(connection, workbook);
    // The rows come before the closing event, so a reader of the JSON Lines can take "import" as
    // the end of the list.
    for (const ledger::BadRow &bad : result.bad)
        out.Event({{"event", "bad_row"}, {"row", bad.row}, {"reason", bad.reason}},
                  QStringLiteral("row %1: %2").arg(bad.row).arg(bad.reason));
    // A single bad row refuses the whole workbook: with 200 good rows and 1 bad one the closing
    // line says refused, and the status is ExitWorkbookError.
    const bool ok = result.bad.empty();
    const QString what = keys ? QStringLiteral("keys") : QStringLiteral("CPU IDs");
    out.Event({{"event", "import"},
               {"ok", ok},
               {"code", ok ? "ok" : "workbook_error"},
               {"workbook", workbook},
               {"taken", result.taken},
               {"already_there", result.alreadyThere},
               {"bad_rows", int(result.bad.size())}},
              ok ? QStringLiteral("%1: %2 %3 taken, %4 there already")
                       .arg(workbook)
                       .arg(result.taken)
                       .arg(what)
                       .arg(result.alreadyThere)
                 : QStringLiteral("%1: refused, %2 bad rows; nothing was taken")
                       .arg(workbook)
                       .arg(result.bad.size()));
    return ok ? ExitOk : ExitWorkbookError;
}

int Export(ledger::PgConnection &connection, const Printer &out, const QString &workbook) {
    int count = 0;
    // Returns the names of the workbooks it wrote and puts the number of IDs over all of them into
    // count. A failure leaves through an exception, so reaching the next line means success.
    const QStringList files = ledger::ExportIds(connection, workbook, &count);
    for (const QString &file : files)
        out.Event({{"event", "file"}, {"file", file}}, QStringLiteral("written: %1").arg(file));
    out.Event({{"event", "export"}, {"ok", true}, {"ids", count}, {"files", int(files.size())}},
              QStringLiteral("%1 CPU IDs in %2 workbook(s)").arg(count).arg(files.size()));
    return ExitOk;
}

// Reads the whole report first and prints afterwards, so a database error while reading leaves no
// half-printed report.
int Report(ledger::PgConnection &connection, const Printer &out) {
    const ledger::Report report = ledger::ReadReport(connection);
    qint64 devices = 0;
    for (const ledger::StationDevices &station : report.devices) {
        // The total is added up from the stations while they are printed: stations with 3 and 4
        // devices give 7 in the summary.
        devices += station.devices;
        out.Event({{"event", "devices"}, {"station", station.station}, {"count", station.devices}},
                  QStringLiteral("devices  %1  %2").arg(station.station).arg(station.devices));
    }
    for (const ledger::ReportCount &count : report.attempts)
        out.Event({{"event", "attempts"},
                   {"station", count.station},
                   {"job", count.job},
                   {"code", count.code},
                   {"count", count.count}},
                  QStringLiteral("attempts  %1  %2  %3  %4")
                      .arg(count.station, count.job, count.code)
                      .arg(count.count));
    for (const ledger::UnverifiedDevice &device : report.unverified) {
        // Formatted once so the JSON and the text line show the same time, down to the
        // millisecond.
        const QString time = device.recordedAt.toString(Qt::ISODateWithMs);
        out.Event({{"event", "unverified"},
                   {"cpu_id", device.cpuId},
                   {"station", device.station},
                   {"port", device.port},
                   {"recorded_at", time}},
                  QStringLiteral("no verified key  %1  %2  %3  %4")
                      .arg(device.cpuId, device.station, device.port, time));
    }
    out.Event({{"event", "summary"},
               {"devices", devices},
               {"unverified", qint64(report.unverified.size())}},
              QStringLiteral("%1 devices, %2 without a verified key")
                  .arg(devices)
                  .arg(report.unverified.size()));
    return ExitOk;
}

} // namespace

// Everything that can be judged from the arguments alone is settled before the connection is
// opened, so a usage error never reaches the server.
int RunLedgerJob(const QStringList &args) {
    const bool jsonWanted = args.contains(QStringLiteral("--json"));
    const auto usage = [&](const QString &message) {
        Output::RunError(jsonWanted, QStringLiteral("usage"), message);
        return int(ExitUsage);
    };
    // The action must come first; "ledger --ledger URI init" is refused even though it names one.
    // Help is looked for by hand here because the parser is only set up once the action is known.
    if (args.isEmpty() || args.first().startsWith(u'-')) {
        if (args.contains(QStringLiteral("--help")) || args.contains(QStringLiteral("-h"))) {
            std::fputs(Usage, stdout);
            std::fputs(HelpFooter, stdout);
            std::fputs(LedgerExits().toUtf8().constData(), stdout);
            return ExitOk;
        }
        return usage(QStringLiteral("ledger needs an action: init, import-ids, import-keys, "
                                    "export or report"));
    }
    const QString name = args.first();
    const auto found = std::find_if(std::begin(Actions), std::end(Actions),
                                    [&](const ActionName &a) { return name == a.name; });
    // The 2 is the action's position on the command line, where the word ledger is argument 1.
    if (found == std::end(Actions))
        return usage(UnexpectedArgument(QStringLiteral("unknown ledger action"), name, 2));
    const Action action = found->action;

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("kestrane-station ledger %1").arg(name));
    parser.addHelpOption();
    const QCommandLineOption ledgerOption(QStringLiteral("ledger"),
                                          QStringLiteral("Device ledger: PostgreSQL URI or "
                                                         "key=value text, without password."),
                                          QStringLiteral("URI"));
    const QCommandLineOption json(QStringLiteral("json"),
                                  QStringLiteral("JSON Lines on standard output."));
    const QCommandLineOption workbook(QStringLiteral("workbook"),
                                      QStringLiteral("The first workbook the export writes."),
                                      QStringLiteral("FILE"));
    parser.addOptions({ledgerOption, json});
    // Only export knows --workbook; the imports take their file as a positional argument, and the
    // parser rejects the option for them.
    if (action == Action::Export)
        parser.addOption(workbook);
    const bool importing = action == Action::ImportIds || action == Action::ImportKeys;
    if (importing)
        parser.addPositionalArgument(QStringLiteral("WORKBOOK"),
                                     QStringLiteral("The workbook to import."));
    // mid(1) drops the action, which would otherwise count as a positional argument, and the
    // program name fills the first place that parse() skips.
    if (!parser.parse(QStringList{QStringLiteral("kestrane-station")} + args.mid(1)))
        return usage(parser.errorText());
    if (parser.isSet(QStringLiteral("help"))) {
        const QByteArray help =
            (parser.helpText() + QLatin1String(HelpFooter) + LedgerExits()).toUtf8();
        std::fwrite(help.constData(), 1, size_t(help.size()), stdout);
        return ExitOk;
    }
    const QString conninfo = parser.value(ledgerOption);
    // Trimmed only for this test, so a value of nothing but blanks counts as missing; the text
    // passed on is unchanged.
    if (conninfo.trimmed().isEmpty())
        return usage(QStringLiteral("give the ledger with --ledger URI"));
    // A conninfo that is not accepted, such as one the help rules out for holding a password, ends
    // here with the reason as text, before libpq gets it.
    if (const QString refused = ledger::RefusedConninfo(conninfo); !refused.isEmpty())
        return usage(refused);
    const QStringList positional = parser.positionalArguments();
    if (importing && positional.size() != 1)
        return usage(QStringLiteral("%1 needs exactly one WORKBOOK").arg(name));
    // args still begins with the action, so index 0 is argument 2. In "ledger report extra" the
    // word extra has index 1 and is reported as argument 3.
    if (!importing && !positional.isEmpty())
        return usage(UnexpectedArgument(QStringLiteral("unexpected argument"), positional.first(),
                                        int(args.indexOf(positional.first())) + 2));
    // An absent option and an empty value both read as an empty string, so one test covers both.
    if (action == Action::Export && parser.value(workbook).isEmpty())
        return usage(QStringLiteral("export needs --workbook FILE"));

    const Printer out(parser.isSet(json));
    const bool jsonOut = parser.isSet(json);
    ledger::PgConnection connection;
    try {
        connection.Open(conninfo);
        // Init is exempt because it is the action that creates or upgrades the tables; the others
        // need a schema that is already in order and stop here with an exception if it is not.
        if (action != Action::Init)
            ledger::CheckSchema(connection);
        switch (action) {
        case Action::Init:
            return Init(connection, out);
        case Action::ImportIds:
        case Action::ImportKeys:
            return Import(connection, out, action == Action::ImportKeys, positional.first());
        case Action::Export:
            return Export(connection, out, parser.value(workbook));
        case Action::Report:
            return Report(connection, out);
        }
    } catch (const ledger::LedgerError &error) {
        Output::RunError(jsonOut, QStringLiteral("ledger_error"), QString::fromUtf8(error.what()));
        return ExitLedgerError;
    } catch (const WorkbookError &error) {
        Output::RunError(jsonOut, QStringLiteral("workbook_error"),
                         QString::fromUtf8(error.what()));
        return ExitWorkbookError;
    }
    // Each Action returns from the switch and both handlers return too, so this line only gives
    // the function a value on the path that the language still allows.
    return ExitUsage;
}

} // namespace kestrane::station
