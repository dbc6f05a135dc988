// References in formula texts and range lists when a row is inserted: what moves, what
// stays, and what is refused.

#include "workbook/formula_shift.h"

#include <QTest>

using kestrane::RowInsertion;
using kestrane::ShiftFormulaRows;
using kestrane::ShiftRangeList;
using kestrane::ShiftRefused;
using kestrane::UnqualifiedRefs;

namespace {
// Stands in the expected column for a ShiftRefused exception, so that shifted texts and refusals
// fit in one table. It is chosen to look like no formula used here.
const QString Refused = QStringLiteral("<refused>");
}

// The slots cover three cases: a formula in a cell, where a bare reference means its own sheet; a
// defined name, where a bare reference has no sheet to belong to; and a plain list of ranges
// without sheet names.
class TestFormulaShift : public QObject {
    Q_OBJECT

private slots:
    // A row is inserted in front of the given row, counted from 1. References to that row or below
    // go up by one and those above stay: with row 2, A1 stays and B2 becomes B3.
    void formulaInItsSheet_data() {
        QTest::addColumn<QString>("formula");
        QTest::addColumn<QString>("sheet");
        QTest::addColumn<uint>("row");
        QTest::addColumn<QString>("expected");

        QTest::newRow("below moves") << "A1+B2"
                                     << "Sheet1" << 2u << "A1+B3";
        QTest::newRow("above stays") << "A1*2"
                                     << "Sheet1" << 2u << "A1*2";
        // The two ends of a range shift on their own. With row 5, A1 stays and A10 becomes A11, so
        // the range takes in the new row.
        QTest::newRow("range spanning the row grows") << "SUM(A1:A10)"
                                                      << "Sheet1" << 5u << "SUM(A1:A11)";
        QTest::newRow("range ending above stays") << "SUM(A1:A4)"
                                                  << "Sheet1" << 5u << "SUM(A1:A4)";
        // The dollar sign fixes a reference when a formula is copied, not when rows are inserted,
        // so $A$5 becomes $A$6. $B9 becomes $B10, so the text may also get longer.
        QTest::newRow("absolute rows move too") << "$A$5*A$7+$B9"
                                                << "Sheet1" << 5u << "$A$6*A$8+$B10";
        QTest::newRow("own sheet by name") << "Sheet1!A5"
                                           << "Sheet1" << 2u << "Sheet1!A6";
        // The name is matched without regard to case but written back as it stood.
        QTest::newRow("sheet names ignore case") << "SHEET1!A5:B6"
                                                 << "Sheet1" << 2u << "SHEET1!A6:B7";
        QTest::newRow("other sheet stays") << "Other!A5+A5"
                                           << "Sheet1" << 2u << "Other!A5+A6";
        QTest::newRow("quoted own sheet") << "'My Sheet'!B9"
                                          << "My Sheet" << 2u << "'My Sheet'!B10";
        // Inside quotes a doubled quote stands for one, so the name has to be undoubled before it
        // is compared with O'Brien. The output keeps the doubled form.
        QTest::newRow("doubled quote in name") << "'O''Brien'!B9"
                                               << "O'Brien" << 2u << "'O''Brien'!B10";
        // The bracketed prefix points to another workbook, so an equal sheet name does not make it
        // the sheet that gets the row. The bare A5 after it still moves.
        QTest::newRow("other workbook stays") << "[1]Sheet1!A5+A5"
                                              << "Sheet1" << 2u << "[1]Sheet1!A5+A6";
        QTest::newRow("quoted other workbook stays") << "'[1]Sheet1'!A5"
                                                     << "Sheet1" << 2u << "'[1]Sheet1'!A5";
        // Brackets after a table name hold a column, not a workbook. Taking them for a workbook
        // prefix would leave Sheet1!A5 unshifted.
        QTest::newRow("structured reference then own sheet")
            << "Table1[Col]+Sheet1!A5"
            << "Sheet1" << 2u << "Table1[Col]+Sheet1!A6";
        // In the second literal the doubled quote is a character of the text, not its end, so the
        // A5 behind it is still text. Only the A5 between the two literals moves.
        QTest::newRow("text literals untouched") << "\"A5\"&A5&\"x\"\"A5\""
                                                 << "Sheet1" << 2u << "\"A5\"&A6&\"x\"\"A5\"";
        // LOG10 would also be a valid cell address, as LOG is a column before XFD. The opening
        // parenthesis after it makes it a function name.
        QTest::newRow("function names are no cells") << "LOG10(A5)+ATAN2(A2,B3)"
                                                     << "Sheet1" << 2u << "LOG10(A6)+ATAN2(A3,B4)";
        QTest::newRow("defined names are no cells") << "B1+OneRange"
                                                    << "Sheet1" << 1u << "B2+OneRange";
        // XFD is the last column of a sheet, so XFD5 is a cell and moves, while XFE5 can only be a
        // name.
        QTest::newRow("beyond the last column is a name") << "XFE5+XFD5"
                                                          << "Sheet1" << 2u << "XFE5+XFD6";
        // With row 6, the range 5:7 keeps its start and ends at 8, while $2:$2 lies wholly above
        // the new row.
        QTest::newRow("whole rows") << "SUM(5:7)+$2:$2"
                                    << "Sheet1" << 6u << "SUM(5:8)+$2:$2";
        QTest::newRow("whole columns stay") << "SUM(A:C)"
                                            << "Sheet1" << 1u << "SUM(A:C)";
        // An error literal has no row to shift, with or without a sheet name in front, and the
        // reading must go on after it so that A5 still moves.
        QTest::newRow("error literals") << "Sheet1!#REF!+#N/A+A5"
                                        << "Sheet1" << 2u << "Sheet1!#REF!+#N/A+A6";
        // The E+3 belongs to the number and must not be read as a reference.
        QTest::newRow("number with exponent") << "1.5E+3+A2"
                                              << "Sheet1" << 1u << "1.5E+3+A3";
        // Here the space is the intersection operator, so both sides are shifted by themselves: D9
        // becomes D10 and the rest lies above row 2.
        QTest::newRow("intersection of ranges") << "A1:B1 D1:D9"
                                                << "Feuil1" << 2u << "A1:B1 D1:D10";
        // Row 1048576 is the last one a sheet has. The end of a range can stay there while its
        // start moves from 2 to 3.
        QTest::newRow("range reaching the last row keeps it") << "A2:A1048576"
                                                              << "Sheet1" << 2u << "A3:A1048576";
        // A single cell cannot stay put as the end of a range can: it would have to move to row
        // 1048577, which does not exist.
        QTest::newRow("cell in the last row") << "A1048576"
                                              << "Sheet1" << 2u << Refused;
        // The reference spans several sheets but the row goes into just one of them, so no single
        // new row number would be right for all.
        QTest::newRow("3-D reference") << "SUM(Sheet1:Sheet3!A1)"
                                       << "Sheet1" << 1u << Refused;
        QTest::newRow("quoted 3-D reference") << "SUM('Sheet1:Sheet3'!A1)"
                                              << "Sheet1" << 1u << Refused;
    }
    void formulaInItsSheet() {
        QFETCH(QString, formula);
        QFETCH(QString, sheet);
        QFETCH(uint, row);
        QFETCH(QString, expected);
        const std::string sheetName = sheet.toStdString();
        const RowInsertion insertion{row, sheetName};
        // Both mistakes are caught: a refusal where a text was expected fails in the catch block,
        // and a text where a refusal was expected fails against the marker.
        try {
            const std::string shifted =
                ShiftFormulaRows(formula.toStdString(), insertion, UnqualifiedRefs::OwnSheet);
            QCOMPARE(QString::fromStdString(shifted), expected);
        } catch (const ShiftRefused &) {
            QCOMPARE(Refused, expected);
        }
    }

