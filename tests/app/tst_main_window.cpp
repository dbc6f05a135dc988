// The main window offscreen: its controls and start-up state, the settings file it reads
// and writes, opening and closing a port, and the status line's sizing rule.

#include "app/Main.h"
#include "app/application.h"
#include "app/platform_error.h"
#include "tests/common/box_recorder.h"
#include "tests/common/machine_tree.h"
#include "tests/common/pty_pair.h"
#include "tests/common/test_files.h"

#include <QFile>
#include <QLabel>
#include <QMessageBox>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

using namespace kestrane;
using kestrane::test::BoxRecorder;
using kestrane::test::MachineTree;
using kestrane::test::PtyPair;
using kestrane::test::ReadFile;
using kestrane::test::WriteFile;

namespace {
// Keeps the display order, so a comparison with the result checks the sorting as well as the
// contents.
QStringList ComboItems(const QComboBox &combo) {
    QStringList items;
    for (int i = 0; i < combo.count(); ++i)
        items << combo.itemText(i);
    return items;
}

// The box of a port that is not there.
QString MissingPortText(const QString &device) {
    // device is the full path, as Comm1.CommName holds it, not the short name shown in the combo
    // box.
    return "Port Error!\n\nno such port " + device +
           "\n\nWhat to do: plug the adapter in, or choose a port this machine has";
}
} // namespace

// Each test builds its own window on a settings path inside dir_, so the tests share nothing but
// that folder. The usual pattern is to write the file, construct the window, set the combo texts,
// click COM_Button, then compare the boxes, the port state and the file's bytes.
class TestMainWindow : public QObject {
    Q_OBJECT

    QTemporaryDir dir_;
    QString SettingsPath() const { return dir_.filePath("vsetting.ini"); }

private slots:
    // Qt Test runs this before each test function and again before each data row. Without it, the
    // file left by one row would be the start-up input of the next, and the tests that rely on a
    // missing file would not see one.
    void init() { QFile::remove(SettingsPath()); }

    void settingsAtStartUp_data() {
        QTest::addColumn<QByteArray>("file"); // "<none>": no file at start
        QTest::addColumn<QByteArray>("fileAfter");
        QTest::addColumn<QString>("comText");
        QTest::addColumn<QString>("baudText");
        QTest::addColumn<QString>("commName");
        QTest::addColumn<quint32>("baudRate");

        // What a start without a file writes. The row expects 57600 in the file and in the combo
        // box but 9600 in Comm1.BaudRate, so the shown rate and the port's rate must not be taken
        // for the same value here.
        const QByteArray fresh = "[Setup]\r\ncom=USB0\r\nbaud=57600\r\n";
        QTest::newRow("no file") << QByteArray("<none>") << fresh << "ttyUSB0"
                                 << "57600"
                                 << "/dev/ttyUSB0" << 9600u;
        // The stored value is short: USB3 is shown as ttyUSB3 and opened as /dev/ttyUSB3. As in
        // the other rows that start with a file, it must come through the start unchanged, byte
        // for byte.
        const QByteArray usb3 = "[Setup]\r\ncom=USB3\r\nbaud=115200\r\n";
        QTest::newRow("port and baud") << usb3 << usb3 << "ttyUSB3"
                                       << "115200"
                                       << "/dev/ttyUSB3" << 115200u;
        // Empty values leave the bare prefix "tty" and no rate in the combo boxes, while Comm1
        // still gets a usable port and rate.
        const QByteArray empty = "[Setup]\r\ncom=\r\nbaud=\r\n";
        QTest::newRow("empty values") << empty << empty << "tty"
                                      << ""
                                      << "/dev/ttyUSB0" << 57600u;
        // Lines count by position, and the key is cut off by its length: "port3" without the four
        // characters of "com=" leaves 3, and "rate=19200" without the five of "baud=" leaves
        // 19200.
        const QByteArray keyless = "anything\nport3\nrate=19200";
        QTest::newRow("keys not compared, LF ends, no final end") << keyless << keyless << "tty3"
                                                                  << "19200"
                                                                  << "/dev/tty3" << 19200u;
        // A value that is already a path is shown and opened as it stands, with no tty prefix put
        // before it.
        const QByteArray path = "[Setup]\r\ncom=/dev/pts/7\r\nbaud=57600\r\n";
        QTest::newRow("path value") << path << path << "/dev/pts/7"
                                    << "57600"
                                    << "/dev/pts/7" << 57600u;
        const QByteArray extra = "[Setup]\rcom=ACM1\rbaud=9600\rnote=kept\r";
        QTest::newRow("CR line ends and extra lines") << extra << extra << "ttyACM1"
                                                      << "9600"
                                                      << "/dev/ttyACM1" << 9600u;
        // The explicit length is needed because a QByteArray made from a plain char pointer stops
        // at the first NUL. The 33 bytes are 9 + 10 + 10 characters of text, the NUL and three
        // bytes after it, which must not become part of the rate.
        const QByteArray nul = QByteArray("[Setup]\r\ncom=USB1\r\nbaud=38400\0junk\r\n", 33);
        QTest::newRow("NUL ends the text") << nul << nul << "ttyUSB1"
                                           << "38400"
                                           << "/dev/ttyUSB1" << 38400u;
    }

