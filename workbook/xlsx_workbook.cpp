#include "xlsx_workbook.h"

#include "atomic_file.h"
#include "formula_shift.h"
#include "opc_relationships.h"
#include "rich_text.h"
#include "workbook_error.h"
#include "xlsx_package.h"
#include "xml_util.h"

#include <algorithm>
#include <ctime>
#include <optional>
#include <set>
#include <system_error>

namespace kestrane {

namespace {

// The file changed under us; caught by Save(), which then writes beside it.
struct ChangedOnDisk {};

char AsciiLower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c | 0x20) : c;
}

std::string AsciiLower(std::string_view text) {
    std::string lower(text);
    std::transform(lower.begin(), lower.end(), lower.begin(), [](char c) { return AsciiLower(c); });
    return lower;
}

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && AsciiLower(a) == AsciiLower(b);
}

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

bool IsNameChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.' || c == '\\' ||
           static_cast<unsigned char>(c) >= 0x80;
}

// Whether lowered XML text refers to the sheet: Name!A1, 'Name'!A1 or sheet="Name".
bool MentionsSheet(std::string_view text, const std::string &plain,
                   const std::vector<std::string> &exact) {
    for (const std::string &needle : exact) {
        if (text.find(needle) != std::string_view::npos)
            return true;
    }
    for (size_t at = text.find(plain); at != std::string_view::npos;
         at = text.find(plain, at + 1)) {
        // "Sheet1!" inside "MySheet1!" names another sheet.
        if (at == 0 || !IsNameChar(text[at - 1]))
            return true;
    }
    return false;
}

std::filesystem::path BesideName(const std::filesystem::path &path) {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H%M%S", &local);
    const std::string extension = path.has_extension() ? path.extension().string() : ".xlsx";
    for (int n = 1;; ++n) {
        const std::string suffix = n == 1 ? "" : " " + std::to_string(n);
        const std::filesystem::path candidate =
            path.parent_path() /
            (path.stem().string() + " (saved by Kestrane " + stamp + suffix + ")" + extension);
        std::error_code error;
        if (!std::filesystem::exists(candidate, error))
            return candidate;
    }
}

} // namespace

struct Workbook::State {
    std::unique_ptr<XlsxPackage> package;
    std::string workbookPart;
    std::string workbookRelsPart;
    std::string contentTypesPart;
    std::string sheetPart;
    std::string sharedStringsPart;
    std::string calcChainPart;
    pugi::xml_document workbookDoc;
    pugi::xml_document workbookRels;
    pugi::xml_document contentTypes; // parsed when the calculation chain is dropped
    std::vector<std::string> sharedStrings;
    std::unique_ptr<Sheet> sheet;
    bool workbookModified = false;
    bool dropCalcChain = false;
    // Why other parts keep rows from being inserted into the sheet ("" when nothing does);
    // found at the first insertion.
    mutable std::optional<std::string> insertRefusal;
};

Workbook::Workbook(std::filesystem::path path) : path_(std::move(path)) {
    auto bytes = ReadWholeFile(path_, MaxFileBytes);
    if (!bytes)
        Fail("the file does not exist");
    Load(std::move(*bytes));
}

Workbook::Workbook(std::filesystem::path path, std::string bytes) : path_(std::move(path)) {
    Load(std::move(bytes));
}

std::unique_ptr<Workbook> Workbook::Open(std::filesystem::path path) {
    return std::make_unique<Workbook>(std::move(path));
}

Workbook::~Workbook() = default;

void Workbook::Fail(const std::string &reason) const {
    throw WorkbookError(path_, reason);
}

void Workbook::RefuseInsert(const std::string &reason) const {
    Fail("cannot insert a row into the sheet \"" + Current().sheet->Name() + "\": " + reason);
}

Workbook::State &Workbook::Current() const {
    if (!state_)
        Fail("the workbook is closed");
    return *state_;
}

Sheet &Workbook::ActiveSheet() {
    return *Current().sheet;
}
const Sheet &Workbook::ActiveSheet() const {
    return *Current().sheet;
}

bool Workbook::IsModified() const {
    const State &state = Current();
    return state.sheet->IsModified() || state.workbookModified || state.dropCalcChain;
}

void Workbook::Close() {
    state_.reset();
}

