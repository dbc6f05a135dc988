#pragma once
// Every serial port of the machine with what identifies it and whether this user may open it,
// read from sysfs, /dev, /proc and the lock folders under a root folder ("/" for the machine,
// a prepared tree in tests). No port is opened: reading never touches DTR or RTS of a device.

#include "serial/processes.h"

#include <QList>
#include <QString>
#include <QStringList>

namespace kestrane::ports {

enum class PortAccess {
    Ok,           // this user may open it and nothing holds it
    NoNode,       // no device node /dev/NAME
    NotInGroup,   // the node's group may use it, and this user is not in that group
    NoPermission, // the node's bits refuse this user otherwise
    Held          // another program has it open or locked
};

struct PortHolder {
    ProcessInfo process; // pid 0 when a lock file names no process
    QString lockFile;    // empty when the process holds the node open
};

struct PortInfo {
    QString name;       // as the window's port box lists it: ttyUSB0
    QString device;     // /dev/ttyUSB0
    QStringList byId;   // /dev/serial/by-id/... links to the device
    QStringList byPath; // /dev/serial/by-path/...
    QString driver;     // the tty's device driver: ftdi_sio, cdc_acm, serial8250
    // From the USB device above the tty, empty for ports not on USB.
    QString vendorId;
    QString productId;
    QString serial;
    QString manufacturer;
    QString product;
    int latencyTimerMs = -1; // an FTDI adapter's latency timer, -1 where there is none
    PortAccess access = PortAccess::Ok;
    QString group;    // the node's group name
    QString nodeMode; // the node's permission bits in octal ("0660"), empty without a node
    QList<PortHolder> holders;
};

// The ports in the window's port box order, described from under root.
QList<PortInfo> ListPortInventory(const QString &root = QStringLiteral("/"));

// One port given by name or path (a /dev/serial link is followed to its node), described as the
// inventory describes its ports: access and holders. NoNode when nothing is there.
PortInfo DescribePort(const QString &port, const QString &root = QStringLiteral("/"));

// Why a port could not be opened, for an operator: the cause and what to do about it.
struct OpenProblem {
    QString cause;
    QString fix; // empty when there is no advice
};
// reason: what the system said when it refused; the cause when nothing here explains more.
OpenProblem WhyNotOpened(const QString &port, const QString &reason,
                         const QString &root = QStringLiteral("/"));
// "cause; fix" on one line.
QString OpenProblemText(const OpenProblem &problem);

// Stable lowercase word for scripts: ok, no_node, group, permission, held.
QString AccessCode(PortAccess access);
// "ok", or why this user may not open the port, for people.
QString AccessText(const PortInfo &port);
// What to do about it; empty when the port may be opened.
QString AccessFix(const PortInfo &port);
// "minicom (pid 4242)", "lock file /run/lock/LCK..ttyUSB0 (pid 4242)".
QString HolderText(const PortHolder &holder);

} // namespace kestrane::ports
