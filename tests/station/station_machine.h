#pragma once
// The machine a station's tests look at, as a prepared tree: an FTDI adapter and a CDC ACM
// board on USB with their /dev/serial links, nodes every user may open, and a user (uid 4242)
// who is in no group of the tree's nodes. Tests add the trouble they look for.

#include "tests/common/machine_tree.h"
#include "tests/station/station_process.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>

namespace kestrane::test {

inline constexpr uint StationUid = 4242;
inline const QString UsbBus = QStringLiteral("pci0000:00/0000:00:14.0/usb1");
inline const QString FtdiPort = UsbBus + QStringLiteral("/1-2/1-2:1.0/ttyUSB0");
inline const QFile::Permissions EveryoneMayOpen = QFile::ReadOwner | QFile::WriteOwner |
                                                  QFile::ReadGroup | QFile::WriteGroup |
                                                  QFile::ReadOther | QFile::WriteOther;
inline const QFile::Permissions GroupMayOpen =
    QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup | QFile::WriteGroup;

// The group the test's files get: the tree calls it dialout.
inline uint NodeGroup(const MachineTree &tree) {
    return QFileInfo(tree.Root).groupId();
}

// A USB device at UsbBus/PORT with its identity, and interface PORT:1.0 bound to driver.
inline void AddUsbDevice(const MachineTree &tree, const QString &port, const QByteArray &vendor,
                         const QByteArray &product, const QByteArray &serial,
                         const QByteArray &manufacturer, const QByteArray &productText,
                         const QString &driver) {
    const QString device = UsbBus + QLatin1Char('/') + port;
    tree.AddDevice(device, QStringLiteral("usb"), QString());
    tree.SetAttributes(device, {{QStringLiteral("idVendor"), vendor},
                                {QStringLiteral("idProduct"), product},
                                {QStringLiteral("serial"), serial},
                                {QStringLiteral("manufacturer"), manufacturer},
                                {QStringLiteral("product"), productText}});
    tree.AddDevice(device + QLatin1Char('/') + port + QStringLiteral(":1.0"), QStringLiteral("usb"),
                   driver);
}

inline void BuildStationMachine(const MachineTree &tree) {
    tree.SetUser(StationUid, {StationUid});
    tree.Write(QStringLiteral("etc/group"),
               "dialout:x:" + QByteArray::number(NodeGroup(tree)) + ":\nusers:x:100:\n");

    AddUsbDevice(tree, QStringLiteral("1-2"), "0403", "6001", "A10K1234", "FTDI", "FT232R USB UART",
                 QStringLiteral("ftdi_sio"));
    tree.AddDevice(FtdiPort, QStringLiteral("usb-serial"), QStringLiteral("ftdi_sio"));
    tree.SetAttributes(FtdiPort, {{QStringLiteral("latency_timer"), "1"}});
    tree.AddTty(QStringLiteral("ttyUSB0"), FtdiPort);
    tree.AddNode(QStringLiteral("ttyUSB0"), EveryoneMayOpen);
    tree.Link(QStringLiteral("dev/ttyUSB0"),
              QStringLiteral("dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A10K1234-if00-port0"));
    tree.Link(QStringLiteral("dev/ttyUSB0"),
              QStringLiteral("dev/serial/by-path/pci-0000:00:14.0-usb-0:2:1.0-port0"));

    AddUsbDevice(tree, QStringLiteral("1-3"), "2e8a", "000a", "E661385", "Raspberry Pi", "Pico",
                 QStringLiteral("cdc_acm"));
    tree.AddTty(QStringLiteral("ttyACM0"), UsbBus + QStringLiteral("/1-3/1-3:1.0"));
    tree.AddNode(QStringLiteral("ttyACM0"), EveryoneMayOpen);
    tree.Link(QStringLiteral("dev/ttyACM0"),
              QStringLiteral("dev/serial/by-id/usb-Raspberry_Pi_Pico_E661385-if00"));
    tree.Link(QStringLiteral("dev/ttyACM0"),
              QStringLiteral("dev/serial/by-path/pci-0000:00:14.0-usb-0:3:1.0"));
}

// Every line of JSON Lines output as an object, held to the events' schema (EventLines).
inline QList<QJsonObject> JsonLines(const QByteArray &output) {
    return EventLines(output);
}

} // namespace kestrane::test