std::unique_ptr<Workbook::State> Workbook::Parse(std::string bytes) const {
    auto state = std::make_unique<State>();
    state->package = std::make_unique<XlsxPackage>(std::move(bytes), path_);
    XlsxPackage &package = *state->package;
    const auto parse = [&](pugi::xml_document &doc, const std::string &part) {
        ParsePart(doc, package.ReadXml(part), path_, part);
    };

    const std::string packageRels = package.Find(RelationshipsPartOf(""));
    state->contentTypesPart = package.Find("[Content_Types].xml");
    if (packageRels.empty() || state->contentTypesPart.empty())
        Fail("the file is not an .xlsx workbook (the zip archive is no Office document)");
    pugi::xml_document rootRels;
    parse(rootRels, packageRels);
    for (const Relationship &rel : ParseRelationships(rootRels, "")) {
        if (!rel.external && IsRelationshipType(rel.type, "officeDocument"))
            state->workbookPart = package.Find(rel.target);
    }
    if (state->workbookPart.empty())
        Fail("the file is damaged: it names no main part, or that part is missing");
    parse(state->workbookDoc, state->workbookPart);
    const pugi::xml_node workbook = state->workbookDoc.document_element();
    if (LocalName(workbook) != "workbook" || !IsSpreadsheetMl(workbook))
        Fail("the file is not an .xlsx workbook (its main part is no spreadsheet)");

    std::vector<pugi::xml_node> sheets;
    ForEachChild(ChildByLocalName(workbook, "sheets"), "sheet",
                 [&](pugi::xml_node sheet) { sheets.push_back(sheet); });
    if (sheets.empty())
        Fail("the workbook has no sheets");
    const pugi::xml_node view =
        ChildByLocalName(ChildByLocalName(workbook, "bookViews"), "workbookView");
    size_t active = view.attribute("activeTab").as_uint(0);
    if (active >= sheets.size())
        active = 0;
    const std::string sheetName = sheets[active].attribute("name").value();
    const pugi::xml_attribute relId =
        AttributeInNamespace(sheets[active], "id", {ns::Relationships, ns::RelationshipsStrict});

    state->workbookRelsPart = package.Find(RelationshipsPartOf(state->workbookPart));
    if (state->workbookRelsPart.empty())
        Fail("the file is damaged: the relationships of the workbook part are missing");
    parse(state->workbookRels, state->workbookRelsPart);
    std::optional<Relationship> sheetRel;
    for (Relationship &rel : ParseRelationships(state->workbookRels, state->workbookPart)) {
        if (rel.external)
            continue;
        if (relId && rel.id == relId.value())
            sheetRel = rel;
        else if (IsRelationshipType(rel.type, "sharedStrings"))
            state->sharedStringsPart = package.Find(rel.target);
        else if (IsRelationshipType(rel.type, "calcChain"))
            state->calcChainPart = package.Find(rel.target);
    }
    const std::string quotedName = "\"" + sheetName + "\"";
    if (!sheetRel)
        Fail("the file is damaged: the active sheet " + quotedName + " has no part");
    if (IsRelationshipType(sheetRel->type, "chartsheet"))
        Fail("the active sheet " + quotedName + " is a chart, not a sheet of cells");
    if (!IsRelationshipType(sheetRel->type, "worksheet"))
        Fail("the active sheet " + quotedName + " is not a worksheet");
    state->sheetPart = package.Find(sheetRel->target);
    if (state->sheetPart.empty())
        Fail("the file is damaged: the part " + sheetRel->target +
             " of the active sheet is missing");

    if (!state->sharedStringsPart.empty()) {
        pugi::xml_document strings;
        parse(strings, state->sharedStringsPart);
        // The count attributes are not trusted: producers are known to write nonsense there.
        ForEachChild(strings.document_element(), "si", [&](pugi::xml_node item) {
            state->sharedStrings.push_back(StringItemText(item));
        });
    }
    RowInsertListener *listener = const_cast<Workbook *>(this);
    state->sheet = std::make_unique<Sheet>(package.ReadXml(state->sheetPart), state->sheetPart,
                                           sheetName, &state->sharedStrings, path_, listener);
    return state;
}

void Workbook::Load(std::string bytes) {
    std::unique_ptr<State> fresh = Parse(std::move(bytes));
    if (state_) {
        // Keep the Sheet object the caller may hold, with the new content.
        state_->sheet->Swap(*fresh->sheet);
        std::swap(state_->sheet, fresh->sheet);
    }
    state_ = std::move(fresh);
}

