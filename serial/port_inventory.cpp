/*
 * Builds a description of serial ports from a file tree that may be the machine's own or a
 * prepared one, and turns it into text. ListPortInventory gathers the links, sysfs facts and
 * access of each listed port; DescribePort resolves one given name and gathers its access only.
 * Both end in ReadAccess, which collects the holders and settles the PortAccess value that the
 * text functions switch on. WhyNotOpened uses the same path to explain a failed open. Paths are
 * read under the root but reported as the machine would show them, beginning with "/dev/" or a
 * lock folder.
 */
#include "serial/port_inventory.h"

#include "seams/enum_words.h"
#include "serial/node_access.h"
#include "serial/port_names.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <algorithm>

namespace kestrane::ports {

namespace {

// Sysfs values end in a newline, which trimming removes; a missing attribute and an empty one both
// come back as empty text.
QString ReadAttribute(const QString &dir, const QString &name) {
    QFile file(dir + QLatin1Char('/') + name);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QString::fromUtf8(file.readAll().trimmed());
}

// Names in root/dev/serial/FOLDER whose link leads to root/dev/NAME, as the machine shows them.
QStringList LinksTo(const QString &root, const QString &folder, const QString &name) {
    const QString linkDir = QStringLiteral("dev/serial/") + folder;
    const QDir dir(QDir(root).filePath(linkDir));
    const QString device = QDir::cleanPath(QDir(root).filePath(QStringLiteral("dev/") + name));
    QStringList links;
    for (const QString &entry :
         dir.entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot, QDir::Name)) {
        // symLinkTarget gives an absolute path, and cleanPath folds what is left of "..": a link
        // in /dev/serial/by-id to "../../ttyUSB0" compares as "/dev/ttyUSB0". The comparison is by
        // text, so the device side is cleaned the same way.
        if (QDir::cleanPath(QFile::symLinkTarget(dir.filePath(entry))) == device)
            links << QStringLiteral("/") + linkDir + QLatin1Char('/') + entry;
    }
    return links;
}

// The USB device above the tty's device: the first folder up the sysfs tree with an idVendor.
QString UsbDeviceDir(const QString &root, const QString &classDir) {
    // Both ends are made canonical because entries under sys/class are links into sys/devices;
    // only resolved paths can be compared by prefix and climbed folder by folder.
    const QString devices =
        QFileInfo(QDir(root).filePath(QStringLiteral("sys/devices"))).canonicalFilePath();
    QString dir = QFileInfo(classDir + QStringLiteral("/device")).canonicalFilePath();
    // Without the isEmpty test a missing sys/devices would leave the prefix a bare "/", which
    // every absolute path has, and the climb would never end. Example: from
    // .../1-2/1-2:1.0/ttyUSB0 two steps up reach .../1-2, which holds idVendor. A port with no USB
    // device above it leaves the loop at sys/devices.
    while (!devices.isEmpty() && dir.startsWith(devices + QLatin1Char('/'))) {
        if (QFileInfo::exists(dir + QStringLiteral("/idVendor")))
            return dir;
        dir = QFileInfo(dir).path();
    }
    return {};
}

// The last part of a link's target: a "driver" link to .../drivers/ftdi_sio gives "ftdi_sio". A
// path that is no link gives empty text.
QString LinkName(const QString &link) {
    return QFileInfo(QFile::symLinkTarget(link)).fileName();
}

// The driver of the tty's device. Since Linux 6.5 the serial core puts its own "port" and
// "ctrl" devices (bus serial-base) between a UART's tty and its hardware; the driver that
// names the hardware (serial8250, serial, pl011) sits above them.
QString DriverName(const QString &root, const QString &classDir) {
    const QString devices =
        QFileInfo(QDir(root).filePath(QStringLiteral("sys/devices"))).canonicalFilePath();
    QString dir = QFileInfo(classDir + QStringLiteral("/device")).canonicalFilePath();
    // On a newer kernel this climbs past "port" and then "ctrl"; on an older one the first test
    // fails at once and the tty's own device is used. The second test keeps the climb inside
    // sys/devices.
    while (LinkName(dir + QStringLiteral("/subsystem")) == QStringLiteral("serial-base") &&
           QFileInfo(dir).path().startsWith(devices + QLatin1Char('/')))
        dir = QFileInfo(dir).path();
    return LinkName(dir + QStringLiteral("/driver"));
}

void ReadSysfs(const QString &root, PortInfo &port) {
    const QString classDir = QDir(root).filePath(QStringLiteral("sys/class/tty/") + port.name);
    port.driver = DriverName(root, classDir);
    bool isNumber = false;
    const int latency =
        ReadAttribute(classDir + QStringLiteral("/device"), QStringLiteral("latency_timer"))
            .toInt(&isNumber);
    // Drivers without a latency timer have no such attribute; its empty text fails to parse, and
    // -1 keeps that apart from a real 0.
    port.latencyTimerMs = isNumber ? latency : -1;
    const QString usb = UsbDeviceDir(root, classDir);
    // A UART on the board has no USB device above it; its USB fields stay as they were
    // constructed.
    if (usb.isEmpty())
        return;
    port.vendorId = ReadAttribute(usb, QStringLiteral("idVendor"));
    port.productId = ReadAttribute(usb, QStringLiteral("idProduct"));
    port.serial = ReadAttribute(usb, QStringLiteral("serial"));
    port.manufacturer = ReadAttribute(usb, QStringLiteral("manufacturer"));
    port.product = ReadAttribute(usb, QStringLiteral("product"));
}

// Lock files of the UUCP convention (LCK..ttyUSB0 holding the pid); a stale one, whose
// process is gone, holds nothing: the next program to open the port removes it.
QList<PortHolder> LockHolders(const QString &root, const QString &name) {
    QList<PortHolder> holders;
    QStringList seen;
    for (const QString &folder : {QStringLiteral("var/lock"), QStringLiteral("run/lock")}) {
        const QString path = QDir(root).filePath(folder + QStringLiteral("/LCK..") + name);
        // var/lock is often a link to run/lock, so the same lock file would turn up twice; its
        // canonical path lets it count once.
        const QString canonical = QFileInfo(path).canonicalFilePath();
        if (canonical.isEmpty() || seen.contains(canonical))
            continue;
        seen << canonical;
        QFile file(path);
        const bool readable = file.open(QIODevice::ReadOnly);
        // The pid may be padded with spaces, hence the trim. A file that cannot be read or holds
        // no number gives 0, and such a lock still counts as a holder, since nothing shows it to
        // be stale.
        const qint64 pid = readable ? file.readLine().trimmed().toLongLong() : 0;
        if (pid > 0 && !ProcessExists(root, pid))
            continue;
        const ProcessInfo process{pid, pid > 0 ? ProcessCommand(root, pid) : QString()};
        holders.append({process, QStringLiteral("/") + folder + QStringLiteral("/LCK..") + name});
    }
    return holders;
}

void ReadAccess(const QString &root, const AccessCheck &check,
                const QHash<QString, QList<ProcessInfo>> &open, PortInfo &port) {
    // The leading "/" is dropped because QDir::filePath returns an absolute path unchanged, which
    // would lead out of a prepared root.
    const QString node = QDir(root).filePath(port.device.mid(1));
    // Holders are gathered before the early returns below, so they are filled in even for a port
    // that is missing or refused. A program that has the port open and also keeps a lock file can
    // appear twice, once with an empty lockFile and once with its path.
    for (const ProcessInfo &process : open.value(port.device))
        port.holders.append({process, {}});
    port.holders += LockHolders(root, port.name);
    const std::optional<NodeMode> mode = StatNode(node);
    if (!mode) {
        port.access = PortAccess::NoNode;
        return;
    }
    port.group = check.GroupName(mode->gid);
    // Octal with a leading zero, as chmod takes it: bits 0660 become "0660".
    port.nodeMode = QStringLiteral("0") + QString::number(mode->mode, 8);
    // A refusal outranks a holder: a port that is both reports the refusal, as ending the other
    // program would not open it. With mode 0660 and a group the user lacks the result is
    // NotInGroup; with 0600, or 0640 for a member of the group, it is NoPermission.
    if (!check.MayReadWrite(node)) {
        // The group would give read and write: joining it is the fix.
        const bool groupWouldDo = (mode->mode & 060) == 060 && !check.IsInGroup(mode->gid);
        port.access = groupWouldDo ? PortAccess::NotInGroup : PortAccess::NoPermission;
        return;
    }
    port.access = port.holders.isEmpty() ? PortAccess::Ok : PortAccess::Held;
}

} // namespace

