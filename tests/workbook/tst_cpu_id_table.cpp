// The sorted CPU ID table: where the binary search puts an ID or finds it, how cells of other
// kinds compare with an ID text, recording with its limits and its save, looking up keys.

#include "tests/common/recording_comm.h"
#include "tests/common/recording_operator.h"
#include "tests/workbook/workbook_test_support.h"
#include "workbook/cpu_id_table.h"
#include "workbook/workbook_connection.h"
#include "workbook/xlsx_workbook.h"

#include <QTemporaryDir>
#include <QTest>

#include <cstdio>

using kestrane::BoxButtons;
using kestrane::BoxIcon;
using kestrane::CpuIdTable;
using kestrane::CpuIdTableError;
using kestrane::Workbook;
using kestrane::WorkbookConnection;
using kestrane::WorkbookError;
using kestrane::test::Bytes;
using kestrane::test::RecordingOperator;
using Mode = CpuIdTable::Mode;
namespace fs = std::filesystem;
namespace kt = kestrane::test;

namespace {

// Escapes &, <, > and the double quote, so that a cell value cannot break the sheet XML it is
// pasted into. CellXml sends texts and error values through it; numbers, truth values and dates go
// in as they are.
QString XmlText(const QString &text) {
    return text.toHtmlEscaped();
}

// One cell of a table given as text: "n:12" a number, "b:1" a truth value, "e:#N/A" an error
// value, "d:2024-01-15" a date, "" no cell, anything else text.
QString CellXml(const QString &address, const QString &value) {
    // Cuts off the two-character kind prefix, so "n:12" leaves "12". On a value shorter than that,
    // mid gives an empty string, so this may run before the test for emptiness.
    const QString rest = value.mid(2);
    // No cell element at all, so the row has a gap there, not a cell with an empty text.
    if (value.isEmpty())
        return {};
    if (value.startsWith("n:"))
        return QStringLiteral("<c r=\"%1\"><v>%2</v></c>").arg(address, rest);
    if (value.startsWith("b:"))
        return QStringLiteral("<c r=\"%1\" t=\"b\"><v>%2</v></c>").arg(address, rest);
    if (value.startsWith("e:"))
        return QStringLiteral("<c r=\"%1\" t=\"e\"><v>%2</v></c>").arg(address, XmlText(rest));
    if (value.startsWith("d:"))
        return QStringLiteral("<c r=\"%1\" t=\"d\"><v>%2</v></c>").arg(address, rest);
    // An inline string keeps the text in the cell itself, so the sheet part is enough and no
    // shared string table has to match. Passing both arguments to one arg call fills them in a
    // single pass; a value containing "%1" would otherwise be substituted again.
    return QStringLiteral("<c r=\"%1\" t=\"inlineStr\"><is><t>%2</t></is></c>")
        .arg(address, XmlText(value));
}

// A CPU ID workbook whose column 1 holds ids and column 2 keys from row 2 on, cells typed as
// CellXml reads them.
void MakeTable(const fs::path &path, const QStringList &ids, const QStringList &keys = {}) {
    // Makes a complete workbook first and then swaps out the whole sheet part, so that cells of
    // kinds a plain list of IDs cannot express get into an otherwise ordinary file.
    kt::MakeCpuIdWorkbook(path);
    QString rows =
        "<row r=\"1\">" + CellXml("A1", "CPU ID") + CellXml("B1", "Key Value") + "</row>";
    // Runs to the end of the longer list: value(i) past the end of the other gives an empty
    // string, which CellXml turns into no cell. Index 0 lands in row 2, since row 1 is the header.
    for (qsizetype i = 0; i < std::max(ids.size(), keys.size()); ++i) {
        const QString row = QString::number(i + 2);
        rows += QStringLiteral("<row r=\"%1\">%2%3</row>")
                    .arg(row, CellXml("A" + row, ids.value(i)), CellXml("B" + row, keys.value(i)));
    }
    // The dimension stays A1 however many rows follow, so a reader that took the table's size from
    // it would see the header alone.
    const QString xml =
        "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>"
        "<worksheet xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\">"
        "<dimension ref=\"A1\"/><sheetData>" +
        rows + "</sheetData></worksheet>";
    // The edit ignores the old content and returns the new sheet. A failing QVERIFY leaves just
    // this helper, not the calling test, though the test is still marked as failed.
    QVERIFY(kt::EditEntry(path, "xl/worksheets/sheet1.xml",
                          [&](const std::string &) { return xml.toStdString(); }));
}

// Reads the IDs from row 2 to the last used row. A sheet with just the header has a used row count
// of 1, so the loop does not run and the list is empty.
QStringList ColumnA(const Workbook &book) {
    QStringList ids;
    for (uint32_t row = 2; row <= book.ActiveSheet().UsedRowCount(); ++row)
        ids << QString::fromStdString(book.ActiveSheet().Cell(row, 1).text);
    return ids;
}

// Opens the file anew, so it shows what is on disk and not what a connection holds in memory.
// Tests compare both to tell an unsaved change from a saved one.
QStringList ColumnA(const fs::path &path) {
    return ColumnA(Workbook(path));
}

// 24 hex digits, the ID text of a 12-byte CPU ID.
QString Id24(uint64_t value) {
    // Zero padding to a fixed width makes text order equal number order, so tests can predict
    // where an ID sorts: Id24(9) ends in "09" and comes before Id24(16), ending in "10". Upper
    // case matters because the table compares letters by case.
    return QStringLiteral("%1").arg(value, 24, 16, QChar(u'0')).toUpper();
}

// A table file opened in a connection that reports to a recording operator.
struct OpenTable {
    // The members below are already built when this body runs, so the table exists before the
    // workbook is opened and finds it through the connection.
    explicit OpenTable(const fs::path &path) {
        connection.OpenWorkbook(QString::fromStdString(path.string()));
    }
    // The order of the three members counts twice. The connection and the table are built from ui,
    // so it must come first and is destroyed last; and the tests unpack the struct with a
    // structured binding, which goes by position.
    RecordingOperator ui;
    WorkbookConnection connection{ui};
    CpuIdTable table{connection, ui};
};

// Expected result of FindRow when it must throw.
constexpr int Throws = -99;

} // namespace

