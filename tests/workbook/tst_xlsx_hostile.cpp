// Workbooks from elsewhere: XML nested deeper than any stack, parts that inflate or multiply
// beyond what a CPU ID workbook needs, junk parts nothing refers to, and zip entries of the
// same name. Each is handled whole or refused with the file and the reason; none crashes the
// program or holds it up.

#include "tests/workbook/workbook_test_support.h"
#include "workbook/workbook_error.h"
#include "workbook/xlsx_package.h"
#include "workbook/xlsx_workbook.h"

#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QTest>

using kestrane::CellValue;
using kestrane::SaveResult;
using kestrane::Workbook;
using kestrane::XlsxPackage;
namespace fs = std::filesystem;
namespace kt = kestrane::test;

namespace {

// Default namespace of the sheets and calculation chains written by hand below.
constexpr char MainNs[] = "http://schemas.openxmlformats.org/spreadsheetml/2006/main";
// Ends in a slash so that a relationship type is formed by appending its name, such as "worksheet"
// or "calcChain".
constexpr char RelTypes[] = "http://schemas.openxmlformats.org/officeDocument/2006/relationships/";

// Far deeper than a recursive walk survives on a thread's stack (8 MiB), yet a few kilobytes
// deflated: what an attacker sends.
constexpr int DeepNesting = 400'000;

// Builds balanced elements, so depth is the only unusual thing about the XML: Nested(2) is
// "<a><a></a></a>" and Nested(0) is empty. Each level takes 3 + 4 = 7 characters, which the
// reservation covers in one go: 2,800,000 bytes for 400,000 levels.
std::string Nested(int depth) {
    std::string xml;
    xml.reserve(static_cast<size_t>(depth) * 7);
    for (int i = 0; i < depth; ++i)
        xml += "<a>";
    for (int i = 0; i < depth; ++i)
        xml += "</a>";
    return xml;
}

// A sheet of "CPU ID" and two IDs, a formula in B2 that refers to A2, and extra inside the
// cell A2's inline string and after the cell data.
std::string SheetXml(const std::string &inCell, const std::string &afterData) {
    // The text in inCell lands beside the <t> element and not in it, so nested elements there
    // leave the value of A2 at "10". The text in afterData follows the cell data, where an
    // extension list belongs.
    return std::string("<worksheet xmlns=\"") + MainNs +
           "\"><sheetData>"
           "<row r=\"1\"><c r=\"A1\" t=\"inlineStr\"><is><t>CPU ID</t></is></c></row>"
           "<row r=\"2\"><c r=\"A2\" t=\"inlineStr\"><is><t>10</t>" +
           inCell +
           "</is></c><c r=\"B2\"><f>A2</f></c></row>"
           "<row r=\"3\"><c r=\"A3\" t=\"inlineStr\"><is><t>30</t></is></c></row>"
           "</sheetData>" +
           afterData + "</worksheet>";
}

// Inserts text before the closing tag of an entry's root element.
bool AppendToRoot(const fs::path &path, const std::string &entry, const std::string &closing,
                  const std::string &text) {
    // The last occurrence of the closing tag is the one that ends the root. The tag must be
    // present exactly as given, since insert throws for the position that a failed rfind returns.
    // The result of EditEntry is passed on for the caller to verify.
    return kt::EditEntry(path, entry, [&](std::string xml) {
        xml.insert(xml.rfind(closing), text);
        return xml;
    });
}

} // namespace

// The tests share one directory and one file name, book.xlsx, so they depend on cleanup emptying
// the directory between them.
class TestXlsxHostile : public QObject {
    Q_OBJECT

    QTemporaryDir dir_;
    fs::path Folder() const { return dir_.path().toStdString(); }
    fs::path BookPath() const { return Folder() / "book.xlsx"; }

private slots:
    void init() { QVERIFY(dir_.isValid()); }
    // Qt Test calls this after each data row, even a failed one, so the next row cannot pick up an
    // earlier book.xlsx.
    void cleanup() {
        for (const auto &entry : fs::directory_iterator(Folder()))
            fs::remove_all(entry.path());
    }