QList<PortInfo> ListPortInventory(const QString &root) {
    const AccessCheck check(root);
    // Read once for the whole list and shared by its ports, as is the identity in check. The hash
    // is looked up by device path, such as "/dev/ttyUSB0".
    const QHash<QString, QList<ProcessInfo>> open = OpenDevices(root);
    QList<PortInfo> ports;
    for (const QString &name : ports::ListSerialPorts(root)) {
        PortInfo port;
        port.name = name;
        port.device = QStringLiteral("/dev/") + name;
        port.byId = LinksTo(root, QStringLiteral("by-id"), name);
        port.byPath = LinksTo(root, QStringLiteral("by-path"), name);
        ReadSysfs(root, port);
        ReadAccess(root, check, open, port);
        ports.append(port);
    }
    return ports;
}

PortInfo DescribePort(const QString &port, const QString &root) {
    PortInfo info;
    info.device = ports::DeviceFromName(port);
    info.name = QFileInfo(info.device).fileName();
    // A /dev/serial link names the node it leads to: that is what is held or refused.
    const QString rootPath = QFileInfo(root).canonicalFilePath();
    const QString canonical =
        QFileInfo(QDir(root).filePath(info.device.mid(info.device.startsWith(u'/') ? 1 : 0)))
            .canonicalFilePath();
    // An empty canonical path means no such file or a link leading nowhere. The name asked for
    // stays in info.device, so that a message can repeat it.
    if (canonical.isEmpty() || QFileInfo(canonical).isDir()) {
        info.access = PortAccess::NoNode;
        return info;
    }
    // Back to the path as the machine shows it, the form in which open devices are looked up: with
    // root /tmp/t, /tmp/t/dev/ttyUSB0 becomes /dev/ttyUSB0. The root is made canonical too, or a
    // link within it would spoil the relative path.
    info.device = rootPath == QStringLiteral("/")
                      ? canonical
                      : QStringLiteral("/") + QDir(rootPath).relativeFilePath(canonical);
    info.name = QFileInfo(info.device).fileName();
    ReadAccess(root, AccessCheck(root), OpenDevices(root), info);
    return info;
}

