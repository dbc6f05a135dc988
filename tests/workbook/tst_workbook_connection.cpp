// The workbook connection: making CPU ID workbooks, opening, reopening and closing the one
// open workbook, what the operator is told, and the files on disk after each step.

#include "tests/common/recording_operator.h"
#include "tests/workbook/workbook_test_support.h"
#include "workbook/workbook_connection.h"
#include "workbook/workbook_error.h"
#include "workbook/xlsx_workbook.h"

#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>
#include <csignal>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

using kestrane::BoxButtons;
using kestrane::BoxIcon;
using kestrane::Workbook;
using kestrane::WorkbookConnection;
using kestrane::WorkbookError;
using kestrane::test::RecordingOperator;
namespace fs = std::filesystem;
namespace kt = kestrane::test;

namespace {

QString Name(const fs::path &path) {
    return QString::fromStdString(path.string());
}

// Opens the file anew for each call, so it reads what was saved, not the workbook a connection has
// in memory.
std::string CellText(const fs::path &path, uint32_t row, uint32_t col) {
    return Workbook(path).ActiveSheet().Cell(row, col).text;
}

QString Caption(const fs::path &path) {
    return WorkbookConnection::CaptionPrefix + Name(path);
}

// Makes the next save of the open workbook fail as a full disk would.
void FailSaves(WorkbookConnection &connection) {
    // The path is copied into the hook, because the hook runs long after this function has
    // returned. It stays set, so each further save of this workbook object fails too.
    const fs::path file = connection.ExcelBook()->Path();
    connection.ExcelBook()->SetBeforeRenameHook(
        [file] { throw WorkbookError(file, "the disk is full"); });
}

} // namespace

// Each slot starts from the same two files made by init and drives one connection through its
// public calls. Afterwards it compares the connection's state, the operator's boxes, statuses and
// caption, and the folder.
class TestWorkbookConnection : public QObject {
    Q_OBJECT

    QTemporaryDir dir_;
    fs::path Folder() const { return dir_.path().toStdString(); }
    fs::path First() const { return Folder() / "first.xlsx"; }
    fs::path Second() const { return Folder() / "second.xlsx"; }

private slots:
    // Runs before each data row: first.xlsx has 10 and 20 in rows 2 and 3, second.xlsx has 30 in
    // row 2, and there are no keys. Later checks rely on these cells.
    void init() {
        QVERIFY(dir_.isValid());
        kt::MakeCpuIdWorkbook(First(), {"10", "20"});
        kt::MakeCpuIdWorkbook(Second(), {"30"});
    }
    // The folder must really be empty afterwards, as several tests compare its full listing and a
    // leftover would fail the next one.
    void cleanup() {
        for (const auto &entry : fs::directory_iterator(Folder()))
            fs::remove_all(entry.path());
    }

