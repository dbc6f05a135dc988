/*
 * Inserts a row in two phases: the Plan methods work out every change and refuse what cannot be
 * moved, then Insert applies the collected changes. The plan holds handles to attributes and
 * elements of the loaded documents, so nothing may remove those nodes between planning and
 * applying. Refusals leave as exceptions during the first phase, which is why every check and
 * every parse that can fail has to stay there. Whether other parts of the package stand in the way
 * is worked out once and kept in the workbook state, as that answer does not depend on the row.
 */
#include "workbook/row_insertion.h"

#include "workbook/ascii_text.h"
#include "workbook/cell_ref.h"
#include "workbook/formula_shift.h"
#include "workbook/opc_relationships.h"
#include "workbook/workbook_error.h"
#include "workbook/workbook_state.h"
#include "workbook/xml_util.h"

#include <algorithm>
#include <charconv>
#include <set>

namespace kestrane {

namespace {

// Worksheet elements that hold no row numbers, so that inserting a row cannot make them wrong.
bool IsRowIndependent(std::string_view name) {
    // A name listed here is skipped by PlanSheetElements without a check, so add one only if a row
    // insertion cannot affect it. "sheetData" is here because PlanFormulas and MoveRows take care
    // of its content.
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
    // An element without an entry is still named in the message, as in "<example> elements".
    return "<" + std::string(element) + "> elements";
}

// Whether an element below node refers to cells. pugixml's find_node walks without recursion,
// so that nesting as deep as a hostile file makes it costs no stack.
bool HasCellReferences(pugi::xml_node node) {
    // find_node stops at the first match and returns an empty node when there is none, hence the
    // negation. An element counts by its name or by carrying one of the attributes, whatever the
    // value.
    return !node.find_node([](pugi::xml_node element) {
                    if (element.type() != pugi::node_element)
                        return false;
                    const std::string_view name = LocalName(element);
                    return name == "sqref" || name == "f" || element.attribute("sqref") ||
                           element.attribute("ref");
                })
                .empty();
}

// Keeps the column letters and replaces what follows: "AB12" with row 13 becomes "AB13". A cell
// without the attribute takes its place from its order in the row and needs no change.
void SetCellRow(pugi::xml_node cell, uint32_t row) {
    pugi::xml_attribute r = cell.attribute("r");
    if (!r)
        return;
    const char *value = r.value();
    // Room for three letters, the ten digits of the largest uint32_t and the terminator.
    char buffer[16];
    size_t n = 0;
    while (n < 3 && IsAsciiLetter(value[n])) {
        buffer[n] = value[n];
        ++n;
    }
    char *end = std::to_chars(buffer + n, buffer + sizeof buffer - 1, row).ptr;
    *end = '\0';
    r.set_value(buffer);
}

// Writes a sheet name the way it stands in the raw XML, because OtherPartsReferToSheet searches
// unparsed text. Double quotes are escaped only in attribute values, where they would end the
// value.
std::string XmlEscaped(std::string_view text, bool attribute) {
    std::string out;
    for (char c : text) {
        if (c == '&')
            out += "&amp;";
        else if (c == '<')
            out += "&lt;";
        else if (c == '>')
            out += "&gt;";
        else if (c == '"' && attribute)
            out += "&quot;";
        else
            out += c;
    }
    return out;
}

// Capitals are missing because the text searched is already lowered. Bytes from 0x80 up belong to
// non-ASCII characters, which count as part of a name.
bool IsNameChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.' || c == '\\' ||
           static_cast<unsigned char>(c) >= 0x80;
}

// Whether lowered XML text refers to the sheet: Name!A1, 'Name'!A1 or sheet="Name".
bool MentionsSheet(std::string_view text, const std::string &plain,
                   const std::vector<std::string> &exact) {
    // These needles bring their own quotes as delimiters, so a hit needs no look at the character
    // before it.
    for (const std::string &needle : exact) {
        if (text.find(needle) != std::string_view::npos)
            return true;
    }
    // A rejected hit does not end the search: in "mysheet1!a1+sheet1!b2" the first "sheet1!"
    // follows a letter, the second follows "+" and counts.
    for (size_t at = text.find(plain); at != std::string_view::npos;
         at = text.find(plain, at + 1)) {
        // "Sheet1!" inside "MySheet1!" names another sheet.
        if (at == 0 || !IsNameChar(text[at - 1]))
            return true;
    }
    return false;
}

} // namespace

