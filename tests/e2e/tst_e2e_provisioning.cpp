// Recording CPU IDs and writing keys from the window (offscreen) against the device
// simulator: the workbook files on disk and the frames the device received.

#include "Main.h"
#include "box_recorder.h"
#include "dialog_answers.h"
#include "sim_harness.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

using namespace kestrane;
using kestrane::test::BoxRecorder;
using kestrane::test::DialogAnswers;
using kestrane::testing::SimProcess;
using kestrane::testing::RecordLines;
using kestrane::testing::SimWaitMs;

namespace {

const QString SimCpuId = QStringLiteral("1A2B3C4D5E6F708192A3B4C5");
const QString ReadCpuIdFrame = QStringLiteral("6801010195EC00010110");
const QString ReadKeyFrame = QStringLiteral("6804010095EA00010110");
// The key 00 01 02 .. 1F and its key frame as the device receives it.
const QString CountingKey =
    QStringLiteral("000102030405060708090A0B0C0D0E0F101112131415161718191A1B1C1D1E1F");
const QString CountingKeyFrame = QStringLiteral("6803010195DA0020") + CountingKey + "10";

QByteArray ReadFile(const QString &path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Column A of the active sheet as Debian's openpyxl reads it, or an empty list with a
// skip when openpyxl is not there.
QStringList ColumnAByOpenpyxl(const QString &path) {
    QProcess python;
    python.start("/usr/bin/python3",
                 {"-c", "import sys, openpyxl\n"
                        "ws = openpyxl.load_workbook(sys.argv[1]).active\n"
                        "for (v,) in ws.iter_rows(min_col=1, max_col=1, values_only=True):\n"
                        "    print('' if v is None else v)\n",
                  path});
    if (!python.waitForFinished(60000) || python.exitCode() != 0)
        return {"<openpyxl failed: " + QString::fromLocal8Bit(python.readAllStandardError()) + ">"};
    return QString::fromUtf8(python.readAllStandardOutput()).split('\n', Qt::SkipEmptyParts);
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
    void StartDevice(QStringList options = {}) {
        sim_.reset();
        QFile::remove(Record());
        sim_ = std::make_unique<SimProcess>(options << "--link" << Path("ttySim") << "--record"
                                                    << Record() << "--quiet");
        QVERIFY(!sim_->Path().isEmpty());
    }

    void OpenWindow() {
        window_ = std::make_unique<TKestrane_Encypt>(nullptr, Path("vsetting.ini"));
        window_->Timer2.setInterval(24 * 3600 * 1000); // ticks are driven by the test
        window_->show();
        window_->COM_Choice->setEditText(Path("ttySim"));
        QTest::mouseClick(window_->COM_Button, Qt::LeftButton);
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
        DialogAnswers dialogs;
        dialogs.answers["OpenDialog"] = Path("keys.xlsx");
        QTest::mouseClick(window_->Open_Button, Qt::LeftButton);
        QCOMPARE(window_->Label_Stat->text(), QString("File Already Open!"));
    }

    void Click(QAbstractButton *button) { QTest::mouseClick(button, Qt::LeftButton); }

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
        StartDevice();
        OpenWindow();
        DialogAnswers dialogs;
        dialogs.answers["SaveDialog"] = Path("record");
        Click(window_->Read_CreatExcel);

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

    void writesTheKeyAndReadsItBack_data() {
        QTest::addColumn<QString>("keyText");
        QTest::newRow("uppercase digits") << CountingKey;
        QTest::newRow("lowercase digits") << CountingKey.toLower();
    }

    void writesTheKeyAndReadsItBack() {
        QFETCH(QString, keyText);
        BoxRecorder boxes;
        StartDevice();
        OpenWindow();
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
        QTest::newRow("no key for the ID") << "000000000000000000000011" << CountingKey << QStringList() << "Write Key Failed!"
                                           << onlyRequest;
        QTest::newRow("62 characters") << SimCpuId << CountingKey.left(62) << QStringList() << format
                                       << onlyRequest;
        QTest::newRow("66 characters") << SimCpuId << CountingKey + "20" << QStringList() << format
                                       << onlyRequest;
        QTest::newRow("a G") << SimCpuId << "G" + CountingKey.mid(1) << QStringList() << format
                             << onlyRequest;
        QTest::newRow("empty key cell") << SimCpuId << QString() << QStringList() << format
                                        << onlyRequest;
        QTest::newRow("non-ASCII") << SimCpuId << QString::fromUtf8("ä") + CountingKey.mid(1)
                                   << QStringList() << format << onlyRequest;
        QTest::newRow("device refuses the key")
            << SimCpuId << CountingKey << QStringList({"--key-status", "1"}) << "Read Key Failed!"
            << QStringList({ReadCpuIdFrame, CountingKeyFrame});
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

    void writeKeyWithoutAKeyWorkbook() {
        BoxRecorder boxes;
        StartDevice();
        OpenWindow();
        Click(window_->WriteKey_Button);
        QCOMPARE(window_->Label_Stat->text(), QString("Please Open Excel!"));
        QTest::qWait(100);
        QCOMPARE(RecordLines(Record()), QStringList());
    }

    void keyWorkbookNeverBecomesARecordingWorkbook() {
        BoxRecorder boxes;
        StartDevice();
        OpenWindow();
        DialogAnswers dialogs;
        dialogs.answers["SaveDialog"] = Path("record");
        Click(window_->Read_CreatExcel);
        OpenKeyWorkbook({{SimCpuId, CountingKey}});
        const QByteArray keysBefore = ReadFile(Path("keys.xlsx"));

        Click(window_->WriteKey_Button);
        QVERIFY2(WaitForStatus("Read CPU ID Successfully!"), qPrintable(window_->Label_Stat->text()));
        QCOMPARE(ReadFile(Path("keys.xlsx")), keysBefore);
        QCOMPARE(window_->Connection.OpenPath(), Path("record.xlsx"));
        QCOMPARE(ColumnAByOpenpyxl(Path("record.xlsx")), QStringList({"CPU ID", SimCpuId}));
        QCOMPARE(RecordLines(Record()), QStringList{ReadCpuIdFrame});
    }
};

QTEST_MAIN(TestE2eProvisioning)
#include "tst_e2e_provisioning.moc"
