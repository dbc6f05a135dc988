// Recording CPU IDs and writing keys from the window (offscreen) against the device
// simulator: the workbook files on disk and the frames the device received.

#include "app/Main.h"
#include "tests/common/box_recorder.h"
#include "tests/common/dialog_answers.h"
#include "tests/common/doc_block.h"
#include "tests/common/open_window.h"
#include "tests/common/recording_comm.h"
#include "tests/common/sim_frames.h"
#include "tests/common/sim_harness.h"
#include "tests/common/test_files.h"
#include "workbook/workbook_error.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>

using namespace kestrane;
using namespace kestrane::test;
using sim_frames::Unspaced;

namespace {

const QString SimCpuId = QStringLiteral("1A2B3C4D5E6F708192A3B4C5");
// Frames as the simulator records them.
const QString ReadCpuIdFrame = Unspaced(sim_frames::ReadCpuId);
const QString ReadKeyFrame = Unspaced(sim_frames::ReadKey);
// The key 00 01 02 .. 1F and its key frame as the device receives it.
const QString CountingKey = Unspaced(sim_frames::CountingKey);
const QString CountingKeyFrame = Unspaced(sim_frames::CountingKeyFrame);

// A production run of three devices, plugged in out of the order their IDs sort in, each with
// a key of its own and the key frame that carries it.
struct RunDevice {
    QString id;
    QString key;
    QString keyFrame;
};
const QList<RunDevice> RunDevices{
    {"3C00000000000000000000A3", CountingKey, CountingKeyFrame},
    {"1A00000000000000000000B4", "202122232425262728292A2B2C2D2E2F303132333435363738393A3B3C3D3E3F",
     "6803010193D80020202122232425262728292A2B2C2D2E2F303132333435363738393A3B3C3D3E3F10"},
    {"2B00000000000000000000C5", "FFFEFDFCFBFAF9F8F7F6F5F4F3F2F1F0EFEEEDECEBEAE9E8E7E6E5E4E3E2E1E0",
     "6803010177DC0020FFFEFDFCFBFAF9F8F7F6F5F4F3F2F1F0EFEEEDECEBEAE9E8E7E6E5E4E3E2E1E010"},
};

// Column A of the active sheet as Debian's openpyxl reads it, or an empty list with a
// skip when openpyxl is not there.
QStringList ColumnAByOpenpyxl(const QString &path) {
    QProcess python;
    python.start("/usr/bin/python3",
                 {"-c",
                  "import sys, openpyxl\n"
                  "ws = openpyxl.load_workbook(sys.argv[1]).active\n"
                  "for (v,) in ws.iter_rows(min_col=1, max_col=1, values_only=True):\n"
                  "    print('' if v is None else v)\n",
                  path});
    if (!python.waitForFinished(60000) || python.exitCode() != 0)
        return {"<openpyxl failed: " + QString::fromLocal8Bit(python.readAllStandardError()) + ">"};
    return QString::fromUtf8(python.readAllStandardOutput()).split('\n', Qt::SkipEmptyParts);
}

// Fills column B of the active sheet with the key of the ID in column A, as someone preparing
// the keys would outside the tool; false (with openpyxl's complaint in why) when that fails.
bool FillKeysByOpenpyxl(const QString &path, const QList<RunDevice> &devices, QString &why) {
    QStringList args{"-c",
                     "import sys, openpyxl\n"
                     "keys = dict(zip(sys.argv[2::2], sys.argv[3::2]))\n"
                     "wb = openpyxl.load_workbook(sys.argv[1])\n"
                     "ws = wb.active\n"
                     "for row in range(2, ws.max_row + 1):\n"
                     "    ws.cell(row, 2).value = keys[ws.cell(row, 1).value]\n"
                     "wb.save(sys.argv[1])\n",
                     path};
    for (const RunDevice &device : devices)
        args << device.id << device.key;
    QProcess python;
    python.start("/usr/bin/python3", args);
    if (python.waitForFinished(60000) && python.exitCode() == 0)
        return true;
    why = QString::fromLocal8Bit(python.readAllStandardError());
    return false;
}

} // namespace

class TestE2eProvisioning : public QObject {
    Q_OBJECT

    QTemporaryDir dir_;
    std::unique_ptr<SimProcess> sim_;
    std::unique_ptr<TKestrane_Encypt> window_;

    QString Path(const QString &name) const { return dir_.filePath(name); }
    QString Record() const { return Path("frames.txt"); }

