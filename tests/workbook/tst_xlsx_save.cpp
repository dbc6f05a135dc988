// Saving is atomic and careful: an unchanged workbook is not written, an interrupted save
// leaves the previous file whole, a file changed by another program is never overwritten.
// Files that are no workbook fail to open with their name and the reason.

#include "tests/workbook/workbook_test_support.h"
#include "workbook/atomic_file.h"
#include "workbook/new_workbook.h"
#include "workbook/workbook_error.h"
#include "workbook/xlsx_workbook.h"

#include <QTemporaryDir>
#include <QTest>

#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

using kestrane::NewWorkbook;
using kestrane::SaveResult;
using kestrane::Sheet;
using kestrane::Workbook;
using kestrane::WorkbookError;
namespace fs = std::filesystem;
namespace kt = kestrane::test;

namespace {

// Reopens the file through a fresh Workbook, so the tests compare what reached the disk, not what
// the saving object still holds in memory. Row 1 is the heading: with ids 10 and 30 the used row
// count is 3, and rows 2 and 3 are read.
std::vector<std::string> ColumnA(const fs::path &path) {
    const Workbook book(path);
    std::vector<std::string> ids;
    for (uint32_t row = 2; row <= book.ActiveSheet().UsedRowCount(); ++row)
        ids.push_back(book.ActiveSheet().Cell(row, 1).text);
    return ids;
}

// Two marks are needed to show that nothing was written: replacing the file by a rename gives it
// another inode, while writing into it in place keeps the inode but moves the modification time.
struct FileIdentity {
    ino_t inode = 0;
    timespec modified{};
};

FileIdentity Identify(const fs::path &path) {
    struct stat info {};
    ::stat(path.c_str(), &info);
    return FileIdentity{info.st_ino, info.st_mtim};
}

using Ids = std::vector<std::string>;

// A group this user may give its files other than its own: any group for root, else one of
// its supplementary groups; its own group when there is none.
gid_t OtherGroup() {
    // chown takes a bare number, so for root the group need not exist in the group database.
    if (::geteuid() == 0)
        return ::getegid() + 4242;
    gid_t groups[256];
    // getgroups returns -1 on failure; the loop then does not run and the user's own group is
    // returned, which makes the caller skip its test row.
    const int count = ::getgroups(256, groups);
    for (int i = 0; i < count; ++i) {
        if (groups[i] != ::getegid())
            return groups[i];
    }
    return ::getegid();
}

} // namespace

// Qt Test runs each private slot as a test, once per row where a matching _data slot exists, with
// init and cleanup around every run. All runs share one temporary folder, so each relies on
// cleanup having emptied it.
class TestXlsxSave : public QObject {
    Q_OBJECT

    QTemporaryDir dir_;
    fs::path Folder() const { return dir_.path().toStdString(); }

private slots:
    // A failed check here keeps the test function from running without a folder.
    void init() { QVERIFY(dir_.isValid()); }
    // Runs after failed tests too. Fixed names such as cpu.xlsx are free again for the next run,
    // and folder listings count only what that run created.
    void cleanup() {
        for (const auto &entry : fs::directory_iterator(Folder()))
            fs::remove_all(entry.path());
    }

    void unchangedWorkbookIsNotRewritten() {
        const fs::path path = Folder() / "cpu.xlsx";
        kt::MakeCpuIdWorkbook(path, {"10", "30"});
        // Taken before the workbook is opened, so opening and reading are covered as well as
        // saving.
        const FileIdentity before = Identify(path);
        Workbook book(path);
        QCOMPARE(book.ActiveSheet().Cell(2, 1).text, "10");
        const SaveResult result = book.Save();
        QCOMPARE(result.outcome, SaveResult::Outcome::Unchanged);
        QCOMPARE(result.path, path);
        const FileIdentity after = Identify(path);
        QCOMPARE(after.inode, before.inode);
        QCOMPARE(after.modified.tv_nsec, before.modified.tv_nsec);
        QCOMPARE(after.modified.tv_sec, before.modified.tv_sec);
    }