    void settingsAtStartUp() {
        QFETCH(QByteArray, file);
        QFETCH(QByteArray, fileAfter);
        if (file != "<none>")
            QVERIFY(WriteFile(SettingsPath(), file));
        TKestrane_Encypt window(nullptr, SettingsPath());
        // Compared before a button is pressed, so this shows what construction alone does to the
        // file: it creates a missing one and leaves an existing one as it was.
        QCOMPARE(ReadFile(SettingsPath()), fileAfter);
        QTEST(window.COM_Choice->currentText(), "comText");
        QTEST(window.Baud_Choice->currentText(), "baudText");
        QTEST(window.Comm1.CommName, "commName");
        QTEST(window.Comm1.BaudRate, "baudRate");
    }

    void startUpFailsOnABadSettingsFile_data() {
        QTest::addColumn<QByteArray>("file");
        QTest::addColumn<QString>("message");
        // The rate is expected in the third line, index 2. This file has just the indexes 0 and 1,
        // hence the number in the message.
        QTest::newRow("two lines")
            << QByteArray("[Setup]\r\ncom=USB0\r\n") << "List index out of bounds (2)";
        QTest::newRow("baud=fast") << QByteArray("[Setup]\r\ncom=USB0\r\nbaud=fast\r\n")
                                   << "'fast' is not a valid integer value.";
        // The blank is part of the value: it is not trimmed before the conversion, and the message
        // quotes it.
        QTest::newRow("baud with blank") << QByteArray("[Setup]\r\ncom=USB0\r\nbaud= 9600\r\n")
                                         << "' 9600' is not a valid integer value.";
    }

    void startUpFailsOnABadSettingsFile() {
        QFETCH(QByteArray, file);
        QFETCH(QString, message);
        QVERIFY(WriteFile(SettingsPath(), file));
        try {
            // The constructor itself throws, so the window has to be declared inside the try
            // block; reaching the next line means the bad file was accepted.
            TKestrane_Encypt window(nullptr, SettingsPath());
            QFAIL("construction must fail");
        } catch (const PlatformError &e) {
            QCOMPARE(e.Message(), message);
        }
        // A start that fails must not repair or replace the file, so the operator's text is still
        // there to be corrected.
        QCOMPARE(ReadFile(SettingsPath()), file);
    }

    void startUpErrorIsShownAndTheProgramEndsWithoutAWindow() {
        QVERIFY(WriteFile(SettingsPath(), "[Setup]\r\ncom=USB0\r\n"));
        // Created before RunKestrane, so that it is in place when the start-up error raises its
        // box.
        BoxRecorder boxes;
        // The same two-line file as in the test above, now through the program's entry: the error
        // ends in a box and a normal exit code of 0, not in an exception that reaches the caller.
        const int exitCode = RunKestrane(*qApp, SettingsPath());
        QCOMPARE(exitCode, 0);
        QCOMPARE(boxes.Texts(), QStringList("List index out of bounds (2)"));
        QCOMPARE(boxes.boxes[0].caption, QString("Kestrane"));
        // topLevelWidgets() lists hidden windows too, so a main window that was built but not
        // shown would also be found.
        for (QWidget *w : QApplication::topLevelWidgets())
            QVERIFY(!qobject_cast<TKestrane_Encypt *>(w));
    }

    void startUpFailsWhenTheSettingsFileCannotBeCreated() {
        try {
            // The parent folder does not exist, so creating the file fails whatever rights the
            // test runs with. Just the start of the message is compared; the rest may vary.
            TKestrane_Encypt window(nullptr, dir_.filePath("no-such-folder/vsetting.ini"));
            QFAIL("construction must fail");
        } catch (const PlatformError &e) {
            QVERIFY2(e.Message().startsWith("Cannot create file "), qPrintable(e.Message()));
        }
    }