    // (Re)starts the device behind the same port name, as if another one were plugged in.
    // Its record keeps key frames whole, to show which key the tool sent. Unless quiet, the
    // simulator says which device of a run is on the line.
    void StartDevice(QStringList options = {}, bool quiet = true) {
        sim_.reset();
        QFile::remove(Record());
        options << "--link" << Path("ttySim") << "--record" << Record() << "--record-keys";
        if (quiet)
            options << "--quiet";
        sim_ = std::make_unique<SimProcess>(options);
        QVERIFY(!sim_->Path().isEmpty());
    }

    // The lines the simulator printed when a device of its run came onto the line.
    QStringList Announcements() {
        return sim_->Output().split(u'\n').filter(QRegularExpression("^device \\d+ of"));
    }

    // Waits until the simulator has announced count devices; the last one announced.
    QString WaitForAnnouncements(int count) {
        const QDeadlineTimer deadline(SimWaitMs);
        while (Announcements().size() < count && !deadline.hasExpired())
            QTest::qWait(5);
        return Announcements().size() == count ? Announcements().last() : sim_->Output();
    }

    // Unplugs the device of the run on the line and plugs in the next, as the operator would
    // (the simulator takes SIGUSR1 for it); returns once the simulator said which it is.
    QString PlugInNextDevice() {
        const int before = int(Announcements().size());
        ::kill(pid_t(sim_->Process().processId()), SIGUSR1);
        return WaitForAnnouncements(before + 1);
    }

    // The device with its default options and the window on its port.
    void StartDeviceAndWindow() {
        StartDevice();
        OpenWindow();
    }

    void OpenWindow() {
        window_ = kestrane::test::OpenWindow(Path("vsetting.ini"), Path("ttySim"));
        QCOMPARE(window_->Label_ComStat->text(), QString("Port Open"));
    }

    // A key workbook holding these (ID, key) rows, chosen with the Soft Encryption button.
    void OpenKeyWorkbook(const QList<QPair<QString, QString>> &rows) {
        NewWorkbook book = NewCpuIdWorkbook();
        int row = 2;
        for (const auto &[id, key] : rows) {
            book.SetValue(row, 1, id.toStdString());
            book.SetValue(row++, 2, key.toStdString());
        }
        book.SaveAs(Path("keys.xlsx").toStdString());
        ChooseKeyWorkbook(Path("keys.xlsx"));
    }

    void ChooseKeyWorkbook(const QString &path) {
        DialogAnswers dialogs;
        dialogs.answers["OpenDialog"] = path;
        QTest::mouseClick(window_->Open_Button, Qt::LeftButton);
        QCOMPARE(window_->Label_Stat->text(), QString("File Already Open!"));
    }

    void Click(QAbstractButton *button) { QTest::mouseClick(button, Qt::LeftButton); }

    // "Create Excel", the save dialog answered with name (the tool appends ".xlsx").
    void CreateWorkbook(DialogAnswers &dialogs, const QString &name) {
        dialogs.answers["SaveDialog"] = Path(name);
        Click(window_->Read_CreatExcel);
    }

    // A device with this CPU ID answers "Read CPU ID"; true once the status line says status.
    bool ReadCpuId(const QString &id, const QString &status) {
        StartDevice({"--cpu-id", id});
        Click(window_->Read_Button);
        if (WaitForStatus(status))
            return true;
        qWarning("status after reading %s: %s", qPrintable(id),
                 qPrintable(window_->Label_Stat->text()));
        return false;
    }

    // The files the tool saved beside a workbook another program had changed.
    QStringList SavedBeside() const {
        return QDir(dir_.path()).entryList({"* (saved by Kestrane *).xlsx"}, QDir::Files);
    }

    // Waits for the exchange to end on this status, with no resend pending.
    bool WaitForStatus(const QString &status) {
        const QDeadlineTimer deadline(SimWaitMs);
        while (!deadline.hasExpired() &&
               (window_->Label_Stat->text() != status || window_->Timer2.isActive()))
            QTest::qWait(5);
        return window_->Label_Stat->text() == status;
    }

private slots:
    void init() {
        for (const QString &name : QDir(dir_.path()).entryList({"*.xlsx"}))
            QFile::remove(Path(name));
    }
    void cleanup() {
        window_.reset();
        sim_.reset();
    }

