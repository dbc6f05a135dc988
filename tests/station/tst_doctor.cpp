// The doctor on a prepared machine: each kind of trouble found, blocking or advice, with its
// fix; the exit status and the JSON Lines of the doctor job.

#include "station/machine/doctor.h"
#include "tests/station/station_machine.h"

#include <QTemporaryDir>
#include <QTest>

#include <algorithm>
#include <sys/stat.h>

using namespace kestrane::station;
using namespace kestrane::test;

namespace {

// Sets up a small copy of a Linux machine in a temporary folder, spoils it in one known way and
// compares what the doctor reports with a table. Each enumerator stands for one change that Make
// applies on top of the healthy machine, and Prepare runs both steps in that order. The result is
// checked twice: in process through the findings of RunDoctorChecks, and from outside through the
// exit status and output of a started station. Service configurations take a separate path, where
// the verdict of run-instance has to agree with the doctor's finding on the same tree.
enum class Trouble {
    None,
    NoPorts,
    NotInGroup,
    OwnerOnly,
    HeldPort,
    ModemManager,
    BrlttyBinary,
    BrlttyRules,
    Latency16,
    WorkbookFolderReadOnly,
    WorkbookFolderMissing,
    WorkbookReadOnly,
    WorkbookWritable,
    ClearKeys,
    WrappedKeys,
    WorkbookKeys
};

// Makes the trouble on the station machine; returns the workbook to check, if any.
QString Make(const MachineTree &tree, Trouble trouble) {
    // The folder is set up for every trouble, also those that pass no workbook, so the cases below
    // only change what they need.
    const QString workbooks = tree.Path("workbooks");
    QDir().mkpath(workbooks);
    // The group bits are left out and the bits for others are set: the tree's user 4242 neither
    // owns the folder nor is in its group, so the bits for others decide what that user may do.
    const QFile::Permissions folderForAll = QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner |
                                            QFile::ReadOther | QFile::WriteOther | QFile::ExeOther;
    QFile::setPermissions(workbooks, folderForAll);
    switch (trouble) {
    case Trouble::None:
        return {};
    case Trouble::NoPorts:
        // Only the sysfs class folder goes; the nodes and links under dev stay, and they must not
        // count as ports or add findings of their own.
        QDir(tree.Path("sys/class/tty")).removeRecursively();
        return {};
    case Trouble::NotInGroup:
        // The node goes from 0666 to 0660. Its group is the one etc/group calls dialout, while
        // user 4242 is only in group 4242, so joining the group is the fix.
        tree.AddNode("ttyACM0", GroupMayOpen);
        return {};
    case Trouble::OwnerOnly:
        // With 0600 no group has access, so joining one would not help; that is why this row
        // expects a MODE rule and not usermod.
        tree.AddNode("ttyUSB0", QFile::ReadOwner | QFile::WriteOwner);
        return {};
    case Trouble::HeldPort:
        tree.AddProcess(700, "screen", {"/dev/ttyACM0"});
        return {};
    case Trouble::ModemManager:
        tree.AddProcess(1, "systemd");
        // The pid is not arbitrary for the tests: humanOutputSaysWhatBlocks looks for 812 in the
        // printed line.
        tree.AddProcess(812, "ModemManager");
        return {};
    case Trouble::BrlttyBinary:
        // An empty file is enough, since its presence is the trouble. The binary here and the
        // rules file in the next case must each lead to the brltty finding alone.
        tree.Write("usr/bin/brltty", "");
        return {};
    case Trouble::BrlttyRules:
        tree.Write("usr/lib/udev/rules.d/85-brltty.rules", "");
        return {};
    case Trouble::Latency16:
        // Overwrites the 1 that BuildStationMachine wrote. The healthy value there keeps this
        // advice out of the other rows, which allow one finding at most.
        tree.SetAttributes(FtdiPort, {{"latency_timer", "16"}});
        return {};
    case Trouble::WorkbookFolderReadOnly:
        // Takes away just the write bit for others, so the folder can still be entered and read.
        // The owner running the test can still write, so the finding has to be judged for the
        // tree's user.
        QFile::setPermissions(workbooks, folderForAll & ~QFile::WriteOther);
        return workbooks + "/ids.xlsx";
    case Trouble::WorkbookFolderMissing:
        // Nothing creates the folder "gone", so it is the parent that is missing here, not just
        // the workbook.
        return tree.Path("gone/ids.xlsx");
    case Trouble::WorkbookReadOnly:
        tree.Write("workbooks/ids.xlsx", "PK");
        QFile::setPermissions(workbooks + "/ids.xlsx", QFile::ReadOwner | QFile::ReadOther);
        return workbooks + "/ids.xlsx";
    case Trouble::WorkbookWritable:
        // The workbook itself does not exist here; a writable folder is enough for no finding.
        return workbooks + "/ids.xlsx";
    case Trouble::ClearKeys:
        // The KEK line is commented out and must not count as set: the job takes its keys from the
        // ledger without a key-encryption key. The next case differs in having a real KEK line,
        // which removes the finding.
        tree.Write("etc/kestrane/line-2.conf",
                   "# keys from the ledger\nJOB=write-key\nPORTS=\"ttyUSB0\"\n"
                   "LEDGER=postgresql://line-2@ledger/kestrane\n#KEK=\"pkcs11:token=t\"\n");
        return {};
    case Trouble::WrappedKeys:
        tree.Write("etc/kestrane/line-2.conf",
                   "JOB=write-key\nLEDGER=postgresql://line-2@ledger/kestrane\n"
                   "KEK=\"pkcs11:token=t;object=k?pin-source=/var/lib/k.pin\"\n");
        return {};
    case Trouble::WorkbookKeys:
        // No ledger is named, so the advice about clear ledger keys must not appear even though
        // the job writes keys.
        tree.Write("etc/kestrane/line-2.conf", "JOB=write-key\nKEYS=keys.xlsx\n");
        return {};
    }
    return {};
}

// The station machine under root with the trouble made; returns the workbook to check, if any.
QString Prepare(const QString &root, Trouble trouble) {
    const MachineTree tree(root);
    // Has to come before Make, which changes nodes and attributes written here. The files stay
    // under root after the tree object is gone, and the callers rely on that.
    BuildStationMachine(tree);
    return Make(tree, trouble);
}

} // namespace