    void savedRecordReachesTheFile() {
        const fs::path path = Folder() / "cpu.xlsx";
        kt::MakeCpuIdWorkbook(path, {"10", "30"});
        Workbook book(path);
        // The new row pushes 30 from row 3 down to row 4, so the ids stay in ascending order once
        // 20 is filled in.
        book.ActiveSheet().InsertRow(3);
        book.ActiveSheet().SetValue(3, 1, "20");
        QCOMPARE(book.Save().outcome, SaveResult::Outcome::Saved);
        QCOMPARE(ColumnA(path), (Ids{"10", "20", "30"}));
        QCOMPARE(kt::FolderListing(Folder()), (Ids{"cpu.xlsx"}));
    }

    void interruptedSaveLeavesThePreviousFileWhole() {
        const fs::path path = Folder() / "cpu.xlsx";
        kt::MakeCpuIdWorkbook(path, {"10", "30"});
        const std::string previous = kt::ReadBytes(path);
        Workbook book(path);
        Sheet &sheet = book.ActiveSheet();
        sheet.InsertRow(3);
        sheet.SetValue(3, 1, "20");

        // The hook fires when the temporary file exists but has not yet taken the workbook's name.
        // Throwing there imitates a save cut off at its last step, and the exception has to come
        // out of Save with its own type.
        book.SetBeforeRenameHook([] { throw std::runtime_error("power cut"); });
        QVERIFY_THROWS_EXCEPTION(std::runtime_error, book.Save());
        QCOMPARE(kt::ReadBytes(path), previous);
        QCOMPARE(kt::FolderListing(Folder()), (Ids{"cpu.xlsx"})); // no temporary file left
        // A failed save must not drop the edit from memory, or the caller could neither retry nor
        // revert it.
        QVERIFY(book.IsModified());
        QCOMPARE(sheet.Cell(3, 1).text, "20");

        // The record whose save failed is taken back; the sheet reference stays usable.
        book.Revert();
        QVERIFY(!book.IsModified());
        // Three used rows are the heading and the two original ids; 30 is back in row 3, where the
        // inserted 20 had been.
        QCOMPARE(sheet.UsedRowCount(), 3u);
        QCOMPARE(sheet.Cell(3, 1).text, "30");

        // Clearing the hook lets the same Workbook save again, which shows that the failure left
        // it usable.
        book.SetBeforeRenameHook({});
        sheet.InsertRow(3);
        sheet.SetValue(3, 1, "20");
        QCOMPARE(book.Save().outcome, SaveResult::Outcome::Saved);
        QCOMPARE(ColumnA(path), (Ids{"10", "20", "30"}));
    }

    // Another window tidying the folder while this save runs must not take its temporary
    // file away.
    void runningSaveKeepsItsTemporaryFile() {
        const fs::path path = Folder() / "cpu.xlsx";
        kt::MakeCpuIdWorkbook(path, {"10"});
        Workbook book(path);
        book.ActiveSheet().InsertRow(2);
        book.ActiveSheet().SetValue(2, 1, "05");
        // Starts at 0 so that the comparison with 2 below also fails if the hook is never called.
        size_t during = 0;
        book.SetBeforeRenameHook([&] {
            kestrane::RemoveStaleTemporaryFiles(path);
            during = kt::FolderListing(Folder()).size();
        });
        QCOMPARE(book.Save().outcome, SaveResult::Outcome::Saved);
        // Two names are the workbook and the temporary file of the running save. Had the tidying
        // taken the latter, the count would be 1 and the rename would have nothing to move.
        QCOMPARE(during, size_t(2));
        QCOMPARE(ColumnA(path), (Ids{"05", "10"}));
        QCOMPARE(kt::FolderListing(Folder()), (Ids{"cpu.xlsx"}));
    }