void Workbook::Revert() {
    const State &state = Current();
    if (IsModified())
        Load(state.package->Bytes());
}

std::string Workbook::BuildPackage() const {
    State &state = Current();
    std::map<std::string, std::string> replaced;
    std::set<std::string> dropped;
    if (state.sheet->IsModified())
        replaced[state.sheetPart] = state.sheet->Serialize();
    if (state.workbookModified)
        replaced[state.workbookPart] = SerializePart(state.workbookDoc);
    if (state.dropCalcChain) {
        dropped.insert(state.calcChainPart);
        replaced[state.workbookRelsPart] = SerializePart(state.workbookRels);
        replaced[state.contentTypesPart] = SerializePart(state.contentTypes);
    }
    return state.package->Rebuild(replaced, dropped);
}

void Workbook::Commit(std::string bytes, const std::filesystem::path &path) {
    State &state = Current();
    state.package = std::make_unique<XlsxPackage>(std::move(bytes), path);
    if (state.dropCalcChain)
        state.calcChainPart.clear();
    state.dropCalcChain = false;
    state.workbookModified = false;
    state.sheet->MarkSaved();
    state.sheet->SetFile(path);
    path_ = path;
}

SaveResult Workbook::Save() {
    if (!IsModified())
        return SaveResult{SaveResult::Outcome::Unchanged, path_, {}};
    std::string bytes = BuildPackage();
    const std::string &opened = Current().package->Bytes();
    SaveResult result{SaveResult::Outcome::Saved, path_, {}};
    try {
        WriteFileAtomically(path_, bytes, [&] {
            if (beforeRename_)
                beforeRename_();
            // Checked as late as possible: an operator may have saved the file from an
            // office suite while this workbook was open.
            if (FileHolds(path_, opened) == false)
                throw ChangedOnDisk{};
        });
    } catch (const ChangedOnDisk &) {
        result = SaveResult{SaveResult::Outcome::SavedBeside, BesideName(path_), path_};
        // The copy holds what the file held (keys): no one may read it who cannot read that.
        WriteFileAtomically(result.path, bytes, beforeRename_, path_);
    }
    Commit(std::move(bytes), result.path);
    return result;
}

void Workbook::SaveAs(const std::filesystem::path &path) {
    std::string bytes = IsModified() ? BuildPackage() : Current().package->Bytes();
    WriteFileAtomically(path, bytes, beforeRename_);
    Commit(std::move(bytes), path);
}

std::string Workbook::SheetRelationshipsRefusal(const State &state) const {
    const std::string relsPart = state.package->Find(RelationshipsPartOf(state.sheetPart));
    if (relsPart.empty())
        return {};
    pugi::xml_document rels;
    ParsePart(rels, state.package->ReadXml(relsPart), path_, relsPart);
    for (const Relationship &rel : ParseRelationships(rels, state.sheetPart)) {
        const std::string_view type = rel.type;
        const std::string kind(type.substr(type.rfind('/') + 1));
        if (kind == "printerSettings" || kind == "hyperlink" || kind == "image")
            continue;
        if (kind != "drawing" || rel.external)
            return "it holds " + kind + " parts that refer to its cells";
        const std::string drawing = state.package->Find(rel.target);
        if (drawing.empty())
            continue;
        pugi::xml_document doc;
        ParsePart(doc, state.package->ReadXml(drawing), path_, drawing);
        for (pugi::xml_node anchor = doc.document_element().first_child(); anchor;
             anchor = anchor.next_sibling()) {
            const std::string_view name = LocalName(anchor);
            if (name == "twoCellAnchor" || name == "oneCellAnchor")
                return "it holds pictures or charts anchored to its cells";
        }
    }
    return {};
}

