#include "xlsx_sheet.h"

#include "cell_ref.h"
#include "formula_shift.h"
#include "rich_text.h"
#include "workbook_error.h"
#include "xml_util.h"

#include <algorithm>
#include <charconv>
#include <initializer_list>

namespace kestrane {

namespace {

bool IsLetter(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

bool IsTrue(std::string_view value) {
    return value == "1" || value == "true";
}

// Column of a cell: from its address, or one right of the previous cell when it has none.
// Addresses are checked when the sheet is indexed, so the letters are trusted here.
uint32_t CellColumn(pugi::xml_node cell, uint32_t previous) {
    const char *r = cell.attribute("r").value();
    if (!*r)
        return previous + 1;
    uint32_t col = 0;
    for (; IsLetter(*r); ++r)
        col = col * 26 + static_cast<uint32_t>((*r | 0x20) - 'a' + 1);
    return col;
}

void SetCellRow(pugi::xml_node cell, uint32_t row) {
    pugi::xml_attribute r = cell.attribute("r");
    if (!r)
        return;
    const char *value = r.value();
    char buffer[16];
    size_t n = 0;
    while (n < 3 && IsLetter(value[n])) {
        buffer[n] = value[n];
        ++n;
    }
    char *end = std::to_chars(buffer + n, buffer + sizeof buffer - 1, row).ptr;
    *end = '\0';
    r.set_value(buffer);
}

bool IsCell(pugi::xml_node node) {
    return node.type() == pugi::node_element && LocalName(node) == "c";
}

bool IsXmlSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

std::string_view Trimmed(std::string_view text) {
    while (!text.empty() && IsXmlSpace(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && IsXmlSpace(text.back()))
        text.remove_suffix(1);
    return text;
}

// Worksheet elements that hold no row numbers, so that inserting a row cannot make them wrong.
bool IsRowIndependent(std::string_view name) {
    static constexpr std::string_view names[] = {
        "sheetPr",     "dimension",       "sheetViews",      "sheetFormatPr", "cols",
        "sheetData",   "sheetCalcPr",     "sheetProtection", "phoneticPr",    "printOptions",
        "pageMargins", "pageSetup",       "headerFooter",    "colBreaks",     "customProperties",
        "drawing",     "legacyDrawingHF", "drawingHF",       "picture"};
    return std::find(std::begin(names), std::end(names), name) != std::end(names);
}

std::string Describe(std::string_view element) {
    static constexpr std::pair<std::string_view, std::string_view> words[] = {
        {"tableParts", "tables"},
        {"legacyDrawing", "comments or form controls"},
        {"oleObjects", "embedded objects"},
        {"controls", "form controls"},
        {"scenarios", "scenarios"},
        {"protectedRanges", "protected ranges"},
        {"dataConsolidate", "data consolidation"},
        {"customSheetViews", "custom views"},
        {"cellWatches", "cell watches"},
        {"smartTags", "smart tags"},
        {"sortState", "sort settings"},
        {"rowBreaks", "page breaks"},
        {"webPublishItems", "web publishing settings"},
        {"AlternateContent", "content for other applications"},
    };
    for (const auto &[name, word] : words) {
        if (name == element)
            return std::string(word);
    }
    return "<" + std::string(element) + "> elements";
}

// Whether an element below node refers to cells. pugixml's find_node walks without recursion,
// so that nesting as deep as a hostile file makes it costs no stack.
bool HasCellReferences(pugi::xml_node node) {
    return !node.find_node([](pugi::xml_node element) {
                    if (element.type() != pugi::node_element)
                        return false;
                    const std::string_view name = LocalName(element);
                    return name == "sqref" || name == "f" || element.attribute("sqref") ||
                           element.attribute("ref");
                })
                .empty();
}

} // namespace

Sheet::Sheet(std::string_view xml, std::string partName, std::string name,
             const std::vector<std::string> *sharedStrings, std::filesystem::path file,
             RowInsertListener *listener)
    : file_(std::move(file)), part_(std::move(partName)), name_(std::move(name)),
      sharedStrings_(sharedStrings), listener_(listener),
      doc_(std::make_unique<pugi::xml_document>()) {
    ParsePart(*doc_, xml, file_, part_);
    const pugi::xml_node root = doc_->document_element();
    if (LocalName(root) != "worksheet" || !IsSpreadsheetMl(root))
        Damaged("it is not a worksheet");
    prefix_ = std::string(NamePrefix(root.name()));
    sheetData_ = ChildByLocalName(root, "sheetData");
    if (!sheetData_)
        Damaged("it has no cell data");
    IndexRows();
    IndexColumnStyles();
}

void Sheet::Damaged(const std::string &reason) const {
    throw WorkbookError(file_, "the sheet \"" + name_ + "\" (" + part_ + ") is damaged: " + reason);
}

void Sheet::RefuseInsert(const std::string &reason) const {
    throw WorkbookError(file_, "cannot insert a row into the sheet \"" + name_ + "\": " + reason);
}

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
            if (col <= previousCol || col > MaxSheetColumns)
                Damaged("the cells of row " + std::to_string(number) + " are out of order");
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
                     if (min >= 1 && max >= min && !style.empty() && style != "0")
                         columnStyles_.push_back(ColumnStyle{min, max, style});
                 });
}