RowInserter::RowInserter(Workbook &workbook, Sheet &sheet)
    : state_(workbook.Current()), sheet_(sheet) {}

// Called only before MoveRows; a refusal after that point would leave the sheet half changed.
void RowInserter::Refuse(const std::string &reason) const {
    throw WorkbookError(sheet_.file_,
                        "cannot insert a row into the sheet \"" + sheet_.name_ + "\": " + reason);
}

void RowInserter::Insert(uint32_t row) {
    if (row < 1 || row > MaxSheetRows)
        throw WorkbookError(sheet_.file_, "row " + std::to_string(row) + " is outside the sheet");
    // The rows are in ascending order, so the last entry has the highest number, and moving it
    // down would put it past the limit.
    if (!sheet_.rows_.empty() && sheet_.rows_.back().number == MaxSheetRows)
        Refuse("its last row is in use");
    Plan plan;
    // The shifting functions report what they cannot shift as ShiftRefused, which becomes a
    // WorkbookError naming the sheet. PlanWorkbook does the same conversion itself and so stands
    // outside this block.
    try {
        PlanSheetElements(row, plan);
        PlanFormulas(row, plan);
    } catch (const ShiftRefused &refused) {
        Refuse(refused.what());
    }
    PlanWorkbook(row, plan);

    // Everything is checked; from here on the changes are made whole.
    MoveRows(row);
    // The planned handles point at nodes, not at row numbers, so they still fit after MoveRows has
    // renumbered the rows.
    for (AttributeChange &change : plan.attributes)
        change.attribute.set_value(change.value.c_str());
    for (const TextChange &change : plan.texts)
        change.element.text().set(change.value.c_str());
    // Changes to formulas and to defined names share plan.texts, so this flag alone tells that the
    // workbook part was touched as well.
    if (plan.movesDefinedNames)
        state_.workbookModified = true;
    if (plan.dropCalcChain)
        DropCalcChain();
    sheet_.modified_ = true;
}

// Records changes without making any. Each element of the worksheet is skipped as row-independent,
// shifted, or refused, so an unfamiliar element stops the insertion instead of keeping stale
// references.
void RowInserter::PlanSheetElements(uint32_t row, Plan &plan) const {
    const auto shiftAttribute = [&](pugi::xml_node node, const char *name) {
        pugi::xml_attribute attribute = node.attribute(name);
        if (!attribute)
            return;
        std::string shifted = ShiftRangeList(attribute.value(), row);
        // Only real differences enter the plan; a range wholly above the inserted row stays as it
        // was written.
        if (shifted != attribute.value())
            plan.attributes.push_back({attribute, std::move(shifted)});
    };
    const auto shiftText = [&](pugi::xml_node node) {
        const std::string_view text = node.text().get();
        // A reference without a sheet name means this sheet here, so it is shifted like one that
        // names the sheet.
        std::string shifted =
            ShiftFormulaRows(text, RowInsertion{row, sheet_.name_}, UnqualifiedRefs::OwnSheet);
        if (shifted != text)
            plan.texts.push_back({node, std::move(shifted)});
    };
    const auto shiftChildren = [&](pugi::xml_node parent, std::string_view child,
                                   const char *attribute) {
        ForEachChild(parent, child, [&](pugi::xml_node node) { shiftAttribute(node, attribute); });
    };

    for (pugi::xml_node child = sheet_.doc_->document_element().first_child(); child;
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
            ForEachChild(child, "cfRule",
                         [&](pugi::xml_node rule) { ForEachChild(rule, "formula", shiftText); });
        } else if (name == "dataValidations") {
            ForEachChild(child, "dataValidation", [&](pugi::xml_node rule) {
                shiftAttribute(rule, "sqref");
                ForEachChild(rule, "formula1", shiftText);
                ForEachChild(rule, "formula2", shiftText);
            });
        } else if (name == "autoFilter") {
            shiftAttribute(child, "ref");
            // Sort settings are moved only inside the auto-filter; a sortState directly under the
            // worksheet reaches the last branch and is refused.
            ForEachChild(child, "sortState", [&](pugi::xml_node sort) {
                shiftAttribute(sort, "ref");
                shiftChildren(sort, "sortCondition", "ref");
            });
        } else if (name == "extLst") {
            // Extensions without cell references can stay as they are; the others are not shifted
            // but refused.
            if (HasCellReferences(child))
                Refuse("it holds extensions that refer to its cells");
        } else {
            Refuse("it holds " + Describe(name) + ", which this program cannot move with the rows");
        }
    }
}

