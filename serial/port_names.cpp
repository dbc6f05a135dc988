#include "serial/port_names.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <algorithm>

namespace kestrane::ports {

namespace {
bool IsPath(const QString &text) {
    return text.startsWith(QLatin1Char('/'));
}
} // namespace

#ifdef Q_OS_WIN
QString Prefix() {
    return QStringLiteral("COM");
}
QString DefaultStoredText() {
    return QStringLiteral("1");
}
QString DefaultDevice() {
    return QStringLiteral("COM1");
}
QString DeviceFromName(const QString &name) {
    return QStringLiteral("//./") + name;
}
QString StoredFromName(const QString &name) {
    return name.mid(3);
}
QString NameFromStored(const QString &stored) {
    return Prefix() + stored;
}
#else
QString Prefix() {
    return QStringLiteral("tty");
}
QString DefaultStoredText() {
    return QStringLiteral("USB0");
}
QString DefaultDevice() {
    return QStringLiteral("/dev/ttyUSB0");
}

QString DeviceFromName(const QString &name) {
    return IsPath(name) ? name : QStringLiteral("/dev/") + name;
}

QString StoredFromName(const QString &name) {
    // An empty name stays empty, as an empty baud rate does (not "/dev/").
    if (name.isEmpty() || IsPath(name))
        return name;
    // Names of another family (rfcomm0) cannot take the prefix back: keep their whole path.
    if (!name.startsWith(Prefix()))
        return DeviceFromName(name);
    return name.mid(Prefix().size());
}

QString NameFromStored(const QString &stored) {
    return IsPath(stored) ? stored : Prefix() + stored;
}
#endif

QString DeviceFromStored(const QString &stored) {
    return stored.isEmpty() ? DefaultDevice() : DeviceFromName(NameFromStored(stored));
}

namespace {
// Ports of the serial core (8250, PL011 ...) exist for every configured line, whether or not
// a UART answers there; the kernel reports the UART type it found, 0 for none. Reading that
// attribute instead of opening the device keeps DTR and RTS of a wired device untouched.
bool IsPortWithoutUart(const QString &classDir) {
    QFile type(classDir + QStringLiteral("/type"));
    if (!type.open(QIODevice::ReadOnly))
        return false;
    return type.readAll().trimmed() == "0";
}

bool IsSerialPort(const QString &classDir, const QString &name) {
    // Bluetooth serial links have no parent device but are serial ports all the same.
    if (name.startsWith(QStringLiteral("rfcomm")))
        return true;
    // Virtual consoles, ptmx and the like have no device behind them.
    if (!QFileInfo::exists(classDir + QStringLiteral("/device")))
        return false;
    return !IsPortWithoutUart(classDir);
}
} // namespace

QStringList ListSerialPorts(const QString &sysRoot) {
    QStringList names;
    const QDir ttyClass(QDir(sysRoot).filePath(QStringLiteral("sys/class/tty")));
    const QStringList entries =
        ttyClass.entryList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::System);
    for (const QString &name : entries) {
        if (IsSerialPort(ttyClass.filePath(name), name))
            names << name;
    }
    // The port box keeps its items in ascending alphabetical order, ignoring case.
    std::sort(names.begin(), names.end(), [](const QString &a, const QString &b) {
        return QString::compare(a, b, Qt::CaseInsensitive) < 0;
    });
    return names;
}

} // namespace kestrane::ports
