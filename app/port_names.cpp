#include "port_names.h"

#include <QSerialPortInfo>
#include <algorithm>

namespace kestrane::ports {

namespace {
bool IsPath(const QString &text) {
    return text.startsWith(QLatin1Char('/'));
}
} // namespace

#ifdef Q_OS_WIN
QString Prefix() { return QStringLiteral("COM"); }
QString DefaultStoredText() { return QStringLiteral("1"); }
QString DefaultDevice() { return QStringLiteral("COM1"); }
QString DeviceFromName(const QString &name) { return QStringLiteral("//./") + name; }
QString StoredFromName(const QString &name) { return name.mid(3); }
QString NameFromStored(const QString &stored) { return Prefix() + stored; }
#else
QString Prefix() { return QStringLiteral("tty"); }
QString DefaultStoredText() { return QStringLiteral("USB0"); }
QString DefaultDevice() { return QStringLiteral("/dev/ttyUSB0"); }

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

QStringList ListSerialPorts() {
    QStringList names;
    for (const QSerialPortInfo &info : QSerialPortInfo::availablePorts())
        names << info.portName();
    // The port box keeps its items in ascending alphabetical order, ignoring case.
    std::sort(names.begin(), names.end(), [](const QString &a, const QString &b) {
        return QString::compare(a, b, Qt::CaseInsensitive) < 0;
    });
    return names;
}

} // namespace kestrane::ports