    void createWritesTheCpuIdLayout() {
        // The doubled extension must survive: the path is used as given, with nothing added or cut
        // off.
        const fs::path path = Folder() / "new.xlsx.xlsx";
        RecordingOperator ui;
        WorkbookConnection connection(ui);
        connection.CreateWorkbook(Name(path));

        QCOMPARE(ui.caption, Caption(path));
        QVERIFY(ui.statuses.isEmpty());
        QVERIFY(ui.boxes.empty());
        // Creating writes the file and sets the caption, but does not open the workbook; that
        // takes a separate OpenWorkbook call.
        QVERIFY(!connection.WorkbookOpen());
        const Workbook book(path);
        QCOMPARE(book.ActiveSheet().UsedRowCount(), 1u);
        QCOMPARE(book.ActiveSheet().Cell(1, 1).text, "CPU ID");
        QCOMPARE(book.ActiveSheet().Cell(1, 2).text, "Key Value");
        // Widths and column styles are looked up in the raw sheet part, as the cells read above
        // say nothing about them.
        const QString xml =
            QString::fromStdString(kt::EntryContent(path, "xl/worksheets/sheet1.xml"));
        QVERIFY2(xml.contains(QRegularExpression("<col min=\"1\" max=\"1\" width=\"40.71[^>]* "
                                                 "style=\"1\"")),
                 qPrintable(xml));
        QVERIFY2(xml.contains(QRegularExpression("<col min=\"2\" max=\"2\" width=\"80.71[^>]* "
                                                 "style=\"1\"")),
                 qPrintable(xml));
        // 16384 is the number of columns in a sheet, so together with the two checks above the
        // whole width has style 1, not just the two columns in use.
        QVERIFY2(xml.contains(QRegularExpression("<col min=\"3\" max=\"16384\"[^>]* style=\"1\"")),
                 qPrintable(xml));
        // Number format 49 is the built-in text format. Without it a spreadsheet program would
        // turn a typed ID such as 1E4 into a number.
        const QString styles = QString::fromStdString(kt::EntryContent(path, "xl/styles.xml"));
        QVERIFY2(styles.contains(QRegularExpression("<xf numFmtId=\"49\"")), qPrintable(styles));
    }

    // The operator agreed to overwrite: the old file gives way to a complete new one, and the
    // open workbook is not touched.
    void createOverAnExistingFileWhileAnotherIsOpen() {
        RecordingOperator ui;
        WorkbookConnection connection(ui);
        connection.OpenWorkbook(Name(Second()));
        connection.CreateWorkbook(Name(First()));

        QCOMPARE(Workbook(First()).ActiveSheet().UsedRowCount(), 1u);
        // The exact listing also shows that no temporary file is left behind.
        QCOMPARE(kt::FolderListing(Folder()),
                 (std::vector<std::string>{"first.xlsx", "second.xlsx"}));
        QVERIFY(connection.WorkbookOpen());
        QCOMPARE(connection.OpenPath(), Name(Second()));
        QCOMPARE(connection.ExcelSheet()->Cell(2, 1).text, "30");
        // The caption goes to the file just created, while the open path and the sheet still
        // belong to the second workbook.
        QCOMPARE(ui.caption, Caption(First()));
        QCOMPARE(ui.status, "File Already Open!");
    }

    void createOverTheOpenWorkbooksFile_data() {
        QTest::addColumn<bool>("saves");
        QTest::newRow("saved and closed first") << true;
        QTest::newRow("cannot be saved") << false;
    }

    // Its file is about to be replaced: the open workbook is saved and closed first, so that
    // its old table takes no more records. When it cannot be saved, nothing is replaced.
    void createOverTheOpenWorkbooksFile() {
        QFETCH(bool, saves);
        RecordingOperator ui;
        WorkbookConnection connection(ui);
        connection.OpenWorkbook(Name(First()));
        // An unsaved change is needed, so that closing the workbook first really has to save and
        // the failing hook comes into play.
        connection.ExcelSheet()->SetValue(2, 2, "typed");
        if (!saves)
            FailSaves(connection);
        const std::string before = kt::ReadBytes(First());

        connection.CreateWorkbook(Name(First()));
        // Opposite outcomes: a successful save closes the workbook, a failed one leaves it open.
        QCOMPARE(connection.WorkbookOpen(), !saves);
        QCOMPARE(kt::FolderListing(Folder()),
                 (std::vector<std::string>{"first.xlsx", "second.xlsx"}));
        if (saves) {
            QVERIFY(ui.boxes.empty());
            // Just the header is left, so the value typed into row 2 went with the old table
            // although it was saved before.
            QCOMPARE(Workbook(First()).ActiveSheet().UsedRowCount(), 1u);
            QCOMPARE(ui.caption, Caption(First()));
            return;
        }
        // The failed save must cost nothing: the file keeps its bytes and the open workbook keeps
        // the typed value.
        QCOMPARE(kt::ReadBytes(First()), before);
        QCOMPARE(connection.ExcelSheet()->Cell(2, 2).text, "typed");
        QCOMPARE(ui.boxes.size(), 1);
        QVERIFY2(ui.boxes[0].text.contains(Name(First()) + " was not created"),
                 qPrintable(ui.boxes[0].text));
        QVERIFY2(ui.boxes[0].text.contains("the disk is full"), qPrintable(ui.boxes[0].text));
    }

