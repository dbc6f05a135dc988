/*
 * Reads and edits the cells of one worksheet directly in its XML document, with an index of the
 * rows beside it. The constructor parses and checks the sheet once; later searches rely on the
 * strictly ascending rows and columns it established. Reads go through FindRow and FindCell to
 * ReadValue, while SetValue goes through FindOrCreateRow and FindOrCreateCell, which place new
 * elements so that the order still holds. rows_ and sheetData_ are handles into doc_, so document
 * and index must change together. Serialize gives back the edited XML.
 */
#include "workbook/xlsx_sheet.h"

#include "workbook/ascii_text.h"
#include "workbook/cell_ref.h"
#include "workbook/rich_text.h"
#include "workbook/row_insertion.h"
#include "workbook/workbook_error.h"
#include "workbook/xml_util.h"

#include <algorithm>
#include <charconv>
#include <initializer_list>

namespace kestrane {

namespace {

// Both spellings of an XML Schema true are accepted; anything else, including the empty value of
// an absent attribute, is false.
bool IsTrue(std::string_view value) {
    return value == "1" || value == "true";
}

// Column of a cell: from its address, or one right of the previous cell when it has none.
// Addresses are checked when the sheet is indexed, so the letters are trusted here.
uint32_t CellColumn(pugi::xml_node cell, uint32_t previous) {
    const char *r = cell.attribute("r").value();
    if (!*r)
        return previous + 1;
    // Reads the letters as a base-26 number without a zero digit and stops at the first digit of
    // the row. "AB12" gives A = 1, then 1 * 26 + 2 = 28. The | 0x20 folds capitals to lower case.
    uint32_t col = 0;
    for (; IsAsciiLetter(*r); ++r)
        col = col * 26 + static_cast<uint32_t>((*r | 0x20) - 'a' + 1);
    return col;
}

} // namespace

// A row may also hold comments or extension elements; the loops over its children use this test to
// skip them.
bool Sheet::IsCell(pugi::xml_node node) {
    return node.type() == pugi::node_element && LocalName(node) == "c";
}

// sharedStrings and workbook are kept as plain pointers, so both must outlive the sheet. The
// document lives on the heap, so its address, and with it the node handles, survive Swap.
Sheet::Sheet(std::string_view xml, std::string partName, std::string name,
             const std::vector<std::string> *sharedStrings, std::filesystem::path file,
             Workbook *workbook)
    : file_(std::move(file)), part_(std::move(partName)), name_(std::move(name)),
      sharedStrings_(sharedStrings), workbook_(workbook),
      doc_(std::make_unique<pugi::xml_document>()) {
    ParsePart(*doc_, xml, file_, part_);
    const pugi::xml_node root = doc_->document_element();
    if (LocalName(root) != "worksheet" || !IsSpreadsheetMl(root))
        Damaged("it is not a worksheet");
    // Elements created later take the prefix of the root, so they land in the same namespace as
    // the existing ones.
    prefix_ = std::string(NamePrefix(root.name()));
    sheetData_ = ChildByLocalName(root, "sheetData");
    if (!sheetData_)
        Damaged("it has no cell data");
    IndexRows();
    IndexColumnStyles();
}

// Always throws, so code after a call may rely on the condition that was checked.
void Sheet::Damaged(const std::string &reason) const {
    throw WorkbookError(file_, "the sheet \"" + name_ + "\" (" + part_ + ") is damaged: " + reason);
}

// Builds rows_ and checks every cell on the way. A row without a number follows the one before it:
// after r="3" an unnumbered row is 4, and a following r="2" is refused as out of order.
void Sheet::IndexRows() {
    uint32_t previousRow = 0;
    ForEachChild(sheetData_, "row", [&](pugi::xml_node rowNode) {
        uint32_t number = previousRow + 1;
        if (const pugi::xml_attribute r = rowNode.attribute("r")) {
            const auto parsed = RowNumber(r.value());
            if (!parsed)
                Damaged("a row has an invalid number");
            number = *parsed;
        }
        // Strictly ascending numbers rule out duplicates and keep rows_ sorted, which the binary
        // search in FindRow needs.
        if (number <= previousRow || number > MaxSheetRows)
            Damaged("row " + std::to_string(number) + " is out of order or outside the sheet");
        uint32_t previousCol = 0;
        for (pugi::xml_node cell = rowNode.first_child(); cell; cell = cell.next_sibling()) {
            if (!IsCell(cell))
                continue;
            uint32_t col = previousCol + 1;
            if (const pugi::xml_attribute r = cell.attribute("r")) {
                const auto address = ParseCellAddress(r.value());
                if (!address || address->row != number)
                    Damaged("a cell of row " + std::to_string(number) + " has a wrong address");
                col = address->col;
            }
            // Strictly ascending columns let FindCell and FindOrCreateCell stop at the first cell
            // beyond the one wanted.
            if (col <= previousCol || col > MaxSheetColumns)
                Damaged("the cells of row " + std::to_string(number) + " are out of order");
            // One formula anywhere sets the flag; SetValue does not clear it when it overwrites a
            // formula.
            if (ChildByLocalName(cell, "f"))
                hasFormulas_ = true;
            // Read once now, so that a damaged value fails the opening, not a later search.
            ReadValue(cell, number, col);
            previousCol = col;
        }
        rows_.push_back(Row{number, rowNode});
        previousRow = number;
    });
}

void Sheet::IndexColumnStyles() {
    ForEachChild(ChildByLocalName(doc_->document_element(), "cols"), "col",
                 [&](pugi::xml_node col) {
                     const uint32_t min = col.attribute("min").as_uint();
                     const uint32_t max = col.attribute("max").as_uint();
                     const std::string style = col.attribute("style").value();
                     // A missing min or max reads as 0 and fails this test, so incomplete entries
                     // are passed over. Style 0 is the default and need not be recorded.
                     if (min >= 1 && max >= min && !style.empty() && style != "0")
                         columnStyles_.push_back(ColumnStyle{min, max, style});
                 });
}

// Turns the type attribute and the stored text of a cell into a value, or throws when they do not
// fit together. IndexRows runs it over the entire sheet at opening, so the same checks matter
// later only for cells changed since.
CellValue Sheet::ReadValue(pugi::xml_node cell, uint32_t row, uint32_t col) const {
    const std::string_view type = cell.attribute("t").value();
    const pugi::xml_node v = ChildByLocalName(cell, "v");
    const auto fail = [&](const std::string &what) {
        Damaged("cell " + FormatCellAddress(row, col) + " " + what);
    };
    // Handled before the test for a missing v, because inline text sits in the is element and such
    // a cell normally has no v.
    if (type == "inlineStr") {
        if (const pugi::xml_node is = ChildByLocalName(cell, "is"))
            return CellValue::MakeText(StringItemText(is));
        return v ? CellValue::MakeText(DecodeEscapes(v.text().get())) : CellValue{};
    }
    if (!v)
        return {};
    const std::string_view text = v.text().get();
    if (type == "s") {
        size_t index = 0;
        const std::string_view digits = TrimmedXmlSpace(text);
        const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), index);
        // The number must use up all the text and lie inside the table: with 3 shared strings, 0
        // to 2 are valid, while "3", "-1" and "1x" are refused. A sheet built without a table
        // refuses every index.
        if (ec != std::errc() || end != digits.data() + digits.size() || !sharedStrings_ ||
            index >= sharedStrings_->size())
            fail("refers to a shared string that does not exist");
        return CellValue::MakeText((*sharedStrings_)[index]);
    }
    if (type == "str")
        return CellValue::MakeText(DecodeEscapes(text));
    if (type == "e")
        return CellValue::MakeError(std::string(text));
    if (type == "d")
        return text.empty() ? CellValue{} : CellValue::MakeDate(std::string(TrimmedXmlSpace(text)));
    if (type == "b") {
        const std::string_view flag = TrimmedXmlSpace(text);
        if (flag != "0" && flag != "1" && flag != "true" && flag != "false")
            fail("holds a damaged truth value");
        return CellValue::MakeBoolean(IsTrue(flag));
    }
    // An absent type means a number. An unknown one is refused here, as its text would otherwise
    // be parsed as a number.
    if (!type.empty() && type != "n")
        fail("has an unknown type");
    const std::string_view digits = TrimmedXmlSpace(text);
    if (digits.empty())
        return {};
    double number = 0;
    // from_chars ignores the locale, so the decimal sign is a point on every system. "1.5" is read
    // whole; "1,5" stops at the comma and is refused, as is a number too large for a double.
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
    if (ec != std::errc() || end != digits.data() + digits.size())
        fail("holds a damaged number");
    return CellValue::MakeNumber(number);
}