CellValue Sheet::ReadValue(pugi::xml_node cell, uint32_t row, uint32_t col) const {
    const std::string_view type = cell.attribute("t").value();
    const pugi::xml_node v = ChildByLocalName(cell, "v");
    const auto fail = [&](const std::string &what) {
        Damaged("cell " + FormatCellAddress(row, col) + " " + what);
    };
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
        const std::string_view digits = Trimmed(text);
        const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), index);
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
        return text.empty() ? CellValue{} : CellValue::MakeDate(std::string(Trimmed(text)));
    if (type == "b") {
        const std::string_view flag = Trimmed(text);
        if (flag != "0" && flag != "1" && flag != "true" && flag != "false")
            fail("holds a damaged truth value");
        return CellValue::MakeBoolean(IsTrue(flag));
    }
    if (!type.empty() && type != "n")
        fail("has an unknown type");
    const std::string_view digits = Trimmed(text);
    if (digits.empty())
        return {};
    double number = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
    if (ec != std::errc() || end != digits.data() + digits.size())
        fail("holds a damaged number");
    return CellValue::MakeNumber(number);
}

bool Sheet::HoldsValue(pugi::xml_node cell, uint32_t row, uint32_t col) const {
    return ChildByLocalName(cell, "f") || !ReadValue(cell, row, col).IsEmpty();
}

void Sheet::CheckAddress(uint32_t row, uint32_t col) const {
    if (row < 1 || row > MaxSheetRows || col < 1 || col > MaxSheetColumns) {
        throw WorkbookError(file_, "row " + std::to_string(row) + ", column " +
                                       std::to_string(col) + " is outside the sheet");
    }
}

std::vector<Sheet::Row>::const_iterator Sheet::FindRow(uint32_t row) const {
    return std::lower_bound(rows_.begin(), rows_.end(), row, [](const Row &entry, uint32_t number) {
        return entry.number < number;
    });
}

CellValue Sheet::Cell(uint32_t row, uint32_t col) const {
    CheckAddress(row, col);
    const auto entry = FindRow(row);
    if (entry == rows_.end() || entry->number != row)
        return {};
    uint32_t current = 0;
    for (pugi::xml_node cell = entry->node.first_child(); cell; cell = cell.next_sibling()) {
        if (!IsCell(cell))
            continue;
        current = CellColumn(cell, current);
        if (current == col)
            return ReadValue(cell, row, col);
        if (current > col)
            break;
    }
    return {};
}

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

pugi::xml_node Sheet::NewRowElement(std::vector<Row>::const_iterator position, uint32_t row) {
    const std::string name = prefix_ + "row";
    pugi::xml_node node =
        position != rows_.end() ? sheetData_.insert_child_before(name.c_str(), position->node)
        : rows_.empty()         ? sheetData_.append_child(name.c_str())
                                : sheetData_.insert_child_after(name.c_str(), rows_.back().node);
    node.append_attribute("r").set_value(row);
    rows_.insert(position, Row{row, node});
    return node;
}

