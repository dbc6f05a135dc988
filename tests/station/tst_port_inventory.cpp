// The port inventory from a prepared machine: which ports, in the port box's order, what names
// and identity each has, whether this user may open it and why not; the ports job's output.

#include "serial/node_access.h"
#include "serial/port_inventory.h"
#include "serial/port_names.h"
#include "tests/station/station_machine.h"

#include <QJsonArray>
#include <QTemporaryDir>
#include <QTest>

using namespace kestrane;
using namespace kestrane::ports;
using namespace kestrane::test;

namespace {

// Builds a fake Linux machine as a folder tree, with device entries, nodes, processes and lock
// files, and checks what the port inventory says of it. The tree is made once; the inventory read
// from it is kept and shared by the tests, which look ports up by name or by position. Identity,
// access and the advice for a failed open are checked through the library, then the station
// program is run on the same folder and its JSON and table output compared with the kept list. A
// separate table checks the permission rule on bare numbers, without the tree.
const QString Serial8250 = QStringLiteral("platform/serial8250");

// The station machine with a port of every kind of trouble.
void BuildInventoryMachine(const MachineTree &tree) {
    // Must come first: it supplies ttyUSB0 and ttyACM0, which the tests expect but nothing below
    // adds.
    BuildStationMachine(tree);

    // A UART under the serial core's port and controller devices (Linux 6.5 and later).
    tree.AddDevice(QStringLiteral("pnp0/00:01"), QStringLiteral("pnp"), QStringLiteral("serial"));
    // These two layers sit between ttyS0 and its real device. The driver expected for ttyS0 is
    // "serial", from 00:01 two levels up, so a lookup that stops at the nearest device would give
    // "port" instead.
    tree.AddDevice(QStringLiteral("pnp0/00:01/00:01:0"), QStringLiteral("serial-base"),
                   QStringLiteral("ctrl"));
    tree.AddDevice(QStringLiteral("pnp0/00:01/00:01:0/00:01:0.0"), QStringLiteral("serial-base"),
                   QStringLiteral("port"));
    tree.AddTty(QStringLiteral("ttyS0"), QStringLiteral("pnp0/00:01/00:01:0/00:01:0.0"), "4");
    tree.AddNode(QStringLiteral("ttyS0"), EveryoneMayOpen);

    // Older kernels: every 8250 line's device is the platform device itself.
    tree.AddDevice(Serial8250, QStringLiteral("platform"), QStringLiteral("serial8250"));
    tree.AddTty(QStringLiteral("ttyS1"), Serial8250, "4");
    tree.AddNode(QStringLiteral("ttyS1"), GroupMayOpen);
    tree.AddTty(QStringLiteral("ttyS2"), Serial8250, "4");
    tree.AddNode(QStringLiteral("ttyS2"), QFile::ReadOwner | QFile::WriteOwner);
    // The target comes first, the link second. whyNotOpened opens ttyS2 by this link and expects
    // the answer to name the node behind it.
    tree.Link(QStringLiteral("dev/ttyS2"),
              QStringLiteral("dev/serial/by-path/platform-serial8250-port2"));
    tree.AddTty(QStringLiteral("ttyS3"), Serial8250, "4"); // no node in /dev
    tree.AddTty(QStringLiteral("ttyS4"), Serial8250, "0"); // no UART: not a port

    // No by-id or by-path links are made for this adapter, so its identity has to come from the
    // device tree alone, and both link lists are expected empty.
    AddUsbDevice(tree, QStringLiteral("1-4"), "10c4", "ea60", "0001", "Silicon Labs",
                 "CP2102 USB to UART Bridge Controller", QStringLiteral("cp210x"));
    // The tty of a usb-serial adapter hangs one device below the USB interface, while the ACM
    // ports further down hang on the interface itself. The search upwards for the USB identity has
    // to cope with both depths.
    const QString cp210x = UsbBus + QStringLiteral("/1-4/1-4:1.0/ttyUSB1");
    tree.AddDevice(cp210x, QStringLiteral("usb-serial"), QStringLiteral("cp210x"));
    tree.AddTty(QStringLiteral("ttyUSB1"), cp210x);
    tree.AddNode(QStringLiteral("ttyUSB1"), EveryoneMayOpen);
    tree.AddProcess(4100, "minicom",
                    {QStringLiteral("/dev/pts/0"), QStringLiteral("/dev/ttyUSB1")});
    // A decoy: it shares the terminal /dev/pts/0 with minicom but does not have the port open.
    // ttyUSB1 must therefore count one holder, not two.
    tree.AddProcess(4101, "bash", {QStringLiteral("/dev/pts/0")});

    // Two boards alike in all but the serial, which is taken from the USB port name ("1-5" and
    // "1-6"). One gets a live lock and the other a stale one.
    for (const QString &port : {QStringLiteral("1-5"), QStringLiteral("1-6")}) {
        AddUsbDevice(tree, port, "2e8a", "000a", port.toLatin1(), "Raspberry Pi", "Pico",
                     QStringLiteral("cdc_acm"));
    }
    tree.AddTty(QStringLiteral("ttyACM1"), UsbBus + QStringLiteral("/1-5/1-5:1.0"));
    tree.AddNode(QStringLiteral("ttyACM1"), EveryoneMayOpen);
    tree.AddTty(QStringLiteral("ttyACM2"), UsbBus + QStringLiteral("/1-6/1-6:1.0"));
    tree.AddNode(QStringLiteral("ttyACM2"), EveryoneMayOpen);
    // var/lock is a link to run/lock on current systems: one lock, seen twice.
    tree.AddProcess(4200, "picocom");
    // The number is padded with blanks to ten characters, so the reader has to skip them to get
    // 4200. Process 4200 was added without open files, so this lock is the sole evidence that
    // ttyACM1 is in use.
    tree.Write(QStringLiteral("run/lock/LCK..ttyACM1"), "      4200\n");
    // With this link the same lock is found under both folders. The access test expects one
    // holder, told by its /var/lock path; counting each folder separately would give two.
    tree.Link(QStringLiteral("run/lock"), QStringLiteral("var/lock"));
    // The lock of a program that is gone holds nothing.
    tree.Write(QStringLiteral("run/lock/LCK..ttyACM2"), "        99\n");

    // A console with no device behind it: it must stay out of the list, as
    // portsAreThePortBoxsInItsOrder checks by comparing the whole list.
    tree.AddTty(QStringLiteral("tty0"), QString());
    // The simulator's pseudo-terminal, made by another user: owner read and write, group write.
    tree.AddNode(QStringLiteral("pts/5"), QFile::ReadOwner | QFile::WriteOwner | QFile::WriteGroup);
}

// The pointer leads into the list passed in, so that list must outlive it and stay unchanged;
// never pass a temporary. The result is null for an unknown name, so callers check it with QVERIFY
// before use.
const PortInfo *Find(const QList<PortInfo> &ports, const QString &name) {
    for (const PortInfo &port : ports) {
        if (port.name == name)
            return &port;
    }
    return nullptr;
}

} // namespace

