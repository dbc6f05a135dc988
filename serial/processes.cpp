#include "serial/processes.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>

#include <algorithm>

#include <unistd.h>

namespace kestrane::ports {

namespace {

QDir ProcDir(const QString &root) {
    return QDir(QDir(root).filePath(QStringLiteral("proc")));
}

// A link's text as it is (a process's fd links point at paths of the machine, which may not
// exist under a prepared root).
QString ReadLink(const QString &path) {
    char buffer[4096];
    const ssize_t size = ::readlink(QFile::encodeName(path).constData(), buffer, sizeof buffer);
    return size > 0 ? QFile::decodeName(QByteArray(buffer, int(size))) : QString();
}

} // namespace

QString ProcessCommand(const QString &root, qint64 pid) {
    QFile comm(ProcDir(root).filePath(QString::number(pid) + QStringLiteral("/comm")));
    if (!comm.open(QIODevice::ReadOnly))
        return {};
    return QString::fromUtf8(comm.readAll().trimmed());
}

QList<ProcessInfo> ListProcesses(const QString &root) {
    const QDir proc = ProcDir(root);
    QList<ProcessInfo> processes;
    for (const QString &entry : proc.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        bool isPid = false;
        const qint64 pid = entry.toLongLong(&isPid);
        if (isPid)
            processes.append({pid, ProcessCommand(root, pid)});
    }
    std::sort(processes.begin(), processes.end(),
              [](const ProcessInfo &a, const ProcessInfo &b) { return a.pid < b.pid; });
    return processes;
}

bool ProcessExists(const QString &root, qint64 pid) {
    return pid > 0 && ProcDir(root).exists(QString::number(pid));
}

QHash<QString, QList<ProcessInfo>> OpenDevices(const QString &root) {
    const QDir proc = ProcDir(root);
    QHash<QString, QList<ProcessInfo>> holders;
    for (const ProcessInfo &process : ListProcesses(root)) {
        // This program opens no port, but its own descriptors are no other program's hold.
        if (process.pid == QCoreApplication::applicationPid())
            continue;
        const QDir fds(proc.filePath(QString::number(process.pid) + QStringLiteral("/fd")));
        for (const QString &fd :
             fds.entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot)) {
            // The link holds the path the kernel resolved, not a path under our root.
            const QString device = ReadLink(fds.filePath(fd));
            if (!device.startsWith(QStringLiteral("/dev/")))
                continue;
            QList<ProcessInfo> &list = holders[device];
            if (list.isEmpty() || list.last().pid != process.pid)
                list.append(process);
        }
    }
    return holders;
}

} // namespace kestrane::ports