    void recordsIdsArrivingOutOfOrderInAscendingOrder() {
        BoxRecorder boxes;
        StartDeviceAndWindow();
        DialogAnswers dialogs;
        CreateWorkbook(dialogs, "record");

        for (const QString id : {"30000000", "10000000", "20000000", "05000000"}) {
            StartDevice({"--cpu-id", id});
            Click(window_->Read_Button);
            QVERIFY2(WaitForStatus("Read CPU ID Successfully!"),
                     qPrintable(window_->Label_Stat->text()));
        }
        StartDevice({"--cpu-id", "10000000"});
        Click(window_->Read_Button);
        QVERIFY2(WaitForStatus("CPU ID Repeat!"), qPrintable(window_->Label_Stat->text()));
        QCOMPARE(RecordLines(Record()), QStringList{ReadCpuIdFrame});

        QCOMPARE(ColumnAByOpenpyxl(Path("record.xlsx")),
                 QStringList({"CPU ID", "05000000", "10000000", "20000000", "30000000"}));
        QCOMPARE(boxes.Texts(), QStringList());
    }

    // The README's steps for trying the window without hardware, as a new user follows them:
    // its simulator command (on a private link), Open Port, Read CPU ID before and after
    // Create Excel, and the ID where the README says it goes.
    void readmesTrialRecordsTheSimulatorsIdWhereItSays() {
        const QStringList words =
            DocBlock("README.md", "trial").trimmed().split(u' ', Qt::SkipEmptyParts);
        QCOMPARE(words.size(), 3);
        QCOMPARE(words[0], QString("build/normal/tools/kestrane-sim"));
        QCOMPARE(words[1], QString("--link"));
        const QString all = DocText("README.md");
        QVERIFY2(all.contains("\n## Trying it without hardware\n"), "the README has no trial");
        const QString section = all.mid(all.indexOf("\n## Trying it without hardware\n") + 1);
        QVERIFY2(section.left(section.indexOf("\n#")).contains(SimCpuId),
                 "the README names the simulator's ID where it says the ID went");

        BoxRecorder boxes;
        sim_ = std::make_unique<SimProcess>(QStringList{"--link", Path("ttyKestrane")});
        QVERIFY(!sim_->Path().isEmpty());
        window_ = kestrane::test::OpenWindow(Path("vsetting.ini"), Path("ttyKestrane"));
        QCOMPARE(window_->Label_ComStat->text(), QString("Port Open"));

        Click(window_->Read_Button);
        QVERIFY2(WaitForStatus("Please Open Excel!"), qPrintable(window_->Label_Stat->text()));

        DialogAnswers dialogs;
        CreateWorkbook(dialogs, "ids");
        Click(window_->Read_Button);
        QVERIFY2(WaitForStatus("Read CPU ID Successfully!"),
                 qPrintable(window_->Label_Stat->text()));
        QCOMPARE(ColumnAByOpenpyxl(Path("ids.xlsx")), QStringList({"CPU ID", SimCpuId}));
        Click(window_->Read_Button);
        QVERIFY2(WaitForStatus("CPU ID Repeat!"), qPrintable(window_->Label_Stat->text()));
        QCOMPARE(ColumnAByOpenpyxl(Path("ids.xlsx")), QStringList({"CPU ID", SimCpuId}));
        QCOMPARE(boxes.Texts(), QStringList());
    }

    void writesTheKeyAndReadsItBack_data() {
        QTest::addColumn<QString>("keyText");
        QTest::newRow("uppercase digits") << CountingKey;
        QTest::newRow("lowercase digits") << CountingKey.toLower();
    }

    void writesTheKeyAndReadsItBack() {
        QFETCH(QString, keyText);
        BoxRecorder boxes;
        StartDeviceAndWindow();
        OpenKeyWorkbook({{"000000000000000000000011", "FF"}, {SimCpuId, keyText}});
        Click(window_->WriteKey_Button);
        QVERIFY2(WaitForStatus("Write Key Successfully!"), qPrintable(window_->Label_Stat->text()));
        QCOMPARE(RecordLines(Record()),
                 QStringList({ReadCpuIdFrame, CountingKeyFrame, ReadKeyFrame}));
        QCOMPARE(boxes.Texts(), QStringList());
    }