// A formula counts as a value even when no result is stored with it.
bool Sheet::HoldsValue(pugi::xml_node cell, uint32_t row, uint32_t col) const {
    return ChildByLocalName(cell, "f") || !ReadValue(cell, row, col).IsEmpty();
}

void Sheet::CheckAddress(uint32_t row, uint32_t col) const {
    if (row < 1 || row > MaxSheetRows || col < 1 || col > MaxSheetColumns) {
        throw WorkbookError(file_, "row " + std::to_string(row) + ", column " +
                                       std::to_string(col) + " is outside the sheet");
    }
}

// Gives the first row numbered row or higher, or the end. With rows 1, 3 and 7, asking for 4 gives
// row 7, so callers must compare the number. When the row is absent, the result is the place to
// insert it.
std::vector<Sheet::Row>::const_iterator Sheet::FindRow(uint32_t row) const {
    return std::lower_bound(rows_.begin(), rows_.end(), row, [](const Row &entry, uint32_t number) {
        return entry.number < number;
    });
}

pugi::xml_node Sheet::FindCell(uint32_t row, uint32_t col) const {
    CheckAddress(row, col);
    const auto entry = FindRow(row);
    if (entry == rows_.end() || entry->number != row)
        return {};
    // Carries the column from cell to cell, because a cell without an address takes its position
    // from the one before it.
    uint32_t current = 0;
    for (pugi::xml_node cell = entry->node.first_child(); cell; cell = cell.next_sibling()) {
        if (!IsCell(cell))
            continue;
        current = CellColumn(cell, current);
        if (current == col)
            return cell;
        if (current > col)
            break;
    }
    return {};
}