// Slots that need a file make their own at TablePath and check up to three places: what the
// recording operator was told, the workbook in memory and the file on disk. QTest runs init and
// cleanup around each data row, so no row sees files of an earlier one.
class TestCpuIdTable : public QObject {
    Q_OBJECT

    QTemporaryDir dir_;
    fs::path Folder() const { return dir_.path().toStdString(); }
    fs::path TablePath() const { return Folder() / "cpu.xlsx"; }
    QString TableName() const { return QString::fromStdString(TablePath().string()); }

private slots:
    // When this check fails, QTest does not run the test function, so nothing is written to a
    // folder that does not exist.
    void init() { QVERIFY(dir_.isValid()); }
    // Empties the folder but keeps it, as dir_ lives as long as the test object. Clearing all
    // entries and not just cpu.xlsx also removes the file that a record beside a changed file
    // creates.
    void cleanup() {
        for (const auto &entry : fs::directory_iterator(Folder()))
            fs::remove_all(entry.path());
    }

    // Results are zero-based from row 2, so index 0 is row 2 and index 2 is row 4. Record gives
    // the index at which to insert, or -2 for a repeat; LookUp gives the index of the match, or -1
    // when there is none. Throws stands for a CpuIdTableError.
    void findRow_data() {
        QTest::addColumn<QStringList>("ids");
        QTest::addColumn<QString>("id");
        QTest::addColumn<Mode>("mode");
        QTest::addColumn<int>("expected");

        // Sorted as text, where digits come before letters: "90" is greater than "80" and less
        // than "A0", so it belongs at index 4.
        const QStringList five = {"20", "40", "60", "80", "A0"};
        QTest::newRow("header only, record") << QStringList() << "0A" << Mode::Record << 0;
        QTest::newRow("header only, look-up") << QStringList() << "0A" << Mode::LookUp << -1;
        QTest::newRow("one row, below") << QStringList{"20"} << "10" << Mode::Record << 0;
        QTest::newRow("one row, above") << QStringList{"20"} << "30" << Mode::Record << 1;
        // H becomes -1 here; the halving must round toward zero, not down to the header.
        QTest::newRow("two rows, below all")
            << QStringList{"20", "40"} << "10" << Mode::Record << 0;
        QTest::newRow("five rows, below all") << five << "10" << Mode::Record << 0;
        QTest::newRow("two rows, above all")
            << QStringList{"20", "40"} << "50" << Mode::Record << 2;
        QTest::newRow("five rows, above all") << five << "B0" << Mode::Record << 5;
        QTest::newRow("between 40 and 60") << five << "50" << Mode::Record << 2;
        QTest::newRow("digits before letters") << five << "90" << Mode::Record << 4;
        // Takes each position in turn, so that the first, middle and last rows are all hit. The
        // same ID gives -2 in one mode and its index in the other.
        for (int i = 0; i < five.size(); ++i) {
            QTest::addRow("duplicate at index %d", i) << five << five[i] << Mode::Record << -2;
            QTest::addRow("found at index %d", i) << five << five[i] << Mode::LookUp << i;
        }
        QTest::newRow("not found") << five << "50" << Mode::LookUp << -1;
        QTest::newRow("not found above all") << five << "B0" << Mode::LookUp << -1;
        // A look-up first compares the ID's length with that of the text in row 2. Here "2" has
        // one character and "40" has two, so the answer is -1 although row 3 holds the ID.
        QTest::newRow("row 2 of another length, look-up")
            << QStringList{"2", "40", "60"} << "40" << Mode::LookUp << -1;
        // Recording makes no such length test: the same table and ID reach the row with "40" and
        // are reported as a repeat.
        QTest::newRow("row 2 of another length, record")
            << QStringList{"2", "40", "60"} << "40" << Mode::Record << -2;
        // Texts of mixed length, in order: a prefix sorts before its extension. "ABC" is above
        // "AB" and below "ABCD", so index 1; "ABCDE" is above "ABCD" but below "AC", so index 2.
        const QStringList prefixes = {"AB", "ABCD", "AC"};
        QTest::newRow("prefix before its extension") << prefixes << "ABC" << Mode::Record << 1;
        QTest::newRow("shorter prefix first") << prefixes << "A" << Mode::Record << 0;
        QTest::newRow("extension after") << prefixes << "ABCDE" << Mode::Record << 2;
        QTest::newRow("longer ID, look-up stops at row 2")
            << prefixes << "ABCD" << Mode::LookUp << -1;
        // The lengths agree, so the search does run, but the comparison is by case and finds no
        // equal text.
        QTest::newRow("lowercase by hand is no match")
            << QStringList{"0a1b"} << "0A1B" << Mode::LookUp << -1;
        // "A" has a lower character code than "a", so "0A1B" goes in front of "0a1b" at index 0
        // and is not taken for a repeat.
        QTest::newRow("uppercase sorts before lowercase")
            << QStringList{"0a1b"} << "0A1B" << Mode::Record << 0;
        // An empty cell is less than any ID text, so "20" belongs between the empty row 2 and
        // "40", at index 1.
        QTest::newRow("empty cell sorts first")
            << QStringList{"", "40"} << "20" << Mode::Record << 1;
        // The empty row 2 has length 0, which no ID of two characters equals, so the length test
        // ends the look-up at once. This is why emptyIdIsNotRecorded insists that an empty ID is
        // refused.
        QTest::newRow("empty row 2 hides every ID")
            << QStringList{"", "40"} << "40" << Mode::LookUp << -1;

        // Against a number cell the ID is read as a number too: 25 lies between 20 and 30, which
        // gives index 2.
        const QStringList numbers = {"n:10", "n:20", "n:30"};
        QTest::newRow("number cells, between") << numbers << "25" << Mode::Record << 2;
        QTest::newRow("number cells, equal") << numbers << "20" << Mode::Record << -2;
        QTest::newRow("number cells, found") << numbers << "20" << Mode::LookUp << 1;
        // Equal as numbers, so the search stops there, but no repeat as text.
        QTest::newRow("number cells, equal number, other text")
            << numbers << "020" << Mode::Record << 1;
        // "1E4" is hex digits to a device but 10000 as a number, above 10 and below 20000, hence
        // index 1 and no exception.
        QTest::newRow("number cells, hex with E is a number")
            << QStringList{"n:10", "n:20000"} << "1E4" << Mode::Record << 1;
        // An ID that cannot be read as the cell's kind has no place in the order, so the search
        // throws instead of guessing one.
        QTest::newRow("number cell, ID no number") << numbers << "0A1B" << Mode::Record << Throws;
        // False sorts before true: "1" read as true goes after a false cell, at index 1, and in
        // the next row "0" read as false goes before a true cell, at index 0.
        QTest::newRow("truth value, 1 is true") << QStringList{"b:0"} << "1" << Mode::Record << 1;
        QTest::newRow("truth value, 0 is false") << QStringList{"b:1"} << "0" << Mode::Record << 0;
        QTest::newRow("truth value, ID no truth value")
            << QStringList{"b:0"} << "0A" << Mode::Record << Throws;
        QTest::newRow("error value, record")
            << QStringList{"e:#N/A"} << "0A" << Mode::Record << Throws;
        // A look-up throws as well. Answering -1 would tell the operator that the ID has no key
        // when in fact a cell could not be compared.
        QTest::newRow("error value, look-up")
            << QStringList{"e:#N/A"} << "0A" << Mode::LookUp << Throws;
        // Compared as dates: the first of February is later than the fifteenth of January, so the
        // ID goes after the cell.
        QTest::newRow("date, later date")
            << QStringList{"d:2024-01-15"} << "2024-02-01" << Mode::Record << 1;
        QTest::newRow("date, ID no date")
            << QStringList{"d:2024-01-15"} << "0A1B" << Mode::Record << Throws;
    }

