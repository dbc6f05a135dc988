/*
 * Looks over a machine for what would hinder a station and gathers it in one list. RunDoctorChecks
 * reads the port inventory once and calls the checks in turn; each appends its findings, or
 * nothing when its subject is in order, so the order of calls is the order of the report. The
 * checks share that list and the root folder, under which system files are looked up, so a
 * prepared tree can stand in for the machine. A fix is text for the operator and is not run here.
 * AnyBlocking reduces the list to one yes or no.
 */
#include "station/machine/doctor.h"

#include "station/cli/instance_config.h"
#include "station/cli/instance_job.h"

#include "serial/node_access.h"
#include "serial/port_inventory.h"
#include "serial/processes.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>

#include <algorithm>

namespace kestrane::station {

using namespace ports;

namespace {

// The rule the FTDI driver's latency timer needs: at its default of 16 ms the adapter sits on
// short replies that long, on every command the station sends.
const QString LatencyRule = QStringLiteral(
    "ACTION==\"add\", SUBSYSTEM==\"usb-serial\", DRIVER==\"ftdi_sio\", ATTR{latency_timer}=\"1\"");
// Makes ModemManager ignore ttyACM ports while it goes on serving other modems; CheckModemManager
// offers it as the alternative to disabling the service.
const QString ModemManagerRule =
    QStringLiteral("ACTION==\"add|change\", SUBSYSTEM==\"tty\", KERNEL==\"ttyACM*\", "
                   "ENV{ID_MM_DEVICE_IGNORE}=\"1\"");

// An empty inventory gives one finding of its own, as advice: a machine with no adapter plugged in
// yet does not count as blocked.
void CheckPorts(const QList<PortInfo> &ports, QList<Finding> &findings) {
    if (ports.isEmpty()) {
        findings.append({QStringLiteral("no_ports"),
                         false,
                         {},
                         QStringLiteral("no serial port found"),
                         QStringLiteral("plug the adapter in and run doctor again")});
    }
    for (const PortInfo &port : ports) {
        if (port.access == PortAccess::Ok)
            continue;
        // A port in use may be this station's own other run, and a missing node may be a
        // port nobody wired: advice, not a stop.
        const bool blocking =
            port.access == PortAccess::NotInGroup || port.access == PortAccess::NoPermission;
        // The check word follows the access code, so a new PortAccess value is reported without a
        // change here, but as advice until it is added to the blocking test above.
        findings.append({QStringLiteral("port_") + AccessCode(port.access), blocking, port.name,
                         QStringLiteral("%1: %2").arg(port.name, AccessText(port)),
                         AccessFix(port)});
    }
}

void CheckModemManager(const QString &root, QList<Finding> &findings) {
    for (const ProcessInfo &process : ListProcesses(root)) {
        if (process.command != QStringLiteral("ModemManager"))
            continue;
        findings.append(
            {QStringLiteral("modemmanager"),
             true,
             {},
             QStringLiteral("ModemManager runs (pid %1): it opens every new ttyACM port and "
                            "sends modem commands for seconds after it appears")
                 .arg(process.pid),
             QStringLiteral("sudo systemctl disable --now ModemManager, or keep it off the "
                            "ports with a udev rule in /etc/udev/rules.d/: %1")
                 .arg(ModemManagerRule)});
        // One finding is enough however many such processes run: the fix deals with the service,
        // not with a pid.
        return;
    }
}

// Paths are looked up under root but reported as the machine itself would name them: with root
// /tmp/tree, the file /tmp/tree/usr/bin/brltty is listed as /usr/bin/brltty.
QStringList BrlttyFiles(const QString &root) {
    QStringList found;
    const QDir top(root);
    // These paths must stay without a leading slash: QDir::filePath returns an absolute path
    // unchanged, and the lookup would then leave root.
    for (const QString &binary :
         {QStringLiteral("usr/bin/brltty"), QStringLiteral("bin/brltty"),
          QStringLiteral("usr/sbin/brltty"), QStringLiteral("sbin/brltty")}) {
        if (QFileInfo::exists(top.filePath(binary)))
            found << QStringLiteral("/") + binary;
    }
    for (const QString &folder :
         {QStringLiteral("usr/lib/udev/rules.d"), QStringLiteral("lib/udev/rules.d"),
          QStringLiteral("etc/udev/rules.d")}) {
        const QDir rules(top.filePath(folder));
        // A folder that does not exist gives an empty list, so it needs no test of its own.
        for (const QString &rule : rules.entryList({QStringLiteral("*brltty*")}, QDir::Files))
            found << QStringLiteral("/") + folder + QLatin1Char('/') + rule;
    }
    return found;
}

// A leftover udev rule is enough to raise this, even with no brltty program found. All files go
// into one finding because they share one fix.
void CheckBrltty(const QString &root, QList<Finding> &findings) {
    const QStringList files = BrlttyFiles(root);
    if (files.isEmpty())
        return;
    findings.append({QStringLiteral("brltty"),
                     true,
                     {},
                     QStringLiteral("brltty is installed (%1): it claims common USB serial "
                                    "adapters (CH340, CP210x) as braille displays, and their "
                                    "port disappears")
                         .arg(files.join(QStringLiteral(", "))),
                     QStringLiteral("sudo apt-get remove brltty, unless a braille display is "
                                    "used on this machine")});
}

void CheckLatency(const QList<PortInfo> &ports, QList<Finding> &findings) {
    for (const PortInfo &port : ports) {
        // A timer of 16 ms is reported, one of 1 ms is not. A negative value, which PortJson also
        // treats as no reading, falls out here too.
        if (port.driver != QStringLiteral("ftdi_sio") || port.latencyTimerMs <= 1)
            continue;
        findings.append(
            {QStringLiteral("ftdi_latency"), false, port.name,
             QStringLiteral("%1: the FTDI latency timer is %2 ms, so every short reply waits "
                            "that long in the adapter")
                 .arg(port.name)
                 .arg(port.latencyTimerMs),
             QStringLiteral("a udev rule in /etc/udev/rules.d/99-ftdi-latency.rules: %1 (then "
                            "plug the adapter in again); for now: echo 1 | sudo tee "
                            "/sys/bus/usb-serial/devices/%2/latency_timer")
                 .arg(LatencyRule, port.name)});
    }
}

// The workbook path is used as given, not placed under root; root only goes to the access check.
void CheckWorkbook(const QString &root, const QString &workbook, QList<Finding> &findings) {
    if (workbook.isEmpty())
        return;
    const AccessCheck check(root);
    const QFileInfo file(workbook);
    // A bare file name resolves against the current directory, so its folder is never empty. The
    // workbook itself need not exist yet.
    const QString folder = file.absolutePath();
    // A save writes a file beside the workbook and renames it over the old one: the folder
    // decides, not the workbook's own bits.
    QString problem;
    // Existence comes first so that a mistyped folder is named as missing rather than as a matter
    // of rights. A plain file in the folder's place fails this test as well.
    if (!QFileInfo(folder).isDir())
        problem = QStringLiteral("the workbook's folder %1 does not exist").arg(folder);
    else if (!check.MayCreateIn(folder))
        problem =
            QStringLiteral("the workbook's folder %1 cannot be written by this user").arg(folder);
    if (problem.isEmpty())
        return;
    findings.append({QStringLiteral("workbook_folder"),
                     true,
                     {},
                     problem,
                     QStringLiteral("choose a folder this user may write (every record saves the "
                                    "workbook at once), or give this one to this user")});
}

// A station service that writes keys from the ledger without a key-encryption key: the keys it
// is given rest in the ledger, its backups and dumps in the clear. It works; it is advice.
void CheckClearKeys(const QString &root, QList<Finding> &findings) {
    const QDir folder(QDir(root).filePath(QStringLiteral("etc/kestrane")));
    for (const QString &name : folder.entryList({QStringLiteral("*.conf")}, QDir::Files)) {
        QString unreadable;
        // The read error is not looked at here: CheckInstanceConfigs reads the same files and
        // reports it, so one bad file does not show up under two checks.
        const InstanceSettings conf = ReadInstanceConfig(folder.filePath(name), unreadable);
        // All three must hold for a finding: the job writes keys, they come from a ledger, and no
        // KEK is set. An empty KEK counts as none.
        if (conf.value(QStringLiteral("JOB")) != QStringLiteral("write-key") ||
            conf.value(QStringLiteral("LEDGER")).isEmpty() ||
            !conf.value(QStringLiteral("KEK")).isEmpty())
            continue;
        // Cuts the five characters of ".conf": line3.conf belongs to the instance line3, the name
        // used after the @ of the service.
        const QString instance = name.chopped(5);
        findings.append(
            {QStringLiteral("clear_keys"),
             false,
             {},
             QStringLiteral("kestrane-station@%1 writes keys from the ledger without a "
                            "key-encryption key: the ledger keeps its keys in the clear, and so "
                            "does every backup of it")
                 .arg(instance),
             QStringLiteral(
                 "make the line's key-encryption key in a token and wrap the keys "
                 "with ledger init --kek URI (docs/ledger.md: \"Keys at rest\"), then set "
                 "KEK= in /etc/kestrane/%1.conf")
                 .arg(instance)});
    }
}

// A service instance's configuration that run-instance refuses: that station does not start.
void CheckInstanceConfigs(const QString &root, QList<Finding> &findings) {
    const QDir folder(QDir(root).filePath(QStringLiteral("etc/kestrane")));
    // With no etc/kestrane folder the list is empty, so a machine without service instances gets
    // no finding from this check.
    for (const QString &name : folder.entryList({QStringLiteral("*.conf")}, QDir::Files)) {
        const QString path = folder.filePath(name);
        QString error;
        const InstanceSettings settings = ReadInstanceConfig(path, error);
        QList<ConfigProblem> problems;
        // Settings from a failed read are not checked further: complaints about their content
        // would hide the real cause, the file itself.
        if (!error.isEmpty())
            problems.append({error, QStringLiteral("make it readable by root")});
        else
            problems = CheckInstanceConfig(path, root, ServiceHome(root), settings);
        // Each problem becomes a finding of its own, so two mistakes in one file are shown in one
        // run, each with its fix.
        for (const ConfigProblem &problem : problems)
            findings.append({QStringLiteral("instance_config"),
                             true,
                             {},
                             QStringLiteral("kestrane-station@%1 does not start: %2")
                                 .arg(name.chopped(5), problem.message),
                             problem.fix});
    }
}

} // namespace

QList<Finding> RunDoctorChecks(const DoctorOptions &options) {
    // One snapshot serves both port checks, so the access and latency findings speak of the same
    // set of ports even if an adapter is unplugged meanwhile.
    const QList<PortInfo> ports = ListPortInventory(options.root);
    QList<Finding> findings;
    CheckPorts(ports, findings);
    CheckModemManager(options.root, findings);
    CheckBrltty(options.root, findings);
    CheckLatency(ports, findings);
    CheckWorkbook(options.root, options.workbook, findings);
    CheckClearKeys(options.root, findings);
    CheckInstanceConfigs(options.root, findings);
    return findings;
}

// False for an empty list and for a list of advice alone; RunDoctorJob takes its exit status from
// this.
bool AnyBlocking(const QList<Finding> &findings) {
    return std::any_of(findings.begin(), findings.end(),
                       [](const Finding &finding) { return finding.blocking; });
}

} // namespace kestrane::station