// A cell that is not in the document reads as an empty value; only an address outside the sheet or
// damaged content throws.
CellValue Sheet::Cell(uint32_t row, uint32_t col) const {
    const pugi::xml_node cell = FindCell(row, col);
    return cell ? ReadValue(cell, row, col) : CellValue{};
}

bool Sheet::HoldsFormula(uint32_t row, uint32_t col) const {
    const pugi::xml_node cell = FindCell(row, col);
    return cell && ChildByLocalName(cell, "f");
}

// Returns a row number, not a tally: with values only in rows 1 and 5 the result is 5. Searching
// from the bottom skips trailing rows whose cells carry nothing but formatting; 0 means no cell
// holds a value.
uint32_t Sheet::UsedRowCount() const {
    for (auto entry = rows_.rbegin(); entry != rows_.rend(); ++entry) {
        uint32_t col = 0;
        for (pugi::xml_node cell = entry->node.first_child(); cell; cell = cell.next_sibling()) {
            if (!IsCell(cell))
                continue;
            col = CellColumn(cell, col);
            if (HoldsValue(cell, entry->number, col))
                return entry->number;
        }
    }
    return 0;
}

pugi::xml_node Sheet::FindOrCreateRow(uint32_t row) {
    const auto found = FindRow(row);
    if (found != rows_.end() && found->number == row)
        return found->node;
    return NewRowElement(found, row);
}

// position must come from FindRow for the same row, with rows_ unchanged since, or the order
// breaks. With rows 1 and 3, a new row 2 goes before 3 and a new row 5 after 3.
pugi::xml_node Sheet::NewRowElement(std::vector<Row>::const_iterator position, uint32_t row) {
    const std::string name = prefix_ + "row";
    pugi::xml_node node =
        position != rows_.end() ? sheetData_.insert_child_before(name.c_str(), position->node)
        : rows_.empty()         ? sheetData_.append_child(name.c_str())
                                : sheetData_.insert_child_after(name.c_str(), rows_.back().node);
    node.append_attribute("r").set_value(row);
    // Must come after the element is created: the insertion invalidates position and changes
    // rows_.back(), both of which are read above.
    rows_.insert(position, Row{row, node});
    return node;
}

// The handles in sheetData_ and rows_ point into the document owned by doc_, so these three must
// change sides together. A field added to the class needs a line here too.
void Sheet::Swap(Sheet &other) {
    std::swap(file_, other.file_);
    std::swap(part_, other.part_);
    std::swap(name_, other.name_);
    std::swap(sharedStrings_, other.sharedStrings_);
    std::swap(workbook_, other.workbook_);
    std::swap(doc_, other.doc_);
    std::swap(sheetData_, other.sheetData_);
    std::swap(prefix_, other.prefix_);
    std::swap(rows_, other.rows_);
    std::swap(columnStyles_, other.columnStyles_);
    std::swap(hasFormulas_, other.hasFormulas_);
    std::swap(modified_, other.modified_);
}

// The row's style applies only when customFormat is set and a style is given, and it then wins
// over the column's. Otherwise the first column range containing col decides; an empty result
// means the default style.
std::string Sheet::NewCellStyle(pugi::xml_node rowNode, uint32_t col) const {
    if (IsTrue(rowNode.attribute("customFormat").value())) {
        if (const pugi::xml_attribute s = rowNode.attribute("s"))
            return s.value();
    }
    for (const ColumnStyle &style : columnStyles_) {
        if (col >= style.min && col <= style.max)
            return style.style;
    }
    return {};
}