std::vector<std::string> Workbook::RelatedParts(const State &state) const {
    std::vector<std::string> parts;
    std::set<std::string> seen;
    // The package root first, then every part found, each once: relationships may form
    // cycles.
    for (size_t next = 0; next <= parts.size(); ++next) {
        const std::string source = next == 0 ? std::string() : parts[next - 1];
        const std::string relsPart = state.package->Find(RelationshipsPartOf(source));
        if (relsPart.empty())
            continue;
        pugi::xml_document rels;
        ParsePart(rels, state.package->ReadXml(relsPart), path_, relsPart);
        for (const Relationship &rel : ParseRelationships(rels, source)) {
            const std::string part = rel.external ? std::string() : state.package->Find(rel.target);
            if (!part.empty() && seen.insert(AsciiLower(part)).second)
                parts.push_back(part);
        }
    }
    return parts;
}

bool Workbook::OtherPartsReferToSheet(const State &state) const {
    const std::string name = AsciiLower(state.sheet->Name());
    std::string quoted;
    for (char c : name)
        quoted += c == '\'' ? std::string("''") : std::string(1, c);
    const std::string plain = XmlEscaped(name, false) + "!";
    const std::vector<std::string> exact = {"'" + XmlEscaped(quoted, false) + "'!",
                                            "sheet=\"" + XmlEscaped(name, true) + "\""};
    // Only parts the workbook reaches through relationships count: readers ignore the rest
    // of the archive, and reading it would let junk of any size hold the program up.
    for (const std::string &part : RelatedParts(state)) {
        const std::string lower = AsciiLower(part);
        // The parts this layer handles itself, and document properties, which list defined
        // names as "Sheet1!Print_Area" without referring to cells.
        if (part == state.sheetPart || part == state.workbookPart ||
            part == state.sharedStringsPart || part == state.calcChainPart ||
            lower.starts_with("docprops/") || lower.starts_with("customxml/") ||
            !lower.ends_with(".xml"))
            continue;
        if (MentionsSheet(AsciiLower(state.package->Read(part)), plain, exact))
            return true;
    }
    return false;
}

const std::string &Workbook::InsertRefusal(const State &state) const {
    if (!state.insertRefusal) {
        std::string reason = SheetRelationshipsRefusal(state);
        if (reason.empty() && OtherPartsReferToSheet(state))
            reason = "other sheets, charts or pivot tables refer to its cells";
        state.insertRefusal = std::move(reason);
    }
    return *state.insertRefusal;
}

std::function<void()> Workbook::PrepareRowInsert(uint32_t row, bool movesFormulaCells) {
    State &state = Current();
    if (const std::string &refusal = InsertRefusal(state); !refusal.empty())
        RefuseInsert(refusal);

    std::vector<std::pair<pugi::xml_node, std::string>> names;
    const RowInsertion insertion{row, state.sheet->Name()};
    const pugi::xml_node definedNames =
        ChildByLocalName(state.workbookDoc.document_element(), "definedNames");
    try {
        ForEachChild(definedNames, "definedName", [&](pugi::xml_node name) {
            const std::string_view text = name.text().get();
            std::string shifted = ShiftFormulaRows(text, insertion, UnqualifiedRefs::Refuse);
            if (shifted != text)
                names.emplace_back(name, std::move(shifted));
        });
    } catch (const ShiftRefused &refused) {
        RefuseInsert(refused.what());
    }

    // Readers rebuild a missing calculation chain; a stale one points at the wrong cells.
    const bool dropCalcChain =
        movesFormulaCells && !state.calcChainPart.empty() && !state.dropCalcChain;
    if (dropCalcChain)
        ParsePart(state.contentTypes, state.package->ReadXml(state.contentTypesPart), path_,
                  state.contentTypesPart);

    return [&state, names = std::move(names), dropCalcChain] {
        for (const auto &[node, text] : names)
            node.text().set(text.c_str());
        if (!names.empty())
            state.workbookModified = true;
        if (!dropCalcChain)
            return;
        pugi::xml_node rels = state.workbookRels.document_element();
        for (pugi::xml_node rel = rels.first_child(); rel;) {
            const pugi::xml_node next = rel.next_sibling();
            if (IsRelationshipType(rel.attribute("Type").value(), "calcChain"))
                RemoveNode(rel);
            rel = next;
        }
        pugi::xml_node types = state.contentTypes.document_element();
        for (pugi::xml_node type = types.first_child(); type;) {
            const pugi::xml_node next = type.next_sibling();
            if (EqualsIgnoreCase(type.attribute("PartName").value(), "/" + state.calcChainPart))
                RemoveNode(type);
            type = next;
        }
        state.dropCalcChain = true;
    };
}

} // namespace kestrane
