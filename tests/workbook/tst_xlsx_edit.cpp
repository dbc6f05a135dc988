// Editing the active sheet: a new CPU ID workbook as it is created, rows inserted in order,
// what refers to the rows moved with them, what cannot be moved refused whole, texts that
// come back as written, and which rows count as used.

#include "tests/workbook/workbook_test_support.h"
#include "workbook/new_workbook.h"
#include "workbook/workbook_error.h"
#include "workbook/xlsx_workbook.h"

#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include <functional>
#include <xlsxwriter.h>

using kestrane::CellValue;
using kestrane::NewWorkbook;
using kestrane::SaveResult;
using kestrane::Sheet;
using kestrane::Workbook;
using kestrane::WorkbookError;
namespace fs = std::filesystem;
namespace kt = kestrane::test;

namespace {

using Fill = std::function<void(lxw_workbook *, lxw_worksheet *sheet1, lxw_worksheet *notes)>;

// A workbook of two sheets, "Sheet1" (active) and "Notes", made by libxlsxwriter.
void Build(const fs::path &path, const Fill &fill) {
    // Rows and columns in the libxlsxwriter calls count from 0, while Sheet counts from 1, so row
    // 4, column 0 here is read back as Cell(5, 1). The order of creation matters too: Sheet1 is
    // added first, which makes it the active sheet and places it in sheet1.xml, with Notes in
    // sheet2.xml.
    lxw_workbook *book = workbook_new(path.c_str());
    lxw_worksheet *sheet1 = workbook_add_worksheet(book, "Sheet1");
    lxw_worksheet *notes = workbook_add_worksheet(book, "Notes");
    fill(book, sheet1, notes);
    // The file is only written on close, so this is where a failed build shows. QCOMPARE returns
    // from Build alone; the test is then marked as failed but its body goes on.
    QCOMPARE(workbook_close(book), LXW_NO_ERROR);
}

// Gives the raw XML of one entry in the package, for checks on markup that the Sheet interface
// does not expose, such as formulas, styles and the dimension.
QString Part(const fs::path &path, const std::string &name) {
    return QString::fromStdString(kt::EntryContent(path, name));
}

// Stops at the last used row of the whole sheet, not of this column, so a column that ends earlier
// yields empty strings at its end. Comparing the result therefore checks the used row count as
// well.
std::vector<std::string> Column(const Sheet &sheet, uint32_t col) {
    std::vector<std::string> texts;
    for (uint32_t row = 1; row <= sheet.UsedRowCount(); ++row)
        texts.push_back(sheet.Cell(row, col).text);
    return texts;
}

using Texts = std::vector<std::string>;

} // namespace

// The test functions share one temporary folder and reuse file names in it, so each of them has to
// start with the folder empty.
class TestXlsxEdit : public QObject {
    Q_OBJECT

    QTemporaryDir dir_;
    fs::path Folder() const { return dir_.path().toStdString(); }

private slots:
    // Qt Test calls this after every test function and after every data row. Without it, files
    // left by one case would show up in the folder listings of the next.
    void cleanup() {
        for (const auto &entry : fs::directory_iterator(Folder()))
            fs::remove_all(entry.path());
    }

    void newWorkbookHasTheHeaderAndItsRealUsedRange() {
        const fs::path path = Folder() / "cpu.xlsx";
        kt::MakeCpuIdWorkbook(path);

        // The listing must hold the workbook alone, so a temporary file left behind by the save
        // would fail here.
        QCOMPARE(kt::FolderListing(Folder()), (Texts{"cpu.xlsx"}));
        const Workbook book(path);
        QCOMPARE(book.ActiveSheet().UsedRowCount(), 1u);
        QCOMPARE(Column(book.ActiveSheet(), 1), (Texts{"CPU ID"}));
        QCOMPARE(Column(book.ActiveSheet(), 2), (Texts{"Key Value"}));
        const QString sheet = Part(path, "xl/worksheets/sheet1.xml");
        // Only the two header cells count towards the dimension, even though formatting reaches to
        // the last column.
        QVERIFY2(sheet.contains("<dimension ref=\"A1:B1\"/>"), qPrintable(sheet));
        // Column 16384 is the last one a sheet can have, so a single entry styles everything to
        // the right of the two headed columns. The pattern lets other attributes, such as a width,
        // stand before the style.
        QVERIFY2(
            sheet.contains(QRegularExpression("<col min=\"3\" max=\"16384\"[^>]* style=\"1\"")),
            qPrintable(sheet));
    }

