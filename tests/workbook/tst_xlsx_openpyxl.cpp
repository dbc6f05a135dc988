// A workbook this layer created and then edited as the CPU ID table is, read back by an
// independent reader: Debian's python3-openpyxl checks header, text format, column widths,
// used range and values.

#include "tests/workbook/workbook_test_support.h"
#include "workbook/xlsx_workbook.h"

#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

using kestrane::SaveResult;
using kestrane::Workbook;
namespace fs = std::filesystem;

namespace {

// Debian's interpreter: the first python3 on PATH may lack Debian's modules.
const QString Python = QStringLiteral("/usr/bin/python3");

// With -c, argv[0] is "-c", so the path comes first and the expected IDs in row order follow. A
// failed assert ends the script with a nonzero exit code before "ok" is printed. For four IDs the
// stored range must read A1:B5, and the text format "@" must also cover the columns from C to the
// last one, 16384.
const char *const Check = R"PY(
import sys
import openpyxl

path, expected = sys.argv[1], sys.argv[2:]

book = openpyxl.load_workbook(path)
sheet = book.active
assert sheet.title == "Sheet1", sheet.title
assert sheet["A1"].value == "CPU ID", sheet["A1"].value
assert sheet["B1"].value == "Key Value", sheet["B1"].value
ids = [sheet.cell(row=r, column=1).value for r in range(2, sheet.max_row + 1)]
assert ids == expected, ids
assert sheet.max_column == 2, sheet.max_column
for row in range(1, sheet.max_row + 1):
    cell = sheet.cell(row=row, column=1)
    assert cell.number_format == "@", (cell.coordinate, cell.number_format)
    assert isinstance(cell.value, str), (cell.coordinate, type(cell.value))
assert round(sheet.column_dimensions["A"].width, 2) == 40.71, sheet.column_dimensions["A"].width
assert round(sheet.column_dimensions["B"].width, 2) == 80.71, sheet.column_dimensions["B"].width
rest = sheet.column_dimensions["C"]
assert (rest.min, rest.max, rest.number_format) == (3, 16384, "@"), (rest.min, rest.max, rest.number_format)

# The stored used range, as a streaming reader takes it: rows as wide as the table, no wider.
streamed = openpyxl.load_workbook(path, read_only=True).active
assert streamed.calculate_dimension() == "A1:B%d" % (len(expected) + 1), streamed.calculate_dimension()
widths = {len(row) for row in streamed.iter_rows()}
assert widths == {2}, widths
print("ok")
)PY";

} // namespace

class TestXlsxOpenpyxl : public QObject {
    Q_OBJECT

private slots:
    // waitForFinished also returns false if the interpreter cannot be started. The exit status is
    // checked before the code, which means nothing after a crash.
    void initTestCase() {
        QProcess probe;
        probe.start(Python, {"-c", "import openpyxl"});
        if (!probe.waitForFinished(60000) || probe.exitStatus() != QProcess::NormalExit ||
            probe.exitCode() != 0)
            QSKIP("Debian's python3-openpyxl is not installed (apt-get install python3-openpyxl)");
    }

    void independentReaderSeesTheCpuIdTable() {
        QTemporaryDir dir;
        const fs::path path = fs::path(dir.path().toStdString()) / "cpu.xlsx";
        kestrane::test::MakeCpuIdWorkbook(path);

        Workbook book(path);
        // The same Workbook is saved after each insertion, so later edits build on a book that has
        // already been saved.
        const auto record = [&](uint32_t row, const char *id) {
            book.ActiveSheet().InsertRow(row);
            book.ActiveSheet().SetValue(row, 1, id);
            QCOMPARE(book.Save().outcome, SaveResult::Outcome::Saved);
        };
        // The row numbers apply to the table at that moment: 0ABC; then 0001, 0ABC; then 0001,
        // 0ABC, FFFF; and 0100 at row 3 ends up between 0001 and 0ABC. This is the order passed to
        // the script.
        record(2, "0ABC");
        record(2, "0001"); // all digits: must stay text, not become a number
        record(4, "FFFF");
        record(3, "0100");

        QProcess python;
        python.start(Python, {"-c", Check, QString::fromStdString(path.string()), "0001", "0100",
                              "0ABC", "FFFF"});
        QVERIFY(python.waitForFinished(120000));
        // Joining both streams puts a Python traceback into the failure message. It also means
        // that the final comparison rejects a warning printed next to "ok".
        const QByteArray output = python.readAllStandardOutput() + python.readAllStandardError();
        QVERIFY2(python.exitStatus() == QProcess::NormalExit && python.exitCode() == 0,
                 output.constData());
        QCOMPARE(output.trimmed(), QByteArray("ok"));
    }
};

QTEST_GUILESS_MAIN(TestXlsxOpenpyxl)
#include "tst_xlsx_openpyxl.moc"