// Each test function builds its machine in a QTemporaryDir of its own, so no row sees the changes
// of another.
class TestDoctor : public QObject {
    Q_OBJECT
private slots:
    // One row per trouble, shared with exitStatusAndJsonLines. The fix column holds a fragment of
    // the expected text, and port stays empty where the finding concerns the machine and not one
    // port.
    void findsTroubleWithItsFix_data() {
        QTest::addColumn<Trouble>("trouble");
        QTest::addColumn<QString>("check"); // empty: nothing found
        QTest::addColumn<bool>("blocking");
        QTest::addColumn<QString>("port");
        QTest::addColumn<QString>("fix");
        QTest::newRow("nothing wrong") << Trouble::None << "" << false << ""
                                       << "";
        QTest::newRow("no serial port") << Trouble::NoPorts << "no_ports" << false << ""
                                        << "plug the adapter in";
        QTest::newRow("port of a group the user is not in")
            << Trouble::NotInGroup << "port_group" << true << "ttyACM0"
            << "sudo usermod -aG dialout $USER";
        QTest::newRow("port for its owner only")
            << Trouble::OwnerOnly << "port_permission" << true << "ttyUSB0"
            << "MODE=\"0660\"";
        QTest::newRow("port held by another program")
            << Trouble::HeldPort << "port_held" << false << "ttyACM0"
            << "end the program";
        QTest::newRow("ModemManager running")
            << Trouble::ModemManager << "modemmanager" << true << ""
            << "ENV{ID_MM_DEVICE_IGNORE}=\"1\"";
        QTest::newRow("brltty installed") << Trouble::BrlttyBinary << "brltty" << true << ""
                                          << "apt-get remove brltty";
        QTest::newRow("brltty's udev rules left") << Trouble::BrlttyRules << "brltty" << true << ""
                                                  << "apt-get remove brltty";
        QTest::newRow("FTDI latency timer at its default")
            << Trouble::Latency16 << "ftdi_latency" << false << "ttyUSB0"
            << "ACTION==\"add\", SUBSYSTEM==\"usb-serial\", DRIVER==\"ftdi_sio\", "
               "ATTR{latency_timer}=\"1\"";
        QTest::newRow("workbook folder read-only")
            << Trouble::WorkbookFolderReadOnly << "workbook_folder" << true << ""
            << "folder";
        QTest::newRow("workbook folder missing")
            << Trouble::WorkbookFolderMissing << "workbook_folder" << true << ""
            << "folder";
        // Saves replace the workbook through its folder.
        QTest::newRow("workbook read-only in a writable folder")
            << Trouble::WorkbookReadOnly << "" << false << ""
            << "";
        QTest::newRow("workbook folder writable") << Trouble::WorkbookWritable << "" << false << ""
                                                  << "";
        // Keys from the ledger in the clear work, and are worth knowing of.
        QTest::newRow("station service with clear keys")
            << Trouble::ClearKeys << "clear_keys" << false << ""
            << "ledger init --kek URI";
        QTest::newRow("station service with a key-encryption key")
            << Trouble::WrappedKeys << "" << false << ""
            << "";
        QTest::newRow("station service with a key workbook")
            << Trouble::WorkbookKeys << "" << false << ""
            << "";
    }