    // The value picks the one place that receives the deep nesting. The places differ in what the
    // edit does with them: keep the element, overwrite its cell, or remove it.
    void deepNestingIsWalkedWithoutRecursion_data() {
        QTest::addColumn<QString>("where");
        QTest::newRow("extension of the sheet") << "extLst";
        QTest::newRow("inline string of a cell written over") << "cell";
        QTest::newRow("relationship of the calculation chain dropped") << "calcChainRel";
        QTest::newRow("content type of the calculation chain dropped") << "calcChainType";
    }
    // Each data row gets the same edits and the same checks; only the place of the nesting varies.
    void deepNestingIsWalkedWithoutRecursion() {
        QFETCH(QString, where);
        const fs::path path = BookPath();
        const std::string deep = Nested(DeepNesting);
        kt::MakeCpuIdWorkbook(path);
        // The callback ignores the stored sheet and returns a complete new one, so
        // MakeCpuIdWorkbook only provides the package around it.
        QVERIFY(kt::EditEntry(path, "xl/worksheets/sheet1.xml", [&](const std::string &) {
            return SheetXml(
                where == "cell" ? deep : "",
                where == "extLst" ? "<extLst><ext uri=\"{0}\">" + deep + "</ext></extLst>" : "");
        }));
        // Both calculation chain rows need the whole set: the part, its relationship and its
        // content type. Only the element under test gets the nesting, and the other stays empty.
        if (where.startsWith("calcChain")) {
            // Lists B2, the cell to which SheetXml gives a formula.
            const std::string calcChain = std::string("<calcChain xmlns=\"") + MainNs +
                                          "\"><c r=\"B2\" i=\"1\"/></calcChain>";
            QVERIFY(kt::EditEntry(path, "xl/calcChain.xml",
                                  [&](const std::string &) { return calcChain; }));
            QVERIFY(AppendToRoot(path, "xl/_rels/workbook.xml.rels", "</Relationships>",
                                 std::string("<Relationship Id=\"rId99\" Type=\"") + RelTypes +
                                     "calcChain\" Target=\"calcChain.xml\">" +
                                     (where == "calcChainRel" ? deep : "") + "</Relationship>"));
            QVERIFY(AppendToRoot(path, "[Content_Types].xml", "</Types>",
                                 "<Override PartName=\"/xl/calcChain.xml\" ContentType=\""
                                 "application/vnd.openxmlformats-officedocument.spreadsheetml."
                                 "calcChain+xml\">" +
                                     (where == "calcChainType" ? deep : "") + "</Override>"));
        }

        {
            Workbook book(path);
            // The new row moves "10" to row 3 and "30" to row 4. Writing "11" to row 3 then
            // replaces the cell that carries the nesting in the "cell" case, while "30" shows that
            // an untouched row arrived intact.
            book.ActiveSheet().InsertRow(2);
            book.ActiveSheet().SetValue(2, 1, "05");
            book.ActiveSheet().SetValue(3, 1, "11");
            QCOMPARE(book.Save().outcome, SaveResult::Outcome::Saved);
        }
        const Workbook reopened(path);
        QCOMPARE(reopened.ActiveSheet().Cell(2, 1), CellValue::MakeText("05"));
        QCOMPARE(reopened.ActiveSheet().Cell(3, 1), CellValue::MakeText("11"));
        QCOMPARE(reopened.ActiveSheet().Cell(4, 1), CellValue::MakeText("30"));
        // In the calculation chain cases this proves that the part was dropped; in the other two
        // it only confirms that none is there.
        QVERIFY(!kt::StoredEntries(path).count("xl/calcChain.xml"));
    }