    void startUpState() {
        TKestrane_Encypt window(nullptr, SettingsPath());
        QCOMPARE(window.windowTitle(), QString("Kestrane Encryption Software"));
        QCOMPARE(window.size(), QSize(599, 364));
        QCOMPARE(window.Label_ComStat->text(), QString("Port Is Closed"));
        QCOMPARE(window.Label_Stat->text(), QString());
        QCOMPARE(window.COM_Button->text(), QString("Open Port"));
        QVERIFY(window.COM_Choice->isEnabled() && window.Baud_Choice->isEnabled());
        QCOMPARE(window.PortOpen, uint8_t(0));
        // The intervals are set at construction, but both timers must stand still until an
        // operation starts them.
        QVERIFY(!window.Timer1.isActive() && !window.Timer2.isActive());
        QCOMPARE(window.Timer1.interval(), 1000);
        QCOMPARE(window.Timer2.interval(), 2000);
        // A coarse timer ticks up to 5 % early: a boot loader that takes an EOT after a second
        // of silence would see the resent EOT within it, and a device its resent request while
        // it may still be answering.
        QCOMPARE(window.Timer1.timerType(), Qt::PreciseTimer);
        QCOMPARE(window.Timer2.timerType(), Qt::PreciseTimer);
        // The list offers two rates, but the box is editable: other rates reach the port as typed
        // text, as the bit rate test below does.
        QCOMPARE(window.Baud_Choice->count(), 2);
        QCOMPARE(window.Baud_Choice->itemText(0), QString("57600"));
        QCOMPARE(window.Baud_Choice->itemText(1), QString("115200"));
        // OpenDialog1 is the one dialog that picks a .bin file; the three checked in the loop
        // share the workbook filter.
        QCOMPARE(window.OpenDialog1.Filter, QString("bin文件 (*.bin);;所有文件 (*)"));
        for (const FileDialog *d : {&window.SaveDialog, &window.OpenDialog, &window.OpenDialog2})
            QCOMPARE(d->Filter, QString("Excel文件 (*.xlsx *.xls);;所有文件 (*)"));
    }

