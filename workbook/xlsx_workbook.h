#pragma once
// An .xlsx workbook opened to read and edit its active sheet, and saved atomically without
// losing what another program wrote to the file meanwhile.

#include "workbook/xlsx_sheet.h"

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace kestrane {

struct SaveResult {
    enum class Outcome {
        Unchanged,   // nothing to save: the file was not touched
        Saved,       // written over the workbook's file
        SavedBeside, // the file had been changed by another program since it was opened (or
                     // last saved); it was left as it is and the workbook written to a new
                     // file beside it, which is the workbook's file from now on
    };
    Outcome outcome = Outcome::Unchanged;
    std::filesystem::path path;        // the workbook's file after the save
    std::filesystem::path changedFile; // SavedBeside: the file left untouched
};

class Workbook final {
public:
    // A larger file is refused before it is read whole.
    static constexpr size_t MaxFileBytes = size_t{256} << 20;

    // Opens the workbook file at path and finds its active sheet: the one the workbook
    // marks active, else the first. Throws WorkbookError, naming the file and the reason,
    // for a missing file, an .xls, an encrypted or damaged file, a workbook without sheets,
    // an active sheet that is not a worksheet.
    explicit Workbook(std::filesystem::path path);
    static std::unique_ptr<Workbook> Open(std::filesystem::path path);
    ~Workbook();
    Workbook(const Workbook &) = delete;
    Workbook &operator=(const Workbook &) = delete;

    const std::filesystem::path &Path() const { return path_; }
    bool IsOpen() const { return state_ != nullptr; }

    // The active sheet. The reference stays valid until Close() or destruction, also across
    // Save() and Revert(). Throws WorkbookError when the workbook is closed.
    Sheet &ActiveSheet();
    const Sheet &ActiveSheet() const;

    // True when the workbook differs from its file as opened or last saved.
    bool IsModified() const;

    // Writes the changes to the workbook's file: a temporary file in the same folder,
    // flushed to disk, renamed over the file. Parts the changes did not touch are copied
    // byte for byte. Nothing is written when nothing changed. When another program changed
    // the file since it was opened or last saved, that file is kept and the workbook is
    // written beside it ("<name> (saved by Kestrane <date> <time>).xlsx"), see SaveResult.
    // Throws WorkbookError when the file cannot be written; the previous file is then
    // whole and the workbook in memory keeps its changes (Revert() takes them back).
    SaveResult Save();

    // Writes the workbook to path the same atomic way, replacing any file there, and makes
    // path the workbook's file. Throws WorkbookError.
    void SaveAs(const std::filesystem::path &path);

    // Takes back every change since the workbook was opened or last saved, for instance a
    // row inserted for a record whose save failed.
    void Revert();

    // Drops the workbook from memory without saving. Idempotent.
    void Close();

    // Called after the temporary file of a save is complete on disk and before it replaces
    // the workbook's file. A hook that throws abandons the save as an interruption would;
    // tests use it.
    void SetBeforeRenameHook(std::function<void()> hook) { beforeRename_ = std::move(hook); }

private:
    friend class NewWorkbook;
    friend class RowInserter;
    struct State;

    // Takes the bytes of a package that will be written to path (NewWorkbook).
    Workbook(std::filesystem::path path, std::string bytes);

    void Load(std::string bytes);
    std::unique_ptr<State> Parse(std::string bytes) const;
    State &Current() const;
    std::string BuildPackage() const;
    void Commit(std::string bytes, const std::filesystem::path &path);
    [[noreturn]] void Fail(const std::string &reason) const;

    std::filesystem::path path_;
    std::function<void()> beforeRename_;
    std::unique_ptr<State> state_;
};

} // namespace kestrane