    void findRow() {
        QFETCH(QStringList, ids);
        QFETCH(QString, id);
        QFETCH(Mode, mode);
        QFETCH(int, expected);
        MakeTable(TablePath(), ids);
        OpenTable open(TablePath());
        // Binds references to the members of open. A copy would part the test's ui from the one
        // the connection reports to.
        auto &[ui, connection, table] = open;

        // FindRow takes the number of rows below the header, which is the size of the ID list, not
        // the sheet's used row count.
        if (expected != Throws) {
            QCOMPARE(table.FindRow(id, static_cast<int>(ids.size()), mode), expected);
            return;
        }
        // Caught by hand and not with QVERIFY_THROWS_EXCEPTION, because the error's content is
        // checked as well: it must carry the file and name a cell in column A, so that the
        // operator can find the bad cell.
        try {
            table.FindRow(id, static_cast<int>(ids.size()), mode);
            QFAIL("no CpuIdTableError was raised");
        } catch (const CpuIdTableError &error) {
            QCOMPARE(error.File(), TablePath());
            QVERIFY2(QString(error.what()).contains("cell A"), error.what());
        }
    }

    // Pins how often the search reads cells. Caching a cell's value or joining two comparisons
    // would leave the results alike but change these counts.
    void everyTestReadsItsCellAnew_data() {
        QTest::addColumn<QString>("id");
        QTest::addColumn<Mode>("mode");
        QTest::addColumn<int>("reads");
        // Length test, one halving test that finds it, the final text test.
        QTest::newRow("look-up of the middle") << "40" << Mode::LookUp << 3;
        // One halving step reads its cell three times (not equal, not less, greater).
        QTest::newRow("record below the middle") << "30" << Mode::Record << 4;
    }