    // The insertion must succeed although the junk names a cell of the sheet, because neither the
    // workbook nor its relationships lead to those parts. The test after this one covers the
    // opposite case.
    void junkPartsNothingRefersToAreNeverRead() {
        const fs::path path = BookPath();
        kt::MakeCpuIdWorkbook(path, {"10", "30"});
        // A mention of the sheet's cells would refuse the insertion, a damaged part would fail
        // it: read, either would show.
        std::vector<std::pair<std::string, std::string>> junk;
        // Twenty parts of a little over 256 KiB come to about 5 MiB, well below the 64 MiB that
        // all parts may inflate to, so the size bound cannot be what decides this test.
        for (int i = 0; i < 20; ++i)
            junk.emplace_back("xl/junk/part" + std::to_string(i) + ".xml",
                              "<junk>=Sheet1!A2 " + std::string(256 << 10, ' ') + "</junk>");
        {
            int error = 0;
            zip_t *archive = zip_open(path.c_str(), 0, &error);
            QVERIFY(archive);
            for (const auto &[name, content] : junk)
                QVERIFY(kt::AddEntry(archive, name, content));
            // libzip reads the added data and writes the archive only at zip_close, so its result
            // has to be checked; junk is still alive at this point.
            QCOMPARE(zip_close(archive), 0);
        }
        std::string bytes = kt::ReadBytes(path);
        const std::string damaged = kt::StoredEntries(path).at("xl/junk/part0.xml").compressed;
        // The XOR with a nonzero value is certain to change the byte. Sizes and headers stay as
        // they were, so the zip still opens and the damage shows only when the part itself is
        // read.
        bytes[bytes.find(damaged) + damaged.size() / 2] ^= 0x55;
        kt::WriteBytes(path, bytes);

        {
            Workbook book(path);
            book.ActiveSheet().InsertRow(2);
            book.ActiveSheet().SetValue(2, 1, "05");
            QCOMPARE(book.Save().outcome, SaveResult::Outcome::Saved);
        }
        const Workbook reopened(path);
        QCOMPARE(reopened.ActiveSheet().Cell(2, 1), CellValue::MakeText("05"));
        QCOMPARE(reopened.ActiveSheet().Cell(3, 1), CellValue::MakeText("10"));
    }

    // Counterpart of the junk test: the formula here sits in a sheet that the workbook lists, so
    // the insertion must be refused.
    void partsThatReferToTheSheetAreStillFound() {
        const fs::path path = BookPath();
        kt::MakeCpuIdWorkbook(path, {"10", "30"});
        // A second sheet, listed by the workbook, whose formula refers to the first one.
        QVERIFY(kt::EditEntry(path, "xl/worksheets/sheet2.xml", [](const std::string &) {
            return std::string("<worksheet xmlns=\"") + MainNs +
                   "\"><sheetData><row r=\"1\"><c r=\"A1\"><f>Sheet1!A2</f></c></row>"
                   "</sheetData></worksheet>";
        }));
        QVERIFY(AppendToRoot(path, "xl/_rels/workbook.xml.rels", "</Relationships>",
                             std::string("<Relationship Id=\"rId98\" Type=\"") + RelTypes +
                                 "worksheet\" Target=\"worksheets/sheet2.xml\"/>"));
        // The r:id matches the relationship added above, which in turn targets the new part. All
        // three links are needed for the sheet to belong to the workbook.
        QVERIFY(kt::EditEntry(path, "xl/workbook.xml", [](std::string xml) {
            const std::string closing = "</sheets>";
            xml.insert(xml.find(closing), "<sheet name=\"Other\" sheetId=\"2\" r:id=\"rId98\"/>");
            return xml;
        }));

        Workbook book(path);
        kt::VerifyFailure([&] { book.ActiveSheet().InsertRow(2); }, path,
                          "other sheets, charts or pivot tables refer to its cells");
        // The refusal must come before any change, leaving the book as it was opened.
        QVERIFY(!book.IsModified());
    }