    void newWorkbookReplacesAFileOnlyWhenComplete() {
        const fs::path path = Folder() / "cpu.xlsx";
        kt::WriteBytes(path, "the old workbook");
        NewWorkbook broken;
        broken.SetValue(1, 1, std::string(40000, 'x')); // beyond a cell's 32767 characters
        // SetValue takes the long text without complaint and the limit is enforced on saving. That
        // makes the failure happen during SaveAs, when the existing file is at stake.
        QVERIFY_THROWS_EXCEPTION(WorkbookError, broken.SaveAs(path));
        QCOMPARE(kt::ReadBytes(path), "the old workbook");
        QCOMPARE(kt::FolderListing(Folder()), (Texts{"cpu.xlsx"}));

        NewWorkbook good;
        good.SetValue(1, 1, "CPU ID");
        // The target still holds plain bytes that are no workbook, so SaveAs has to replace it
        // without needing to read it.
        good.SaveAs(path);
        QCOMPARE(Column(Workbook(path).ActiveSheet(), 1), (Texts{"CPU ID"}));
    }

    void insertedRowsKeepTheTableInOrder() {
        const fs::path path = Folder() / "cpu.xlsx";
        NewWorkbook created;
        created.SetTextFormat();
        created.SetValue(1, 1, "CPU ID");
        created.SetValue(1, 2, "Key Value");
        created.SaveAs(path);

        Workbook book(path);
        Sheet &sheet = book.ActiveSheet();
        // Inserts, fills and saves through the same open workbook each time, so this also checks
        // that a Workbook stays usable after Save and that later edits build on the saved state.
        const auto record = [&](uint32_t row, const char *id) {
            sheet.InsertRow(row);
            sheet.SetValue(row, 1, id);
            QCOMPARE(book.Save().outcome, SaveResult::Outcome::Saved);
        };
        // Row 2 lies just below the only used row, so this insertion acts as an append. The IDs
        // then go 20; 10, 20; 10, 20, 30; and finally 10, 15, 20, 30.
        record(2, "20");
        sheet.SetValue(2, 2, "KEY20"); // filled in outside the program, as keys are
        record(2, "10");
        record(4, "30");
        record(3, "15");
        // Nothing was edited since the last record() saved, so Save has to report that there was
        // nothing to write.
        QCOMPARE(book.Save().outcome, SaveResult::Outcome::Unchanged);

        const Workbook reopened(path);
        QCOMPARE(Column(reopened.ActiveSheet(), 1), (Texts{"CPU ID", "10", "15", "20", "30"}));
        // KEY20 was entered in row 2 and pushed down twice, by the insertions of 10 and 15, so it
        // ends in row 4 beside its own ID. The insertion of 30 was below it and moved nothing.
        QCOMPARE(Column(reopened.ActiveSheet(), 2), (Texts{"Key Value", "", "", "KEY20", ""}));
        // New cells take the column's text format, as the header row's cells have it.
        const QString xml = Part(path, "xl/worksheets/sheet1.xml");
        // Five matches are the four IDs in A2 to A5 plus KEY20 in B4. The other cells of column B
        // hold no text and must not match.
        QCOMPARE(xml.count(QRegularExpression("<c r=\"[AB][2-5]\" s=\"1\" t=\"inlineStr\">")), 5);
        QVERIFY2(xml.contains("<dimension ref=\"A1:B5\"/>"), qPrintable(xml));
    }