    void everyTestReadsItsCellAnew() {
        QFETCH(QString, id);
        QFETCH(Mode, mode);
        QFETCH(int, reads);
        MakeTable(TablePath(), {"20", "40", "60"});
        OpenTable open(TablePath());
        auto &[ui, connection, table] = open;
        table.FindRow(id, 3, mode);
        // The counter is not reset after opening, so the comparison also requires that opening the
        // workbook adds nothing to it.
        QCOMPARE(table.CellReads(), uint64_t(reads));
    }

    void record_data() {
        QTest::addColumn<QStringList>("ids");
        QTest::addColumn<QString>("id");
        QTest::addColumn<QStringList>("after");

        QTest::newRow("header only") << QStringList() << "0A1B" << QStringList{"0A1B"};
        QTest::newRow("below all")
            << QStringList{"20", "40"} << "10" << QStringList{"10", "20", "40"};
        QTest::newRow("above all")
            << QStringList{"20", "40"} << "50" << QStringList{"20", "40", "50"};
        QTest::newRow("between") << QStringList{"20", "40"} << "30"
                                 << QStringList{"20", "30", "40"};
        // 24 hex digits are 96 bits, more than a 64-bit integer holds, and these two IDs differ in
        // the last digit alone, so the whole text has to be compared.
        QTest::newRow("12-byte ID")
            << QStringList{Id24(2)} << Id24(1) << QStringList{Id24(1), Id24(2)};
    }

