#pragma once
// How a serial port's name, the text stored in the settings file and the device
// path relate. The stored text is the name after its platform prefix ("COM3" is stored
// as "3" on Windows, "ttyUSB0" as "USB0" here); a full path is stored whole.

#include <QString>
#include <QStringList>

namespace kestrane::ports {

// "tty" here, "COM" on Windows.
QString Prefix();
// The port text of a new settings file: the usual USB serial adapter here, "1" on Windows.
QString DefaultStoredText();
// The device Comm1 names before the first open, as the form sets it.
QString DefaultDevice();

// Name shown in the port box for a stored text: the prefix put back, or a path as it is.
QString NameFromStored(const QString &stored);
// Text stored for a name typed or chosen in the port box.
QString StoredFromName(const QString &name);
// Device path opened for a name in the port box.
QString DeviceFromName(const QString &name);
// Device path preset from a stored text (empty stored text keeps the default device).
QString DeviceFromStored(const QString &stored);

// Names of the machine's serial ports, sorted as the port box lists them, read from sysfs
// under sysRoot (a prepared tree in tests) without opening any port.
QStringList ListSerialPorts(const QString &sysRoot = QStringLiteral("/"));

} // namespace kestrane::ports