void Sheet::Swap(Sheet &other) {
    std::swap(file_, other.file_);
    std::swap(part_, other.part_);
    std::swap(name_, other.name_);
    std::swap(sharedStrings_, other.sharedStrings_);
    std::swap(listener_, other.listener_);
    std::swap(doc_, other.doc_);
    std::swap(sheetData_, other.sheetData_);
    std::swap(prefix_, other.prefix_);
    std::swap(rows_, other.rows_);
    std::swap(columnStyles_, other.columnStyles_);
    std::swap(hasFormulas_, other.hasFormulas_);
    std::swap(modified_, other.modified_);
}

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

void Sheet::SetValue(uint32_t row, uint32_t col, std::string_view text) {
    CheckAddress(row, col);
    if (!IsValidUtf8(text))
        throw WorkbookError(file_, "the text for cell " + FormatCellAddress(row, col) +
                                       " is not valid UTF-8");
    pugi::xml_node cell = FindOrCreateCell(FindOrCreateRow(row), row, col);
    for (const char *child : {"f", "v", "is"}) {
        while (const pugi::xml_node old = ChildByLocalName(cell, child))
            RemoveNode(old);
    }
    // Value and cell metadata describe the value being replaced.
    for (const char *attribute : {"t", "cm", "vm"})
        cell.remove_attribute(attribute);
    modified_ = true;
    if (text.empty())
        return;
    cell.append_attribute("t").set_value("inlineStr");
    const std::string is = prefix_ + "is";
    const std::string t = prefix_ + "t";
    pugi::xml_node textNode = cell.append_child(is.c_str()).append_child(t.c_str());
    if (IsXmlSpace(text.front()) || IsXmlSpace(text.back()))
        textNode.append_attribute("xml:space").set_value("preserve");
    textNode.text().set(EncodeEscapes(text).c_str());
}

Sheet::InsertPlan Sheet::PlanInsert(uint32_t row) const {
    InsertPlan plan;
    const auto shiftAttribute = [&](pugi::xml_node node, const char *name) {
        pugi::xml_attribute attribute = node.attribute(name);
        if (!attribute)
            return;
        std::string shifted = ShiftRangeList(attribute.value(), row);
        if (shifted != attribute.value())
            plan.attributes.push_back({attribute, std::move(shifted)});
    };
    const auto shiftText = [&](pugi::xml_node node) {
        const std::string_view text = node.text().get();
        std::string shifted =
            ShiftFormulaRows(text, RowInsertion{row, name_}, UnqualifiedRefs::OwnSheet);
        if (shifted != text)
            plan.texts.push_back({node, std::move(shifted)});
    };
    const auto shiftChildren = [&](pugi::xml_node parent, std::string_view child,
                                   const char *attribute) {
        ForEachChild(parent, child, [&](pugi::xml_node node) { shiftAttribute(node, attribute); });
    };

    try {
        for (pugi::xml_node child = doc_->document_element().first_child(); child;
             child = child.next_sibling()) {
            if (child.type() != pugi::node_element)
                continue;
            const std::string_view name = LocalName(child);
            if (IsRowIndependent(name))
                continue;
            if (name == "mergeCells") {
                shiftChildren(child, "mergeCell", "ref");
            } else if (name == "hyperlinks") {
                shiftChildren(child, "hyperlink", "ref");
            } else if (name == "ignoredErrors") {
                shiftChildren(child, "ignoredError", "sqref");
            } else if (name == "conditionalFormatting") {
                shiftAttribute(child, "sqref");
                ForEachChild(child, "cfRule", [&](pugi::xml_node rule) {
                    ForEachChild(rule, "formula", shiftText);
                });
            } else if (name == "dataValidations") {
                ForEachChild(child, "dataValidation", [&](pugi::xml_node rule) {
                    shiftAttribute(rule, "sqref");
                    ForEachChild(rule, "formula1", shiftText);
                    ForEachChild(rule, "formula2", shiftText);
                });
            } else if (name == "autoFilter") {
                shiftAttribute(child, "ref");
                ForEachChild(child, "sortState", [&](pugi::xml_node sort) {
                    shiftAttribute(sort, "ref");
                    shiftChildren(sort, "sortCondition", "ref");
                });
            } else if (name == "extLst") {
                if (HasCellReferences(child))
                    RefuseInsert("it holds extensions that refer to its cells");
            } else {
                RefuseInsert("it holds " + Describe(name) +
                             ", which this program cannot move with the rows");
            }
        }
        PlanFormulas(row, plan);
    } catch (const ShiftRefused &refused) {
        RefuseInsert(refused.what());
    }
    return plan;
}