void RowInserter::PlanFormulas(uint32_t row, Plan &plan) const {
    // Without formulas no cell has to be visited, and movesFormulaCells stays false, so the
    // calculation chain is kept.
    if (!sheet_.hasFormulas_)
        return;
    const RowInsertion insertion{row, sheet_.name_};
    // Rows above the insertion are visited too: with row 3 inserted, a formula in row 1 that
    // refers to A5 must refer to A6.
    for (const Sheet::Row &entry : sheet_.rows_) {
        for (pugi::xml_node cell = entry.node.first_child(); cell; cell = cell.next_sibling()) {
            const pugi::xml_node f =
                Sheet::IsCell(cell) ? ChildByLocalName(cell, "f") : pugi::xml_node();
            if (!f)
                continue;
            // Set even when the formula's text does not change: a cell with 1+1 still moves, and
            // the calculation chain lists cells by address.
            if (entry.number >= row)
                plan.movesFormulaCells = true;
            const std::string_view type = f.attribute("t").value();
            // Refused wherever the cell stands, even above the inserted row.
            if (type == "shared")
                Refuse("it holds shared formulas, which this program cannot move");
            if (type == "dataTable")
                Refuse("it holds a data table, which this program cannot move");
            const std::string_view text = f.text().get();
            std::string shifted = ShiftFormulaRows(text, insertion, UnqualifiedRefs::OwnSheet);
            if (shifted != text)
                plan.texts.push_back({f, std::move(shifted)});
            // An array formula also stores the range it fills, which has to move together with its
            // text.
            if (pugi::xml_attribute ref = f.attribute("ref"); ref && type == "array") {
                std::string range = ShiftRangeList(ref.value(), row);
                if (range != ref.value())
                    plan.attributes.push_back({ref, std::move(range)});
            }
        }
    }
}

void RowInserter::PlanWorkbook(uint32_t row, Plan &plan) const {
    // Comes first, as a refusal by the package makes the work on defined names needless. An empty
    // string means no objection.
    if (const std::string &refusal = PackageRefusal(); !refusal.empty())
        Refuse(refusal);

    const RowInsertion insertion{row, sheet_.name_};
    const pugi::xml_node definedNames =
        ChildByLocalName(state_.workbookDoc.document_element(), "definedNames");
    try {
        ForEachChild(definedNames, "definedName", [&](pugi::xml_node name) {
            const std::string_view text = name.text().get();
            // A defined name belongs to no cell, so a reference without a sheet name cannot be
            // tied to this sheet and is refused, unlike in PlanFormulas.
            std::string shifted = ShiftFormulaRows(text, insertion, UnqualifiedRefs::Refuse);
            if (shifted == text)
                return;
            plan.texts.push_back({name, std::move(shifted)});
            plan.movesDefinedNames = true;
        });
    } catch (const ShiftRefused &refused) {
        Refuse(refused.what());
    }

    // Readers rebuild a missing calculation chain; a stale one points at the wrong cells.
    plan.dropCalcChain =
        plan.movesFormulaCells && !state_.calcChainPart.empty() && !state_.dropCalcChain;
    // Only DropCalcChain needs this document, but it is read here because reading or parsing may
    // throw, and nothing has been changed yet. Once the chain has been dropped, later insertions
    // skip this, so the document with the entry removed is not loaded over.
    if (plan.dropCalcChain)
        ParsePart(state_.contentTypes, state_.package->ReadXml(state_.contentTypesPart),
                  sheet_.file_, state_.contentTypesPart);
}