    void keyWriteFailures_data() {
        QTest::addColumn<QString>("rowId");
        QTest::addColumn<QString>("keyText");
        QTest::addColumn<QStringList>("simOptions");
        QTest::addColumn<QString>("status");
        QTest::addColumn<QStringList>("frames");
        const QString format = QStringLiteral("Key Format Error! The key must be 64 hex digits.");
        const QStringList onlyRequest{ReadCpuIdFrame};
        QTest::newRow("no key for the ID") << "000000000000000000000011" << CountingKey
                                           << QStringList() << "Write Key Failed!" << onlyRequest;
        QTest::newRow("62 characters")
            << SimCpuId << CountingKey.left(62) << QStringList() << format << onlyRequest;
        QTest::newRow("66 characters")
            << SimCpuId << CountingKey + "20" << QStringList() << format << onlyRequest;
        QTest::newRow("a G") << SimCpuId << "G" + CountingKey.mid(1) << QStringList() << format
                             << onlyRequest;
        QTest::newRow("empty key cell")
            << SimCpuId << QString() << QStringList() << format << onlyRequest;
        QTest::newRow("non-ASCII") << SimCpuId << QString::fromUtf8("ä") + CountingKey.mid(1)
                                   << QStringList() << format << onlyRequest;
        QTest::newRow("device refuses the key")
            << SimCpuId << CountingKey << QStringList({"--key-status", "1"}) << "Read Key Failed!"
            << QStringList({ReadCpuIdFrame, CountingKeyFrame});
        QTest::newRow("device reads back a different key")
            << SimCpuId << CountingKey << QStringList({"--wrong-read-key"}) << "Key Error!"
            << QStringList({ReadCpuIdFrame, CountingKeyFrame, ReadKeyFrame});
    }

    void keyWriteFailures() {
        QFETCH(QString, rowId);
        QFETCH(QString, keyText);
        QFETCH(QStringList, simOptions);
        QFETCH(QString, status);
        BoxRecorder boxes;
        StartDevice(simOptions);
        OpenWindow();
        OpenKeyWorkbook({{rowId, keyText}});
        Click(window_->WriteKey_Button);
        QVERIFY2(WaitForStatus(status), qPrintable(window_->Label_Stat->text()));
        QTest::qWait(100); // nothing more may follow
        QTEST(RecordLines(Record()), "frames");
        QVERIFY(!window_->Timer2.isActive());
        QCOMPARE(boxes.Texts(), QStringList());
    }

    // The resend after an unanswered key frame is the CPU ID request; its answer runs the
    // look-up again, and the key goes out anew and is written once.
    void unansweredKeyFrameRestartsTheChain() {
        BoxRecorder boxes;
        StartDevice({"--silent-key-frames", "1"});
        OpenWindow();
        OpenKeyWorkbook({{SimCpuId, CountingKey}});
        Click(window_->WriteKey_Button);
        QVERIFY(WaitForRecord(Record(), 2));
        QCOMPARE(window_->Label_Stat->text(), QString("Read CPU ID Successfully!"));
        QVERIFY(window_->Timer2.isActive());

        window_->Timer2Timer();
        QVERIFY2(WaitForStatus("Write Key Successfully!"), qPrintable(window_->Label_Stat->text()));
        QCOMPARE(RecordLines(Record()),
                 QStringList({ReadCpuIdFrame, CountingKeyFrame, ReadCpuIdFrame, CountingKeyFrame,
                              ReadKeyFrame}));
        QCOMPARE(window_->Commands.RetryCount(), 0);
        QCOMPARE(boxes.Texts(), QStringList());
    }