    // Every recorded ID is in the file at once, in its place.
    void record() {
        QFETCH(QStringList, ids);
        QFETCH(QString, id);
        QFETCH(QStringList, after);
        MakeTable(TablePath(), ids);
        OpenTable open(TablePath());
        auto &[ui, connection, table] = open;

        // The table gets raw bytes, as from a device, and has to write them back as two upper-case
        // hex digits each: 0x0A and 0x1B become "0A1B", leading zero included.
        const std::vector<uint8_t> bytes = Bytes(id);
        QVERIFY(table.RecordCpuId(bytes.data(), static_cast<int>(bytes.size())));
        // This is still the message from opening the workbook: a record that succeeds ends with no
        // other status and shows no box.
        QCOMPARE(ui.status, "File Already Open!");
        QVERIFY(ui.boxes.empty());
        // Checks the memory first, then the file through a fresh Workbook, so a record that was
        // inserted but not saved is noticed.
        QCOMPARE(ColumnA(*connection.ExcelBook()), after);
        QCOMPARE(ColumnA(TablePath()), after);
    }

    // One row for each place in the table, so that a repeat is also found at both ends of the
    // search.
    void recordRepeatAnywhereChangesNothing_data() {
        QTest::addColumn<int>("index");
        for (int i = 0; i < 5; ++i)
            QTest::addRow("index %d", i) << i;
    }

    void recordRepeatAnywhereChangesNothing() {
        QFETCH(int, index);
        const QStringList ids = {"20", "40", "60", "80", "A0"};
        MakeTable(TablePath(), ids);
        // Whole file bytes, not just the IDs: a repeat must not cause the file to be written
        // again, not even with the same content.
        const std::string before = kt::ReadBytes(TablePath());
        OpenTable open(TablePath());
        auto &[ui, connection, table] = open;

        const std::vector<uint8_t> bytes = Bytes(ids[index]);
        QVERIFY(!table.RecordCpuId(bytes.data(), static_cast<int>(bytes.size())));
        QCOMPARE(ui.status, "CPU ID Repeat!");
        // With no change pending, closing the workbook later has nothing to save on account of the
        // repeat.
        QVERIFY(!connection.ExcelBook()->IsModified());
        QCOMPARE(kt::ReadBytes(TablePath()), before);
    }

    void recordNearTheRowLimit_data() {
        QTest::addColumn<QString>("id");
        QTest::addColumn<bool>("recorded");
        // The table holds the even values 2 to 9996 in rows 2 to 4999. 2 * 4998 + 2 is 9998, above
        // them all, so it would go into row 5000 and is refused.
        QTest::newRow("belongs last, at row 5000") << Id24(2 * 4998 + 2) << false;
        // The value 1 is below them all and is inserted at row 2. That is allowed although it
        // pushes the last ID down into row 5000.
        QTest::newRow("belongs first, at row 2") << Id24(1) << true;
    }

    // The limit is on the row of insertion, not on the number of rows.
    void recordNearTheRowLimit() {
        QFETCH(QString, id);
        QFETCH(bool, recorded);
        std::vector<std::string> ids;
        // Even values leave the odd ones free, so the ID 1 can be new and still sort in front.
        for (uint64_t i = 1; i <= 4998; ++i)
            ids.push_back(Id24(2 * i).toStdString());
        kt::MakeCpuIdWorkbook(TablePath(), ids);
        const std::string before = kt::ReadBytes(TablePath());
        OpenTable open(TablePath());
        auto &[ui, connection, table] = open;

        const std::vector<uint8_t> bytes = Bytes(id);
        QCOMPARE(table.RecordCpuId(bytes.data(), static_cast<int>(bytes.size())), recorded);
        // Opened after the record call, so the counts and cells below come from the file as it was
        // left.
        const Workbook file(TablePath());
        if (!recorded) {
            // The expected message contains a full-width comma, so the literal is decoded as UTF-8
            // explicitly and must match to the character.
            QCOMPARE(ui.status, QString::fromUtf8("Data Out Of Range，Please Create New Excel!"));
            QCOMPARE(kt::ReadBytes(TablePath()), before);
            QCOMPARE(file.ActiveSheet().UsedRowCount(), 4999u);
            return;
        }
        QCOMPARE(ui.status, "File Already Open!");
        // 4998 IDs, the header and the new ID make 5000 rows. The old first ID is now in row 3 and
        // the old last one has moved from row 4999 to 5000.
        QCOMPARE(file.ActiveSheet().UsedRowCount(), 5000u);
        QCOMPARE(file.ActiveSheet().Cell(2, 1).text, id.toStdString());
        QCOMPARE(file.ActiveSheet().Cell(3, 1).text, ids.front());
        QCOMPARE(file.ActiveSheet().Cell(5000, 1).text, ids.back());
    }

