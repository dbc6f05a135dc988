// The workbook buttons and the closing of the window, from the window offscreen, with the
// file dialogs and message boxes answered by the test; the files on disk after each step.

#include "app/Main.h"
#include "tests/common/box_recorder.h"
#include "tests/common/dialog_answers.h"
#include "tests/common/test_files.h"

#include <QFile>
#include <QTemporaryDir>
#include <QTest>

using namespace kestrane;
using kestrane::test::BoxRecorder;
using kestrane::test::DialogAnswers;
using kestrane::test::ReadFile;

namespace {

// Opens the file afresh, so the text comes from disk and not from the workbook the window holds;
// an edit that was not saved does not show here.
std::string CellText(const QString &path, uint32_t row, uint32_t col) {
    Workbook book(path.toStdString());
    return book.ActiveSheet().Cell(row, col).text;
}

} // namespace

// Qt Test runs each private slot as a test, with init() before and cleanup() after it, once for
// each row of a matching _data function. The window is new for each test, but dir_ lives for the
// whole run.
class TestWindowWorkbooks : public QObject {
    Q_OBJECT

    QTemporaryDir dir_;
    // Declared after dir_, so it is destroyed before the directory is removed.
    std::unique_ptr<TKestrane_Encypt> window_;

    // The file need not exist; the tests also use this for paths that must be missing.
    QString Path(const QString &name) const { return dir_.filePath(name); }
    void Click(QAbstractButton *button) { QTest::mouseClick(button, Qt::LeftButton); }

    // "Create Excel" makes cpu.xlsx, then the given dialog's button opens it.
    void CreateAndOpenCpuWorkbook(DialogAnswers &dialogs, const QString &dialog,
                                  QAbstractButton *openButton) {
        // Creating adds ".xlsx" to the chosen name, so the save answer is "cpu" while the open
        // answer needs the full "cpu.xlsx".
        dialogs.answers["SaveDialog"] = Path("cpu");
        dialogs.answers[dialog] = Path("cpu.xlsx");
        Click(window_->Read_CreatExcel);
        Click(openButton);
        QVERIFY(window_->Connection.WorkbookOpen());
    }

private slots:
    void init() {
        window_ = std::make_unique<TKestrane_Encypt>(nullptr, Path("vsetting.ini"));
        // A cpu.xlsx left by the test before would make "Create Excel" ask about replacing it, and
        // would break the check that cancelling leaves no workbook behind.
        for (const QString &name : QDir(dir_.path()).entryList({"*.xlsx"}))
            QFile::remove(Path(name));
    }
    // The test's own DialogAnswers and BoxRecorder are gone by now, so the window is destroyed
    // with no test handler installed.
    void cleanup() { window_.reset(); }

    void createMakesACpuIdWorkbookWithTheNameDoubledWhereNeeded_data() {
        QTest::addColumn<QString>("chosen");
        QTest::addColumn<QString>("file");
        QTest::newRow("plain name") << "cpu"
                                    << "cpu.xlsx";
        // The extension is added without a look at the name, so "cpu.xlsx" gives "cpu.xlsx.xlsx".
        QTest::newRow("name ending in .xlsx") << "cpu.xlsx"
                                              << "cpu.xlsx.xlsx";
    }

    void createMakesACpuIdWorkbookWithTheNameDoubledWhereNeeded() {
        QFETCH(QString, chosen);
        QFETCH(QString, file);
        DialogAnswers dialogs;
        BoxRecorder boxes;
        dialogs.answers["SaveDialog"] = Path(chosen);
        Click(window_->Read_CreatExcel);
        QVERIFY2(boxes.Texts().isEmpty(), qPrintable(boxes.Texts().join("|")));
        QCOMPARE(window_->windowTitle(), "Kestrane Encryption Software - " + Path(file));
        QCOMPARE(window_->Label_Stat->text(), QString());
        // Creating writes the file with its headings in row 1 but leaves no workbook open; that
        // takes a second click on an open button.
        QVERIFY(!window_->Connection.WorkbookOpen());
        QCOMPARE(CellText(Path(file), 1, 1), std::string("CPU ID"));
        QCOMPARE(CellText(Path(file), 1, 2), std::string("Key Value"));
    }

    // The answer travels as an int and is cast back to BoxAnswer in the test.
    void createAsksBeforeReplacingAnExistingFile_data() {
        QTest::addColumn<int>("answer");
        QTest::addColumn<bool>("replaced");
        QTest::newRow("yes") << int(BoxAnswer::Yes) << true;
        QTest::newRow("no") << int(BoxAnswer::No) << false;
    }

