// The port list read from a prepared sysfs tree: which tty entries are serial ports, and the
// order the port box shows them in.

#include "serial/port_names.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

using namespace kestrane;

namespace {

// One tty under sys/devices, linked from sys/class/tty as the kernel does. device: the tty
// has a parent device; type: the serial core's UART type attribute, empty for none.
void AddTty(const QString &root, const QString &name, bool device, const QByteArray &type = {}) {
    const QString real = root + "/sys/devices/test/" + name;
    QVERIFY(QDir().mkpath(real + "/tty-parent"));
    if (device)
        QVERIFY(QFile::link(real + "/tty-parent", real + "/device"));
    if (!type.isEmpty()) {
        QFile file(real + "/type");
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(type + "\n");
    }
    QVERIFY(QDir().mkpath(root + "/sys/class/tty"));
    QVERIFY(QFile::link("../../devices/test/" + name, root + "/sys/class/tty/" + name));
}

} // namespace

class TestPortList : public QObject {
    Q_OBJECT
private slots:
    void listsSerialPortsWithoutVirtualTerminals() {
        QTemporaryDir root;
        AddTty(root.path(), "ttyUSB0", true);
        AddTty(root.path(), "ttyACM1", true);
        AddTty(root.path(), "ttyS0", true, "4");    // a 16550A answers there
        AddTty(root.path(), "ttyS1", true, "0");    // configured line without a UART
        AddTty(root.path(), "ttyAMA0", true, "92"); // PL011
        AddTty(root.path(), "tty0", false);         // virtual console
        AddTty(root.path(), "ptmx", false);
        AddTty(root.path(), "console", false);
        AddTty(root.path(), "rfcomm0", false); // Bluetooth link, no parent device
        QCOMPARE(ports::ListSerialPorts(root.path()),
                 QStringList({"rfcomm0", "ttyACM1", "ttyAMA0", "ttyS0", "ttyUSB0"}));
    }

    void orderIgnoresCase() {
        QTemporaryDir root;
        for (const char *name : {"ttyUSB10", "ttyusb2", "ttyUSB1", "ttyACM0"})
            AddTty(root.path(), name, true);
        QCOMPARE(ports::ListSerialPorts(root.path()),
                 QStringList({"ttyACM0", "ttyUSB1", "ttyUSB10", "ttyusb2"}));
    }

    void missingSysfsGivesAnEmptyList() {
        QTemporaryDir root;
        QCOMPARE(ports::ListSerialPorts(root.path()), QStringList());
    }
};

QTEST_GUILESS_MAIN(TestPortList)
#include "tst_port_list.moc"