class TestPortInventory : public QObject {
    Q_OBJECT
private:
    // Holds the tree on disk until the test object goes. It has to last beyond initTestCase, since
    // whyNotOpened and the station runs read the folder again.
    QTemporaryDir Root;
    // Filled once in initTestCase and read by the tests after it. A test that changed it would
    // upset the lookups and index checks of later ones.
    QList<PortInfo> Ports;

private slots:
    // Qt Test runs this before the other tests and skips them all if it fails, so they may rely on
    // the tree and the list being there.
    void initTestCase() {
        QVERIFY(Root.isValid());
        BuildInventoryMachine(MachineTree(Root.path()));
        Ports = ListPortInventory(Root.path());
    }

    void portsAreThePortBoxsInItsOrder() {
        QStringList names;
        for (const PortInfo &port : Ports)
            names << port.name;
        QCOMPARE(names, QStringList({"ttyACM0", "ttyACM1", "ttyACM2", "ttyS0", "ttyS1", "ttyS2",
                                     "ttyS3", "ttyUSB0", "ttyUSB1"}));
        // The list written out above keeps this from passing when both functions are wrong in the
        // same way.
        QCOMPARE(names, ports::ListSerialPorts(Root.path()));
    }

    void identity_data() {
        QTest::addColumn<QString>("port");
        QTest::addColumn<QString>("driver");
        QTest::addColumn<QStringList>("usb"); // vendor, product, serial, manufacturer, product
        QTest::addColumn<QStringList>("byId");
        QTest::addColumn<QStringList>("byPath");
        QTest::newRow("FTDI adapter")
            << "ttyUSB0"
            << "ftdi_sio" << QStringList{"0403", "6001", "A10K1234", "FTDI", "FT232R USB UART"}
            << QStringList{"/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A10K1234-if00-port0"}
            << QStringList{"/dev/serial/by-path/pci-0000:00:14.0-usb-0:2:1.0-port0"};
        QTest::newRow("CDC ACM board")
            << "ttyACM0"
            << "cdc_acm" << QStringList{"2e8a", "000a", "E661385", "Raspberry Pi", "Pico"}
            << QStringList{"/dev/serial/by-id/usb-Raspberry_Pi_Pico_E661385-if00"}
            << QStringList{"/dev/serial/by-path/pci-0000:00:14.0-usb-0:3:1.0"};
        QTest::newRow("CP210x without links") << "ttyUSB1"
                                              << "cp210x"
                                              << QStringList{"10c4", "ea60", "0001", "Silicon Labs",
                                                             "CP2102 USB to UART Bridge Controller"}
                                              << QStringList() << QStringList();
        QTest::newRow("UART under the serial core's devices")
            << "ttyS0"
            << "serial" << QStringList{"", "", "", "", ""} << QStringList() << QStringList();
        // There is no USB device above a platform port, so all five USB fields must be empty
        // strings rather than values borrowed from another port.
        QTest::newRow("8250 platform port")
            << "ttyS1"
            << "serial8250" << QStringList{"", "", "", "", ""} << QStringList() << QStringList();
    }