    void controlsKeepTheirNamesCaptionsAndPlaces_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("parentName");
        QTest::addColumn<QString>("caption");
        QTest::addColumn<QRect>("geometry");
        QTest::addColumn<int>("pixelSize");
        QTest::addColumn<bool>("bold");
        // The object name doubles as the row's tag, so a failure names the control. Each rectangle
        // is relative to the parent widget: Open_Button at (128, 32) in GroupBox3 at (208, 72)
        // stands at (336, 104) in the window.
        auto row = [](const char *name, const char *parent, const char *caption, QRect r, int px,
                      bool bold) {
            QTest::newRow(name) << name << parent << QString::fromUtf8(caption) << r << px << bold;
        };
        // In Qt a child takes over its parent's font unless it is given its own. The groups are
        // bold at 13 pixels and the buttons in them plain at 11, so size and weight are checked
        // for each control.
        row("GroupBox1", "Kestrane_Encypt", "Read CPU ID", {32, 72, 153, 241}, 13, true);
        row("Read_CreatExcel", "GroupBox1", "Create Excel", {24, 32, 100, 25}, 11, false);
        row("Read_OpenExcel", "GroupBox1", "Open Excel", {24, 88, 100, 25}, 11, false);
        row("Read_Button", "GroupBox1", "Read CPU ID", {24, 144, 100, 25}, 11, false);
        row("COM_Button", "Kestrane_Encypt", "Open Port", {280, 14, 75, 25}, 11, false);
        row("GroupBox3", "Kestrane_Encypt", "Soft Encryption", {208, 72, 361, 241}, 13, true);
        row("Open_Button", "GroupBox3", "Open Excel", {128, 32, 100, 25}, 11, false);
        row("GroupBox2", "GroupBox3", "Write Key", {16, 72, 153, 153}, 13, true);
        // The blank at the end belongs to the caption, as do the blanks around "Select Upgrade
        // File" below; the comparison is exact.
        row("WriteKey_Button", "GroupBox2", "Write Key ", {24, 40, 100, 25}, 11, false);
        row("GroupBox4", "GroupBox3", "Upgrade Program", {192, 72, 153, 153}, 13, true);
        row("SelectFile_Button", "GroupBox4", "  Select Upgrade File  ", {24, 40, 113, 25}, 11,
            false);
        row("Update_Button", "GroupBox4", "Upgrade Program", {32, 96, 100, 25}, 11, false);
        row("COM_Choice", "Kestrane_Encypt", "", {40, 16, 81, 21}, 11, false);
        row("Baud_Choice", "Kestrane_Encypt", "", {152, 16, 89, 21}, 11, false);
        // The bar sits on the window's bottom edge: 338 + 26 = 364, the window's height at start.
        row("CoolBar", "Kestrane_Encypt", "", {0, 338, 599, 26}, 11, false);
        row("Label_ComStat", "CoolBar", "Port Is Closed", {16, 0, 193, 22}, 11, false);
        // The right edge is at 216 + 364 = 580, which leaves 19 pixels of the 599. Together with
        // the 216 on the left this makes the inset of 235 that the width test relies on.
        row("Label_Stat", "CoolBar", "", {216, 0, 364, 22}, 11, false);
    }

    void controlsKeepTheirNamesCaptionsAndPlaces() {
        QFETCH(QString, name);
        QFETCH(QString, caption);
        TKestrane_Encypt window(nullptr, SettingsPath());
        // findChild searches the whole tree below the window, so the nested controls are found as
        // well; the parent's name is then what proves the nesting.
        auto *widget = window.findChild<QWidget *>(name);
        QVERIFY2(widget, qPrintable(name));
        QTEST(widget->parentWidget()->objectName(), "parentName");
        QTEST(widget->geometry(), "geometry");
        QTEST(widget->font().pixelSize(), "pixelSize");
        QTEST(widget->font().bold(), "bold");
        // The caption sits in a different property for each kind of widget. A combo box matches
        // none of the three, so its empty caption is not compared.
        if (auto *button = qobject_cast<QAbstractButton *>(widget))
            QCOMPARE(button->text(), caption);
        else if (auto *group = qobject_cast<QGroupBox *>(widget))
            QCOMPARE(group->title(), caption);
        else if (auto *label = qobject_cast<QLabel *>(widget))
            QCOMPARE(label->text(), caption);
    }

    // A status text or a file name that looks like markup is shown as typed.
    void labelsShowTheirTextAsItIs() {
        TKestrane_Encypt window(nullptr, SettingsPath());
        const QList<QLabel *> labels = window.findChildren<QLabel *>();
        // Without this check the loop below would pass with no label found. A QLabel left at its
        // default format guesses whether its text is markup, so each one has to be set to plain
        // text.
        QVERIFY(!labels.isEmpty());
        for (QLabel *label : labels)
            QVERIFY2(label->textFormat() == Qt::PlainText, qPrintable(label->objectName()));
    }

    void messageBoxesShowTheirTextAsItIs() {
        const QString text = "Cannot open <b>keys</b>.xlsx";
        QString shown;
        // Starts with a value other than the expected one, so the test fails if the timer's
        // function never sees the box.
        Qt::TextFormat format = Qt::AutoText;
        // Queued before the box opens, because ShowMessageBox returns only when the box is closed;
        // the function then runs inside the box's own event loop.
        QTimer::singleShot(0, [&] {
            auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
            if (!box)
                return;
            // Text and format are copied while the box is open, and accept() then closes it so
            // that ShowMessageBox can return.
            shown = box->text();
            format = box->textFormat();
            box->accept();
        });
        ShowMessageBox(nullptr, text, "Error!", BoxIcon::Error, BoxButtons::Ok);
        QCOMPARE(shown, text);
        QCOMPARE(format, Qt::PlainText);
    }

    void tabOrderSkipsTheComboBoxes() {
        TKestrane_Encypt window(nullptr, SettingsPath());
        QStringList order;
        QWidget *w = window.COM_Button;
        // Each round first skips to the next widget that takes Tab, records it, then steps past
        // it. The chain is circular, so the skipping ends as long as one widget in it takes Tab.
        for (int i = 0; i < 8; ++i, w = w->nextInFocusChain()) {
            // TabFocus is one bit of the policy: a widget with StrongFocus has it too and counts,
            // one with ClickFocus does not.
            while (!(w->focusPolicy() & Qt::TabFocus))
                w = w->nextInFocusChain();
            order << w->objectName();
        }
        // Open_Button comes last although it stands above the two groups in GroupBox3, so the
        // order does not follow the layout.
        QCOMPARE(order, QStringList({"COM_Button", "Read_CreatExcel", "Read_OpenExcel",
                                     "Read_Button", "WriteKey_Button", "SelectFile_Button",
                                     "Update_Button", "Open_Button"}));
        // The walk ends after eight stops, and a combo box later in the chain would go unnoticed,
        // so both are checked directly.
        QVERIFY(!(window.COM_Choice->focusPolicy() & Qt::TabFocus));
        QVERIFY(!(window.Baud_Choice->focusPolicy() & Qt::TabFocus));
    }

    // The label gets the window's width less 235, but never less than 0: 900 - 235 = 665, 300 -
    // 235 = 65, and at 200 it stays at 0 instead of -35.
    void statusLineFollowsTheBarWidth_data() {
        QTest::addColumn<int>("windowWidth");
        QTest::addColumn<int>("labelWidth");
        QTest::newRow("design width") << 599 << 364;
        QTest::newRow("wider") << 900 << 665;
        QTest::newRow("narrow") << 300 << 65;
        QTest::newRow("exactly the inset") << 235 << 0;
        QTest::newRow("narrower than the inset") << 200 << 0;
    }

    void statusLineFollowsTheBarWidth() {
        QFETCH(int, windowWidth);
        TKestrane_Encypt window(nullptr, SettingsPath());
        // Qt holds back the resize event of a hidden widget until it is shown, so the window has
        // to be visible for the sizing rule to run.
        window.show();
        window.resize(windowWidth, 400);
        QTRY_COMPARE(window.width(), windowWidth);
        // At a height of 400 the bar moves to y = 374 and keeps its 26 pixels, so it follows the
        // bottom edge as well as the width.
        QCOMPARE(window.CoolBar->geometry(), QRect(0, 400 - 26, windowWidth, 26));
        QTEST(window.Label_Stat->width(), "labelWidth");
        // The left edge stays put, so the whole change in width happens on the right.
        QCOMPARE(window.Label_Stat->x(), 216);
        QVERIFY(window.Label_Stat->alignment() & Qt::AlignRight);
    }

    void openAndCloseAPseudoTerminal() {
        PtyPair pty;
        QVERIFY(pty.IsValid());
        // The fourth line means nothing to the window; it is there to show that the rewrite at
        // "Open Port" keeps it.
        QVERIFY(WriteFile(SettingsPath(), "[Setup]\r\ncom=USB0\r\nbaud=57600\r\nmine=1\r\n"));
        BoxRecorder boxes;
        {
            // The inner scope destroys this window, and its port with it, before a second one
            // reads the same file below.
            TKestrane_Encypt window(nullptr, SettingsPath());
            window.COM_Choice->setEditText(pty.SlavePath());
            window.Baud_Choice->setEditText("115200");
            QTest::mouseClick(window.COM_Button, Qt::LeftButton);
            // No box means that nothing failed; it is checked first, so that an error shows its
            // text before the state checks fail.
            QCOMPARE(boxes.Texts(), QStringList());
            QCOMPARE(window.PortOpen, uint8_t(1));
            QVERIFY(window.Comm1.IsOpen());
            QCOMPARE(window.Comm1.CommName, pty.SlavePath());
            QCOMPARE(window.Comm1.BaudRate, 115200u);
            QCOMPARE(window.COM_Button->text(), QString("Close Port"));
            QVERIFY(!window.COM_Choice->isEnabled() && !window.Baud_Choice->isEnabled());
            QCOMPARE(window.Label_ComStat->text(), QString("Port Open"));
            // The pseudo terminal's path does not start with /dev/tty, so it is stored whole. The
            // file is already rewritten while the port is open, not just when it closes.
            QCOMPARE(ReadFile(SettingsPath()), "[Setup]\r\ncom=" + pty.SlavePath().toLocal8Bit() +
                                                   "\r\nbaud=115200\r\nmine=1\r\n");

            QTest::mouseClick(window.COM_Button, Qt::LeftButton);
            QCOMPARE(window.PortOpen, uint8_t(0));
            QVERIFY(!window.Comm1.IsOpen());
            QCOMPARE(window.COM_Button->text(), QString("Open Port"));
            QVERIFY(window.COM_Choice->isEnabled() && window.Baud_Choice->isEnabled());
            // After a close the label reads "Port Closed"; "Port Is Closed" is the text of a
            // window that has not opened a port yet.
            QCOMPARE(window.Label_ComStat->text(), QString("Port Closed"));
            QCOMPARE(window.Label_Stat->text(), QString());
        }
        // The next start shows the port typed last.
        TKestrane_Encypt again(nullptr, SettingsPath());
        QCOMPARE(again.COM_Choice->currentText(), pty.SlavePath());
        QCOMPARE(again.Comm1.CommName, pty.SlavePath());
    }

    // An adapter plugged in after start is in the list the next time it opens; what the
    // operator typed stays in the box.
    void portListIsReadAgainWhenTheDropDownOpens() {
        QTemporaryDir root;
        const MachineTree tree(root.path());
        tree.AddTty("ttyAMA9", "platform/uart0");
        TKestrane_Encypt window(nullptr, SettingsPath());
        window.show();
        // Points the list at the made-up device tree, so the result does not depend on the
        // adapters of the machine running the test. It must be set before the first showPopup(),
        // which does the reading.
        window.COM_Choice->SysRoot = root.path();
        window.COM_Choice->setEditText("/dev/pts/9");

        window.COM_Choice->showPopup();
        QCOMPARE(ComboItems(*window.COM_Choice), QStringList({"ttyAMA9"}));
        window.COM_Choice->hidePopup();
        tree.AddTty("ttyUSB3", "usb1/1-2/1-2:1.0/ttyUSB3");
        tree.AddTty("ttyACM0", "usb1/1-3/1-3:1.0");
        // The new devices are in the tree but the list is still the old one: it is read when the
        // drop-down opens and not watched in between.
        QCOMPARE(ComboItems(*window.COM_Choice), QStringList({"ttyAMA9"}));

        window.COM_Choice->showPopup();
        // The order is by name, not by arrival: ttyACM0 was added last and comes first.
        QCOMPARE(ComboItems(*window.COM_Choice), QStringList({"ttyACM0", "ttyAMA9", "ttyUSB3"}));
        // Clearing and refilling a QComboBox replaces its edit text, so the typed path has to be
        // kept across the refill. It is checked again after hidePopup(), since closing without a
        // choice must not change it either.
        QCOMPARE(window.COM_Choice->currentText(), "/dev/pts/9");
        window.COM_Choice->hidePopup();
        QCOMPARE(window.COM_Choice->currentText(), "/dev/pts/9");
    }

    // A name that starts with "tty" is stored without it, since reading puts it back: ttyUSB3
    // becomes USB3. Other names are stored as a full path, because rfcomm0 alone would come back
    // as ttyrfcomm0. "tt" is shorter than the prefix and must be handled as another name.
    void portNamesAreStoredAsTheirTextAfterThePrefix_data() {
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QByteArray>("line1");
        QTest::addColumn<QString>("device");
        QTest::newRow("usb adapter") << "ttyUSB3" << QByteArray("com=USB3") << "/dev/ttyUSB3";
        QTest::newRow("other family")
            << "rfcomm0" << QByteArray("com=/dev/rfcomm0") << "/dev/rfcomm0";
        QTest::newRow("short name") << "tt" << QByteArray("com=/dev/tt") << "/dev/tt";
        QTest::newRow("empty name") << "" << QByteArray("com=") << "/dev/";
    }

    void portNamesAreStoredAsTheirTextAfterThePrefix() {
        QFETCH(QString, typed);
        QFETCH(QByteArray, line1);
        BoxRecorder boxes;
        TKestrane_Encypt window(nullptr, SettingsPath());
        window.COM_Choice->setEditText(typed);
        QTest::mouseClick(window.COM_Button, Qt::LeftButton);
        // No such device here: the open fails, the choice is remembered all the same.
        QCOMPARE(boxes.Texts(), QStringList(MissingPortText(window.Comm1.CommName)));
        // The window wrote a fresh file at start, so the port line is the one thing that differs
        // from it; the rate stays at 57600.
        QCOMPARE(ReadFile(SettingsPath()), "[Setup]\r\n" + line1 + "\r\nbaud=57600\r\n");
        QTEST(window.Comm1.CommName, "device");
    }

    void linesKeepTheirBytesAcrossARewrite() {
        // Line 0 and line 3 as written elsewhere: GBK (code page 936) and Latin-1 bytes,
        // neither of them valid UTF-8.
        const QByteArray gbk = "[\xC9\xE8\xD6\xC3]"; // "设置"
        // The literal is split because a hex escape takes in as many hex digits as follow: \xB0C
        // would be read as one escape. The g after \xE9 is not a hex digit, so no split is needed
        // there.
        const QByteArray latin1 = "; r\xE9glage pour l'atelier \xB0"
                                  "C"; // "réglage", "°C"
        QVERIFY(
            WriteFile(SettingsPath(), gbk + "\r\ncom=USB0\r\nbaud=57600\r\n" + latin1 + "\r\n"));
        BoxRecorder boxes;
        TKestrane_Encypt window(nullptr, SettingsPath());
        window.COM_Choice->setEditText("/dev/kestrane-missing");
        window.Baud_Choice->setEditText("115200");
        QTest::mouseClick(window.COM_Button, Qt::LeftButton);
        QCOMPARE(boxes.Texts(), QStringList(MissingPortText("/dev/kestrane-missing")));
        QCOMPARE(ReadFile(SettingsPath()),
                 gbk + "\r\ncom=/dev/kestrane-missing\r\nbaud=115200\r\n" + latin1 + "\r\n");
    }

    void missingPortShowsPortError() {
        BoxRecorder boxes;
        TKestrane_Encypt window(nullptr, SettingsPath());
        window.COM_Choice->setEditText("/dev/kestrane-missing");
        QTest::mouseClick(window.COM_Button, Qt::LeftButton);
        // The count comes first, because the checks below index the first box.
        QCOMPARE(boxes.boxes.size(), 1);
        // The window's first line, then why and what to do.
        QCOMPARE(boxes.boxes[0].text, MissingPortText("/dev/kestrane-missing"));
        QCOMPARE(boxes.boxes[0].caption, QString("Error!"));
        QCOMPARE(boxes.boxes[0].icon, BoxIcon::Error);
        QCOMPARE(boxes.boxes[0].buttons, BoxButtons::Ok);
        QVERIFY(boxes.boxes[0].owned);
        QCOMPARE(window.PortOpen, uint8_t(0));
        QCOMPARE(window.COM_Button->text(), QString("Open Port"));
        // A failed open is not a close: the label keeps its start-up text and does not turn to
        // "Port Closed".
        QCOMPARE(window.Label_ComStat->text(), QString("Port Is Closed"));
        QVERIFY(window.COM_Choice->isEnabled());
    }

    void baudTextThatIsNotANumberReachesTheExceptionDisplay() {
        BoxRecorder boxes;
        TKestrane_Encypt window(nullptr, SettingsPath());
        // The fresh file written at start, read before the click so that it can be compared
        // afterwards.
        const QByteArray before = ReadFile(SettingsPath());
        window.COM_Choice->setEditText("/dev/kestrane-missing");
        window.Baud_Choice->setEditText("fast");
        QTest::mouseClick(window.COM_Button, Qt::LeftButton);
        QCOMPARE(boxes.Texts(), QStringList("'fast' is not a valid integer value."));
        // The program's name as caption tells this box from the port errors, which are headed
        // "Error!".
        QCOMPARE(boxes.boxes[0].caption, QString("Kestrane"));
        // The order of the steps shows here: the port name is taken over before the rate is
        // converted, and the file is written after that. The failed conversion therefore leaves a
        // new CommName and an old file.
        QCOMPARE(window.Comm1.CommName, QString("/dev/kestrane-missing"));
        QCOMPARE(ReadFile(SettingsPath()), before);
        QCOMPARE(window.PortOpen, uint8_t(0));
    }

    void settingsFileLosingItsLinesShowsPortError() {
        BoxRecorder boxes;
        TKestrane_Encypt window(nullptr, SettingsPath());
        QVERIFY(WriteFile(SettingsPath(), "[Setup]\r\n"));
        window.COM_Choice->setEditText("/dev/kestrane-missing");
        QTest::mouseClick(window.COM_Button, Qt::LeftButton);
        // The headline stands alone, without the reason and advice that a missing port adds.
        QCOMPARE(boxes.Texts(), QStringList("Port Error!"));
        QCOMPARE(ReadFile(SettingsPath()), QByteArray("[Setup]\r\n"));
    }

    // The operator learns of a rate the port does not take when opening it, not from an upload
    // that goes unanswered; the rates above 115200 open like any other.
    void bitRateRefusedAtOpenPort_data() {
        QTest::addColumn<QString>("baud");
        // An empty list means that the port opens.
        QTest::addColumn<QStringList>("boxes");
        QTest::newRow("921600") << "921600" << QStringList();
        QTest::newRow("460800") << "460800" << QStringList();
        QTest::newRow("230400") << "230400" << QStringList();
        // 0 converts to an integer without trouble, unlike "fast" above, so it is the port that
        // has to refuse it.
        QTest::newRow("0") << "0" << QStringList("Baud Rate Error! The port does not take 0 baud.");
    }

    void bitRateRefusedAtOpenPort() {
        QFETCH(QString, baud);
        QFETCH(QStringList, boxes);
        PtyPair pty;
        BoxRecorder recorder;
        TKestrane_Encypt window(nullptr, SettingsPath());
        window.COM_Choice->setEditText(pty.SlavePath());
        window.Baud_Choice->setEditText(baud);
        QTest::mouseClick(window.COM_Button, Qt::LeftButton);
        QCOMPARE(recorder.Texts(), boxes);
        // The expected boxes also decide the expected state: no box means open, a box means that
        // the port stayed closed.
        const bool open = boxes.isEmpty();
        QCOMPARE(window.PortOpen, uint8_t(open));
        QCOMPARE(window.Comm1.IsOpen(), open);
        QCOMPARE(window.Label_ComStat->text(),
                 open ? QString("Port Open") : QString("Port Is Closed"));
        if (!open)
            QCOMPARE(recorder.boxes[0].caption, QString("Error!"));
    }

    void uploadPaceFromTheSettingsFile_data() {
        QTest::addColumn<QByteArray>("after"); // lines after the baud line
        QTest::addColumn<bool>("fast");
        QTest::newRow("no line") << QByteArray() << false;
        QTest::newRow("upload=fast") << QByteArray("upload=fast\r\n") << true;
        // Blanks around the line and capitals make no difference, and the line may stand anywhere
        // after the rate.
        QTest::newRow("among other lines, blanks and capitals")
            << QByteArray("mine=1\r\n  Upload=FAST \r\n") << true;
        QTest::newRow("upload=standard") << QByteArray("upload=standard\r\n") << false;
        QTest::newRow("commented out") << QByteArray("; upload=fast\r\n") << false;
        // The whole value has to match; beginning with "fast" is not enough.
        QTest::newRow("something else") << QByteArray("upload=faster\r\n") << false;
    }

    // Read at start and again at every "Open Port", kept by the rewrite there.
    void uploadPaceFromTheSettingsFile() {
        QFETCH(QByteArray, after);
        QFETCH(bool, fast);
        const QByteArray file = "[Setup]\r\ncom=USB0\r\nbaud=57600\r\n" + after;
        QVERIFY(WriteFile(SettingsPath(), file));
        PtyPair pty;
        BoxRecorder boxes;
        TKestrane_Encypt window(nullptr, SettingsPath());
        // Pace and prompt delivery are checked as a pair, at start and after the open, because one
        // setting has to switch both.
        QCOMPARE(window.Upload.Pace() == UploadPace::Fast, fast);
        QCOMPARE(window.Comm1.PromptDelivery(), fast);
        // Edited while the tool runs: the next "Open Port" reads it.
        QVERIFY(WriteFile(SettingsPath(), file + "upload=fast\r\n"));
        window.COM_Choice->setEditText(pty.SlavePath());
        QTest::mouseClick(window.COM_Button, Qt::LeftButton);
        QCOMPARE(boxes.Texts(), QStringList());
        // In the "upload=standard" row the file now holds both lines, and the one added at the end
        // has to win.
        QVERIFY(window.Upload.Pace() == UploadPace::Fast);
        QVERIFY(window.Comm1.PromptDelivery());
        QVERIFY(ReadFile(SettingsPath()).endsWith(after + "upload=fast\r\n"));
    }

    void eraseWaitFromTheSettingsFile_data() {
        QTest::addColumn<QByteArray>("after"); // lines after the baud line
        QTest::addColumn<int>("eraseMs");
        // Taken from a default UploadWaits, so the fallback rows stay right if the default
        // changes.
        const int standard = UploadWaits{}.eraseMs;
        QTest::newRow("no line") << QByteArray() << standard;
        QTest::newRow("whole seconds") << QByteArray("erase_wait=3\r\n") << 3000;
        // Seconds become milliseconds with the fraction kept: 2.5 gives 2500.
        QTest::newRow("a fraction, blanks and capitals, among other lines")
            << QByteArray("upload=fast\r\n  Erase_Wait = 2.5 \r\n") << 2500;
        // Zero is a valid wait and does not stand for "not set", which would give the standard.
        QTest::newRow("no wait at all") << QByteArray("erase_wait=0\r\n") << 0;
        QTest::newRow("the longest") << QByteArray("erase_wait=600\r\n") << 600000;
        // The limit of 600 seconds is inclusive. Beyond it the value is dropped for the standard
        // wait, not cut to 600000.
        QTest::newRow("too long") << QByteArray("erase_wait=601\r\n") << standard;
        QTest::newRow("negative") << QByteArray("erase_wait=-1\r\n") << standard;
        QTest::newRow("not a number") << QByteArray("erase_wait=3s\r\n") << standard;
        QTest::newRow("the last line counts")
            << QByteArray("erase_wait=3\r\nerase_wait=4\r\n") << 4000;
    }

    // How long block 0 may go unanswered: read like the pace, at start and at "Open Port".
    void eraseWaitFromTheSettingsFile() {
        QFETCH(QByteArray, after);
        QFETCH(int, eraseMs);
        const QByteArray file = "[Setup]\r\ncom=USB0\r\nbaud=57600\r\n";
        QVERIFY(WriteFile(SettingsPath(), file + after));
        PtyPair pty;
        BoxRecorder boxes;
        TKestrane_Encypt window(nullptr, SettingsPath());
        QCOMPARE(window.Upload.Waits().eraseMs, eraseMs);
        // The line changes the wait for block 0 alone; the wait for the other answers stays at the
        // timer's interval.
        QCOMPARE(window.Upload.Waits().answerMs, UploadEngine::Timer1IntervalMs);
        // Replaces the row's line instead of adding to it, so after "Open Port" 7000 is expected
        // whatever was read at start, a refused value included.
        QVERIFY(WriteFile(SettingsPath(), file + "erase_wait=7\r\n"));
        window.COM_Choice->setEditText(pty.SlavePath());
        QTest::mouseClick(window.COM_Button, Qt::LeftButton);
        QCOMPARE(boxes.Texts(), QStringList());
        QCOMPARE(window.Upload.Waits().eraseMs, 7000);
    }

    // Without a settings file the window writes a fresh one; uploads keep the standard pace.
    void noSettingsFileMeansTheStandardPace() {
        // init() has removed the file, so the pace comes from the defaults and not from a line in
        // it.
        TKestrane_Encypt window(nullptr, SettingsPath());
        QVERIFY(window.Upload.Pace() == UploadPace::Standard);
        QVERIFY(!window.Comm1.PromptDelivery());
    }
};

// Supplies main() with the QApplication that widgets need. The .moc include after it is required
// because the Q_OBJECT class is declared in a source file, not in a header.
QTEST_MAIN(TestMainWindow)
#include "tst_main_window.moc"