    void insertMovesWhatRefersToTheRows() {
        const fs::path path = Folder() / "refs.xlsx";
        Build(path, [](lxw_workbook *book, lxw_worksheet *sheet, lxw_worksheet *notes) {
            worksheet_write_string(sheet, 0, 0, "CPU ID", nullptr);
            // Puts the numbers 1 to 4 into A2 to A5. With a row inserted at 4, the values 1 and 2
            // stay in place while 3 and 4 move down, so references are tested on both sides of the
            // insertion.
            for (int i = 1; i <= 4; ++i)
                worksheet_write_number(sheet, static_cast<lxw_row_t>(i), 0, i, nullptr);
            worksheet_write_formula(sheet, 1, 1, "=SUM(A2:A5)", nullptr);
            worksheet_write_formula(sheet, 5, 1, "=A5*2", nullptr);
            worksheet_write_formula(sheet, 0, 2, "=A1", nullptr);
            // Covers A8:B9, wholly below the insertion, so the range has to shift as a block and
            // keep its size.
            worksheet_merge_range(sheet, 7, 0, 8, 1, "merged", nullptr);
            worksheet_write_url(sheet, 5, 0, "https://example.com/", nullptr);
            lxw_data_validation validation{};
            validation.validate = LXW_VALIDATION_TYPE_INTEGER;
            validation.criteria = LXW_VALIDATION_CRITERIA_BETWEEN;
            validation.minimum_number = 0;
            validation.maximum_number = 9;
            worksheet_data_validation_range(sheet, 1, 0, 4, 0, &validation);
            lxw_conditional_format condition{};
            condition.type = LXW_CONDITIONAL_TYPE_CELL;
            condition.criteria = LXW_CONDITIONAL_CRITERIA_GREATER_THAN;
            // The library's field is a non-const char pointer, hence the cast. The reference
            // points above the inserted row, so it must stay as it is while the range it applies
            // to grows.
            condition.value_string = const_cast<char *>("$A$3");
            condition.format = workbook_add_format(book);
            worksheet_conditional_format_range(sheet, 1, 0, 4, 0, &condition);
            // One name points into the edited sheet and the other at the same address on Notes.
            // Only the first may change, which shows that the sheet part of a reference is taken
            // into account.
            workbook_define_name(book, "LastId", "=Sheet1!$A$5");
            workbook_define_name(book, "NoteCell", "=Notes!$A$5");
            worksheet_write_string(notes, 4, 0, "note", nullptr);
            // A reference without a sheet name means the formula's own sheet, so this one belongs
            // to Notes and must not follow the rows of Sheet1.
            worksheet_write_formula(notes, 5, 0, "=A5", nullptr);
        });

        Workbook book(path);
        book.ActiveSheet().InsertRow(4);
        book.ActiveSheet().SetValue(4, 1, "new");
        QCOMPARE(book.Save().outcome, SaveResult::Outcome::Saved);

        const QString sheet = Part(path, "xl/worksheets/sheet1.xml");
        // Ranges that span row 4 grow, as A2:A5 becomes A2:A6, and those below it shift, as A8:B9
        // becomes A9:B10. References above it stay. The dimension ends at row 9 because the merged
        // range has its text in its top left cell, A9.
        for (const char *expected : {"<c r=\"B2\"><f>SUM(A2:A6)</f>", "<c r=\"B7\"><f>A6*2</f>",
                                     "<c r=\"C1\"><f>A1</f>", "<mergeCell ref=\"A9:B10\"/>",
                                     "<hyperlink ref=\"A7\"", "<dataValidation type=\"whole\"",
                                     "sqref=\"A2:A6\"", "<conditionalFormatting sqref=\"A2:A6\">",
                                     "<formula>$A$3</formula>", "<dimension ref=\"A1:C9\"/>"})
            QVERIFY2(sheet.contains(expected),
                     qPrintable(QString(expected) + " missing in " + sheet));
        const QString names = Part(path, "xl/workbook.xml");
        QVERIFY2(names.contains(">Sheet1!$A$6<"), qPrintable(names));
        QVERIFY2(names.contains(">Notes!$A$5<"), qPrintable(names));
        QVERIFY2(Part(path, "xl/worksheets/sheet2.xml").contains("<f>A5</f>"),
                 "another sheet's own cells stay");

        const Workbook reopened(path);
        QCOMPARE(reopened.ActiveSheet().Cell(3, 1), CellValue::MakeNumber(2));
        QCOMPARE(reopened.ActiveSheet().Cell(4, 1), CellValue::MakeText("new"));
        QCOMPARE(reopened.ActiveSheet().Cell(5, 1), CellValue::MakeNumber(3));
        QCOMPARE(reopened.ActiveSheet().Cell(9, 1), CellValue::MakeText("merged"));
    }

