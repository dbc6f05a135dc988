#pragma once
// A machine's folders under a temporary root, as the port list, the port inventory and the
// doctor read them: sysfs ttys with their devices and drivers, /dev nodes and links, processes
// and the user the tree's proc/self/status describes. Links are relative, as the kernel's are,
// so they resolve inside the root.

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMap>
#include <QString>
#include <QTest>

namespace kestrane::test {

class MachineTree {
public:
    explicit MachineTree(const QString &root) : Root(root) {}

    QString Path(const QString &relative) const { return Root + QLatin1Char('/') + relative; }

    // A file at relative with text, its folders made.
    void Write(const QString &relative, const QByteArray &text) const {
        QVERIFY(QDir().mkpath(QFileInfo(Path(relative)).path()));
        QFile file(Path(relative));
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        QCOMPARE(file.write(text), text.size());
    }

    // A relative link at link (under the root) to target (under the root).
    void Link(const QString &target, const QString &link) const {
        const QString linkPath = Path(link);
        QVERIFY(QDir().mkpath(QFileInfo(linkPath).path()));
        QFile::remove(linkPath);
        const QString relative = QDir(QFileInfo(linkPath).path()).relativeFilePath(Path(target));
        QVERIFY(QFile::link(relative, linkPath));
    }

    // A link holding text as it is (a process's fd link names a path of the machine).
    void RawLink(const QString &text, const QString &link) const {
        QVERIFY(QDir().mkpath(QFileInfo(Path(link)).path()));
        QVERIFY(QFile::link(text, Path(link)));
    }

    // The device folder sys/devices/DEVICE with its driver (bus/drivers/NAME) and subsystem.
    void AddDevice(const QString &device, const QString &bus, const QString &driver) const {
        const QString dir = QStringLiteral("sys/devices/") + device;
        QVERIFY(QDir().mkpath(Path(dir)));
        if (bus.isEmpty())
            return;
        QVERIFY(QDir().mkpath(Path(QStringLiteral("sys/bus/%1/drivers/%2").arg(bus, driver))));
        Link(QStringLiteral("sys/bus/") + bus, dir + QStringLiteral("/subsystem"));
        if (!driver.isEmpty())
            Link(QStringLiteral("sys/bus/%1/drivers/%2").arg(bus, driver),
                 dir + QStringLiteral("/driver"));
    }

    // A tty NAME below sys/devices/DEVICE (empty: no parent device, as a virtual console),
    // listed in sys/class/tty. type: the serial core's UART type attribute, empty for none.
    void AddTty(const QString &name, const QString &device, const QByteArray &type = {}) const {
        const QString parent = device.isEmpty() ? QStringLiteral("virtual") : device;
        const QString dir = QStringLiteral("sys/devices/%1/tty/%2").arg(parent, name);
        QVERIFY(QDir().mkpath(Path(dir)));
        if (!device.isEmpty())
            Link(QStringLiteral("sys/devices/") + device, dir + QStringLiteral("/device"));
        if (!type.isEmpty())
            Write(dir + QStringLiteral("/type"), type + "\n");
        Link(dir, QStringLiteral("sys/class/tty/") + name);
    }

    // Attribute files in sys/devices/DEVICE.
    void SetAttributes(const QString &device, const QMap<QString, QByteArray> &attributes) const {
        for (auto it = attributes.begin(); it != attributes.end(); ++it)
            Write(QStringLiteral("sys/devices/%1/%2").arg(device, it.key()), it.value() + "\n");
    }

    // The device node dev/NAME, a plain file with mode.
    void AddNode(const QString &name, QFile::Permissions mode) const {
        Write(QStringLiteral("dev/") + name, {});
        QVERIFY(QFile::setPermissions(Path(QStringLiteral("dev/") + name), mode));
    }

    // A process with its command name; fds: device paths it holds open.
    void AddProcess(qint64 pid, const QByteArray &command, const QStringList &fds = {}) const {
        Write(QStringLiteral("proc/%1/comm").arg(pid), command + "\n");
        QVERIFY(QDir().mkpath(Path(QStringLiteral("proc/%1/fd").arg(pid))));
        for (int fd = 0; fd < fds.size(); ++fd)
            RawLink(fds[fd], QStringLiteral("proc/%1/fd/%2").arg(pid).arg(fd + 3));
    }

    // The user the tree describes: proc/self/status as the kernel writes it.
    void SetUser(uint uid, const QList<uint> &groups) const {
        const QByteArray id = QByteArray::number(uid);
        QByteArray list;
        for (uint gid : groups)
            list += QByteArray::number(gid) + ' ';
        Write(QStringLiteral("proc/self/status"),
              "Name:\ttest\nUid:\t" + id + '\t' + id + '\t' + id + '\t' + id + "\nGid:\t" +
                  QByteArray::number(groups.value(0)) + "\t0\t0\t0\nGroups:\t" + list + "\n");
    }

    const QString Root;
};

} // namespace kestrane::test