    void noWorkbookOpenAsksForOne() {
        RecordingOperator ui;
        WorkbookConnection connection(ui);
        CpuIdTable table(connection, ui);
        // Marks both keys to show that they are left alone. This differs from a look-up that runs
        // and finds nothing, which sets KeyToSend to "0".
        table.KeyToSend = "before";
        table.KeyToVerify = "before";
        const uint8_t id[] = {0x0A, 0x1B};

        QVERIFY(!table.RecordCpuId(id, 2));
        QVERIFY(!table.LookUpKey(id, 2));
        // One box for each of the two calls: both return false instead of throwing, and neither
        // sets a status.
        QCOMPARE(ui.boxes.size(), 2);
        for (const auto &box : ui.boxes) {
            QVERIFY(box.plain);
            QCOMPARE(box.text, "Please Open Excel!");
            QCOMPARE(box.caption, "Prompt");
            QCOMPARE(box.icon, BoxIcon::Question);
            QCOMPARE(box.buttons, BoxButtons::Ok);
        }
        QVERIFY(ui.statuses.isEmpty());
        QCOMPARE(table.KeyToSend, "before");
        QCOMPARE(table.KeyToVerify, "before");
    }

    // A device that sends no ID bytes must not leave an empty row 2, which would hide every ID
    // from later look-ups.
    void emptyIdIsNotRecorded() {
        MakeTable(TablePath(), {"20"});
        const std::string before = kt::ReadBytes(TablePath());
        OpenTable open(TablePath());
        auto &[ui, connection, table] = open;
        // An exception and not false, since false already stands for a repeat, a full table or no
        // open workbook. The checks below show that it comes before any change to the sheet.
        QVERIFY_THROWS_EXCEPTION(CpuIdTableError, table.RecordCpuId(nullptr, 0));
        QVERIFY(!connection.ExcelBook()->IsModified());
        QCOMPARE(kt::ReadBytes(TablePath()), before);
    }

    void lookUp_data() {
        // A key of 64 hex characters, long enough to show that it comes through whole and is not
        // read as a number.
        const QString key = QString("0123456789ABCDEF").repeated(4);
        QTest::addColumn<QStringList>("ids");
        QTest::addColumn<QStringList>("keys");
        QTest::addColumn<QString>("id");
        QTest::addColumn<bool>("found");
        QTest::addColumn<QString>("keyToSend");
        QTest::addColumn<QString>("keyToVerify");

        const QStringList ids = {"20", "40", "60"};
        QTest::newRow("found") << ids << QStringList{"K20", key, "K60"} << "40" << true << key
                               << key;
        QTest::newRow("found last")
            << ids << QStringList{"K20", "K40", key} << "60" << true << key << key;
        // A miss changes just one of the two keys: KeyToSend becomes "0", while KeyToVerify keeps
        // what an earlier look-up left there.
        QTest::newRow("not found")
            << ids << QStringList{"K20", "K40", "K60"} << "50" << false << "0"
            << "earlier";
        QTest::newRow("header only") << QStringList() << QStringList() << "40" << false << "0"
                                     << "earlier";
        // The ID alone decides whether the look-up succeeds. An empty key cell counts as found,
        // and both keys become empty, so a caller cannot take true to mean that there is a key.
        QTest::newRow("empty key cell")
            << ids << QStringList{"K20", "", "K60"} << "40" << true << ""
            << "";
        // A whole number is given as plain digits, with no decimal point or exponent.
        QTest::newRow("number key cell")
            << ids << QStringList{"K20", "n:1234", "K60"} << "40" << true << "1234"
            << "1234";
        // A key typed into a cell that is not in the text format becomes a number, whose
        // text has 15 significant digits: the device would get a wrong key, and its read-back
        // tells so.
        QTest::newRow("long number key cell")
            << ids << QStringList{"K20", "n:1234567890123456789", "K60"} << "40" << true
            << "1.23456789012346E+18"
            << "1.23456789012346E+18";
        QTest::newRow("ID typed in lowercase")
            << QStringList{"0a", "0b"} << QStringList{"KA", "KB"} << "0A" << false << "0"
            << "earlier";
        QTest::newRow("row 2 of another length")
            << QStringList{"2", "40"} << QStringList{"K2", "K40"} << "40" << false << "0"
            << "earlier";
    }

