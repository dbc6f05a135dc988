/*
 * Lists a machine's serial ports and reports what stops a station on it, as text for people or as
 * JSON Lines for scripts. Both jobs run the same way: a Qt parser is filled with the shared
 * options, Parse settles usage errors and help, and only then is the machine inspected. What the
 * inspection returns goes either through the text printers, which build one string and write it in
 * one go, or through the functions that turn one port or finding into one JSON object. Both jobs
 * return the process's exit status; findings that block change it, ports that may not be opened do
 * not.
 */
#include "inventory_jobs.h"

#include "doctor.h"
#include "exit_codes.h"
#include "port_inventory.h"

#include <QCommandLineParser>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>
#include <cstdio>

namespace kestrane::station {

namespace {

const QString Program = QStringLiteral("kestrane-station");

// Flushes after each write, so a reader on a pipe gets the text at once instead of when the
// stream's buffer fills or the program ends.
void Print(FILE *stream, const QString &text) {
    const QByteArray bytes = text.toUtf8();
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stream);
    std::fflush(stream);
}

// Compact JSON escapes line breaks inside strings, so the newline added here is the only one and a
// reader can split the stream by lines.
void PrintJson(FILE *stream, const QJsonObject &object) {
    Print(stream, QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact)) +
                      QLatin1Char('\n'));
}

// The options both jobs take; extra: the job's own.
struct JobOptions {
    QCommandLineOption help{{QStringLiteral("h"), QStringLiteral("help")},
                            QStringLiteral("Show this help.")};
    QCommandLineOption json{QStringLiteral("json"),
                            QStringLiteral("JSON Lines on standard output, one object a line.")};
    // Tests point the job at a prepared tree of sys, dev, proc, run, var and etc.
    QCommandLineOption root{QStringLiteral("root"), QStringLiteral("Root folder."),
                            QStringLiteral("DIR"), QStringLiteral("/")};

    // The root option stays out of the help text but is parsed like the others; without it the
    // jobs look at "/".
    JobOptions() { root.setFlags(QCommandLineOption::HiddenFromHelp); }
    // The parser keeps its own copies. The members remain as the handles with which Parse and the
    // jobs later ask for isSet and value, so this has to run before Parse.
    void AddTo(QCommandLineParser &parser) const {
        parser.addOption(help);
        parser.addOption(json);
        parser.addOption(root);
    }
};

// Parses args for job; a usage error is reported (as JSON on standard error with --json) and
// ExitUsage returned, --help printed and ExitOk returned; -1 when the job should run.
int Parse(QCommandLineParser &parser, const JobOptions &options, const QString &job,
          const QStringList &args, const std::vector<ExitCode> &exits) {
    // Qt skips the first element as the program's name. Without Program in front, the first real
    // argument would be ignored.
    if (!parser.parse(QStringList{Program} + args)) {
        // The parse has failed, so the raw arguments are searched instead of asking the parser;
        // only the exact spelling --json counts.
        if (args.contains(QStringLiteral("--json"))) {
            PrintJson(stderr, {{QStringLiteral("event"), QStringLiteral("error")},
                               {QStringLiteral("code"), QStringLiteral("usage")},
                               {QStringLiteral("job"), job},
                               {QStringLiteral("message"), parser.errorText()}});
        } else {
            // One arg call with all three texts fills the places in a single pass. The error text
            // can quote what the user typed, and a "%1" in it must not be taken for a place to
            // fill.
            Print(stderr, QStringLiteral("%1 %2: %3\nTry '%1 %2 --help'.\n")
                              .arg(Program, job, parser.errorText()));
        }
        return ExitUsage;
    }
    // Reached only when the arguments parsed, so --help beside an unknown option still ends as a
    // usage error.
    if (parser.isSet(options.help)) {
        // Qt names the program by the path it was started with; the job belongs in the line.
        QString help = parser.helpText();
        // Replaces the first line up to its newline, which stays and separates the new usage line
        // from the rest.
        help.replace(0, help.indexOf(QLatin1Char('\n')),
                     QStringLiteral("Usage: %1 %2 [options]").arg(Program, job));
        Print(stdout, help + ExitStatusHelp(exits));
        return ExitOk;
    }
    return -1;
}

QString Dash(const QString &text) {
    return text.isEmpty() ? QStringLiteral("-") : text;
}

// The vendor ID alone decides: empty gives an empty text, which the table shows as a dash and the
// JSON keeps as "". Otherwise "0403" and "6001" give "0403:6001".
QString UsbId(const PortInfo &port) {
    if (port.vendorId.isEmpty())
        return {};
    return port.vendorId + QLatin1Char(':') + port.productId;
}