    // The second row keeps the size equal, so comparing file sizes alone would miss that change.
    void changedFileOnDiskIsNeverOverwritten_data() {
        QTest::addColumn<bool>("sameSize");
        QTest::newRow("saved over by an office suite") << false;
        QTest::newRow("same size, one byte changed in place") << true;
    }
    void changedFileOnDiskIsNeverOverwritten() {
        QFETCH(bool, sameSize);
        const fs::path path = Folder() / "cpu.xlsx";
        kt::MakeCpuIdWorkbook(path, {"10", "30"});
        Workbook book(path);
        Sheet &sheet = book.ActiveSheet();
        sheet.InsertRow(3);
        sheet.SetValue(3, 1, "20");

        // Meanwhile the operator fills in a key elsewhere and saves the file.
        if (sameSize) {
            std::string bytes = kt::ReadBytes(path);
            // Flips the lowest bit of the middle byte. The result need not be a readable workbook,
            // because the test only compares its bytes.
            bytes[bytes.size() / 2] ^= 0x01;
            kt::WriteBytes(path, bytes);
        } else {
            Workbook other(path);
            other.ActiveSheet().SetValue(2, 2, "KEY");
            other.SaveAs(path);
        }
        // Captured before the save under test; both later comparisons use it to show that the
        // other program's file was left alone.
        const std::string theirs = kt::ReadBytes(path);

        const SaveResult result = book.Save();
        QCOMPARE(result.outcome, SaveResult::Outcome::SavedBeside);
        QCOMPARE(result.changedFile, path);
        QCOMPARE(result.path.parent_path(), path.parent_path());
        // Only the start of the name and the extension are checked, so the part after the prefix
        // may vary from save to save.
        QVERIFY2(result.path.filename().string().starts_with("cpu (saved by Kestrane "),
                 result.path.c_str());
        QCOMPARE(result.path.extension().string(), ".xlsx");
        // The workbook now belongs to the file beside, which is why the next save reports Saved
        // and not SavedBeside.
        QCOMPARE(book.Path(), result.path);
        QCOMPARE(kt::ReadBytes(path), theirs);
        QCOMPARE(ColumnA(result.path), (Ids{"10", "20", "30"}));

        // Recording goes on in the file beside; the changed file stays as it is.
        sheet.InsertRow(5);
        // Row 5 is the first free one after the heading and the ids 10, 20 and 30 in rows 2 to 4.
        sheet.SetValue(5, 1, "40");
        const SaveResult next = book.Save();
        QCOMPARE(next.outcome, SaveResult::Outcome::Saved);
        QCOMPARE(next.path, result.path);
        QCOMPARE(ColumnA(result.path), (Ids{"10", "20", "30", "40"}));
        QCOMPARE(kt::ReadBytes(path), theirs);
    }

    void savedFileKeepsTheAccessOfTheWorkbooksFile_data() {
        QTest::addColumn<bool>("changedElsewhere"); // so the save goes beside the file
        QTest::addColumn<int>("mode");
        QTest::addColumn<bool>("otherGroup");
        QTest::newRow("beside, owner only") << true << 0600 << false;
        QTest::newRow("beside, group may write") << true << 0660 << false;
        QTest::newRow("beside, another group may read") << true << 0640 << true;
        QTest::newRow("over it, another group may read") << false << 0640 << true;
    }

    // A key workbook readable only by its owner must not gain readers when it is saved,
    // least of all in the copy saved beside it when another program changed it meanwhile.
    void savedFileKeepsTheAccessOfTheWorkbooksFile() {
        QFETCH(bool, changedElsewhere);
        QFETCH(int, mode);
        QFETCH(bool, otherGroup);
        const fs::path path = Folder() / "keys.xlsx";
        kt::MakeCpuIdWorkbook(path, {"10"});
        // Set explicitly after creation, since the mode of a new file depends on the umask the
        // tests were started with.
        QCOMPARE(::chmod(path.c_str(), mode_t(mode)), 0);
        gid_t group = ::getegid();
        if (otherGroup) {
            group = OtherGroup();
            // Without a second group the check of the saved file's group would pass even if the
            // save ignored it, so the row is skipped instead.
            if (group == ::getegid())
                QSKIP("this user can give a file no group other than its own");
            // An owner of -1 leaves the owner as it is and changes the group alone.
            QCOMPARE(::chown(path.c_str(), uid_t(-1), group), 0);
        }
        // With this mask a file created with 0666 ends up as 0644, so a save that did not carry
        // the mode over would show up against 0600, 0660 and 0640 alike. The old mask is put back
        // right after the save, before a failing check can leave the function.
        const mode_t mask = ::umask(022); // a new file would be readable by all
        Workbook book(path);
        book.ActiveSheet().InsertRow(2);
        book.ActiveSheet().SetValue(2, 1, "05");
        if (changedElsewhere) {
            std::string bytes = kt::ReadBytes(path);
            bytes[bytes.size() / 2] ^= 0x01;
            kt::WriteBytes(path, bytes);
        }
        const SaveResult result = book.Save();
        ::umask(mask);

        QCOMPARE(result.outcome,
                 changedElsewhere ? SaveResult::Outcome::SavedBeside : SaveResult::Outcome::Saved);
        struct stat saved {};
        QCOMPARE(::stat(result.path.c_str(), &saved), 0);
        // The mask drops the file type bits and keeps the permissions: 0100600 becomes 0600.
        QCOMPARE(saved.st_mode & 07777, mode_t(mode));
        QCOMPARE(saved.st_gid, group);
        QCOMPARE(ColumnA(result.path), (Ids{"05", "10"}));
    }