    // Asks for exactly one finding, not at least one, so a trouble that also sets off an unrelated
    // check fails its row.
    void findsTroubleWithItsFix() {
        QFETCH(Trouble, trouble);
        QFETCH(QString, check);
        QFETCH(bool, blocking);
        QFETCH(QString, fix);
        QTemporaryDir root;
        const QString workbook = Prepare(root.path(), trouble);

        const QList<Finding> findings = RunDoctorChecks({root.path(), workbook});
        if (check.isEmpty()) {
            QCOMPARE(findings.size(), 0);
            return;
        }
        // Must stay ahead of the accesses to findings[0]: QCOMPARE leaves the function when it
        // fails, so an empty list is never indexed.
        QCOMPARE(findings.size(), 1);
        QCOMPARE(findings[0].check, check);
        QCOMPARE(findings[0].blocking, blocking);
        // QTEST reads the expected value from the "port" column itself, which is why port is not
        // fetched above.
        QTEST(findings[0].port, "port");
        QVERIFY2(findings[0].fix.contains(fix), qPrintable(findings[0].fix));
        QVERIFY(!findings[0].message.isEmpty());
    }

    void exitStatusAndJsonLines_data() { findsTroubleWithItsFix_data(); }

    // Runs the same table through the program. Latency16, for example, gives exit 0, three lines,
    // ok true, blocking 0 and advisory 1; ModemManager gives exit 13, code "blocked", blocking 1
    // and advisory 0.
    void exitStatusAndJsonLines() {
        QFETCH(Trouble, trouble);
        QFETCH(QString, check);
        QFETCH(bool, blocking);
        QTemporaryDir root;
        const QString workbook = Prepare(root.path(), trouble);
        QStringList args{"doctor", "--json", "--root", root.path()};
        if (!workbook.isEmpty())
            args << "--workbook" << workbook;

        const StationRun run = RunStation(args);
        QCOMPARE(run.exit, blocking ? 13 : 0);
        QCOMPARE(run.err, QByteArray());
        QList<QJsonObject> lines = JsonLines(run.out);
        // Start and summary make two lines, and a finding adds a third. JsonLines returns nothing
        // when a line is no JSON object, so this also guards the takeFirst below.
        QCOMPARE(lines.size(), check.isEmpty() ? 2 : 3);
        // Removing the start event moves the finding, if there is one, to index 0; the summary is
        // last either way.
        QCOMPARE(lines.takeFirst()["event"].toString(), "start");
        if (!check.isEmpty()) {
            QCOMPARE(lines[0]["event"].toString(), "finding");
            QCOMPARE(lines[0]["check"].toString(), check);
            QCOMPARE(lines[0]["blocking"].toBool(), blocking);
            QTEST(lines[0]["port"].toString(), "port");
            QVERIFY(!lines[0]["fix"].toString().isEmpty());
        }
        const QJsonObject summary = lines.last();
        QCOMPARE(summary["event"].toString(), "summary");
        QCOMPARE(summary["ok"].toBool(), !blocking);
        QCOMPARE(summary["code"].toString(), blocking ? "blocked" : "ok");
        QCOMPARE(summary["blocking"].toInt(), blocking ? 1 : 0);
        QCOMPARE(summary["advisory"].toInt(), !check.isEmpty() && !blocking ? 1 : 0);
    }

