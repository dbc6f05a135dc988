/*
 * Turns the bytes of an .xlsx package into a State and writes that State back as a new package.
 * Parse finds the parts by following relationships from the package root to the workbook part and
 * on to the active sheet, and Load puts the result in place. Edits gather in the sheet, the
 * workbook document and the flags of State, which IsModified reads and BuildPackage turns into
 * replaced or dropped parts. Saving runs in a fixed order: build the bytes, write the file, then
 * Commit, so that a failed write leaves the flags and the old package as they were.
 */
#include "workbook/xlsx_workbook.h"

#include "workbook/atomic_file.h"
#include "workbook/opc_relationships.h"
#include "workbook/rich_text.h"
#include "workbook/workbook_error.h"
#include "workbook/workbook_state.h"
#include "workbook/xml_util.h"

#include <ctime>
#include <optional>
#include <set>
#include <system_error>

namespace kestrane {

namespace {

// The file changed under us; caught by Save(), which then writes beside it.
struct ChangedOnDisk {};

// The counter goes inside the parentheses: when the name ending in the time is taken, the next
// tries end in " 2" and " 3". For path "a.xlsx" the stem "a" comes first and ".xlsx" last; a path
// without extension gets ".xlsx".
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
        // With an error_code, exists() answers false on failure instead of throwing, so a folder
        // that cannot be examined ends the loop with this candidate and the write that follows
        // meets the error.
        std::error_code error;
        if (!std::filesystem::exists(candidate, error))
            return candidate;
    }
}

} // namespace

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

// Defined here because the header only declares State, and destroying state_ needs the complete
// type.
Workbook::~Workbook() = default;

void Workbook::Fail(const std::string &reason) const {
    throw WorkbookError(path_, reason);
}

// Hands out a mutable State from a const method, which unique_ptr allows; BuildPackage relies on
// it to call the non-const Serialize().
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

// Works on a new State and leaves state_ alone, so a throw at any step costs the caller nothing
// that was already loaded. path_ serves here to name the file in errors.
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
    // Overwrites on each match: if the root names several main parts, the last one counts.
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
    // activeTab counts from 0. Without a view or the attribute, pugixml's empty handles give the
    // default 0; an index past the end, such as 3 with three sheets, also falls back to the first
    // sheet.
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
        // The sheet is matched by id before any type is looked at, so that a chart sheet is still
        // found here and gets its own message below. A sheet without a relationship id, or with an
        // external one, leaves sheetRel empty.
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
            // An empty item must be stored too: cells name their string by its position in this
            // list, so skipping one would shift those after it.
            state->sharedStrings.push_back(StringItemText(item));
        });
    }
    // The sheet asks its workbook for what a row insertion changes outside the sheet.
    Workbook *owner = const_cast<Workbook *>(this);
    // The sheet keeps a pointer to sharedStrings inside State. State lives on the heap, so the
    // address holds when Load moves the unique_ptr.
    state->sheet = std::make_unique<Sheet>(package.ReadXml(state->sheetPart), state->sheetPart,
                                           sheetName, &state->sharedStrings, path_, owner);
    return state;
}

// Parse comes first, so a package that cannot be read leaves the current state in use.
void Workbook::Load(std::string bytes) {
    std::unique_ptr<State> fresh = Parse(std::move(bytes));
    if (state_) {
        // Keep the Sheet object the caller may hold, with the new content.
        state_->sheet->Swap(*fresh->sheet);
        // The first swap exchanged the contents, this one the owners: the old Sheet object, now
        // with the new content, goes to the fresh state whose strings it points at. The other
        // object dies with the old state.
        std::swap(state_->sheet, fresh->sheet);
    }
    state_ = std::move(fresh);
}

// Parses the package held in memory again and does not read the disk. Commit replaces that package
// after a save, which makes the last save the point returned to.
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
    // The relationships and content types are written along with the drop, as they would otherwise
    // still name the missing part. Both documents are serialized as they stand in State, so they
    // must be loaded and edited before dropCalcChain is set.
    if (state.dropCalcChain) {
        dropped.insert(state.calcChainPart);
        replaced[state.workbookRelsPart] = SerializePart(state.workbookRels);
        replaced[state.contentTypesPart] = SerializePart(state.contentTypes);
    }
    return state.package->Rebuild(replaced, dropped);
}

// To be called once bytes are on disk at path. The package is built before the flags are cleared,
// so a throw there leaves the changes marked as unsaved.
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
        // The callback runs when the temporary file is complete, and throwing from it abandons the
        // rename. The hook goes before the comparison, so a change it makes to the file is noticed
        // too.
        WriteFileAtomically(path_, bytes, [&] {
            if (beforeRename_)
                beforeRename_();
            // Checked as late as possible: an operator may have saved the file from an
            // office suite while this workbook was open.
            if (FileHolds(path_, opened) == false)
                throw ChangedOnDisk{};
        });
    } catch (const ChangedOnDisk &) {
        // path_ still names the changed file here; Commit moves it to the copy, which later saves
        // then compare and overwrite. The hook runs a second time for this write.
        result = SaveResult{SaveResult::Outcome::SavedBeside, BesideName(path_), path_};
        // The copy holds what the file held (keys): no one may read it who cannot read that.
        WriteFileAtomically(result.path, bytes, beforeRename_, path_);
    }
    Commit(std::move(bytes), result.path);
    return result;
}

// Unlike Save, writes even when nothing changed, then with the package's bytes as they are, and
// does not compare what path holds before replacing it.
void Workbook::SaveAs(const std::filesystem::path &path) {
    std::string bytes = IsModified() ? BuildPackage() : Current().package->Bytes();
    WriteFileAtomically(path, bytes, beforeRename_);
    Commit(std::move(bytes), path);
}

} // namespace kestrane