    // "kind" selects the one feature added to an otherwise plain workbook, and "reason" is the
    // text expected after the common start of the error message.
    void insertRefusesWhatItCannotMove_data() {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("reason");
        QTest::newRow("table") << "table"
                               << "it holds tables";
        QTest::newRow("comment") << "comment"
                                 << "it holds comments";
        QTest::newRow("formula on another sheet") << "otherFormula"
                                                  << "other sheets, charts or pivot tables refer";
        QTest::newRow("chart on another sheet") << "otherChart"
                                                << "other sheets, charts or pivot tables refer";
        QTest::newRow("chart anchored in the sheet") << "ownChart"
                                                     << "it holds pictures or charts anchored";
        QTest::newRow("shared formula") << "shared"
                                        << "it holds shared formulas";
        QTest::newRow("3-D reference") << "threeD"
                                       << "a formula uses a reference across";
        QTest::newRow("defined name without sheet") << "looseName"
                                                    << "a defined name uses a reference";
        QTest::newRow("last row in use") << "lastRow"
                                         << "its last row is in use";
    }
    void insertRefusesWhatItCannotMove() {
        QFETCH(QString, kind);
        QFETCH(QString, reason);
        const fs::path path = Folder() / "features.xlsx";
        // The shared base is the numbers 0 to 4 in A1 to A5 and two formulas in B2 and B3. These
        // alone can be moved, so a refusal comes from the feature added below.
        Build(path, [&](lxw_workbook *book, lxw_worksheet *sheet, lxw_worksheet *notes) {
            for (int i = 0; i < 5; ++i)
                worksheet_write_number(sheet, static_cast<lxw_row_t>(i), 0, i, nullptr);
            worksheet_write_formula(sheet, 1, 1, "=A2*2", nullptr);
            worksheet_write_formula(sheet, 2, 1, "=A3*2", nullptr);
            if (kind == "table") {
                worksheet_add_table(sheet, 0, 3, 4, 4, nullptr);
            } else if (kind == "comment") {
                worksheet_write_comment(sheet, 3, 0, "checked");
            } else if (kind == "otherFormula") {
                worksheet_write_formula(notes, 0, 0, "=Sheet1!A5", nullptr);
            } else if (kind == "otherChart" || kind == "ownChart") {
                // The series reads Sheet1 in both cases; only the sheet that holds the chart
                // differs. For "ownChart" the expected reason is the anchored chart, not the
                // reference.
                lxw_chart *chart = workbook_add_chart(book, LXW_CHART_LINE);
                chart_add_series(chart, nullptr, "=Sheet1!$A$1:$A$5");
                worksheet_insert_chart(kind == "ownChart" ? sheet : notes, 1, 4, chart);
            } else if (kind == "threeD") {
                worksheet_write_formula(sheet, 0, 2, "=SUM(Sheet1:Notes!A1)", nullptr);
            } else if (kind == "looseName") {
                workbook_define_name(book, "Loose", "=$A$5");
            } else if (kind == "lastRow") {
                // Index 1048575 is row 1048576, the last a sheet can have, so an insertion would
                // push this cell off the sheet.
                worksheet_write_string(sheet, 1048575, 0, "end", nullptr);
            }
        });
        // The shared formula is made by editing the XML of the finished file. B2 becomes the
        // master with the text and the range B2:B3, and B3 keeps only the index, its formula being
        // derived from the master. If either text were not found, replace() would throw.
        if (kind == "shared") {
            QVERIFY(kt::EditEntry(path, "xl/worksheets/sheet1.xml", [](std::string xml) {
                const std::string master = "<f>A2*2</f>";
                const std::string child = "<f>A3*2</f>";
                xml.replace(xml.find(master), master.size(),
                            "<f t=\"shared\" ref=\"B2:B3\" si=\"0\">A2*2</f>");
                xml.replace(xml.find(child), child.size(), "<f t=\"shared\" si=\"0\"/>");
                return xml;
            }));
        }
        // Taken after the shared formula edit, so the comparison at the end is with the file
        // exactly as the Workbook opened it.
        const std::string bytes = kt::ReadBytes(path);

        Workbook book(path);
        Sheet &sheet = book.ActiveSheet();
        const uint32_t used = sheet.UsedRowCount();
        kt::VerifyFailure([&] { sheet.InsertRow(2); }, path,
                          "cannot insert a row into the sheet \"Sheet1\": " + reason);
        // A refusal must come before any change: the workbook is unmodified, rows 2 and 3 keep
        // their values, and a later Save leaves the file the same byte for byte.
        QVERIFY(!book.IsModified());
        QCOMPARE(sheet.UsedRowCount(), used);
        QCOMPARE(sheet.Cell(2, 1), CellValue::MakeNumber(1));
        QCOMPARE(sheet.Cell(3, 1), CellValue::MakeNumber(2));
        QCOMPARE(book.Save().outcome, SaveResult::Outcome::Unchanged);
        QCOMPARE(kt::ReadBytes(path), bytes);
    }