    // A file that has vanished is no foreign change to protect: the save goes to the original
    // path, not beside it, and writes the whole workbook from memory.
    void removedFileIsWrittenAgain() {
        const fs::path path = Folder() / "cpu.xlsx";
        kt::MakeCpuIdWorkbook(path, {"10"});
        Workbook book(path);
        book.ActiveSheet().InsertRow(2);
        book.ActiveSheet().SetValue(2, 1, "05");
        fs::remove(path);
        QCOMPARE(book.Save().outcome, SaveResult::Outcome::Saved);
        QCOMPARE(ColumnA(path), (Ids{"05", "10"}));
    }

    void linkedWorkbookStaysALink() {
        fs::create_directory(Folder() / "share");
        const fs::path real = Folder() / "share" / "cpu.xlsx";
        const fs::path link = Folder() / "cpu.xlsx";
        kt::MakeCpuIdWorkbook(real, {"10"});
        fs::create_symlink(real, link);
        Workbook book(link);
        book.ActiveSheet().InsertRow(2);
        book.ActiveSheet().SetValue(2, 1, "05");
        QCOMPARE(book.Save().outcome, SaveResult::Outcome::Saved);
        // Renaming onto the link's own path would replace the link with a regular file and leave
        // the shared workbook outdated, so the save has to go to the link's target.
        QVERIFY(fs::is_symlink(link));
        QCOMPARE(ColumnA(real), (Ids{"05", "10"}));
        QCOMPARE(kt::FolderListing(Folder() / "share"), (Ids{"cpu.xlsx"}));
    }

    void saveAsMakesTheNewFileTheWorkbooksFile() {
        const fs::path first = Folder() / "first.xlsx";
        const fs::path second = Folder() / "second.xlsx";
        kt::MakeCpuIdWorkbook(first, {"10"});
        const std::string original = kt::ReadBytes(first);
        Workbook book(first);
        book.SaveAs(second);
        // With no edits made, SaveAs yields the same bytes as the source file.
        QCOMPARE(kt::ReadBytes(second), original);
        QCOMPARE(book.Path(), second);
        book.ActiveSheet().InsertRow(2);
        book.ActiveSheet().SetValue(2, 1, "05");
        QCOMPARE(book.Save().path, second);
        QCOMPARE(ColumnA(second), (Ids{"05", "10"}));
        QCOMPARE(kt::ReadBytes(first), original);
    }

    void closedWorkbookRefusesWork() {
        const fs::path path = Folder() / "cpu.xlsx";
        kt::MakeCpuIdWorkbook(path, {"10"});
        Workbook book(path);
        book.Close();
        QVERIFY(!book.IsOpen());
        QVERIFY_THROWS_EXCEPTION(WorkbookError, book.ActiveSheet());
        QVERIFY_THROWS_EXCEPTION(WorkbookError, book.Save());
        // Closing twice is allowed; an exception from this call would fail the test.
        book.Close();
    }