    void workbookBeyondTheBoundsIsRefusedQuickly_data() {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("reason");
        QTest::newRow("parts inflating beyond the bound together")
            << "bytes"
            << "its parts inflate beyond 64 MiB together";
        QTest::newRow("more zip entries than the bound")
            << "entries"
            << "the file holds more than 10000 entries";
        QTest::newRow("more XML items than the bound")
            << "items"
            << "holds more than 2000000 XML tags and attributes";
    }
    // Each kind goes over one bound and keeps within the others, so that the expected reason is
    // the one reported.
    void workbookBeyondTheBoundsIsRefusedQuickly() {
        QFETCH(QString, kind);
        QFETCH(QString, reason);
        const fs::path path = BookPath();
        kt::MakeCpuIdWorkbook(path, {"10"});
        if (kind == "bytes") {
            // Each part below the bound of one part, both above the bound of all.
            const std::string half(XlsxPackage::MaxInflatedBytes / 2 + 1024, ' ');
            // Spaces before the closing tag keep the XML well formed. With a bound of 64 MiB each
            // part gains 32 MiB + 1 KiB, so the two exceed it by at least 2 KiB.
            QVERIFY(AppendToRoot(path, "xl/worksheets/sheet1.xml", "</worksheet>", half));
            QVERIFY(AppendToRoot(path, "xl/sharedStrings.xml", "</sst>", half));
        } else if (kind == "entries") {
            int error = 0;
            zip_t *archive = zip_open(path.c_str(), 0, &error);
            QVERIFY(archive);
            const std::string empty;
            // Running up to and including the bound adds one entry more than allowed, on top of
            // the workbook's own. The entries are empty, so the inflated size hardly grows.
            for (size_t i = 0; i <= XlsxPackage::MaxEntries; ++i)
                QVERIFY(kt::AddEntry(archive, "junk/" + std::to_string(i), empty));
            QCOMPARE(zip_close(archive), 0);
        } else {
            std::string items = "<extLst>";
            // One element more than the bound, at 4 bytes each: about 8 MB for 2,000,001 items,
            // far from the size bound.
            for (size_t i = 0; i <= XlsxPackage::MaxXmlItems; ++i)
                items += "<x/>";
            items += "</extLst>";
            QVERIFY(AppendToRoot(path, "xl/worksheets/sheet1.xml", "</worksheet>", items));
        }

        // Started only now, so that building the large workbook does not count towards the limit.
        QElapsedTimer timer;
        timer.start();
        kt::VerifyFailure([&] { Workbook book(path); }, path, reason);
        // Refused after reading what the bound allows, not after building what the file asks.
        QVERIFY2(timer.elapsed() < 10'000, qPrintable(QString::number(timer.elapsed())));
    }

    void entriesOfTheSameNameAreRefused_data() {
        QTest::addColumn<QString>("twin");
        QTest::newRow("same name") << "xl/worksheets/sheet1.xml";
        QTest::newRow("same name in other letter case") << "xl/worksheets/SHEET1.xml";
    }
    void entriesOfTheSameNameAreRefused() {
        QFETCH(QString, twin);
        const fs::path path = BookPath();
        kt::MakeCpuIdWorkbook(path, {"10"});
        // libzip adds no second entry of a name: add one under a stand-in name of the same
        // length and put the name in its headers afterwards.
        const std::string standIn = "xl/worksheets/sheet1.xmZ";
        const std::string name = twin.toStdString();
        // Names of equal length can be swapped in place: the length fields and the offsets stored
        // in the zip stay valid.
        QCOMPARE(standIn.size(), name.size());
        QVERIFY(kt::EditEntry(path, standIn, [](const std::string &) {
            return std::string("<worksheet xmlns=\"") + MainNs +
                   "\"><sheetData><row r=\"2\"><c r=\"A2\" t=\"inlineStr\"><is><t>99</t></is>"
                   "</c></row></sheetData></worksheet>";
        }));
        std::string bytes = kt::ReadBytes(path);
        int replaced = 0;
        for (size_t at = bytes.find(standIn); at != std::string::npos;
             at = bytes.find(standIn, at + 1), ++replaced)
            bytes.replace(at, name.size(), name);
        QCOMPARE(replaced, 2); // local header and central directory
        kt::WriteBytes(path, bytes);

        // The message is expected to spell the name as the added entry does, so the second row
        // looks for "SHEET1.xml".
        kt::VerifyFailure([&] { Workbook book(path); }, path,
                          "the file is damaged: it holds two entries named " + twin);
    }
};

QTEST_GUILESS_MAIN(TestXlsxHostile)
#include "tst_xlsx_hostile.moc"