    void createThatCannotWriteChangesNothing() {
        const fs::path path = Folder() / "missing folder" / "new.xlsx";
        RecordingOperator ui;
        WorkbookConnection connection(ui);
        ui.caption = "before";
        // A target that cannot be written raises an exception, the caption stays as it was, and
        // the missing folder is not created on the way.
        kt::VerifyFailure([&] { connection.CreateWorkbook(Name(path)); }, path, "");
        QCOMPARE(ui.caption, "before");
        QVERIFY(!fs::exists(path.parent_path()));
    }

    void createWhenTheWriterCannotStartSaysSoAndWritesNothing() {
        const fs::path path = Folder() / "unstarted.xlsx";
        // The variable belongs to the whole process, so its old value is kept to be put back.
        const QByteArray tmp = qgetenv("TMPDIR");
        // Points temporary files at a folder that does not exist, so the failure comes before the
        // target is touched. It is told in a box and not thrown, unlike the missing target folder
        // above.
        qputenv("TMPDIR", (Folder() / "no temporary folder").string().c_str());
        RecordingOperator ui;
        WorkbookConnection connection(ui);
        ui.caption = "before";
        connection.CreateWorkbook(Name(path));
        // Restored before the first check, since a failing QCOMPARE returns at once and would
        // leave later tests with the bad folder. A null array means the variable was not set,
        // which differs from set but empty.
        if (tmp.isNull())
            qunsetenv("TMPDIR");
        else
            qputenv("TMPDIR", tmp);
        QCOMPARE(ui.boxes.size(), 1);
        QCOMPARE(ui.boxes[0].text, QString("Start Excel Error,May Not Install Excel."));
        QCOMPARE(ui.boxes[0].caption, QString("Prompt"));
        QCOMPARE(ui.boxes[0].icon, BoxIcon::Error);
        QVERIFY(ui.boxes[0].plain);
        QCOMPARE(ui.caption, "before");
        QVERIFY(!fs::exists(path));
    }

    void open_data() {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<bool>("opens");
        QTest::addColumn<QString>("status");
        QTest::newRow("workbook") << "workbook" << true << "File Already Open!";
        QTest::newRow("missing file") << "missing" << false << "File Not Exists!";
        QTest::newRow("folder") << "folder" << false << "File Not Exists!";
        QTest::newRow("the name \"0\"") << "zero" << false << "File Not Exists!";
        QTest::newRow("link to a workbook") << "link" << true << "File Already Open!";
    }

    void open() {
        QFETCH(QString, kind);
        QFETCH(bool, opens);
        QFETCH(QString, status);
        fs::path path = First();
        if (kind == "missing")
            path = Folder() / "missing.xlsx";
        if (kind == "folder") {
            path = Folder() / "folder.xlsx";
            fs::create_directory(path);
        }
        if (kind == "zero")
            path = "0"; // relative, as a reset dialog holds it
        // The connection keeps the name it was given: caption and open path show the link, not the
        // file behind it.
        if (kind == "link") {
            path = Folder() / "link.xlsx";
            fs::create_symlink(First(), path);
        }
        RecordingOperator ui;
        WorkbookConnection connection(ui);
        connection.OpenWorkbook(Name(path));

        QCOMPARE(connection.WorkbookOpen(), opens);
        QCOMPARE(ui.status, status);
        QVERIFY(ui.boxes.empty());
        // With nothing opened the caption was never set, so it is still empty.
        QCOMPARE(ui.caption, opens ? Caption(path) : QString());
        QCOMPARE(connection.OpenPath(), opens ? Name(path) : QString());
        QCOMPARE(connection.ExcelSheet() != nullptr, opens);
        if (opens)
            QCOMPARE(connection.ExcelSheet()->Cell(3, 1).text, "20");
    }