    // Each reason is a fragment that the error message must contain, after the file name it starts
    // with.
    void badFile_data() {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("reason");
        QTest::newRow("missing") << "missing"
                                 << "the file does not exist";
        QTest::newRow("folder") << "folder"
                                << "not a regular file";
        QTest::newRow("empty") << "empty"
                               << "the file is empty";
        QTest::newRow("text") << "text"
                              << "not an .xlsx workbook (it is not a zip archive)";
        QTest::newRow("Excel 97-2003") << "xls"
                                       << "Excel 97-2003 workbook (.xls)";
        QTest::newRow("zip of other files") << "zip"
                                            << "not an .xlsx workbook";
        QTest::newRow("word document") << "docx"
                                       << "its main part is no spreadsheet";
        QTest::newRow("sheet inflating beyond the limit") << "bomb"
                                                          << "inflates beyond 64 MiB";
        QTest::newRow("damaged sheet data") << "damaged"
                                            << "the part xl/worksheets/sheet1.xml is damaged";
    }
    void badFile() {
        QFETCH(QString, kind);
        QFETCH(QString, reason);
        // All kinds share one .xlsx name, so the verdict has to come from the content. The kind
        // "missing" matches no branch below and leaves the path absent.
        const fs::path path = Folder() / "book.xlsx";
        if (kind == "folder") {
            fs::create_directory(path);
        } else if (kind == "empty") {
            kt::WriteBytes(path, "");
        } else if (kind == "text") {
            kt::WriteBytes(path, "CPU ID;Key Value\r\n");
        } else if (kind == "xls") {
            // The length 8 is given explicitly, and the zeros fill the file up to 512 bytes. Only
            // the opening bytes can tell the reader that this is an old Excel file.
            kt::WriteBytes(path, std::string("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8) +
                                     std::string(504, '\0'));
        } else if (kind == "zip") {
            QVERIFY(kt::MakeZip(path, {{"readme.txt", "hello"}}));
        } else if (kind == "docx") {
            // The package relationships lead properly to a main part, so opening gets as far as
            // finding that this part is a word processing document.
            QVERIFY(kt::MakeZip(
                path,
                {{"[Content_Types].xml",
                  "<Types "
                  "xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\"/>"},
                 {"_rels/.rels",
                  "<Relationships "
                  "xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
                  "<Relationship Id=\"rId1\" "
                  "Type=\"http://schemas.openxmlformats.org/officeDocument/2006/"
                  "relationships/officeDocument\" Target=\"word/document.xml\"/></Relationships>"},
                 {"word/document.xml",
                  "<w:document "
                  "xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\"/>"}}));
        } else if (kind == "bomb") {
            kt::MakeCpuIdWorkbook(path, {});
            // 65 << 20 is 68,157,440 bytes, one MiB over the limit. Spaces deflate to very little,
            // so the file on disk stays small and only the inflated size can give it away.
            QVERIFY(kt::EditEntry(path, "xl/worksheets/sheet1.xml", [](const std::string &) {
                return std::string(size_t{65} << 20, ' ');
            }));
        } else if (kind == "damaged") {
            kt::MakeCpuIdWorkbook(path, {"10", "20", "30"});
            std::string bytes = kt::ReadBytes(path);
            const std::string sheet =
                kt::StoredEntries(path).at("xl/worksheets/sheet1.xml").compressed;
            // Finds the sheet's stored bytes in the raw file. Going through EditEntry would not
            // do, since libzip would compress the new content and record a matching CRC.
            const size_t at = bytes.find(sheet);
            QVERIFY(at != std::string::npos);
            bytes[at + sheet.size() / 2] ^= 0x55;
            kt::WriteBytes(path, bytes);
        }
        // Taken before the attempt, to show that a failed open neither adds files to the folder
        // nor alters the file.
        const auto listing = kt::FolderListing(Folder());
        const std::string bytes = fs::is_regular_file(path) ? kt::ReadBytes(path) : std::string();
        // The constructor itself must throw, so damage is reported on opening and not at the first
        // cell read. A failed check inside VerifyFailure returns only from that helper, and the
        // comparisons below still run.
        kt::VerifyFailure([&] { Workbook book(path); }, path, reason);
        QCOMPARE(kt::FolderListing(Folder()), listing);
        if (fs::is_regular_file(path))
            QCOMPARE(kt::ReadBytes(path), bytes);
    }
};

// Runs with a QCoreApplication, so no display is needed.
QTEST_GUILESS_MAIN(TestXlsxSave)
#include "tst_xlsx_save.moc"