    void identity() {
        QFETCH(QString, port);
        const PortInfo *info = Find(Ports, port);
        QVERIFY(info);
        QCOMPARE(info->device, "/dev/" + port);
        QTEST(info->driver, "driver");
        QTEST(QStringList({info->vendorId, info->productId, info->serial, info->manufacturer,
                           info->product}),
              "usb");
        QTEST(info->byId, "byId");
        QTEST(info->byPath, "byPath");
    }

    void access_data() {
        QTest::addColumn<QString>("port");
        QTest::addColumn<QString>("code");
        QTest::addColumn<QString>("why");
        QTest::addColumn<QString>("fix");
        QTest::addColumn<int>("holders");
        QTest::newRow("open to this user") << "ttyUSB0"
                                           << "ok"
                                           << "ok"
                                           << "" << 0;
        QTest::newRow("group this user is not in")
            << "ttyS1"
            << "group"
            << "/dev/ttyS1 belongs to group dialout, and this user is not in it"
            << "sudo usermod -aG dialout $USER" << 0;
        // Mode 0600 gives the group nothing, so joining dialout would not help; hence a different
        // code and fix from the ttyS1 row.
        QTest::newRow("owner only") << "ttyS2"
                                    << "permission"
                                    << "mode 0600"
                                    << "udev rule" << 0;
        QTest::newRow("no node") << "ttyS3"
                                 << "no_node"
                                 << "no device node /dev/ttyS3"
                                 << "" << 0;
        // The node itself is open to everyone, so "held" here can come from the process table
        // alone.
        QTest::newRow("open in another program") << "ttyUSB1"
                                                 << "held"
                                                 << "held by minicom (pid 4100)"
                                                 << "end the program" << 1;
        QTest::newRow("lock file of a running program")
            << "ttyACM1"
            << "held"
            << "held by lock file /var/lock/LCK..ttyACM1 of picocom (pid 4200)"
            << "end the program" << 1;
        QTest::newRow("stale lock file") << "ttyACM2"
                                         << "ok"
                                         << "ok"
                                         << "" << 0;
    }

    void access() {
        QFETCH(QString, port);
        QFETCH(QString, why);
        QFETCH(QString, fix);
        const PortInfo *info = Find(Ports, port);
        QVERIFY(info);
        QTEST(AccessCode(info->access), "code");
        QVERIFY2(AccessText(*info).contains(why), qPrintable(AccessText(*info)));
        QVERIFY2(AccessFix(*info).contains(fix), qPrintable(AccessFix(*info)));
        // An empty fix in the table matches any text in the check above, so this line does the
        // real work for those rows: ttyUSB0 must have no fix at all, while ttyS3, whose row leaves
        // the fix blank, must still offer one.
        QCOMPARE(AccessFix(*info).isEmpty(), info->access == PortAccess::Ok);
        QTEST(int(info->holders.size()), "holders");
    }

