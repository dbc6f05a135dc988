/*
 * Runs the two jobs that report on the machine, from a gathered list to printed output. Each job
 * collects its data first, then takes one of two paths: a single text for people, or a start event
 * followed by one JSON object per item. The helpers only turn ports and findings into text or
 * JSON; printing and exit status stay in the two Run functions. The text and JSON forms are built
 * from the same list, so what is added to one usually belongs in the other.
 */
#include "station/machine/inventory_jobs.h"

#include "serial/port_inventory.h"
#include "station/cli/result_codes.h"
#include "station/machine/doctor.h"

#include <QJsonArray>
#include <QJsonObject>

#include <algorithm>

namespace kestrane::station {

using namespace ports;

namespace {

// Marks an empty table cell, which would otherwise look like a gap and make the next column seem
// to belong to this one.
QString Dash(const QString &text) {
    return text.isEmpty() ? QStringLiteral("-") : text;
}

// Vendor 0403 and product 6001 give 0403:6001. A port without a vendor ID gives an empty text
// instead of a lone colon, which the table shows as a dash.
QString UsbId(const PortInfo &port) {
    if (port.vendorId.isEmpty())
        return {};
    return port.vendorId + QLatin1Char(':') + port.productId;
}

// Most fields are present even when empty, so a script can rely on them. Those inserted later, by
// condition, appear only when they mean something, and a reader must test for them.
QJsonObject PortJson(const PortInfo &port) {
    QJsonArray holders;
    for (const PortHolder &holder : port.holders) {
        QJsonObject entry{{QStringLiteral("pid"), holder.process.pid},
                          {QStringLiteral("command"), holder.process.command}};
        // A holder may be known without a lock file; the key is then left out.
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
    // Zero is a real reading and is kept; a negative value means there is none to report.
    if (port.latencyTimerMs >= 0)
        object.insert(QStringLiteral("latency_timer_ms"), port.latencyTimerMs);
    return object;
}

// Columns padded to their widest cell, two spaces apart.
QString Table(const QList<QStringList> &rows) {
    QList<qsizetype> widths;
    for (const QStringList &row : rows) {
        for (qsizetype column = 0; column < row.size(); ++column) {
            // Columns are added as rows need them, so rows may differ in length and no column
            // count is passed in.
            if (widths.size() <= column)
                widths.append(0);
            widths[column] = std::max(widths[column], row[column].size());
        }
    }
    QString text;
    for (const QStringList &row : rows) {
        QString line;
        // With ttyS0 and ttyUSB0 in a column its width is 7, and both cells are padded to 9. The
        // last cell is padded too; trimming the line takes those spaces off again.
        for (qsizetype column = 0; column < row.size(); ++column)
            line += row[column].leftJustified(widths[column] + 2);
        text += line.trimmed() + QLatin1Char('\n');
    }
    return text;
}

QString PortsText(const QList<PortInfo> &ports) {
    if (ports.isEmpty())
        return QStringLiteral("No serial port found.\n");
    QList<QStringList> rows{{QStringLiteral("PORT"), QStringLiteral("DEVICE"),
                             QStringLiteral("DRIVER"), QStringLiteral("USB ID"),
                             QStringLiteral("SERIAL"), QStringLiteral("PRODUCT"),
                             QStringLiteral("ACCESS")}};
    for (const PortInfo &port : ports) {
        // When one of the two is missing, the join leaves a space at one end, which trimming
        // removes; when both are missing the cell becomes a dash.
        const QString product =
            QStringList{port.manufacturer, port.product}.join(QLatin1Char(' ')).trimmed();
        rows.append({port.name, port.device, Dash(port.driver), Dash(UsbId(port)),
                     Dash(port.serial), Dash(product), AccessCode(port.access)});
    }
    QString text = Table(rows);
    // Links and fixes are too long for a column, so they follow the table in a second pass, under
    // the port's name. A port with neither gets no block.
    for (const PortInfo &port : ports) {
        QString details;
        for (const QString &link : port.byId + port.byPath)
            details += QStringLiteral("  %1\n").arg(link);
        if (port.access != PortAccess::Ok)
            details += QStringLiteral("  %1\n  fix: %2\n").arg(AccessText(port), AccessFix(port));
        if (!details.isEmpty())
            text += QStringLiteral("\n%1:\n%2").arg(port.name, details);
    }
    return text;
}

QJsonObject FindingJson(const Finding &finding) {
    QJsonObject object{{QStringLiteral("event"), QStringLiteral("finding")},
                       {QStringLiteral("job"), QStringLiteral("doctor")},
                       {QStringLiteral("check"), finding.check},
                       {QStringLiteral("blocking"), finding.blocking},
                       {QStringLiteral("message"), finding.message},
                       {QStringLiteral("fix"), finding.fix}};
    // Findings about the whole machine carry no port key, rather than an empty one.
    if (!finding.port.isEmpty())
        object.insert(QStringLiteral("port"), finding.port);
    return object;
}

qsizetype CountBlocking(const QList<Finding> &findings) {
    return std::count_if(findings.begin(), findings.end(),
                         [](const Finding &finding) { return finding.blocking; });
}

QString FindingsText(const QList<Finding> &findings) {
    QString text;
    for (const Finding &finding : findings) {
        // BLOCKS and advice are both six letters long, so the messages line up. One arg call fills
        // all three places, so a percent sign and digit inside a message is not taken for a place
        // marker.
        text += QStringLiteral("%1  %2\n          fix: %3\n")
                    .arg(finding.blocking ? QStringLiteral("BLOCKS") : QStringLiteral("advice"),
                         finding.message, finding.fix);
    }
    const qsizetype blocking = CountBlocking(findings);
    // This line also follows a list of pure advice. With three findings of which one blocks, the
    // other branch prints "1 of 3 findings".
    if (blocking == 0)
        text += QStringLiteral("Nothing stops a station on this machine.\n");
    else
        text += QStringLiteral("%1 of %2 findings stop a station on this machine.\n")
                    .arg(blocking)
                    .arg(findings.size());
    return text;
}

} // namespace

// Ports that cannot be opened, or no ports at all, still end in ExitOk: this job lists, and
// judging is left to doctor.
int RunPortsJob(const Invocation &call) {
    const QList<PortInfo> ports = ListPortInventory(call.common.root);
    if (!call.out.Json()) {
        call.out.Text(PortsText(ports));
        return ExitOk;
    }
    call.out.Start({}, call.job.name);
    for (const PortInfo &port : ports)
        call.out.Event(PortJson(port), {});
    return ExitOk;
}

int RunDoctorJob(const Invocation &call) {
    // The values fill DoctorOptions in the order of its members, root and then workbook, so
    // reordering that struct would swap them unnoticed.
    const QList<Finding> findings =
        RunDoctorChecks({call.common.root, call.Value(QStringLiteral("workbook"))});
    // Settled before printing, so both output forms return the same status.
    const int status = AnyBlocking(findings) ? ExitDoctorBlocked : ExitOk;
    if (!call.out.Json()) {
        call.out.Text(FindingsText(findings));
        return status;
    }
    call.out.Start({}, call.job.name);
    for (const Finding &finding : findings)
        call.out.Event(FindingJson(finding), {});
    const qsizetype blocking = CountBlocking(findings);
    // Closes the JSON stream with totals: five findings of which two block give blocking 2,
    // advisory 3 and ok false. The ok field agrees with the exit status because both rest on the
    // blocking flag.
    call.out.Event(
        {{QStringLiteral("event"), QStringLiteral("summary")},
         {QStringLiteral("job"), QStringLiteral("doctor")},
         {QStringLiteral("ok"), blocking == 0},
         {QStringLiteral("code"), Word(blocking == 0 ? ResultCode::Ok : ResultCode::Blocked)},
         {QStringLiteral("blocking"), blocking},
         {QStringLiteral("advisory"), findings.size() - blocking}},
        {});
    return status;
}

} // namespace kestrane::station