    // A service instance's configuration as run-instance (what the unit starts) and doctor
    // judge it: refused before any job (exit 2) and blocking, each with its cause and fix, or
    // accepted and handed to its job whole (a value is never a file pattern). %ROOT% stands for
    // the prepared machine's root.
    void instanceConfig_data() {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<int>("fileMode");
        QTest::addColumn<int>("folderMode");
        QTest::addColumn<QString>("says");
        QTest::addColumn<QString>("fix"); // empty: accepted, says is the job's own word
        // A configuration that is accepted by itself, so a row that appends one line or loosens
        // one mode is refused for that alone.
        const QByteArray plain = "JOB=read-id\nPORTS=ttyUSB0\n";
        QTest::newRow("file anyone may write")
            << plain << 0666 << 0755 << "line-2.conf may be written by anyone (mode 0666)"
            << "chmod go-w";
        QTest::newRow("folder its group may write")
            << plain << 0644 << 0775 << "etc/kestrane may be written by its group (mode 0775)"
            << "chmod go-w";
        QTest::newRow("LD_PRELOAD") << plain + "LD_PRELOAD=/tmp/evil.so\n"
                                    << 0644 << 0755 << "LD_PRELOAD= in"
                                    << "remove the line LD_PRELOAD=";
        QTest::newRow("GLIBC_TUNABLES") << plain + "GLIBC_TUNABLES=glibc.malloc.check=0\n"
                                        << 0644 << 0755 << "GLIBC_TUNABLES= in"
                                        << "remove the line GLIBC_TUNABLES=";
        QTest::newRow("unknown name") << plain + "HTTP_PROXY=http://proxy\n"
                                      << 0644 << 0755 << "HTTP_PROXY= in"
                                      << "the settings are JOB, PORTS";
        QTest::newRow("password") << plain + "PGPASSWORD=hunter2\n"
                                  << 0644 << 0755 << "PGPASSWORD is set"
                                  << "~/.pgpass";
        // The log path sits inside the quoted OPTIONS value, so checking the LOG setting alone
        // would not catch it.
        QTest::newRow("log into the service's .pgpass")
            << plain + "OPTIONS=\"--log /var/lib/kestrane-station/.pgpass\"\n"
            << 0644 << 0755 << "the ledger's password file"
            << "LOG=/var/log/kestrane-station/NAME.log";
        QTest::newRow("log into PGPASSFILE")
            << plain + "PGPASSFILE=/etc/line.pgpass\nLOG=/etc/line.pgpass\n"
            << 0644 << 0755 << "the ledger's password file"
            << "a file of its own";
        // The log is given as a relative name and the PIN file as an absolute path, and both must
        // be recognised as the same file. It also covers the --log=FILE spelling, where the row
        // for .pgpass has a space.
        QTest::newRow("log into the PIN file")
            << plain + "KEK=\"pkcs11:token=t;object=k?pin-source=/var/lib/kestrane-station/"
                       "t.pin\"\nOPTIONS=--log=t.pin\n"
            << 0644 << 0755 << "the token's PIN file"
            << "a file of its own";
        QTest::newRow("log into the token's folder")
            << plain + "LOG=/var/lib/softhsm/tokens/x.log\n"
            << 0644 << 0755 << "the token's folder"
            << "a file of its own";
        QTest::newRow("record workbook among the configurations")
            << QByteArray("JOB=record\nPORTS=ttyUSB0\nWORKBOOK=/etc/kestrane/ids.xlsx\n") << 0644
            << 0755 << "the folder of the configurations"
            << "a file of its own";
        // BAUD=fast gets past the configuration check and is then refused by the job, whose
        // message names --baud. That shows the job was reached, and ends the run at once.
        QTest::newRow("accepted, its job runs")
            << QByteArray("# a station\nJOB=read-id\nPORTS=\"ttyUSB0 ttyUSB1\"\nBAUD=fast\n")
            << 0644 << 0755 << "--baud"
            << "";
        // Were the pattern expanded, the job would get station.slots, and the text with s*.slots
        // would be absent from its error output.
        QTest::newRow("a pattern stays a name")
            << QByteArray("JOB=read-id\nPORTS=ttyUSB0\nOPTIONS=\"--slots %ROOT%/s*.slots\"\n")
            << 0644 << 0755 << "%ROOT%/s*.slots"
            << "";
    }
    // Accepted and refused rows both end with exit 2, so the status alone does not tell them
    // apart; the text on standard error and the doctor's finding do.
    void instanceConfig() {
        QFETCH(QByteArray, text);
        QFETCH(int, fileMode);
        QFETCH(int, folderMode);
        QFETCH(QString, says);
        QFETCH(QString, fix);
        QTemporaryDir root;
        const MachineTree tree(root.path());
        BuildStationMachine(tree);
        // What a shell would expand the pattern to.
        tree.Write("station.slots", "left=/dev/ttyUSB0\n");
        tree.Write("etc/kestrane/line-2.conf", text.replace("%ROOT%", root.path().toUtf8()));
        says.replace("%ROOT%", root.path());
        // The modes are set explicitly once the file is written, so the umask of the test run has
        // no say in them.
        QVERIFY(::chmod(QFile::encodeName(tree.Path("etc/kestrane/line-2.conf")),
                        mode_t(fileMode)) == 0);
        QVERIFY(::chmod(QFile::encodeName(tree.Path("etc/kestrane")), mode_t(folderMode)) == 0);

        const StationRun run = RunStation({"run-instance", "line-2", "--root", root.path()});
        QCOMPARE(run.exit, 2);
        QVERIFY2(run.err.contains(says.toUtf8()), run.err.constData());
        // For accepted rows fix is empty, and contains is true for an empty text, so this line
        // only tests the refused ones.
        QVERIFY2(run.err.contains(fix.toUtf8()), run.err.constData());
        const QList<Finding> findings = RunDoctorChecks({root.path(), {}});
        // One finding must match in check, severity, message and fix together; pieces spread over
        // several findings do not count.
        const bool blocked = std::any_of(findings.begin(), findings.end(), [&](const Finding &f) {
            return f.check == "instance_config" && f.blocking && f.message.contains(says) &&
                   f.fix.contains(fix);
        });
        QCOMPARE(blocked, !fix.isEmpty());
        // The comparison above would also hold for an accepted row if a finding were merely worded
        // differently, so here no instance_config finding may exist at all.
        if (fix.isEmpty())
            QVERIFY(std::none_of(findings.begin(), findings.end(),
                                 [](const Finding &f) { return f.check == "instance_config"; }));
    }