// Needs FindRow to give the first entry numbered row or higher. With rows 2, 5 and 9 and an
// insertion at 5, entries 5 and 9 become 6 and 10, and number 5 is free for the new row.
void RowInserter::MoveRows(uint32_t row) {
    const auto found = sheet_.FindRow(row);
    // The same place as an iterator that allows changes, reached by its distance from the start.
    const auto position = sheet_.rows_.begin() + (found - sheet_.rows_.cbegin());
    for (auto entry = position; entry != sheet_.rows_.end(); ++entry) {
        ++entry->number;
        // The row number is optional in the XML; the entry's own number is kept right either way.
        if (pugi::xml_attribute r = entry->node.attribute("r"))
            r.set_value(entry->number);
        for (pugi::xml_node cell = entry->node.first_child(); cell; cell = cell.next_sibling()) {
            if (Sheet::IsCell(cell))
                SetCellRow(cell, entry->number);
        }
    }
    // The loop edited entries without adding or removing any, so position still marks the place
    // where the new row belongs.
    sheet_.NewRowElement(position, row);
}

// Takes the calculation chain out of both places that announce it, the workbook's relationships
// and the content types. PlanWorkbook must have loaded the content types before.
void RowInserter::DropCalcChain() {
    pugi::xml_node rels = state_.workbookRels.document_element();
    for (pugi::xml_node rel = rels.first_child(); rel;) {
        // Fetched before a possible removal, since a removed node no longer leads to its sibling.
        const pugi::xml_node next = rel.next_sibling();
        if (IsRelationshipType(rel.attribute("Type").value(), "calcChain"))
            RemoveNode(rel);
        rel = next;
    }
    pugi::xml_node types = state_.contentTypes.document_element();
    for (pugi::xml_node type = types.first_child(); type;) {
        const pugi::xml_node next = type.next_sibling();
        // Part names in the content types start with a slash, which calcChainPart lacks, and they
        // are compared without regard to case.
        if (EqualsIgnoreCase(type.attribute("PartName").value(), "/" + state_.calcChainPart))
            RemoveNode(type);
        type = next;
    }
    // Keeps PlanWorkbook from planning the removal again at the next insertion.
    state_.dropCalcChain = true;
}

// Computed on the first call and then reused: an unset value means not yet examined, an empty
// string means nothing objects. If the examination throws, nothing is stored and the next call
// starts over. The cheaper look at the sheet's own relationships comes before the scan of other
// parts.
const std::string &RowInserter::PackageRefusal() const {
    if (!state_.insertRefusal) {
        std::string reason = SheetRelationshipsRefusal();
        if (reason.empty() && OtherPartsReferToSheet())
            reason = "other sheets, charts or pivot tables refer to its cells";
        state_.insertRefusal = std::move(reason);
    }
    return *state_.insertRefusal;
}

