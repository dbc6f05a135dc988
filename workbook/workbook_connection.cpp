#include "workbook/workbook_connection.h"

#include "seams/same_file.h"
#include "workbook/atomic_file.h"
#include "workbook/workbook_error.h"

#include <QFile>

#include <exception>
#include <filesystem>
#include <stdexcept>
#include <system_error>

namespace kestrane {

namespace {

const QString Prompt = QStringLiteral("Prompt");

std::filesystem::path ToPath(const QString &path) {
    return std::filesystem::path(QFile::encodeName(path).toStdString());
}

QString FromPath(const std::filesystem::path &path) {
    return QFile::decodeName(QByteArray::fromStdString(path.string()));
}

QString What(const std::exception &error) {
    return QString::fromUtf8(error.what());
}

} // namespace

WorkbookConnection::WorkbookConnection(OperatorUi &ui) : ui_(ui) {}

WorkbookConnection::~WorkbookConnection() = default;

bool WorkbookConnection::FileExists(const QString &path) {
    std::error_code error;
    return !path.isEmpty() && std::filesystem::is_regular_file(ToPath(path), error);
}

QString WorkbookConnection::CurrentFileOf(const QString &path) const {
    QString current = path;
    // Each save beside moves a workbook once; the bound only guards against a cycle.
    for (size_t hops = 0; hops <= movedTo_.size(); ++hops) {
        const auto moved = movedTo_.find(CanonicalPath(current));
        if (moved == movedTo_.end())
            break;
        current = moved->second;
    }
    return current;
}

QString WorkbookConnection::OpenPath() const {
    return book_ ? FromPath(book_->Path()) : QString();
}

NewWorkbook NewCpuIdWorkbook() {
    NewWorkbook created;
    created.SetTextFormat();
    created.SetColumnWidth(1, 40);
    created.SetColumnWidth(2, 80);
    created.SetValue(1, 1, "CPU ID");
    created.SetValue(1, 2, "Key Value");
    return created;
}

void WorkbookConnection::CreateWorkbook(const QString &path) {
    // The open workbook's own file is being replaced: its old table must not go on taking
    // records, nor its next save take the new file for a change made by another program.
    if (book_ && SameFile(OpenPath(), path) && !CloseOrTell(path, "created"))
        return;
    try {
        NewCpuIdWorkbook().SaveAs(ToPath(path));
    } catch (const WriterStartError &) {
        // The writer stands where the spreadsheet application stood; operators and their
        // manuals know this message for a writer that cannot start.
        ui_.PlainMessageBox(QStringLiteral("Start Excel Error,May Not Install Excel."), Prompt,
                            BoxIcon::Error, BoxButtons::Ok);
        return;
    }
    movedTo_.erase(CanonicalPath(path));
    ui_.SetWindowCaption(CaptionPrefix + path);
}

SaveResult WorkbookConnection::SaveAndTell() {
    const SaveResult result = book_->Save();
    if (result.outcome == SaveResult::Outcome::SavedBeside) {
        movedTo_[CanonicalPath(FromPath(result.changedFile))] = FromPath(result.path);
        ui_.PlainMessageBox(QStringLiteral("%1 was changed by another program while it was open "
                                           "here, so it was left as it is and the workbook was "
                                           "saved as %2.")
                                .arg(FromPath(result.changedFile), FromPath(result.path)),
                            Prompt, BoxIcon::Information, BoxButtons::Ok);
    }
    return result;
}

void WorkbookConnection::SaveWorkbook() {
    if (!book_)
        throw std::logic_error("no workbook is open to save");
    if (SaveAndTell().outcome == SaveResult::Outcome::SavedBeside)
        ui_.SetWindowCaption(CaptionPrefix + OpenPath());
}

void WorkbookConnection::CloseWorkbook() {
    if (!book_)
        return;
    SaveAndTell();
    book_.reset();
}

bool WorkbookConnection::CloseOrTell(const QString &path, const char *notDone) {
    try {
        CloseWorkbook();
    } catch (const std::exception &error) {
        ui_.PlainMessageBox(QStringLiteral("The open workbook cannot be saved, so it stays open "
                                           "and %1 was not %2.\n%3")
                                .arg(path, QLatin1String(notDone), What(error)),
                            Prompt, BoxIcon::Error, BoxButtons::Ok);
        return false;
    }
    return true;
}

void WorkbookConnection::OpenWorkbook(const QString &path) {
    // Nothing can fail in starting the workbook layer; what can fail before the new file is
    // opened is saving the old one, and the operator must learn that truthfully.
    if (!CloseOrTell(path, "opened"))
        return;
    // The operator chose this file again: it takes the records from now on, not the file
    // it was once saved beside.
    movedTo_.erase(CanonicalPath(path));
    if (!FileExists(path)) {
        ui_.SetStatus(FileNotExistsText);
        return;
    }
    RemoveStaleTemporaryFiles(ToPath(path));
    book_ = Workbook::Open(ToPath(path));
    ui_.SetWindowCaption(CaptionPrefix + path);
    ui_.SetStatus(QStringLiteral("File Already Open!"));
}

void WorkbookConnection::FormClose() {
    try {
        CloseWorkbook();
    } catch (const std::exception &error) {
        ui_.PlainMessageBox(QStringLiteral("The workbook cannot be saved before the window "
                                           "closes; its last changes are not in the file.\n%1")
                                .arg(What(error)),
                            Prompt, BoxIcon::Error, BoxButtons::Ok);
    }
    book_.reset();
}

} // namespace kestrane