void Sheet::PlanFormulas(uint32_t row, InsertPlan &plan) const {
    if (!hasFormulas_)
        return;
    const RowInsertion insertion{row, name_};
    for (const Row &entry : rows_) {
        for (pugi::xml_node cell = entry.node.first_child(); cell; cell = cell.next_sibling()) {
            const pugi::xml_node f = IsCell(cell) ? ChildByLocalName(cell, "f") : pugi::xml_node();
            if (!f)
                continue;
            if (entry.number >= row)
                plan.movesFormulaCells = true;
            const std::string_view type = f.attribute("t").value();
            if (type == "shared")
                RefuseInsert("it holds shared formulas, which this program cannot move");
            if (type == "dataTable")
                RefuseInsert("it holds a data table, which this program cannot move");
            const std::string_view text = f.text().get();
            std::string shifted = ShiftFormulaRows(text, insertion, UnqualifiedRefs::OwnSheet);
            if (shifted != text)
                plan.texts.push_back({f, std::move(shifted)});
            if (pugi::xml_attribute ref = f.attribute("ref"); ref && type == "array") {
                std::string range = ShiftRangeList(ref.value(), row);
                if (range != ref.value())
                    plan.attributes.push_back({ref, std::move(range)});
            }
        }
    }
}

void Sheet::InsertRow(uint32_t row) {
    if (row < 1 || row > MaxSheetRows)
        throw WorkbookError(file_, "row " + std::to_string(row) + " is outside the sheet");
    if (!rows_.empty() && rows_.back().number == MaxSheetRows)
        RefuseInsert("its last row is in use");
    InsertPlan plan = PlanInsert(row);
    std::function<void()> commit;
    if (listener_)
        commit = listener_->PrepareRowInsert(row, plan.movesFormulaCells);

    // Everything is checked; from here on the changes are made whole.
    const auto found = FindRow(row);
    const auto position = rows_.begin() + (found - rows_.cbegin());
    for (auto entry = position; entry != rows_.end(); ++entry) {
        ++entry->number;
        if (pugi::xml_attribute r = entry->node.attribute("r"))
            r.set_value(entry->number);
        for (pugi::xml_node cell = entry->node.first_child(); cell; cell = cell.next_sibling()) {
            if (IsCell(cell))
                SetCellRow(cell, entry->number);
        }
    }
    NewRowElement(position, row);
    for (AttributeChange &change : plan.attributes)
        change.attribute.set_value(change.value.c_str());
    for (const TextChange &change : plan.texts)
        change.element.text().set(change.value.c_str());
    if (commit)
        commit();
    modified_ = true;
}

void Sheet::UpdateDimension() {
    pugi::xml_node dimension = ChildByLocalName(doc_->document_element(), "dimension");
    if (!dimension)
        return;
    uint32_t firstRow = 0, lastRow = 0, firstCol = MaxSheetColumns, lastCol = 0;
    for (const Row &entry : rows_) {
        uint32_t col = 0;
        bool any = false;
        for (pugi::xml_node cell = entry.node.first_child(); cell; cell = cell.next_sibling()) {
            if (!IsCell(cell))
                continue;
            col = CellColumn(cell, col);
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

std::string Sheet::Serialize() {
    UpdateDimension();
    return SerializePart(*doc_);
}

} // namespace kestrane