    // Each text is one that XML or the xlsx format could alter: outer spaces may be dropped, a
    // carriage return is normalised by XML parsers, and markup characters need escaping.
    void textsComeBackAsWritten_data() {
        QTest::addColumn<QString>("text");
        QTest::newRow("hex id") << "00A1B2C3D4E5F60718293A4B";
        QTest::newRow("spaces around") << "  padded  ";
        QTest::newRow("line breaks") << "two\nlines\r\n";
        // The literal is split because "b" is a hex digit and would otherwise be read as part of
        // the escape \x01. XML 1.0 cannot hold such characters directly, so they have to be stored
        // escaped.
        QTest::newRow("control characters") << QString::fromLatin1("a\x01"
                                                                   "b\x1f");
        // In xlsx texts _x0041_ is the escape for "A", so text that merely looks like one must
        // itself be escaped to come back unchanged.
        QTest::newRow("escape look-alike") << "_x0041_ stays _x0041_";
        QTest::newRow("markup characters") << "<&>\"'";
        QTest::newRow("beyond ASCII") << QString::fromUtf8("设备 ü 😀");
    }
    void textsComeBackAsWritten() {
        QFETCH(QString, text);
        const fs::path path = Folder() / "texts.xlsx";
        Build(path, [](lxw_workbook *, lxw_worksheet *sheet, lxw_worksheet *) {
            worksheet_write_formula(sheet, 1, 0, "=1+1", nullptr); // overwritten below
        });
        Workbook book(path);
        book.ActiveSheet().SetValue(2, 1, text.toStdString());
        book.Save();
        const Workbook reopened(path);
        QCOMPARE(reopened.ActiveSheet().Cell(2, 1), CellValue::MakeText(text.toStdString()));
        // Writing a text over a formula has to remove the formula too; if it stayed, a
        // recalculation would replace the text.
        QVERIFY(!Part(path, "xl/worksheets/sheet1.xml").contains("<f>"));
    }

    void writingChecksItsInput() {
        const fs::path path = Folder() / "texts.xlsx";
        Build(path, [](lxw_workbook *, lxw_worksheet *sheet, lxw_worksheet *) {
            worksheet_write_string(sheet, 0, 0, "CPU ID", nullptr);
            worksheet_write_string(sheet, 1, 0, "10", nullptr);
        });
        Workbook book(path);
        Sheet &sheet = book.ActiveSheet();
        // The byte C3 opens a two-byte UTF-8 sequence and "(" cannot continue it, so the text is
        // invalid. The calls after it go just outside the sheet: row or column 0 and one past the
        // limits of 1048576 rows and 16384 columns.
        QVERIFY_THROWS_EXCEPTION(WorkbookError, sheet.SetValue(2, 1, "\xC3("));
        QVERIFY_THROWS_EXCEPTION(WorkbookError, sheet.SetValue(0, 1, "x"));
        QVERIFY_THROWS_EXCEPTION(WorkbookError, sheet.SetValue(1, 16385, "x"));
        QVERIFY_THROWS_EXCEPTION(WorkbookError, sheet.Cell(1048577, 1));
        QVERIFY_THROWS_EXCEPTION(WorkbookError, sheet.InsertRow(0));
        QVERIFY(!book.IsModified());
        // The last cell of the sheet is within range, so reading it gives an empty value instead
        // of an error.
        QCOMPARE(sheet.Cell(1048576, 16384), CellValue());
        // Writing empty text clears the value, and the row stops counting as used.
        sheet.SetValue(2, 1, "");
        QCOMPARE(sheet.Cell(2, 1), CellValue());
        QCOMPARE(sheet.UsedRowCount(), 1u);
    }

    void usedRowsCountValuesNotFormatting() {
        const fs::path path = Folder() / "used.xlsx";
        Build(path, [](lxw_workbook *book, lxw_worksheet *sheet, lxw_worksheet *) {
            lxw_format *bold = workbook_add_format(book);
            format_set_bold(bold);
            worksheet_write_string(sheet, 0, 0, "CPU ID", nullptr);
            worksheet_write_boolean(sheet, 2, 3, 0, nullptr); // FALSE is a value
            worksheet_set_row(sheet, 7, 30, bold);
            worksheet_write_blank(sheet, 9, 0, bold);
        });
        const Workbook book(path);
        // The count is the number of the last row with a value, so empty row 2 is included below
        // FALSE in D3. The formatted row 8 and the formatted blank in A10 do not extend it.
        QCOMPARE(book.ActiveSheet().UsedRowCount(), 3u);
        QCOMPARE(book.ActiveSheet().Cell(3, 4), CellValue::MakeBoolean(false));
        QCOMPARE(book.ActiveSheet().Cell(10, 1), CellValue());
    }
};

// The guiless main runs the tests on a QCoreApplication, so no display is needed. The moc file is
// included because the Q_OBJECT class is defined in this source file.
QTEST_GUILESS_MAIN(TestXlsxEdit)
#include "tst_xlsx_edit.moc"