    // A port that cannot be opened, given by name or by a link, is told with its cause and
    // its fix; what the system said stands where nothing here explains more.
    void whyNotOpened_data() {
        QTest::addColumn<QString>("port");
        QTest::addColumn<QString>("cause");
        QTest::addColumn<QString>("fix");
        QTest::newRow("no such port") << "ttyUSB9"
                                      << "no such port /dev/ttyUSB9"
                                      << "plug the adapter in";
        // The inventory still lists ttyS3, with "no device node" as its reason, but someone trying
        // to open it gets the same answer as for an unplugged adapter.
        QTest::newRow("no node for a port the kernel has") << "ttyS3"
                                                           << "no such port /dev/ttyS3"
                                                           << "plug the adapter in";
        QTest::newRow("group to join")
            << "/dev/ttyS1"
            << "/dev/ttyS1 belongs to group dialout, and this user is not in it"
            << "sudo usermod -aG dialout $USER";
        QTest::newRow("owner only") << "ttyS2"
                                    << "mode 0600"
                                    << "udev rule";
        QTest::newRow("refused, named by its by-path link")
            << "/dev/serial/by-path/platform-serial8250-port2"
            << "/dev/ttyS2 (mode 0600, group"
            << "udev rule";
        // "ok?" is a marker, not expected text: whyNotOpened branches on it and wants the system's
        // reason back unchanged, with no fix.
        QTest::newRow("open to this user, named by its by-id link")
            << "/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A10K1234-if00-port0"
            << "ok?"
            << "";
        // Mode 0620 is owner read and write plus group write. The port is not in the inventory,
        // and neither a group nor a udev rule is advised, but running its maker as this user.
        QTest::newRow("pseudo-terminal of another user")
            << "/dev/pts/5"
            << "/dev/pts/5 (mode 0620"
            << "start the program that made it (such as kestrane-sim) as this user";
        QTest::newRow("held by a program") << "ttyUSB1"
                                           << "held by minicom (pid 4100)"
                                           << "end the program holding the port";
        QTest::newRow("held by a lock file")
            << "ttyACM1"
            << "lock file /var/lock/LCK..ttyACM1 of picocom (pid 4200)"
            << "end the program";
    }

    void whyNotOpened() {
        QFETCH(QString, port);
        QFETCH(QString, cause);
        QFETCH(QString, fix);
        const QString reason = QStringLiteral("Error opening serial port (Input/output error)");
        const OpenProblem problem = WhyNotOpened(port, reason, Root.path());
        // A port this user may open and nobody holds: the system's words are all there is.
        if (cause == "ok?") {
            QCOMPARE(problem.cause, reason);
            QVERIFY(problem.fix.isEmpty());
            return;
        }
        QVERIFY2(problem.cause.contains(cause), qPrintable(problem.cause));
        QVERIFY2(problem.fix.contains(fix), qPrintable(problem.fix));
        // Holds for rows with a fix; the "ok?" row has returned before this, so the text for an
        // empty fix is not checked here.
        QCOMPARE(OpenProblemText(problem), problem.cause + "; " + problem.fix);
    }

    // Wanted bits are read 4, write 2 and search 1, so 6 is read and write. One digit of the mode
    // decides, the first that fits of owner, group and others, and it must contain all the wanted
    // bits.
    void modeBitsDecideForTheTreesUser_data() {
        QTest::addColumn<uint>("uid");
        QTest::addColumn<uint>("mode");
        QTest::addColumn<uint>("wanted");
        QTest::addColumn<bool>("allowed");
        // The node: owner 100, group 20. The user: uid as given, groups 20 and 30 when uid is 200.
        QTest::newRow("owner bits") << 100u << 0600u << 6u << true;
        // The owner digit 4 lacks write, so the answer is no even though the group and others
        // digits, both 6, would allow it.
        QTest::newRow("owner without write") << 100u << 0466u << 6u << false;
        QTest::newRow("member of the group") << 200u << 0660u << 6u << true;
        // User 200 is in group 20, so the digit 4 applies; falling through to the 6 for others
        // would wrongly say yes.
        QTest::newRow("group bits without write") << 200u << 0646u << 6u << false;
        QTest::newRow("neither owner nor member") << 300u << 0660u << 6u << false;
        QTest::newRow("others may") << 300u << 0666u << 6u << true;
        // 3 is write and search. The others digit 6 shares just the write bit with it (6 & 3 = 2),
        // and a partial match is not enough.
        QTest::newRow("folder without search") << 300u << 0776u << 3u << false;
        QTest::newRow("root may always") << 0u << 0000u << 6u << true;
    }

    void modeBitsDecideForTheTreesUser() {
        QFETCH(uint, uid);
        QFETCH(uint, mode);
        QFETCH(uint, wanted);
        // Users 100 and 300 get just a group of their own number, so neither is in group 20: 100
        // passes as owner alone, and 300 falls to the others digit.
        const UserIdentity who{uid, uid == 200 ? QList<uint>{20, 30} : QList<uint>{uid}};
        QTEST(ModeAllows(NodeMode{100, 20, mode}, who, wanted), "allowed");
    }