    void createAsksBeforeReplacingAnExistingFile() {
        QFETCH(int, answer);
        QFETCH(bool, replaced);
        DialogAnswers dialogs;
        dialogs.answers["SaveDialog"] = Path("cpu");
        {
            // The inner scope takes this recorder off the shared handler before the second one is
            // installed. No question is expected here, since cpu.xlsx does not exist yet.
            BoxRecorder first;
            Click(window_->Read_CreatExcel);
        }
        Workbook book(Path("cpu.xlsx").toStdString());
        // Marks the file just below the headings: a replaced file reads empty at this cell, a kept
        // one still reads "0A".
        book.ActiveSheet().SetValue(2, 1, "0A");
        book.Save();
        // Taken after Save(), so that a later difference can come only from the second click.
        const QByteArray before = ReadFile(Path("cpu.xlsx"));

        BoxRecorder boxes(static_cast<BoxAnswer>(answer));
        Click(window_->Read_CreatExcel);
        QCOMPARE(boxes.Texts(), QStringList("Excel File Exists,Whether To Cover?"));
        QCOMPARE(boxes.boxes[0].caption, QString("Notice"));
        QCOMPARE(boxes.boxes[0].icon, BoxIcon::Question);
        QCOMPARE(boxes.boxes[0].buttons, BoxButtons::YesNo);
        QVERIFY(boxes.boxes[0].owned);
        // One comparison serves both rows: after "no" the bytes must be the same, after "yes" they
        // must differ.
        QCOMPARE(ReadFile(Path("cpu.xlsx")) == before, !replaced);
        QCOMPARE(CellText(Path("cpu.xlsx"), 2, 1), std::string(replaced ? "" : "0A"));
    }

    // No answers are set, so each of the three dialogs is cancelled.
    void cancelledDialogsChangeNothing() {
        DialogAnswers dialogs;
        BoxRecorder boxes;
        const QString title = window_->windowTitle();
        Click(window_->Read_CreatExcel);
        Click(window_->Read_OpenExcel);
        Click(window_->Open_Button);
        // The order follows the clicks and so pins which button asks which dialog: Read_OpenExcel
        // asks OpenDialog2, Open_Button asks OpenDialog.
        QCOMPARE(dialogs.asked, QStringList({"SaveDialog", "OpenDialog2", "OpenDialog"}));
        QCOMPARE(window_->windowTitle(), title);
        QCOMPARE(window_->Label_Stat->text(), QString());
        QVERIFY(QDir(dir_.path()).entryList({"*.xlsx"}).isEmpty());
        QCOMPARE(boxes.Texts(), QStringList());
    }

    // Qt Test calls this before init() has made a window, so the rows carry object names, not
    // pointers; the test looks the button up by name.
    void openEitherWayForgetsTheOtherRole_data() {
        QTest::addColumn<QString>("button");
        QTest::addColumn<QString>("dialog");
        QTest::addColumn<QString>("other");
        QTest::newRow("recording workbook") << "Read_OpenExcel"
                                            << "OpenDialog2"
                                            << "OpenDialog";
        QTest::newRow("key workbook") << "Open_Button"
                                      << "OpenDialog"
                                      << "OpenDialog2";
    }

    void openEitherWayForgetsTheOtherRole() {
        QFETCH(QString, button);
        QFETCH(QString, dialog);
        QFETCH(QString, other);
        DialogAnswers dialogs;
        BoxRecorder boxes;
        dialogs.answers["SaveDialog"] = Path("cpu");
        Click(window_->Read_CreatExcel);
        // Both dialogs get a name first, so that the reset of the other one can be seen.
        window_->OpenDialog.FileName = window_->OpenDialog2.FileName = Path("elsewhere.xlsx");

        dialogs.answers[dialog] = Path("cpu.xlsx");
        Click(window_->findChild<QPushButton *>(button));
        QCOMPARE(boxes.Texts(), QStringList());
        QVERIFY(window_->Connection.WorkbookOpen());
        QCOMPARE(window_->Connection.OpenPath(), Path("cpu.xlsx"));
        QCOMPARE(window_->Label_Stat->text(), QString("File Already Open!"));
        QCOMPARE(window_->windowTitle(), "Kestrane Encryption Software - " + Path("cpu.xlsx"));
        FileDialog *otherDialog =
            other == "OpenDialog" ? &window_->OpenDialog : &window_->OpenDialog2;
        // The forgotten name becomes the text "0", not an empty string.
        QCOMPARE(otherDialog->FileName, QString("0"));
    }