    // A production run rehearsed against the simulator: three devices plugged in one after
    // another have their IDs recorded; the keys are filled in outside the tool; in a new
    // session each device is plugged in again and gets its own key.
    void productionRun() {
        BoxRecorder boxes;
        QStringList ids;
        for (const RunDevice &device : RunDevices)
            ids << device.id;
        StartDevice({"--devices", ids.join(',')}, false);
        QCOMPARE(WaitForAnnouncements(1), "device 1 of 3: CPU ID " + ids[0] + ", no key stored");

        OpenWindow();
        {
            DialogAnswers dialogs;
            CreateWorkbook(dialogs, "run");
        }
        for (int k = 0; k < 3; ++k) {
            Click(window_->Read_Button);
            QVERIFY2(WaitForStatus("Read CPU ID Successfully!"),
                     qPrintable(window_->Label_Stat->text()));
            QCOMPARE(PlugInNextDevice(), QString("device %1 of 3: CPU ID %2, no key stored")
                                             .arg((k + 1) % 3 + 1)
                                             .arg(ids[(k + 1) % 3]));
        }
        window_->close();
        window_.reset();
        QStringList sorted = ids;
        sorted.sort();
        QCOMPARE(ColumnAByOpenpyxl(Path("run.xlsx")), QStringList{"CPU ID"} + sorted);

        // A recording workbook made in this session would take every CPU ID: keys are
        // written in a session of their own.
        QString why;
        QVERIFY2(FillKeysByOpenpyxl(Path("run.xlsx"), RunDevices, why), qPrintable(why));
        OpenWindow();
        ChooseKeyWorkbook(Path("run.xlsx"));
        QStringList frames(3, ReadCpuIdFrame);
        for (int k = 0; k < 3; ++k) {
            Click(window_->WriteKey_Button);
            QVERIFY2(WaitForStatus("Write Key Successfully!"),
                     qPrintable(window_->Label_Stat->text()));
            frames << ReadCpuIdFrame << RunDevices[k].keyFrame << ReadKeyFrame;
            QCOMPARE(PlugInNextDevice(), QString("device %1 of 3: CPU ID %2, %3")
                                             .arg((k + 1) % 3 + 1)
                                             .arg(ids[(k + 1) % 3])
                                             .arg(k < 2 ? "no key stored" : "holds a key"));
        }
        window_.reset();
        QCOMPARE(RecordLines(Record()), frames);

        // Once all are done, each device still holds its own key.
        PtyLine line(Path("ttySim"));
        for (const RunDevice &device : RunDevices) {
            QVERIFY(line.Write(Bytes(sim_frames::ReadKey)));
            const std::vector<uint8_t> reply = line.Read(41);
            QCOMPARE(reply.size(), size_t(41));
            QCOMPARE(
                QByteArray(reinterpret_cast<const char *>(reply.data()) + 8, 32).toHex().toUpper(),
                device.key.toLatin1());
            PlugInNextDevice();
        }
        QCOMPARE(boxes.Texts(), QStringList());
    }

    // Creating the open workbook's file anew (the operator agreed to overwrite it) closes the
    // old table: the next devices go into the new file, and nothing is saved beside it.
    void createOverTheOpenWorkbookRecordsIntoTheNewFile() {
        BoxRecorder boxes(BoxAnswer::Yes);
        StartDeviceAndWindow();
        DialogAnswers dialogs;
        CreateWorkbook(dialogs, "record");
        QVERIFY(ReadCpuId("10000000", "Read CPU ID Successfully!"));
        QCOMPARE(window_->Connection.OpenPath(), Path("record.xlsx"));

        Click(window_->Read_CreatExcel);
        QCOMPARE(boxes.Texts(), QStringList("Excel File Exists,Whether To Cover?"));
        QCOMPARE(ColumnAByOpenpyxl(Path("record.xlsx")), QStringList("CPU ID"));
        QVERIFY(ReadCpuId("10000000", "Read CPU ID Successfully!"));
        QVERIFY(ReadCpuId("20000000", "Read CPU ID Successfully!"));

        QCOMPARE(ColumnAByOpenpyxl(Path("record.xlsx")),
                 QStringList({"CPU ID", "10000000", "20000000"}));
        QCOMPARE(SavedBeside(), QStringList());
        QCOMPARE(boxes.Texts(), QStringList("Excel File Exists,Whether To Cover?"));
    }

    void explicitCreateOrOpenEndsTheRedirect_data() {
        QTest::addColumn<QString>("again");
        QTest::addColumn<QStringList>("columnA"); // of record.xlsx at the end
        QTest::newRow("created again") << "create" << QStringList({"CPU ID", "30000000"});
        QTest::newRow("opened again") << "open" << QStringList({"CPU ID", "30000000", "99"});
    }

    // A record saved beside a file another program changed goes on into the new file, until
    // the operator creates or opens the first file again: from then on it takes the records.
    void explicitCreateOrOpenEndsTheRedirect() {
        QFETCH(QString, again);
        BoxRecorder boxes(BoxAnswer::Yes);
        StartDeviceAndWindow();
        DialogAnswers dialogs;
        CreateWorkbook(dialogs, "record");
        QVERIFY(ReadCpuId("10000000", "Read CPU ID Successfully!"));

        // Another program saves the file while the tool has it open.
        NewWorkbook theirs = NewCpuIdWorkbook();
        theirs.SetValue(2, 1, "99");
        theirs.SaveAs(Path("record.xlsx").toStdString());
        QVERIFY(ReadCpuId("20000000", "Read CPU ID Successfully!"));
        QCOMPARE(SavedBeside().size(), 1);
        const QString beside = Path(SavedBeside().first());
        QCOMPARE(boxes.boxes.size(), 1);
        QVERIFY2(boxes.boxes[0].text.contains(beside), qPrintable(boxes.boxes[0].text));
        QVERIFY(ReadCpuId("25000000", "Read CPU ID Successfully!"));
        const QStringList besideIds{"CPU ID", "10000000", "20000000", "25000000"};
        QCOMPARE(ColumnAByOpenpyxl(beside), besideIds);

        if (again == "create") {
            Click(window_->Read_CreatExcel);
        } else {
            dialogs.answers["OpenDialog2"] = Path("record.xlsx");
            Click(window_->Read_OpenExcel);
            QCOMPARE(window_->Label_Stat->text(), QString("File Already Open!"));
        }
        QVERIFY(ReadCpuId("30000000", "Read CPU ID Successfully!"));
        QCOMPARE(window_->Connection.OpenPath(), Path("record.xlsx"));

        QTEST(ColumnAByOpenpyxl(Path("record.xlsx")), "columnA");
        QCOMPARE(ColumnAByOpenpyxl(beside), besideIds);
        QCOMPARE(SavedBeside(), QStringList(QFileInfo(beside).fileName()));
        QCOMPARE(boxes.boxes.size(), again == "create" ? 2 : 1);
    }