std::string RowInserter::SheetRelationshipsRefusal() const {
    const XlsxPackage &package = *state_.package;
    const std::string relsPart = package.Find(RelationshipsPartOf(state_.sheetPart));
    if (relsPart.empty())
        return {};
    pugi::xml_document rels;
    ParsePart(rels, package.ReadXml(relsPart), sheet_.file_, relsPart);
    for (const Relationship &rel : ParseRelationships(rels, state_.sheetPart)) {
        const std::string_view type = rel.type;
        // The last segment of the type, so a type ending in "/comments" gives "comments". Without
        // a slash, rfind gives npos, adding 1 wraps to 0, and the whole type is taken.
        const std::string kind(type.substr(type.rfind('/') + 1));
        if (kind == "printerSettings" || kind == "hyperlink" || kind == "image")
            continue;
        // Kinds not known to be harmless are refused by default, and so is a drawing outside the
        // package, which cannot be examined.
        if (kind != "drawing" || rel.external)
            return "it holds " + kind + " parts that refer to its cells";
        const std::string drawing = package.Find(rel.target);
        if (drawing.empty())
            continue;
        pugi::xml_document doc;
        ParsePart(doc, package.ReadXml(drawing), sheet_.file_, drawing);
        for (pugi::xml_node anchor = doc.document_element().first_child(); anchor;
             anchor = anchor.next_sibling()) {
            const std::string_view name = LocalName(anchor);
            // These two anchors name rows and would have to move. A drawing placed by absolute
            // position has neither and does not stand in the way.
            if (name == "twoCellAnchor" || name == "oneCellAnchor")
                return "it holds pictures or charts anchored to its cells";
        }
    }
    return {};
}

// The list of results doubles as the work queue: parts found while reading one relationships file
// are appended and get their own turn later. Round 0 stands for the package itself, round n for
// parts[n - 1], which is why the loop runs while next <= parts.size().
std::vector<std::string> RowInserter::RelatedParts() const {
    const XlsxPackage &package = *state_.package;
    std::vector<std::string> parts;
    std::set<std::string> seen;
    // The package root first, then every part found, each once: relationships may form
    // cycles.
    for (size_t next = 0; next <= parts.size(); ++next) {
        // A copy, because push_back below may move the strings of parts while source is still in
        // use.
        const std::string source = next == 0 ? std::string() : parts[next - 1];
        const std::string relsPart = package.Find(RelationshipsPartOf(source));
        if (relsPart.empty())
            continue;
        pugi::xml_document rels;
        ParsePart(rels, package.ReadXml(relsPart), sheet_.file_, relsPart);
        for (const Relationship &rel : ParseRelationships(rels, source)) {
            const std::string part = rel.external ? std::string() : package.Find(rel.target);
            // Compared in lower case, so two spellings of one part name give a single entry; the
            // spelling kept is the one Find returned.
            if (!part.empty() && seen.insert(AsciiLower(part)).second)
                parts.push_back(part);
        }
    }
    return parts;
}

bool RowInserter::OtherPartsReferToSheet() const {
    const std::string name = AsciiLower(sheet_.name_);
    std::string quoted;
    // Formulas double an apostrophe inside a quoted sheet name, so it's is searched for as
    // 'it''s'!.
    for (char c : name)
        quoted += c == '\'' ? std::string("''") : std::string(1, c);
    // For a sheet named R&D the needles are r&amp;d!, 'r&amp;d'! and sheet="r&amp;d". The name is
    // lowered first because the text of the parts is lowered too.
    const std::string plain = XmlEscaped(name, false) + "!";
    const std::vector<std::string> exact = {"'" + XmlEscaped(quoted, false) + "'!",
                                            "sheet=\"" + XmlEscaped(name, true) + "\""};
    // Only parts the workbook reaches through relationships count: readers ignore the rest
    // of the archive, and reading it would let junk of any size hold the program up.
    for (const std::string &part : RelatedParts()) {
        const std::string lower = AsciiLower(part);
        // The parts this layer handles itself, and document properties, which list defined
        // names as "Sheet1!Print_Area" without referring to cells.
        if (part == state_.sheetPart || part == state_.workbookPart ||
            part == state_.sharedStringsPart || part == state_.calcChainPart ||
            lower.starts_with("docprops/") || lower.starts_with("customxml/") ||
            !lower.ends_with(".xml"))
            continue;
        // This is a search in text, not a reading of formulas, so a mention in a chart title
        // counts as well and leads to a refusal.
        if (MentionsSheet(AsciiLower(state_.package->Read(part)), plain, exact))
            return true;
    }
    return false;
}

} // namespace kestrane
