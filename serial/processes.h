#pragma once
// The machine's processes as root/proc shows them: their command names and the device files
// they hold open. Processes of other users whose fd folder this user may not read are missed.

#include <QHash>
#include <QList>
#include <QString>

namespace kestrane::ports {

struct ProcessInfo {
    qint64 pid = 0;
    QString command; // proc/PID/comm
};

// Every process under root/proc, in ascending pid order.
QList<ProcessInfo> ListProcesses(const QString &root);

// proc/PID/comm, empty when it cannot be read.
QString ProcessCommand(const QString &root, qint64 pid);

// True when root/proc/PID exists.
bool ProcessExists(const QString &root, qint64 pid);

// Device paths under /dev (as the processes see them) mapped to the processes holding them open.
QHash<QString, QList<ProcessInfo>> OpenDevices(const QString &root);

} // namespace kestrane::ports
