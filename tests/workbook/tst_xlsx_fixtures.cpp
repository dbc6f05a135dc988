// Real workbooks from several producers: each good one opens with the active sheet, values
// and used rows its SOURCES.md entry gives, takes an inserted row and a written cell, and
// saves so that every part the edit did not touch keeps its stored bytes. Each bad one fails
// with an error that names the file and the reason.

#include "tests/workbook/workbook_test_support.h"
#include "workbook/workbook_error.h"
#include "workbook/xlsx_workbook.h"

#include <QTemporaryDir>
#include <QTest>

using kestrane::CellValue;
using kestrane::SaveResult;
using kestrane::Workbook;
using kestrane::WorkbookError;
namespace fs = std::filesystem;
namespace kt = kestrane::test;

namespace {

// One parsed expectation. Row and column count from 1 once parsed, and a value that is never
// assigned stays a default CellValue, which is what an empty cell is compared with.
struct ExpectedCell {
    uint32_t row = 0, col = 0;
    CellValue value;
};

// "B2=t:celsius" (text), "n:22.2222", "b:1", "e:#N/A", "d:1990-01-01", or "A5=-" (empty).
ExpectedCell ParseExpectation(const QString &expectation) {
    // Only the first equals sign separates address from value, so a text value may contain more of
    // them.
    const int eq = expectation.indexOf('=');
    const QString address = expectation.left(eq);
    const QString value = expectation.mid(eq + 1);
    ExpectedCell cell;
    int split = 0;
    // The address splits at its first character that is not a letter: "AB12" gives split 2,
    // letters "AB" and digits "12".
    while (split < address.size() && address[split].isLetter())
        ++split;
    // Column letters are base 26 digits that run from 1 to 26, not from 0: "B" gives 2, "Z" gives
    // 26 and "AA" gives 1 * 26 + 1 = 27. The letters must be upper case, as a lower case one would
    // yield a number beyond 26.
    for (QChar letter : address.left(split))
        cell.col = cell.col * 26 + static_cast<uint32_t>(letter.unicode() - 'A' + 1);
    cell.row = address.mid(split).toUInt();
    // Drops the kind letter and the first colon only, so "d:10:10:10" keeps "10:10:10". For "-"
    // nothing is left, and the default branch below does not use the text.
    const QString text = value.mid(2);
    switch (value[0].toLatin1()) {
    case 't':
        cell.value = CellValue::MakeText(text.toStdString());
        break;
    case 'n':
        cell.value = CellValue::MakeNumber(text.toDouble());
        break;
    case 'b':
        cell.value = CellValue::MakeBoolean(text == "1");
        break;
    case 'e':
        cell.value = CellValue::MakeError(text.toStdString());
        break;
    case 'd':
        cell.value = CellValue::MakeDate(text.toStdString());
        break;
    // The "-" of an empty cell ends here with the value untouched. So would an unknown kind
    // letter, which means a mistyped kind in the table is compared as an empty cell.
    default:
        break;
    }
    return cell;
}

// Checks the value field by field so that a failure names the cell. Fields the kind does not use
// are compared as well, so the reader has to leave them as the Make functions do. QVERIFY2 returns
// from this helper only: the test is marked as failed, but the caller's loop goes on to the next
// cell.
void CompareCell(const Workbook &book, uint32_t row, uint32_t col, const CellValue &expected) {
    const CellValue actual = book.ActiveSheet().Cell(row, col);
    const QByteArray where =
        QByteArray("row ") + QByteArray::number(row) + " column " + QByteArray::number(col);
    QVERIFY2(actual.kind == expected.kind, where.constData());
    QVERIFY2(actual.text == expected.text, where.constData());
    QVERIFY2(actual.boolean == expected.boolean, where.constData());
    // qFuzzyCompare allows a difference relative to the smaller operand, which leaves no tolerance
    // next to 0. Adding 1 to both sides gives an expected 0 a usable tolerance, as for "A2=n:0",
    // which is compared as 1 with 1.
    QVERIFY2(qFuzzyCompare(1 + actual.number, 1 + expected.number), where.constData());
}

// Written to column A of the inserted row and expected back as text, with its leading zero.
const char *const InsertedId = "0123ABCD";

} // namespace