// Most keys are present even when their value is empty. A holder's lock_file, the message and fix
// of a port that may not be opened, and latency_timer_ms appear only when there is something to
// say, so a reader must test for them.
QJsonObject PortJson(const PortInfo &port) {
    QJsonArray holders;
    for (const PortHolder &holder : port.holders) {
        QJsonObject entry{{QStringLiteral("pid"), holder.process.pid},
                          {QStringLiteral("command"), holder.process.command}};
        if (!holder.lockFile.isEmpty())
            entry.insert(QStringLiteral("lock_file"), holder.lockFile);
        holders.append(entry);
    }
    QJsonObject object{{QStringLiteral("event"), QStringLiteral("port")},
                       {QStringLiteral("job"), QStringLiteral("ports")},
                       {QStringLiteral("port"), port.name},
                       {QStringLiteral("device"), port.device},
                       {QStringLiteral("by_id"), QJsonArray::fromStringList(port.byId)},
                       {QStringLiteral("by_path"), QJsonArray::fromStringList(port.byPath)},
                       {QStringLiteral("driver"), port.driver},
                       {QStringLiteral("usb_id"), UsbId(port)},
                       {QStringLiteral("serial"), port.serial},
                       {QStringLiteral("manufacturer"), port.manufacturer},
                       {QStringLiteral("product"), port.product},
                       {QStringLiteral("may_open"), port.access == PortAccess::Ok},
                       {QStringLiteral("access"), AccessCode(port.access)},
                       {QStringLiteral("group"), port.group},
                       {QStringLiteral("holders"), holders}};
    if (port.access != PortAccess::Ok) {
        object.insert(QStringLiteral("message"), AccessText(port));
        object.insert(QStringLiteral("fix"), AccessFix(port));
    }
    // A negative value means there is no latency to report; 0 is a value and is written.
    if (port.latencyTimerMs >= 0)
        object.insert(QStringLiteral("latency_timer_ms"), port.latencyTimerMs);
    return object;
}

// Columns padded to their widest cell, two spaces apart.
QString Table(const QList<QStringList> &rows) {
    // Grows as wider rows come, so rows may differ in length. With "PORT" above "ttyUSB0" the
    // column is 7 wide, and both cells are padded to 9.
    QList<qsizetype> widths;
    for (const QStringList &row : rows) {
        for (qsizetype column = 0; column < row.size(); ++column) {
            if (widths.size() <= column)
                widths.append(0);
            widths[column] = std::max(widths[column], row[column].size());
        }
    }
    QString text;
    for (const QStringList &row : rows) {
        QString line;
        for (qsizetype column = 0; column < row.size(); ++column)
            line += row[column].leftJustified(widths[column] + 2);
        // Trimming drops the padding after the last cell. It also strips leading blanks, so a row
        // whose first cell is empty would lose its alignment.
        text += line.trimmed() + QLatin1Char('\n');
    }
    return text;
}

void PrintPorts(const QList<PortInfo> &ports) {
    if (ports.isEmpty()) {
        Print(stdout, QStringLiteral("No serial port found.\n"));
        return;
    }
    QList<QStringList> rows{{QStringLiteral("PORT"), QStringLiteral("DEVICE"),
                             QStringLiteral("DRIVER"), QStringLiteral("USB ID"),
                             QStringLiteral("SERIAL"), QStringLiteral("PRODUCT"),
                             QStringLiteral("ACCESS")}};
    for (const PortInfo &port : ports) {
        // With one of the two names empty, the join leaves a blank at one end, and with both empty
        // only a blank. Trimming removes it, so that Dash sees an empty text.
        const QString product =
            QStringList{port.manufacturer, port.product}.join(QLatin1Char(' ')).trimmed();
        rows.append({port.name, port.device, Dash(port.driver), Dash(UsbId(port)),
                     Dash(port.serial), Dash(product), AccessCode(port.access)});
    }
    QString text = Table(rows);
    // Links and access trouble are too long for the table and follow it, a block for each port
    // that has any. A port that may be opened and has no links gets no block.
    for (const PortInfo &port : ports) {
        QString details;
        for (const QString &link : port.byId + port.byPath)
            details += QStringLiteral("  %1\n").arg(link);
        if (port.access != PortAccess::Ok)
            details += QStringLiteral("  %1\n  fix: %2\n").arg(AccessText(port), AccessFix(port));
        if (!details.isEmpty())
            text += QStringLiteral("\n%1:\n%2").arg(port.name, details);
    }
    Print(stdout, text);
}

