#pragma once
// The main window's one open workbook: making new CPU ID workbooks, opening a workbook file,
// saving and closing it, and what closing the window does with it. Reports to the operator
// through OperatorUi; failures it does not handle itself escape as WorkbookError.

#include "seams/operator.h"
#include "workbook/new_workbook.h"
#include "workbook/xlsx_workbook.h"

#include <QString>

#include <map>
#include <memory>

namespace kestrane {

// A new CPU ID workbook as the connection creates it: every cell in the text format "@",
// columns 1 and 2 40 and 80 characters wide, row 1 "CPU ID" | "Key Value". Callers may add
// rows before saving it.
NewWorkbook NewCpuIdWorkbook();

class WorkbookConnection {
public:
    // The window caption names the file last created or opened after this prefix.
    static inline const QString CaptionPrefix = QStringLiteral("Kestrane Encryption Software - ");
    // The status when the file to open is not there.
    static inline const QString FileNotExistsText = QStringLiteral("File Not Exists!");

    explicit WorkbookConnection(OperatorUi &ui);
    ~WorkbookConnection();
    WorkbookConnection(const WorkbookConnection &) = delete;
    WorkbookConnection &operator=(const WorkbookConnection &) = delete;

    // Writes a new CPU ID workbook (NewCpuIdWorkbook) at path, ".xlsx" already appended by the
    // caller. A file at path is replaced only by the complete new workbook. Then the
    // caption names path, and the workbook known by path lives in path again (CurrentFileOf).
    // Another open workbook stays open; when the open workbook's file is path, it is saved
    // and closed first (when it cannot be saved, the operator is told in one box, it stays
    // open and nothing is written). When the writer cannot start, the box "Start Excel
    // Error,May Not Install Excel." says so and nothing is written. Throws WorkbookError
    // when the file cannot be written; the caption is then unchanged.
    void CreateWorkbook(const QString &path);

    // Closes the open workbook (saving it), then opens the workbook file at path: caption
    // "Kestrane Encryption Software - " + path, status "File Already Open!". From then on the
    // workbook known by path lives in path (CurrentFileOf), whatever it was saved beside. A
    // path where no file is gives "File Not Exists!" and leaves no workbook open. When the
    // open workbook cannot be saved, the operator is told in one box, it stays open and path
    // is not opened.
    // Throws WorkbookError for a file that cannot be read as a workbook (none is open then).
    void OpenWorkbook(const QString &path);

    // Saves the open workbook in place and closes it; does nothing when none is open. Throws
    // WorkbookError when the save fails: the workbook then stays open with its changes.
    void CloseWorkbook();

    // For the closing main window: closes the open workbook. When it cannot be saved, the
    // operator is told in one box and the workbook is dropped; never throws.
    void FormClose();

    // Saves the open workbook in place (nothing is written when it has no change). When
    // another program changed its file meanwhile, the workbook goes to a new file beside it,
    // the operator is told, the caption names the new file and OpenPath() returns it. Throws
    // WorkbookError when the file cannot be written (the workbook keeps its changes),
    // std::logic_error when no workbook is open.
    void SaveWorkbook();

    bool WorkbookOpen() const { return book_ != nullptr; }
    // The open workbook and its active sheet; null when none is open.
    Workbook *ExcelBook() const { return book_.get(); }
    Sheet *ExcelSheet() const { return book_ ? &book_->ActiveSheet() : nullptr; }
    // The file of the open workbook; empty when none is open.
    QString OpenPath() const;

    // The file a workbook known by path lives in now: path itself, or the file it was saved
    // beside when another program had changed path (and so on).
    QString CurrentFileOf(const QString &path) const;

    // True only for an existing file (or a link to one), not for a folder.
    static bool FileExists(const QString &path);

private:
    SaveResult SaveAndTell();
    // Closes the open workbook; when it cannot be saved, tells the operator that path was
    // not opened or created (notDone) because of it, and returns false.
    bool CloseOrTell(const QString &path, const char *notDone);

    OperatorUi &ui_;
    std::unique_ptr<Workbook> book_;
    std::map<QString, QString> movedTo_; // canonical path of a file left as it was -> new file
};

} // namespace kestrane