// The plain reading test opens the shared fixtures in place. The tests that save, or that check a
// failed open for side effects, work on a copy in their own temporary directory.
class TestXlsxFixtures : public QObject {
    Q_OBJECT

private slots:
    // Every case here reads a shared fixture: without them the whole suite is skipped, and
    // CTest reports it as skipped rather than passed.
    void initTestCase() { KESTRANE_REQUIRE_XLSX_FIXTURES(); }

    // One table drives both good workbook tests. Addresses and row counts are those of the stored
    // file, and the insertion test derives the shifted ones itself. The listed cells are samples:
    // a sheet may hold more than they show.
    void goodWorkbook_data() {
        QTest::addColumn<QString>("file");
        QTest::addColumn<QString>("sheet");
        QTest::addColumn<uint>("usedRows");
        QTest::addColumn<QStringList>("cells");
        QTest::addColumn<QStringList>("changedParts"); // by an insert at row 2; "-" marks dropped

        const QString sheet1 = "xl/worksheets/sheet1.xml";
        // The calculation chain lists formula cells by address, which an inserted row makes stale.
        // Dropping the part also takes its entry out of the workbook relationships and the content
        // types, so those two parts may change as well.
        const QStringList calcChainDropped = {"-xl/calcChain.xml", "xl/_rels/workbook.xml.rels",
                                              "[Content_Types].xml"};
        // The row count reaches the last row with data, 6, although cells above it such as A1 and
        // A4 are empty. B7 lies past that range and must read as empty, not fail.
        QTest::newRow("Apple Numbers, styled empty cells, data in the middle")
            << "applenumbers__text-format-empty-styled-colA__temperature-in-middle.xlsx"
            << "Sheet1" << 6u
            << QStringList{"A1=-",         "A4=-",         "B4=t:label",      "C4=t:value",
                           "B5=t:celsius", "C5=n:22.2222", "B6=t:fahrenheit", "C6=n:72",
                           "B7=-"}
            << QStringList{sheet1};
        // The edit goes to the active sheet, here the second one, so sheet2.xml may change while
        // sheet1.xml must keep its bytes.
        QTest::newRow("Excel for Mac, second sheet active, rich text and phonetic")
            << "excel-mac__activetab-2nd-richtext-phonetic__SharedStrings.xlsx"
            << "Sheet2" << 1u << QStringList{"A1=t:Test Weight (Kgs)", "B1=-"}
            << QStringList{"xl/worksheets/sheet2.xml"};
        QTest::newRow("Excel, error values with formulas")
            << "excel__error-values-with-formulas-empty-sheets__errors.xlsx"
            << "Feuil1" << 7u << QStringList{"A1=e:#DIV/0!", "A2=e:#NAME?", "A3=e:#VALUE!",
                                             "A4=e:#NULL!",  "A5=e:#REF!",  "A6=e:#NUM!",
                                             "A7=e:#N/A",    "A8=-",        "A20=-"}
            << QStringList{sheet1} + calcChainDropped;
        // The sheet named "Sheet1" is stored in sheet2.xml here, so a part cannot be guessed from
        // the sheet's name. A2 holds the number 0, which has to differ in kind from the empty A1.
        QTest::newRow("Excel, six sheets, second active, formula with defined name")
            << "excel__multisheet-activetab-2nd-numbers-bool-formula-date__issues.xlsx"
            << "Sheet1" << 2u << QStringList{"A1=-", "A2=n:0", "B2=-"}
            << QStringList{"xl/worksheets/sheet2.xml"} + calcChainDropped;
        QTest::newRow("Excel, no shared strings part")
            << "excel__no-sharedstrings-part-numbers-date__noSharedStringTable.xlsx"
            << "Sheet1" << 1u << QStringList{"A1=n:38819", "B1=n:123"} << QStringList{sheet1};
        // The runs of a cell are expected as one string, joined without a separator.
        QTest::newRow("Excel, rich-text runs")
            << "excel__richtext-runs-colA-B__richtext-after-plain.xlsx"
            << "Sheet1" << 2u
            << QStringList{"A1=t:abcd", "B1=t:abcd", "A2=t:tvalrval1rval2", "B2=t:rval1rval2"}
            << QStringList{sheet1};
        // The date is stored as ISO text and expected as a date with that same text. The empty
        // rows 5 and 6 still count towards the 7 used rows because A7 has a value.
        QTest::newRow("Excel, Strict namespaces, second sheet active")
            << "excel__strict-ooxml-activetab-2nd-isodate-formulas__SimpleStrict.xlsx"
            << "Sheet Number 2" << 7u
            << QStringList{"A1=t:This is sheet 2", "A2=t:Stuff", "A3=n:1", "B3=n:2",
                           "A4=d:1990-01-01",      "A5=-",       "A6=-",   "A7=n:10"}
            << QStringList{"xl/worksheets/sheet2.xml"} + calcChainDropped;
        QTest::newRow("generator, inline rich text, pretty-printed XML")
            << "generator__inline-richtext-text-format-pretty-xml__inlineStr_with_value.xlsx"
            << "Requirements" << 2u << QStringList{"A1=t:NN", "B1=t:Hierarchy", "A2=n:1", "B2=t:+"}
            << QStringList{sheet1};
        QTest::newRow("Google Sheets, empty sheet")
            << "googlesheets__empty-sheet-empty-sst__empty_sheet.xlsx"
            << "Sheet1" << 0u << QStringList{"A1=-", "B1=-"} << QStringList{sheet1};
        QTest::newRow("Google Sheets, strings and numbers")
            << "googlesheets__shared-strings-numbers__temperature.xlsx"
            << "Sheet1" << 3u << QStringList{"A1=t:label",   "B1=t:value",      "A2=t:celsius",
                                             "B2=n:22.2222", "A3=t:fahrenheit", "B3=n:72"}
            << QStringList{sheet1};
        QTest::newRow("LibreOffice, eight empty sheets, last active")
            << "libreoffice__8-empty-sheets-activetab-last__issue127.xlsx"
            << "Sheet8" << 0u << QStringList{"A1=-"} << QStringList{"xl/worksheets/sheet8.xml"};
        QTest::newRow("LibreOffice, nonsense string count")
            << "libreoffice__bogus-sst-count-strings-numbers__MalformedSSTCount.xlsx"
            << "Sheet1" << 3u << QStringList{"A1=t:sdgf", "B1=t:fdsag", "A2=t:asdc",
                                             "B2=t:sadc", "A3=n:23",    "B3=n:24"}
            << QStringList{sheet1};
        // Dates and durations stored as plain numbers are expected as numbers; the date kind
        // appears in this table only with ISO text.
        QTest::newRow("LibreOffice, dates and durations as numbers")
            << "libreoffice__dates-durations-numbers-colA-B__date.xlsx"
            << "Sheet1" << 3u << QStringList{"A1=n:44197",
                                             "B1=n:15",
                                             "A2=n:44198",
                                             "B2=n:16",
                                             "A3=n:10.6320601851852",
                                             "B3=n:17"}
            << QStringList{sheet1};
        // A date, a date with time and a time alone all come back as the date kind, each with its
        // text unchanged.
        QTest::newRow("openpyxl, ISO 8601 dates and inline strings")
            << "openpyxl__iso8601-date-cells-inline-strings__date_iso.xlsx"
            << "Sheet" << 6u
            << QStringList{"A1=d:2021-01-01", "A2=d:2021-01-01T10:10:10", "A3=d:10:10:10",
                           "A4=t:This workbook contains datetime in ISO 8601"}
            << QStringList{sheet1};
        // Without stored addresses, a cell's position can only follow from its order in the sheet.
        // The part is sheet.xml without a number, so it has to be found through the package and
        // not by a usual name.
        QTest::newRow("Open XML SDK, x: prefix, rows and cells without addresses")
            << "openxmlsdk__x-prefix-rows-cells-without-refs__59746_NoRowNums.xlsx"
            << "Features" << 71u << QStringList{"A1=t:Checked",  "B1=t:Ion", "A2=b:1",
                                                "B2=t:[M+Na]+1", "A3=-",     "B3=t:Checked"}
            << QStringList{"xl/worksheets/sheet.xml"};
        QTest::newRow("nonstandard relationship prefix")
            << "other__nonstandard-rel-ns-prefix-numbers-colA__nonstandard-xml-ns-prefix.xlsx"
            << "Sheet1" << 3u
            << QStringList{"A1=t:a", "B1=t:b", "A2=n:1", "B2=n:3", "A3=n:2", "B3=n:4"}
            << QStringList{sheet1};
    }