QJsonObject FindingJson(const Finding &finding) {
    QJsonObject object{{QStringLiteral("event"), QStringLiteral("finding")},
                       {QStringLiteral("job"), QStringLiteral("doctor")},
                       {QStringLiteral("check"), finding.check},
                       {QStringLiteral("blocking"), finding.blocking},
                       {QStringLiteral("message"), finding.message},
                       {QStringLiteral("fix"), finding.fix}};
    if (!finding.port.isEmpty())
        object.insert(QStringLiteral("port"), finding.port);
    return object;
}

qsizetype CountBlocking(const QList<Finding> &findings) {
    return std::count_if(findings.begin(), findings.end(),
                         [](const Finding &finding) { return finding.blocking; });
}

void PrintFindings(const QList<Finding> &findings) {
    QString text;
    for (const Finding &finding : findings) {
        // Both labels have six letters, so with the two blanks the messages start in the same
        // column, and the fix line is indented two further.
        text += QStringLiteral("%1  %2\n          fix: %3\n")
                    .arg(finding.blocking ? QStringLiteral("BLOCKS") : QStringLiteral("advice"),
                         finding.message, finding.fix);
    }
    const qsizetype blocking = CountBlocking(findings);
    // Advice alone still counts as nothing stopping a station. With three findings of which one
    // blocks, the line reads "1 of 3 findings".
    if (blocking == 0)
        text += QStringLiteral("Nothing stops a station on this machine.\n");
    else
        text += QStringLiteral("%1 of %2 findings stop a station on this machine.\n")
                    .arg(blocking)
                    .arg(findings.size());
    Print(stdout, text);
}

} // namespace

int RunPortsJob(const QStringList &args) {
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
        "Lists every serial port of this machine without opening any: name, device, "
        "/dev/serial/by-id and by-path names, driver, USB vendor:product, serial number, "
        "manufacturer and product, and whether this user may open it (if not: why, and the "
        "fix)."));
    const JobOptions options;
    options.AddTo(parser);
    // Any status from 0 up ends the job here, ExitOk after --help included; only -1 goes on to the
    // inventory.
    if (const int status =
            Parse(parser, options, QStringLiteral("ports"), args, {ExitOk, ExitUsage});
        status >= 0)
        return status;
    const QList<PortInfo> ports = ListPortInventory(parser.value(options.root));
    if (!parser.isSet(options.json)) {
        PrintPorts(ports);
        return ExitOk;
    }
    // With no ports, JSON output is empty and the status still ExitOk, where the text form prints
    // a sentence.
    for (const PortInfo &port : ports)
        PrintJson(stdout, PortJson(port));
    return ExitOk;
}

int RunDoctorJob(const QStringList &args) {
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
        "Says what stops a station on this machine, each with its fix: ports this user may not "
        "open, ModemManager running, brltty installed, an FTDI adapter's latency timer above "
        "1 ms, the workbook's folder not writable."));
    const JobOptions options;
    options.AddTo(parser);
    const QCommandLineOption workbook(QStringLiteral("workbook"),
                                      QStringLiteral("Also check that FILE can be written."),
                                      QStringLiteral("FILE"));
    // Must be added before Parse, or --workbook would be refused as an unknown option. When it is
    // not given, its value reaches the checks as an empty text.
    parser.addOption(workbook);
    if (const int status = Parse(parser, options, QStringLiteral("doctor"), args,
                                 {ExitOk, ExitUsage, ExitDoctorBlocked});
        status >= 0)
        return status;
    const QList<Finding> findings =
        RunDoctorChecks({parser.value(options.root), parser.value(workbook)});
    // Settled before the output form is chosen, so text and JSON runs end with the same status.
    const int status = AnyBlocking(findings) ? ExitDoctorBlocked : ExitOk;
    if (!parser.isSet(options.json)) {
        PrintFindings(findings);
        return status;
    }
    for (const Finding &finding : findings)
        PrintJson(stdout, FindingJson(finding));
    const qsizetype blocking = CountBlocking(findings);
    // Comes last and is printed even without findings, so a reader can tell a finished run from
    // one cut short. Three findings with one blocking give ok false, code "blocked", blocking 1
    // and advisory 2.
    PrintJson(stdout, {{QStringLiteral("event"), QStringLiteral("summary")},
                       {QStringLiteral("job"), QStringLiteral("doctor")},
                       {QStringLiteral("ok"), blocking == 0},
                       {QStringLiteral("code"),
                        blocking == 0 ? QStringLiteral("ok") : QStringLiteral("blocked")},
                       {QStringLiteral("blocking"), blocking},
                       {QStringLiteral("advisory"), findings.size() - blocking}});
    return status;
}

} // namespace kestrane::station