    // A bare reference here is refused only if it would have to move. With row 5, $A$1 is above
    // and can stay whichever sheet it means, but $A$5 would need that sheet to be known.
    void definedName_data() {
        QTest::addColumn<QString>("formula");
        QTest::addColumn<uint>("row");
        QTest::addColumn<QString>("expected");
        QTest::newRow("qualified moves") << "Sheet1!$A$1:$B$3" << 1u << "Sheet1!$A$2:$B$4";
        QTest::newRow("print titles stay above") << "Sheet1!$1:$1" << 2u << "Sheet1!$1:$1";
        QTest::newRow("broken name stays") << "Sheet1!#REF!" << 1u << "Sheet1!#REF!";
        QTest::newRow("unqualified above the row stays") << "$A$1" << 5u << "$A$1";
        QTest::newRow("unqualified that would move") << "$A$5" << 5u << Refused;
    }
    void definedName() {
        QFETCH(QString, formula);
        QFETCH(uint, row);
        QFETCH(QString, expected);
        try {
            const std::string shifted = ShiftFormulaRows(
                formula.toStdString(), RowInsertion{row, "Sheet1"}, UnqualifiedRefs::Refuse);
            QCOMPARE(QString::fromStdString(shifted), expected);
        } catch (const ShiftRefused &) {
            QCOMPARE(Refused, expected);
        }
    }

    // Here the space separates list entries. With row 3, A1:B2 stays, D4 becomes D5, and F2:F9
    // keeps its start and ends at F10.
    void rangeList_data() {
        QTest::addColumn<QString>("list");
        QTest::addColumn<uint>("row");
        QTest::addColumn<QString>("expected");
        QTest::newRow("several ranges") << "A1:B2 D4 F2:F9" << 3u << "A1:B2 D5 F2:F10";
        QTest::newRow("single cell at the row") << "C3" << 3u << "C4";
        QTest::newRow("merged block above") << "A1:C2" << 3u << "A1:C2";
    }
    // No refusal is expected from these rows, so an exception is not caught and fails the test.
    void rangeList() {
        QFETCH(QString, list);
        QFETCH(uint, row);
        QFETCH(QString, expected);
        QCOMPARE(QString::fromStdString(ShiftRangeList(list.toStdString(), row)), expected);
    }
};

// No GUI application is needed, since the functions under test only turn one text into another.
QTEST_GUILESS_MAIN(TestFormulaShift)
#include "tst_formula_shift.moc"