    // The examples shipped with the package pass the checks as they stand.
    void shippedExamplesPass() {
        QTemporaryDir root;
        const MachineTree tree(root.path());
        BuildStationMachine(tree);
        for (const char *name : {"station", "dashboard"}) {
            QFile example(QStringLiteral(KESTRANE_SOURCE_DIR "/dist/%1.conf").arg(name));
            QVERIFY(example.open(QIODevice::ReadOnly));
            tree.Write(QStringLiteral("etc/kestrane/%1.conf").arg(name), example.readAll());
        }
        // Only instance_config findings fail the test; the examples may give rise to other advice.
        for (const Finding &finding : RunDoctorChecks({root.path(), {}}))
            QVERIFY2(finding.check != "instance_config", qPrintable(finding.message));
    }

    // Puts two troubles on one machine, one blocking and one advice, to check the order of the
    // lines and the closing count.
    void humanOutputSaysWhatBlocks() {
        QTemporaryDir root;
        Prepare(root.path(), Trouble::ModemManager);
        // A second MachineTree on the same root adds to what Prepare left there, so the
        // ModemManager process remains.
        Make(MachineTree(root.path()), Trouble::Latency16);

        const StationRun run = RunStation({"doctor", "--root", root.path()});
        QCOMPARE(run.exit, 13);
        const QString out = QString::fromUtf8(run.out);
        // Without the multiline option ^ matches only at the start of the output, so the blocking
        // finding has to be printed first.
        QVERIFY2(out.contains(QRegularExpression("^BLOCKS  ModemManager runs \\(pid 812\\)")),
                 qPrintable(out));
        QVERIFY(out.contains("\nadvice  ttyUSB0: the FTDI latency timer is 16 ms"));
        QVERIFY(out.endsWith("1 of 2 findings stop a station on this machine.\n"));
    }
};

// Runs with a QCoreApplication, so the suite needs no display.
QTEST_GUILESS_MAIN(TestDoctor)
#include "tst_doctor.moc"