// Returns the existing cell or adds one in column order. With cells A and C, asking for B stops at
// C and inserts before it, while D goes after C. In a row without cells the new one comes first,
// ahead of any other child.
pugi::xml_node Sheet::FindOrCreateCell(pugi::xml_node rowNode, uint32_t row, uint32_t col) {
    uint32_t current = 0;
    pugi::xml_node last;
    pugi::xml_node before;
    for (pugi::xml_node cell = rowNode.first_child(); cell; cell = cell.next_sibling()) {
        if (!IsCell(cell))
            continue;
        current = CellColumn(cell, current);
        if (current == col)
            return cell;
        if (current > col) {
            before = cell;
            break;
        }
        last = cell;
    }
    const std::string name = prefix_ + "c";
    pugi::xml_node cell = before ? rowNode.insert_child_before(name.c_str(), before)
                          : last ? rowNode.insert_child_after(name.c_str(), last)
                                 : rowNode.prepend_child(name.c_str());
    cell.append_attribute("r").set_value(FormatCellAddress(row, col).c_str());
    const std::string style = NewCellStyle(rowNode, col);
    if (!style.empty())
        cell.append_attribute("s").set_value(style.c_str());
    // The row's span of columns is only a hint for readers; a stale one is worse than none.
    rowNode.remove_attribute("spans");
    return cell;
}

// Address and encoding are checked before anything is touched, so a refused call leaves the
// document as it was. The cell is created even for empty text, so clearing an absent cell adds an
// empty one.
void Sheet::SetValue(uint32_t row, uint32_t col, std::string_view text) {
    CheckAddress(row, col);
    if (!IsValidUtf8(text))
        throw WorkbookError(file_, "the text for cell " + FormatCellAddress(row, col) +
                                       " is not valid UTF-8");
    pugi::xml_node cell = FindOrCreateCell(FindOrCreateRow(row), row, col);
    // Removes the formula, the stored value and any inline text, looping in case an element is
    // repeated. The style attribute stays, so the cell keeps its look.
    for (const char *child : {"f", "v", "is"}) {
        while (const pugi::xml_node old = ChildByLocalName(cell, child))
            RemoveNode(old);
    }
    // Value and cell metadata describe the value being replaced.
    for (const char *attribute : {"t", "cm", "vm"})
        cell.remove_attribute(attribute);
    modified_ = true;
    // An empty cell has no type and no content; this return also guarantees the front() and back()
    // below a character to look at.
    if (text.empty())
        return;
    // The text is written into the cell itself, so the shared string table, which other cells may
    // refer to, need not change.
    cell.append_attribute("t").set_value("inlineStr");
    const std::string is = prefix_ + "is";
    const std::string t = prefix_ + "t";
    pugi::xml_node textNode = cell.append_child(is.c_str()).append_child(t.c_str());
    // Without this attribute readers may strip white space at the ends, so " AB" could come back
    // as "AB".
    if (IsXmlSpace(text.front()) || IsXmlSpace(text.back()))
        textNode.append_attribute("xml:space").set_value("preserve");
    textNode.text().set(EncodeEscapes(text).c_str());
}

// The inserter also gets the workbook, because other parts can keep rows from being inserted.
// workbook_ is dereferenced and must not be null here.
void Sheet::InsertRow(uint32_t row) {
    RowInserter(*workbook_, *this).Insert(row);
}

// Recomputes the range covering all cells, including those that hold only a style. Cells B2, D2
// and A5 give "A2:D5", a lone B2 gives "B2" and a sheet without cells "A1". A sheet that has no
// dimension element is not given one.
void Sheet::UpdateDimension() {
    pugi::xml_node dimension = ChildByLocalName(doc_->document_element(), "dimension");
    if (!dimension)
        return;
    // firstCol starts at the highest column so that the first cell met lowers it; firstRow 0 marks
    // that no cell has been found yet.
    uint32_t firstRow = 0, lastRow = 0, firstCol = MaxSheetColumns, lastCol = 0;
    for (const Row &entry : rows_) {
        uint32_t col = 0;
        bool any = false;
        for (pugi::xml_node cell = entry.node.first_child(); cell; cell = cell.next_sibling()) {
            if (!IsCell(cell))
                continue;
            col = CellColumn(cell, col);
            // Cells ascend, so a row's first cell is its leftmost, and col holds the rightmost
            // once the loop ends.
            if (!any)
                firstCol = std::min(firstCol, col);
            any = true;
        }
        if (!any)
            continue;
        lastCol = std::max(lastCol, col);
        if (firstRow == 0)
            firstRow = entry.number;
        lastRow = entry.number;
    }
    std::string ref = "A1";
    if (firstRow != 0) {
        ref = FormatCellAddress(firstRow, firstCol);
        if (firstRow != lastRow || firstCol != lastCol)
            ref += ":" + FormatCellAddress(lastRow, lastCol);
    }
    if (pugi::xml_attribute attribute = dimension.attribute("ref"))
        attribute.set_value(ref.c_str());
    else
        dimension.append_attribute("ref").set_value(ref.c_str());
}

// Not const, because the dimension is brought up to date in the document first; otherwise cells
// added by SetValue could lie outside the stated range.
std::string Sheet::Serialize() {
    UpdateDimension();
    return SerializePart(*doc_);
}

} // namespace kestrane