    void openADamagedFileThrows() {
        const fs::path path = Folder() / "old.xlsx";
        // 512 bytes that make an existing file but no xlsx package, so opening gets past the check
        // for existence and fails on reading.
        kt::WriteBytes(path,
                       std::string("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8) + std::string(504, '\0'));
        RecordingOperator ui;
        WorkbookConnection connection(ui);
        connection.OpenWorkbook(Name(First()));
        // Drops the message from the first opening, so the check below sees only what the damaged
        // file caused.
        ui.statuses.clear();

        kt::VerifyFailure([&] { connection.OpenWorkbook(Name(path)); }, path, "");
        // The first workbook was closed before the damaged file was read, so after the exception
        // none is open. The caption still names the first one, as it changes only on success.
        QVERIFY(!connection.WorkbookOpen());
        QVERIFY(ui.statuses.isEmpty());
        QCOMPARE(ui.caption, Caption(First()));
    }

    // The save comes before the look at the next file, so even a missing file leaves the first
    // workbook saved and closed.
    void openSavesAndClosesTheOpenWorkbookFirst_data() {
        QTest::addColumn<QString>("next");
        QTest::addColumn<bool>("opens");
        QTest::newRow("another workbook") << "second" << true;
        QTest::newRow("the open workbook again") << "first" << true;
        QTest::newRow("a missing file") << "missing" << false;
    }

    void openSavesAndClosesTheOpenWorkbookFirst() {
        QFETCH(QString, next);
        QFETCH(bool, opens);
        const fs::path path = next == "second"  ? Second()
                              : next == "first" ? First()
                                                : Folder() / "missing.xlsx";
        RecordingOperator ui;
        WorkbookConnection connection(ui);
        connection.OpenWorkbook(Name(First()));
        connection.ExcelSheet()->SetValue(2, 2, "typed");

        connection.OpenWorkbook(Name(path));
        QCOMPARE(CellText(First(), 2, 2), "typed");
        QCOMPARE(connection.WorkbookOpen(), opens);
        QCOMPARE(connection.OpenPath(), opens ? Name(path) : QString());
        QCOMPARE(ui.status, opens ? "File Already Open!" : "File Not Exists!");
        QVERIFY(ui.boxes.empty());
        // Opening the same file again reads it after the save, so the typed value is there and not
        // the older content.
        if (next == "first")
            QCOMPARE(connection.ExcelSheet()->Cell(2, 2).text, "typed");
    }

    // The open workbook cannot be saved: the operator is told why, it stays open with its
    // change, and the other file is not opened.
    void openWhenTheOpenWorkbookCannotBeSaved() {
        const std::string before = kt::ReadBytes(First());
        RecordingOperator ui;
        WorkbookConnection connection(ui);
        connection.OpenWorkbook(Name(First()));
        connection.ExcelSheet()->SetValue(2, 2, "typed");
        FailSaves(connection);

        connection.OpenWorkbook(Name(Second()));
        QCOMPARE(ui.boxes.size(), 1);
        const auto &box = ui.boxes[0];
        QVERIFY(box.plain);
        QCOMPARE(box.caption, "Prompt");
        QCOMPARE(box.icon, BoxIcon::Error);
        QCOMPARE(box.buttons, BoxButtons::Ok);
        QVERIFY2(box.text.contains(Name(First()) + ": the disk is full"), qPrintable(box.text));
        // The box names both files: the one that could not be saved, with the reason, and the one
        // that was not opened because of it.
        QVERIFY2(box.text.contains(Name(Second())), qPrintable(box.text));
        QVERIFY(connection.WorkbookOpen());
        QCOMPARE(connection.OpenPath(), Name(First()));
        QCOMPARE(connection.ExcelSheet()->Cell(2, 2).text, "typed");
        QCOMPARE(ui.caption, Caption(First()));
        // Just the status from the first opening: a refused switch adds none.
        QCOMPARE(ui.statuses, QStringList{"File Already Open!"});
        QCOMPARE(kt::ReadBytes(First()), before);
    }

    void closeSavesAndCloses() {
        RecordingOperator ui;
        WorkbookConnection connection(ui);
        // Must do nothing and not throw, so callers need not ask first whether a workbook is open.
        connection.CloseWorkbook(); // nothing open: nothing to do
        connection.OpenWorkbook(Name(First()));
        connection.ExcelSheet()->SetValue(2, 2, "typed");
        connection.CloseWorkbook();
        QVERIFY(!connection.WorkbookOpen());
        // Both pointers become null after closing, so a pointer fetched earlier must not be used
        // beyond this call.
        QVERIFY(connection.ExcelBook() == nullptr);
        QVERIFY(connection.ExcelSheet() == nullptr);
        QCOMPARE(CellText(First(), 2, 2), "typed");
    }

    void closeThatCannotSaveKeepsTheWorkbook() {
        RecordingOperator ui;
        WorkbookConnection connection(ui);
        connection.OpenWorkbook(Name(First()));
        connection.ExcelSheet()->SetValue(2, 2, "typed");
        FailSaves(connection);
        // CloseWorkbook passes the failure on as an exception, where OpenWorkbook and
        // CreateWorkbook turn it into a box. The workbook stays open, so its change is not lost.
        kt::VerifyFailure([&] { connection.CloseWorkbook(); }, First(), "the disk is full");
        QVERIFY(connection.WorkbookOpen());
        QCOMPARE(connection.ExcelSheet()->Cell(2, 2).text, "typed");
    }

    // An empty fileAfter means that B2 was never written, which holds for each state but the one
    // where the change is saved.
    void formClose_data() {
        QTest::addColumn<QString>("state");
        QTest::addColumn<QString>("fileAfter"); // B2 of the workbook file
        QTest::addColumn<int>("boxes");
        QTest::newRow("nothing open") << "none"
                                      << "" << 0;
        QTest::newRow("open, no change") << "clean"
                                         << "" << 0;
        QTest::newRow("open, changed") << "changed"
                                       << "typed" << 0;
        QTest::newRow("save fails") << "failing"
                                    << "" << 1;
    }

    // Closing the window saves the open workbook; a save that fails is told in one box and
    // the window still closes.
    void formClose() {
        QFETCH(QString, state);
        QFETCH(QString, fileAfter);
        QFETCH(int, boxes);
        const std::string before = kt::ReadBytes(First());
        RecordingOperator ui;
        WorkbookConnection connection(ui);
        if (state != "none")
            connection.OpenWorkbook(Name(First()));
        if (state == "changed" || state == "failing")
            connection.ExcelSheet()->SetValue(2, 2, "typed");
        if (state == "failing")
            FailSaves(connection);

        connection.FormClose();
        // Here the workbook is closed even when its save failed, unlike after CloseWorkbook, since
        // the window is going away.
        QVERIFY(!connection.WorkbookOpen());
        QCOMPARE(CellText(First(), 2, 2), fileAfter.toStdString());
        QCOMPARE(ui.boxes.size(), boxes);
        // Unchanged bytes also show that a workbook without changes is not written again on
        // closing.
        if (state != "changed")
            QCOMPARE(kt::ReadBytes(First()), before);
        if (boxes == 0)
            return;
        QVERIFY(ui.boxes[0].plain);
        QCOMPARE(ui.boxes[0].caption, "Prompt");
        QCOMPARE(ui.boxes[0].icon, BoxIcon::Error);
        QVERIFY2(ui.boxes[0].text.contains(Name(First()) + ": the disk is full"),
                 qPrintable(ui.boxes[0].text));
    }

    // Another program saved the file while it was open: it is kept, the workbook is written
    // beside it, and the operator is told before the window closes.
    void formCloseBesideAChangedFile() {
        RecordingOperator ui;
        WorkbookConnection connection(ui);
        connection.OpenWorkbook(Name(First()));
        connection.ExcelSheet()->SetValue(2, 2, "typed");
        // Replaces the file behind the connection's back, as another program's save would.
        kt::MakeCpuIdWorkbook(First(), {"99"});

        connection.FormClose();
        QVERIFY(!connection.WorkbookOpen());
        QCOMPARE(CellText(First(), 2, 1), "99");
        QCOMPARE(ui.boxes.size(), 1);
        QCOMPARE(ui.boxes[0].caption, "Prompt");
        QCOMPARE(ui.boxes[0].icon, BoxIcon::Information);
        const auto listing = kt::FolderListing(Folder());
        QCOMPARE(listing.size(), size_t(3));
        // The listing is sorted and a space comes before a dot, so "first (saved by" stands ahead
        // of "first.xlsx" at index 0.
        const fs::path beside = Folder() / listing[0];
        QVERIFY2(listing[0].starts_with("first (saved by Kestrane "), listing[0].c_str());
        QVERIFY2(ui.boxes[0].text.contains(Name(First())), qPrintable(ui.boxes[0].text));
        QVERIFY2(ui.boxes[0].text.contains(Name(beside)), qPrintable(ui.boxes[0].text));
        QCOMPARE(CellText(beside, 2, 2), "typed");
        // The new file holds the old table with the typed value, not the 99 the other program
        // wrote.
        QCOMPARE(CellText(beside, 3, 1), "20");
        // The workbook known by the first name lives in the new file from now on.
        QCOMPARE(connection.CurrentFileOf(Name(First())), Name(beside));
        // A name whose workbook did not move is returned unchanged. Both answers are still given
        // after the workbook has been closed.
        QCOMPARE(connection.CurrentFileOf(Name(Second())), Name(Second()));
    }

    void temporaryFilesOfKilledSavesAreRemoved_data() {
        QTest::addColumn<bool>("atSave"); // else when the workbook is next opened
        QTest::newRow("next open") << false;
        QTest::newRow("next save") << true;
    }

    // A save killed before its end leaves its hidden temporary file; the next open or save of
    // that workbook removes it, and nothing else: not another workbook's, not a look-alike,
    // not the temporary file of a save another window is running.
    void temporaryFilesOfKilledSavesAreRemoved() {
        QFETCH(bool, atSave);
        RecordingOperator ui;
        WorkbookConnection connection(ui);
        // In the save case the workbook is opened before the leftover exists, so that only the
        // later save can remove it.
        if (atSave)
            connection.OpenWorkbook(Name(First()));

        // A real process is needed, because only a kill from outside skips all cleanup. The child
        // must never return into the test framework, so _exit ends it should the save come
        // through.
        const pid_t child = ::fork();
        if (child == 0) {
            Workbook book(First());
            book.ActiveSheet().SetValue(2, 2, "lost");
            // SIGKILL cannot be caught and runs no destructors, so the temporary file stays as it
            // is when the save reaches this hook.
            book.SetBeforeRenameHook([] { ::raise(SIGKILL); });
            book.Save();
            ::_exit(1);
        }
        int status = 0;
        QCOMPARE(::waitpid(child, &status, 0), child);
        // Proves that the child died in the hook. An exit with code 1 would mean the save had
        // finished and left nothing to clean up.
        QVERIFY(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
        auto listing = kt::FolderListing(Folder());
        QCOMPARE(listing.size(), size_t(3));
        // A leading dot sorts before letters, so the hidden file comes first in the listing.
        const std::string leftover = listing[0];
        // The name is a dot, the workbook's file name, ".kestrane-", eight lower-case hex digits
        // and ".tmp". The look-alikes below break this pattern in one way each.
        QVERIFY2(QRegularExpression("^\\.first\\.xlsx\\.kestrane-[0-9a-f]{8}\\.tmp$")
                     .match(QString::fromStdString(leftover))
                     .hasMatch(),
                 leftover.c_str());

        // In turn: seven digits, a letter that is no hex digit, upper case, a trailing character,
        // another workbook's name, no leading dot, nine digits, and a further extension.
        const std::vector<std::string> kept{
            ".first.xlsx.kestrane-0123456.tmp",   ".first.xlsx.kestrane-0123456z.tmp",
            ".first.xlsx.kestrane-0123ABCD.tmp",  ".first.xlsx.kestrane-01234567.tmp~",
            ".second.xlsx.kestrane-01234567.tmp", "first.xlsx.kestrane-01234567.tmp",
            ".first.xlsx.kestrane-012345678.tmp", ".first.xlsx.kestrane-01234567.tmp.xlsx"};
        for (const std::string &name : kept)
            kt::WriteBytes(Folder() / name, "another program's");
        // This folder and the link below have names that fit the pattern exactly. They are kept
        // because they are no regular files, and the link's target must survive too.
        const std::string folder = ".first.xlsx.kestrane-89abcdef.tmp";
        fs::create_directory(Folder() / folder);
        const std::string link = ".first.xlsx.kestrane-76543210.tmp";
        fs::create_symlink(Second(), Folder() / link);
        // The temporary file of a save that is running in another window holds a lock.
        const std::string running = ".first.xlsx.kestrane-fedcba98.tmp";
        kt::WriteBytes(Folder() / running, "half written");
        // An flock lock belongs to the opened file, not to the process, so a second open within
        // this same test meets it as another window's would. LOCK_NB makes a failure show at once
        // instead of waiting.
        const int lock = ::open((Folder() / running).c_str(), O_RDONLY);
        QVERIFY(lock >= 0 && ::flock(lock, LOCK_EX | LOCK_NB) == 0);

        if (atSave) {
            // The change gives the save something to write. The lock is held until this step is
            // over.
            connection.ExcelSheet()->SetValue(2, 2, "saved");
            connection.SaveWorkbook();
        } else {
            connection.OpenWorkbook(Name(First()));
        }
        ::close(lock);
        QVERIFY(connection.WorkbookOpen());
        // The value "lost" was written only to the child's temporary file and never reaches the
        // workbook.
        QCOMPARE(CellText(First(), 2, 2), atSave ? "saved" : "");
        QVERIFY(!fs::exists(Folder() / leftover));
        // Compares the whole folder, so a file wrongly removed and a new temporary file left
        // behind both fail. Sorted because the listing is.
        std::vector<std::string> expected = kept;
        expected.insert(expected.end(), {folder, link, running, "first.xlsx", "second.xlsx"});
        std::sort(expected.begin(), expected.end());
        QCOMPARE(kt::FolderListing(Folder()), expected);
    }

    void fileExists_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("exists");
        QTest::newRow("file") << "first.xlsx" << true;
        QTest::newRow("missing") << "none.xlsx" << false;
        // Joined to the test folder, "." is an existing folder, which does not count as a file.
        QTest::newRow("folder") << "." << false;
        QTest::newRow("empty name") << "" << false;
    }

    void fileExists() {
        QFETCH(QString, name);
        QFETCH(bool, exists);
        // The empty name is passed on as it is: joined to the folder it would name the folder
        // itself and repeat the row above.
        const QString path = name.isEmpty() ? name : Name(Folder() / name.toStdString());
        QCOMPARE(WorkbookConnection::FileExists(path), exists);
    }
};

// Needs no display: the operator is a recording object, not a window.
QTEST_GUILESS_MAIN(TestWorkbookConnection)
#include "tst_workbook_connection.moc"