    void lookUp() {
        QFETCH(QStringList, ids);
        QFETCH(QStringList, keys);
        QFETCH(QString, id);
        QFETCH(bool, found);
        QFETCH(QString, keyToSend);
        QFETCH(QString, keyToVerify);
        MakeTable(TablePath(), ids, keys);
        OpenTable open(TablePath());
        auto &[ui, connection, table] = open;
        // A value that no table here contains, so a key that was not set can be told from one that
        // was set to empty or "0".
        table.KeyToSend = "earlier";
        table.KeyToVerify = "earlier";

        const std::vector<uint8_t> bytes = Bytes(id);
        QCOMPARE(table.LookUpKey(bytes.data(), static_cast<int>(bytes.size())), found);
        QCOMPARE(table.KeyToSend, keyToSend);
        QCOMPARE(table.KeyToVerify, keyToVerify);
        QCOMPARE(ui.status, found ? "File Already Open!" : "No Key Corresponding To CPU ID");
        // Reading a key must not mark the workbook as changed, or closing it would rewrite the
        // file.
        QVERIFY(!connection.ExcelBook()->IsModified());
    }

    // The bounds on what a workbook may hold leave room for ten times the largest table a
    // workbook of this program keeps (IDs up to row 4999), with inline strings, the wordiest
    // form of a text cell.
    void largeKeyWorkbookIsFarInsideTheBounds_data() {
        QTest::addColumn<int>("rows");
        // IDs up to row 4999 below one header row make 4998.
        QTest::newRow("largest table") << 4998;
        QTest::newRow("ten times that") << 49980;
    }
    void largeKeyWorkbookIsFarInsideTheBounds() {
        QFETCH(int, rows);
        QStringList ids;
        QStringList keys;
        for (int i = 0; i < rows; ++i) {
            // The IDs start at 16 and go up in steps of 16, which keeps them sorted and leaves the
            // value 1 free for the record made further down.
            ids << Id24(uint64_t(i + 1) * 16);
            // 24 + 24 + 16 characters give a key of 64, the same length as the one in lookUp_data.
            keys << Id24(uint64_t(i) * 7) + Id24(uint64_t(i) * 13) + QString(16, u'F');
        }
        MakeTable(TablePath(), ids, keys);
        OpenTable open(TablePath());
        auto &[ui, connection, table] = open;
        QCOMPARE(ui.status, "File Already Open!");

        // The last ID makes the look-up go to the far end of the table, so the rows must have been
        // read in full.
        const std::vector<uint8_t> last = Bytes(ids.last());
        QVERIFY(table.LookUpKey(last.data(), static_cast<int>(last.size())));
        QCOMPARE(table.KeyToSend, keys.last());
        const std::vector<uint8_t> first = Bytes(Id24(1));
        // ID 1 is inserted at row 2, so the limit on the row of insertion does not stop it even in
        // the table of 49980 rows. It also makes the save write the whole sheet again.
        QVERIFY(table.RecordCpuId(first.data(), static_cast<int>(first.size())));
        const Workbook reopened(TablePath());
        // The rows made above, plus the header, plus the new ID.
        QCOMPARE(reopened.ActiveSheet().UsedRowCount(), uint32_t(rows) + 2);
        QCOMPARE(reopened.ActiveSheet().Cell(2, 1).text, Id24(1).toStdString());
        QCOMPARE(reopened.ActiveSheet().Cell(3, 1).text, ids.first().toStdString());
    }