    // Opens the fixture where it lies, as a const Workbook, so this test cannot edit the shared
    // file. Opening and querying must not mark the book as modified.
    void goodWorkbook() {
        QFETCH(QString, file);
        QFETCH(QString, sheet);
        QFETCH(uint, usedRows);
        QFETCH(QStringList, cells);

        const Workbook book(kt::XlsxFixtures() / file.toStdString());
        QCOMPARE(QString::fromStdString(book.ActiveSheet().Name()), sheet);
        QCOMPARE(book.ActiveSheet().UsedRowCount(), usedRows);
        QVERIFY(!book.IsModified());
        for (const QString &expectation : cells) {
            const ExpectedCell cell = ParseExpectation(expectation);
            CompareCell(book, cell.row, cell.col, cell.value);
        }
    }

    // Qt Test finds a test's data by the slot name plus "_data", so this forwarder is what lets
    // the second test run over the same table.
    void goodWorkbookTakesAnInsertedRow_data() { goodWorkbook_data(); }
    // Edits a copy, then checks the result twice: first the zip entries against those of the
    // original, then the cells through a newly opened Workbook.
    void goodWorkbookTakesAnInsertedRow() {
        QFETCH(QString, file);
        QFETCH(QString, sheet);
        QFETCH(uint, usedRows);
        QFETCH(QStringList, cells);
        QFETCH(QStringList, changedParts);

        QTemporaryDir dir;
        const fs::path original = kt::XlsxFixtures() / file.toStdString();
        const fs::path copy = fs::path(dir.path().toStdString()) / "book.xlsx";
        fs::copy_file(original, copy);
        // copy_file carries the file's permissions over, so a read-only fixture would give a copy
        // that cannot be written.
        fs::permissions(copy, fs::perms::owner_read | fs::perms::owner_write);
        {
            // The editing Workbook is gone at the end of this block, so the checks below see only
            // what reached the file.
            Workbook book(copy);
            book.ActiveSheet().InsertRow(2);
            book.ActiveSheet().SetValue(2, 1, InsertedId);
            QVERIFY(book.IsModified());
            const SaveResult result = book.Save();
            QCOMPARE(result.outcome, SaveResult::Outcome::Saved);
            QCOMPARE(result.path, copy);
            QVERIFY(!book.IsModified());
        }
        // The copy must be the only file left: a temporary or backup file remaining from the save
        // would make the count 2.
        QCOMPARE(std::distance(fs::directory_iterator(dir.path().toStdString()),
                               fs::directory_iterator()),
                 1);

        const auto before = kt::StoredEntries(original);
        const auto after = kt::StoredEntries(copy);
        size_t kept = 0;
        for (const auto &[name, entry] : before) {
            const QString part = QString::fromStdString(name);
            // A part marked with "-" must be gone and is left out of the kept count.
            if (changedParts.contains("-" + part)) {
                QVERIFY2(!after.count(name), qPrintable(part + " should have been dropped"));
                continue;
            }
            QVERIFY2(after.count(name), qPrintable(part + " is missing"));
            ++kept;
            // A listed part is allowed to change but need not. For the others the stored entries
            // are compared, so the same XML compressed differently would fail.
            if (!changedParts.contains(part))
                QVERIFY2(after.at(name) == entry,
                         qPrintable(part + " is not stored byte for byte"));
        }
        // Each kept name was found above, so equal counts mean that the save added no part of its
        // own.
        QCOMPARE(after.size(), kept);

        const Workbook reopened(copy);
        QCOMPARE(QString::fromStdString(reopened.ActiveSheet().Name()), sheet);
        // With 6 used rows the insertion gives 7. With 0 or 1, row 2 lies beyond the used range
        // and nothing shifts, so the cell written there makes the count 2.
        QCOMPARE(reopened.ActiveSheet().UsedRowCount(), usedRows >= 2 ? usedRows + 1 : 2u);
        CompareCell(reopened, 2, 1, CellValue::MakeText(InsertedId));
        for (const QString &expectation : cells) {
            const ExpectedCell cell = ParseExpectation(expectation);
            // Row 1 stays in place and rows from 2 on move down by one: the value given for B4 is
            // looked up in row 5. Columns do not change.
            CompareCell(reopened, cell.row < 2 ? cell.row : cell.row + 1, cell.col, cell.value);
        }
    }