    void failedRecordSaysTheIdWasNotRecorded_data() {
        QTest::addColumn<QString>("failure");
        QTest::newRow("the save fails") << "save";
        QTest::newRow("the workbook cannot be opened") << "open";
    }

    // The box tells why; the status line must not claim success, and a retry once the cause
    // is gone records the ID.
    void failedRecordSaysTheIdWasNotRecorded() {
        QFETCH(QString, failure);
        BoxRecorder boxes;
        StartDeviceAndWindow();
        DialogAnswers dialogs;
        CreateWorkbook(dialogs, "record");
        QVERIFY(ReadCpuId("10000000", "Read CPU ID Successfully!"));
        const QByteArray before = ReadFile(Path("record.xlsx"));

        const QString file = Path("record.xlsx");
        if (failure == "save") {
            window_->Connection.ExcelBook()->SetBeforeRenameHook(
                [file] { throw WorkbookError(file.toStdString(), "the disk is full"); });
        } else {
            window_->Connection.CloseWorkbook();
            QFile::rename(file, Path("kept.xlsx"));
            QFile damaged(file);
            QVERIFY(damaged.open(QIODevice::WriteOnly));
            damaged.write("not a workbook");
        }
        QVERIFY(ReadCpuId("20000000", "CPU ID Not Recorded!"));
        QCOMPARE(boxes.boxes.size(), 1);
        QVERIFY2(boxes.boxes[0].text.contains(file), qPrintable(boxes.boxes[0].text));

        if (failure == "save") {
            QCOMPARE(ReadFile(file), before);
            window_->Connection.ExcelBook()->SetBeforeRenameHook({});
        } else {
            QVERIFY(QFile::remove(file));
            QVERIFY(QFile::rename(Path("kept.xlsx"), file));
        }
        QVERIFY(ReadCpuId("20000000", "Read CPU ID Successfully!"));
        QCOMPARE(ColumnAByOpenpyxl(file), QStringList({"CPU ID", "10000000", "20000000"}));
        QCOMPARE(boxes.boxes.size(), 1);
    }

    void writeKeyWithoutAKeyWorkbook() {
        BoxRecorder boxes;
        StartDeviceAndWindow();
        Click(window_->WriteKey_Button);
        QCOMPARE(window_->Label_Stat->text(), QString("Please Open Excel!"));
        QTest::qWait(100);
        QCOMPARE(RecordLines(Record()), QStringList());
    }

    void keyWorkbookNeverBecomesARecordingWorkbook() {
        BoxRecorder boxes;
        StartDeviceAndWindow();
        DialogAnswers dialogs;
        CreateWorkbook(dialogs, "record");
        OpenKeyWorkbook({{SimCpuId, CountingKey}});
        const QByteArray keysBefore = ReadFile(Path("keys.xlsx"));

        Click(window_->WriteKey_Button);
        QVERIFY2(WaitForStatus("Read CPU ID Successfully!"),
                 qPrintable(window_->Label_Stat->text()));
        QCOMPARE(ReadFile(Path("keys.xlsx")), keysBefore);
        QCOMPARE(window_->Connection.OpenPath(), Path("record.xlsx"));
        QCOMPARE(ColumnAByOpenpyxl(Path("record.xlsx")), QStringList({"CPU ID", SimCpuId}));
        QCOMPARE(RecordLines(Record()), QStringList{ReadCpuIdFrame});
    }
};

QTEST_MAIN(TestE2eProvisioning)
#include "tst_e2e_provisioning.moc"