    void portsJobWritesAJsonLinePerPort() {
        const StationRun run = RunStation({"ports", "--json", "--root", Root.path()});
        QCOMPARE(run.exit, 0);
        QCOMPARE(run.err, QByteArray());
        QList<QJsonObject> lines = JsonLines(run.out);
        // One start line and then one per port, ten in all for the nine ports. It also guards the
        // fixed indexes used below.
        QCOMPARE(lines.size(), Ports.size() + 1);
        // Taking the start line off makes lines[i] match Ports[i].
        const QJsonObject start = lines.takeFirst();
        QCOMPARE(start["event"].toString(), "start");
        QCOMPARE(start["job"].toString(), "ports");
        QCOMPARE(start["schema"].toInt(), 1);
        for (qsizetype i = 0; i < lines.size(); ++i) {
            QCOMPARE(lines[i]["event"].toString(), "port");
            QCOMPARE(lines[i]["port"].toString(), Ports[i].name);
            QCOMPARE(lines[i]["may_open"].toBool(), Ports[i].access == PortAccess::Ok);
        }
        // Positions follow the order checked in portsAreThePortBoxsInItsOrder: 7 is ttyUSB0, 8 is
        // ttyUSB1 and 4 is ttyS1. A port added to the machine that sorts before one of these
        // shifts its index.
        const QJsonObject ftdi = lines[7];
        QCOMPARE(ftdi["device"].toString(), "/dev/ttyUSB0");
        QCOMPARE(ftdi["usb_id"].toString(), "0403:6001");
        QCOMPARE(ftdi["serial"].toString(), "A10K1234");
        QCOMPARE(ftdi["by_id"].toArray().first().toString(),
                 "/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A10K1234-if00-port0");
        const QJsonObject held = lines[8];
        QCOMPARE(held["access"].toString(), "held");
        QCOMPARE(held["holders"].toArray().first().toObject()["pid"].toInt(), 4100);
        QCOMPARE(held["holders"].toArray().first().toObject()["command"].toString(), "minicom");
        QCOMPARE(lines[4]["fix"].toString().contains("usermod -aG dialout"), true);
    }

    void portsJobPrintsATableForPeople() {
        const StationRun run = RunStation({"ports", "--root", Root.path()});
        QCOMPARE(run.exit, 0);
        const QString out = QString::fromUtf8(run.out);
        // Columns may be any number of blanks apart, so a wider column does not break this, but
        // the newlines at both ends require the row to hold these fields and nothing more.
        QVERIFY2(out.contains(QRegularExpression("\nttyUSB0 +/dev/ttyUSB0 +ftdi_sio +0403:6001 "
                                                 "+A10K1234 +FTDI FT232R USB UART +ok\n")),
                 qPrintable(out));
        QVERIFY(out.contains("  /dev/serial/by-path/pci-0000:00:14.0-usb-0:2:1.0-port0\n"));
        QVERIFY(out.contains("  fix: sudo usermod -aG dialout $USER"));
    }

    void usageErrors_data() {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<bool>("json");
        QTest::newRow("ports, unknown option") << QStringList{"ports", "--bogus"} << false;
        QTest::newRow("ports, unknown option, JSON")
            << QStringList{"ports", "--json", "--bogus"} << true;
        // --workbook stands last, so it has no value to take; the job must refuse before doing any
        // work.
        QTest::newRow("doctor, workbook without file")
            << QStringList{"doctor", "--json", "--workbook"} << true;
    }

    void usageErrors() {
        QFETCH(QStringList, args);
        QFETCH(bool, json);
        const StationRun run = RunStation(args);
        QCOMPARE(run.exit, 2);
        // Errors go to standard error even with --json, so a script reading standard output never
        // meets a usage error among its results.
        QCOMPARE(run.out, QByteArray());
        if (!json) {
            QVERIFY(run.err.contains("--help"));
            return;
        }
        const QList<QJsonObject> lines = JsonLines(run.err);
        QCOMPARE(lines.size(), 1);
        QCOMPARE(lines[0]["event"].toString(), "error");
        QCOMPARE(lines[0]["code"].toString(), "usage");
        QVERIFY(!lines[0]["message"].toString().isEmpty());
    }
};

// Runs with a QCoreApplication, so no display is needed. The moc file is included below because
// the Q_OBJECT class is declared in this source file, not in a header.
QTEST_GUILESS_MAIN(TestPortInventory)
#include "tst_port_inventory.moc"