    // The reason is the text expected in the error. The cases fail at different stages: finding a
    // zip directory, recognising an encrypted file, parsing a part, and looking for sheets.
    void badWorkbook_data() {
        QTest::addColumn<QString>("file");
        QTest::addColumn<QString>("reason");
        QTest::newRow("package relationships are not XML")
            << "malformed__corrupt-package-rels__xlsx-corrupted.xlsx"
            << "the part _rels/.rels is damaged";
        QTest::newRow("password-encrypted workbook")
            << "malformed__encrypted-cfb-not-zip__pass_protected.xlsx"
            << "encrypted with a password";
        QTest::newRow("truncated zip") << "malformed__truncated-zip-no-central-dir__clusterfuzz-"
                                          "testcase-minimized-XLSX2CSVFuzzer-"
                                          "5636439151607808.xlsx"
                                       << "damaged: its zip directory is missing";
        QTest::newRow("workbook without sheets")
            << "malformed__workbook-without-sheets__BadWorkbook.xlsx"
            << "the workbook has no sheets";
    }
    // Works on a copy so that it can show that a refused open leaves the file's bytes alone and
    // puts nothing beside it.
    void badWorkbook() {
        QFETCH(QString, file);
        QFETCH(QString, reason);
        QTemporaryDir dir;
        const fs::path copy = fs::path(dir.path().toStdString()) / file.toStdString();
        fs::copy_file(kt::XlsxFixtures() / file.toStdString(), copy);
        const std::string bytes = kt::ReadBytes(copy);
        // Constructing the Workbook is all that happens here, so the failure has to come from
        // opening and not from a later call.
        kt::VerifyFailure([&] { Workbook book(copy); }, copy, reason);
        QCOMPARE(kt::ReadBytes(copy), bytes);
        QCOMPARE(std::distance(fs::directory_iterator(dir.path().toStdString()),
                               fs::directory_iterator()),
                 1);
    }
};

// Supplies a main without a GUI. The moc output is included below because the Q_OBJECT class is
// defined in this source file and not in a header.
QTEST_GUILESS_MAIN(TestXlsxFixtures)
#include "tst_xlsx_fixtures.moc"