    void openingAMissingFileClosesTheOpenOneFirst() {
        DialogAnswers dialogs;
        BoxRecorder boxes;
        CreateAndOpenCpuWorkbook(dialogs, "OpenDialog2", window_->Read_OpenExcel);
        // Changes the workbook in memory and does not save it; "0B" can reach the disk only
        // through the window's own closing of the file.
        window_->Connection.ExcelSheet()->SetValue(2, 1, "0B");

        // Set after the first open, because that open itself puts "0" here. The failed open below
        // must leave this name alone.
        window_->OpenDialog.FileName = Path("elsewhere.xlsx");
        dialogs.answers["OpenDialog2"] = Path("missing.xlsx");
        Click(window_->Read_OpenExcel);
        QCOMPARE(window_->Label_Stat->text(), QString("File Not Exists!"));
        QVERIFY(!window_->Connection.WorkbookOpen());
        QCOMPARE(window_->OpenDialog.FileName, Path("elsewhere.xlsx"));
        // The workbook that was open was saved on its way out.
        QCOMPARE(CellText(Path("cpu.xlsx"), 2, 1), std::string("0B"));
        QCOMPARE(boxes.Texts(), QStringList());
    }

    void reopeningTheOpenFileSavesItAndOpensItAgain() {
        DialogAnswers dialogs;
        BoxRecorder boxes;
        CreateAndOpenCpuWorkbook(dialogs, "OpenDialog", window_->Open_Button);
        window_->Connection.ExcelSheet()->SetValue(2, 1, "0C");
        // The first open already left "File Already Open!", so without clearing it the check below
        // would pass even if the second open set nothing.
        window_->SetStatus(QString());
        Click(window_->Open_Button);
        QVERIFY(window_->Connection.WorkbookOpen());
        QCOMPARE(window_->Label_Stat->text(), QString("File Already Open!"));
        // The edit must be in the file and also in the workbook opened again from it.
        QCOMPARE(CellText(Path("cpu.xlsx"), 2, 1), std::string("0C"));
        QCOMPARE(window_->Connection.ExcelSheet()->Cell(2, 1).text, std::string("0C"));
    }

    void aDamagedFileIsRefusedWithItsName() {
        DialogAnswers dialogs;
        BoxRecorder boxes;
        QFile bad(Path("bad.xlsx"));
        QVERIFY(bad.open(QIODevice::WriteOnly));
        bad.write("this is not a workbook");
        // Closing writes out the buffered bytes before the window reads the file.
        bad.close();
        dialogs.answers["OpenDialog"] = Path("bad.xlsx");
        Click(window_->Open_Button);
        QCOMPARE(boxes.boxes.size(), 1);
        QVERIFY2(boxes.boxes[0].text.contains(Path("bad.xlsx")), qPrintable(boxes.boxes[0].text));
        QVERIFY(!window_->Connection.WorkbookOpen());
        // A refused file must keep its bytes.
        QCOMPARE(ReadFile(Path("bad.xlsx")), QByteArray("this is not a workbook"));
        // Still as it was at the start: a successful open would have put "0" here.
        QCOMPARE(window_->OpenDialog2.FileName, QString());
    }

    void closingTheWindowSavesTheOpenWorkbook() {
        DialogAnswers dialogs;
        BoxRecorder boxes;
        CreateAndOpenCpuWorkbook(dialogs, "OpenDialog2", window_->Read_OpenExcel);
        window_->Connection.ExcelSheet()->SetValue(2, 1, "0D");
        window_->show();
        // close() returns true when the window accepts being closed. The checks below still use
        // window_, so closing must not delete the object, and the saving must happen during the
        // close, not in the destructor.
        QVERIFY(window_->close());
        QVERIFY(!window_->Connection.WorkbookOpen());
        QCOMPARE(CellText(Path("cpu.xlsx"), 2, 1), std::string("0D"));
        QCOMPARE(boxes.Texts(), QStringList());
    }

    // A failed save must not keep the window open: one box tells of it, the workbook is let go,
    // and the file on disk keeps its former bytes.
    void closingTheWindowTellsWhenTheWorkbookCannotBeSaved() {
        DialogAnswers dialogs;
        BoxRecorder boxes;
        CreateAndOpenCpuWorkbook(dialogs, "OpenDialog2", window_->Read_OpenExcel);
        const QByteArray before = ReadFile(Path("cpu.xlsx"));
        window_->Connection.ExcelSheet()->SetValue(2, 1, "0E");
        // The hook throws in the middle of the save, which stands in for a full disk without
        // needing one.
        window_->Connection.ExcelBook()->SetBeforeRenameHook(
            [] { throw std::runtime_error("disk full"); });
        window_->show();
        QVERIFY(window_->close());
        QCOMPARE(boxes.boxes.size(), 1);
        // This box is shown without a parent window, unlike the question about replacing a file.
        QVERIFY(!boxes.boxes[0].owned);
        QVERIFY(!window_->Connection.WorkbookOpen());
        QCOMPARE(ReadFile(Path("cpu.xlsx")), before);
    }
};

// The moc output is included below because the Q_OBJECT class is defined in this source file and
// not in a header.
QTEST_MAIN(TestWindowWorkbooks)
#include "tst_window_workbooks.moc"