// Looks at the port after the open has failed, so the answer describes its state now, not at the
// moment of failure. The given reason is used only when that state explains nothing.
OpenProblem WhyNotOpened(const QString &port, const QString &reason, const QString &root) {
    const PortInfo info = DescribePort(port, root);
    switch (info.access) {
    case PortAccess::Ok:
        // Nothing here explains it (a device that went away as it was opened, a driver that
        // refused): what the system said is all there is.
        return {reason, {}};
    case PortAccess::NoNode:
        return {QStringLiteral("no such port %1").arg(info.device),
                QStringLiteral("plug the adapter in, or choose a port this machine has")};
    // NotInGroup, NoPermission and Held read the same here as in a listing.
    default:
        return {AccessText(info), AccessFix(info)};
    }
}

QString OpenProblemText(const OpenProblem &problem) {
    return problem.fix.isEmpty() ? problem.cause
                                 : problem.cause + QStringLiteral("; ") + problem.fix;
}

QString AccessCode(PortAccess access) {
    // WordOf gives empty text for a value without a row, so a new PortAccess value needs one here.
    static constexpr EnumWord<PortAccess> Codes[] = {
        {PortAccess::Ok, "ok"},
        {PortAccess::NoNode, "no_node"},
        {PortAccess::NotInGroup, "group"},
        {PortAccess::NoPermission, "permission"},
        {PortAccess::Held, "held"},
    };
    return WordOf(Codes, access);
}