    // An error value is not treated like an empty key: the look-up throws instead of returning
    // something that would be sent as a key.
    void keyCellWithAnErrorValueIsReported() {
        MakeTable(TablePath(), {"20"}, {"e:#REF!"});
        OpenTable open(TablePath());
        auto &[ui, connection, table] = open;
        const uint8_t id[] = {0x20};
        try {
            table.LookUpKey(id, 1);
            QFAIL("no CpuIdTableError was raised");
        } catch (const CpuIdTableError &error) {
            QCOMPARE(error.Reason(), "cell B2 holds the error value #REF!, which has no text");
        }
    }

    // A record whose save fails leaves the workbook in memory as the file is, so a retry
    // records the ID instead of calling it a repeat.
    void failedSaveTakesTheRecordBack() {
        MakeTable(TablePath(), {"20", "40"});
        const std::string before = kt::ReadBytes(TablePath());
        OpenTable open(TablePath());
        auto &[ui, connection, table] = open;
        // The hook runs during the save, when the row is already in the sheet in memory. Throwing
        // from it therefore tests that the insertion is taken back, not just that the file stays
        // whole.
        connection.ExcelBook()->SetBeforeRenameHook(
            [&] { throw WorkbookError(TablePath(), "the disk is full"); });
        const uint8_t id[] = {0x30};

        QVERIFY_THROWS_EXCEPTION(WorkbookError, table.RecordCpuId(id, 1));
        QCOMPARE(kt::ReadBytes(TablePath()), before);
        // Both the row and the changed mark must be gone. If the mark stayed, closing would save a
        // workbook nobody changed; if the row stayed, the retry below would return false as a
        // repeat.
        QVERIFY(!connection.ExcelBook()->IsModified());
        QCOMPARE(ColumnA(*connection.ExcelBook()), (QStringList{"20", "40"}));

        // An empty function removes the hook, so the same ID can now be saved through the same
        // connection.
        connection.ExcelBook()->SetBeforeRenameHook({});
        QVERIFY(table.RecordCpuId(id, 1));
        QCOMPARE(ColumnA(TablePath()), (QStringList{"20", "30", "40"}));
    }

    // Another program saved the file meanwhile: it is kept, the record goes beside it, and
    // the operator learns where.
    void recordBesideAChangedFileIsTold() {
        MakeTable(TablePath(), {"20"});
        OpenTable open(TablePath());
        auto &[ui, connection, table] = open;
        // Writing over the path while the connection has it open plays the part of the other
        // program.
        MakeTable(TablePath(), {"99"});
        const uint8_t id[] = {0x30};

        QVERIFY(table.RecordCpuId(id, 1));
        const QString beside = connection.OpenPath();
        QVERIFY(beside != TableName());
        // The new file holds the table as it was in memory plus the record. The 99 from the other
        // program is not merged in, and the old file keeps it alone.
        QCOMPARE(ColumnA(beside.toStdString()), (QStringList{"20", "30"}));
        QCOMPARE(ColumnA(TablePath()), (QStringList{"99"}));
        QCOMPARE(ui.boxes.size(), 1);
        QVERIFY(ui.boxes[0].plain);
        QCOMPARE(ui.boxes[0].caption, "Prompt");
        QCOMPARE(ui.boxes[0].icon, BoxIcon::Information);
        // The box must name both files, the one that was kept and the one that now holds the
        // record.
        QVERIFY2(ui.boxes[0].text.contains(TableName()), qPrintable(ui.boxes[0].text));
        QVERIFY2(ui.boxes[0].text.contains(beside), qPrintable(ui.boxes[0].text));
        QCOMPARE(ui.caption, WorkbookConnection::CaptionPrefix + beside);

        // Later records go to the new file without another notice.
        const uint8_t next[] = {0x10};
        // The connection now has the new file open, which nobody else has changed, so this record
        // is saved in place and the number of boxes stays at one.
        QVERIFY(table.RecordCpuId(next, 1));
        QCOMPARE(ColumnA(beside.toStdString()), (QStringList{"10", "20", "30"}));
        QCOMPARE(ui.boxes.size(), 1);
    }
};

// Runs the slots without a GUI application, so no display is needed. The moc file is included
// after it because the Q_OBJECT class is declared in this source file.
QTEST_GUILESS_MAIN(TestCpuIdTable)
#include "tst_cpu_id_table.moc"