// Takes one of three forms: a process alone, a lock file alone, or both, as in "lock file
// /var/lock/LCK..ttyUSB0 of term (pid 812)". Without a known command the process is just "pid
// 812".
QString HolderText(const PortHolder &holder) {
    const QString process =
        holder.process.command.isEmpty()
            ? QStringLiteral("pid %1").arg(holder.process.pid)
            : QStringLiteral("%1 (pid %2)").arg(holder.process.command).arg(holder.process.pid);
    if (holder.lockFile.isEmpty())
        return process;
    // No pid could be read from the lock file, so only its path is named; "pid 0" would mislead.
    if (holder.process.pid <= 0)
        return QStringLiteral("lock file %1").arg(holder.lockFile);
    return QStringLiteral("lock file %1 of %2").arg(holder.lockFile, process);
}

QString AccessText(const PortInfo &port) {
    switch (port.access) {
    case PortAccess::Ok:
        return QStringLiteral("ok");
    case PortAccess::NoNode:
        return QStringLiteral("no device node %1").arg(port.device);
    case PortAccess::NotInGroup:
        return QStringLiteral("%1 belongs to group %2, and this user is not in it")
            .arg(port.device, port.group);
    case PortAccess::NoPermission:
        return QStringLiteral("%1 (mode %2, group %3) refuses this user reading and writing")
            .arg(port.device, port.nodeMode, port.group);
    case PortAccess::Held: {
        QStringList holders;
        for (const PortHolder &holder : port.holders)
            holders << HolderText(holder);
        return QStringLiteral("held by %1").arg(holders.join(QStringLiteral(", ")));
    }
    }
    // Reached only by a value outside the enumeration. With no default case, a compiler can warn
    // when a new value is left out of the switch.
    return {};
}

QString AccessFix(const PortInfo &port) {
    // A pseudo-terminal (the simulator's) belongs to the user who made it: udev has no say, and
    // joining its group (tty) gives no reading.
    const bool pseudoTerminal = port.device.startsWith(QStringLiteral("/dev/pts/"));
    // Only the two refusals are special here; a pseudo-terminal that is missing or held gets the
    // general advice below. Example: /dev/pts/3 with mode 0620 lacks group read, so another user
    // gets NoPermission, for which the switch would suggest a udev rule.
    if (pseudoTerminal &&
        (port.access == PortAccess::NotInGroup || port.access == PortAccess::NoPermission))
        return QStringLiteral("a pseudo-terminal is open only to the user who made it: start "
                              "the program that made it (such as kestrane-sim) as this user");
    switch (port.access) {
    case PortAccess::Ok:
        return {};
    case PortAccess::NoNode:
        return QStringLiteral("plug the adapter in again, or check that udev runs "
                              "(in a container: pass the device in)");
    case PortAccess::NotInGroup:
        return QStringLiteral("sudo usermod -aG %1 $USER, then log out and in again")
            .arg(port.group);
    case PortAccess::NoPermission:
        // The rule matches on the kernel's name for the port, so it takes port.name ("ttyUSB0")
        // and not the device path.
        return QStringLiteral("a udev rule giving the port to a group of this user, such as "
                              "KERNEL==\"%1\", GROUP=\"dialout\", MODE=\"0660\" in "
                              "/etc/udev/rules.d/")
            .arg(port.name);
    case PortAccess::Held:
        return QStringLiteral("end the program holding the port, or choose another port");
    }
    return {};
}

} // namespace kestrane::ports
