/*
 * Builds workbooks with libxlsxwriter in a scratch file, reads the finished bytes back and only
 * then writes the target path. Both builders collect the first failure in an error code instead of
 * throwing, because the book must still be closed, which happens in one shared place. A workbook
 * meant for editing is afterwards loaded from its bytes and saved by the editing layer, while
 * plain report tables are written straight to the target.
 */
#include "workbook/new_workbook.h"

#include "workbook/atomic_file.h"
#include "workbook/cell_ref.h"
#include "workbook/workbook_error.h"
#include "workbook/xlsx_workbook.h"

#include <xlsxwriter.h>

#include <cstdlib>
#include <unistd.h>

namespace kestrane {

namespace {

// Index of the built-in number format "@".
constexpr int TextFormatIndex = 49;

// A scratch file for libxlsxwriter, which can only write to a named file; removed on leaving.
class ScratchFile {
public:
    // mkstemp replaces the X characters in pattern itself, so the path is taken from it
    // afterwards. The file is created here to reserve the name, and the descriptor is closed
    // because the library opens the file by name.
    explicit ScratchFile(const std::filesystem::path &target) {
        std::error_code error;
        const std::filesystem::path folder = std::filesystem::temp_directory_path(error);
        if (error)
            throw WriterStartError(target,
                                   "no folder for temporary files (" + error.message() + ")");
        std::string pattern = (folder / "kestrane-new-XXXXXX").string();
        const int fd = ::mkstemp(pattern.data());
        if (fd < 0)
            throw WriterStartError(target, "cannot create a scratch file to build the workbook");
        ::close(fd);
        path_ = pattern;
    }
    ~ScratchFile() { ::unlink(path_.c_str()); }
    // A copy would remove the same file a second time, perhaps while the other object still needs
    // it.
    ScratchFile(const ScratchFile &) = delete;
    ScratchFile &operator=(const ScratchFile &) = delete;
    const std::filesystem::path &path() const { return path_; }

private:
    std::filesystem::path path_;
};

// Closes book (which also frees it, so before any failure is reported) and gives the bytes
// libxlsxwriter wrote, or throws for the first error of the building (error) or the closing.
std::string Finished(lxw_workbook *book, lxw_error error, const ScratchFile &scratch,
                     const std::filesystem::path &path) {
    // The file is complete only after closing, so the bytes are read after it. An error from the
    // building takes precedence over one from closing, and book must not be used after this call.
    const lxw_error closed = workbook_close(book);
    if (error == LXW_NO_ERROR)
        error = closed;
    if (error != LXW_NO_ERROR)
        throw WorkbookError(path,
                            std::string("cannot build the workbook (") + lxw_strerror(error) + ")");
    auto bytes = ReadWholeFile(scratch.path(), Workbook::MaxFileBytes);
    if (!bytes)
        throw WorkbookError(path, "the built workbook disappeared before it was written");
    return std::move(*bytes);
}

} // namespace

std::string NewWorkbook::Render(const std::filesystem::path &path) const {
    // Declared before the book so that the file exists until its bytes have been read, and is
    // removed on every way out.
    ScratchFile scratch(path);
    lxw_workbook *book = workbook_new(scratch.path().c_str());
    if (!book)
        throw WriterStartError(path, "cannot start building the workbook");
    lxw_worksheet *sheet = workbook_add_worksheet(book, nullptr);
    lxw_format *text = nullptr;
    if (textFormat_) {
        text = workbook_add_format(book);
        format_set_num_format_index(text, TextFormatIndex);
    }
    // libxlsxwriter writes every call as its own <col>; overlapping ones would make the file
    // invalid, so the columns are laid out here as disjoint ranges.
    lxw_col_t next = 0;
    // The map yields columns in ascending order, and next is the first 0-based column not yet
    // covered. With the text format and widths for columns 1 and 3, the calls cover 0, 1 (gap), 2,
    // and then 3 to the last column. Without the format, gaps are left out. A width for a column
    // outside the sheet is skipped, unlike a value there, which fails the build.
    for (const auto &[col, width] : widths_) {
        if (col < 1 || col > MaxSheetColumns)
            continue;
        const auto index = static_cast<lxw_col_t>(col - 1);
        if (text && index > next)
            worksheet_set_column(sheet, next, index - 1, LXW_DEF_COL_WIDTH, text);
        worksheet_set_column(sheet, index, index, width, text);
        next = index + 1;
    }
    if (text && next < MaxSheetColumns)
        worksheet_set_column(sheet, next, MaxSheetColumns - 1, LXW_DEF_COL_WIDTH, text);
    lxw_error error = LXW_NO_ERROR;
    // After a failure no further cell is written, but the loop runs on and the book still reaches
    // Finished. The format goes to each cell as well, since a written cell does not take over the
    // format of its column.
    for (const auto &[cell, value] : values_) {
        const auto [row, col] = cell;
        if (row < 1 || row > MaxSheetRows || col < 1 || col > MaxSheetColumns)
            error = LXW_ERROR_WORKSHEET_INDEX_OUT_OF_RANGE;
        else if (error == LXW_NO_ERROR)
            error = worksheet_write_string(sheet, static_cast<lxw_row_t>(row - 1),
                                           static_cast<lxw_col_t>(col - 1), value.c_str(), text);
    }
    return Finished(book, error, scratch, path);
}

void TableWorkbook::SaveAs(const std::filesystem::path &path) const {
    ScratchFile scratch(path);
    lxw_workbook *book = workbook_new(scratch.path().c_str());
    if (!book)
        throw WriterStartError(path, "cannot start building the workbook");
    lxw_format *bold = workbook_add_format(book);
    format_set_bold(bold);
    lxw_format *percent = workbook_add_format(book);
    format_set_num_format(percent, "0.0%");
    lxw_error error = LXW_NO_ERROR;
    for (const Sheet &table : sheets_) {
        lxw_worksheet *sheet = workbook_add_worksheet(book, table.name.c_str());
        // Leaves by break, not by an exception, so that Finished can close and free the book.
        if (!sheet) {
            error = LXW_ERROR_SHEETNAME_ALREADY_USED;
            break;
        }
        for (size_t col = 0; col < table.widths.size(); ++col)
            worksheet_set_column(sheet, lxw_col_t(col), lxw_col_t(col), table.widths[col], nullptr);
        for (size_t col = 0; col < table.header.size() && error == LXW_NO_ERROR; ++col)
            error =
                worksheet_write_string(sheet, 0, lxw_col_t(col), table.header[col].c_str(), bold);
        // The header takes the first row, so at most MaxSheetRows - 1 data rows fit; data row 0
        // goes to 0-based sheet row 1.
        if (table.rows.size() >= MaxSheetRows)
            error = LXW_ERROR_WORKSHEET_INDEX_OUT_OF_RANGE;
        for (size_t row = 0; row < table.rows.size() && error == LXW_NO_ERROR; ++row)
            for (size_t col = 0; col < table.rows[row].size() && error == LXW_NO_ERROR; ++col) {
                const Cell &cell = table.rows[row][col];
                const auto r = lxw_row_t(row + 1);
                const auto c = lxw_col_t(col);
                // An empty cell matches neither branch: nothing is written, but its column
                // position is kept.
                if (const auto *text = std::get_if<std::string>(&cell.value))
                    error = worksheet_write_string(sheet, r, c, text->c_str(), nullptr);
                else if (const auto *number = std::get_if<double>(&cell.value))
                    error = worksheet_write_number(sheet, r, c, *number,
                                                   cell.percent ? percent : nullptr);
            }
        if (error != LXW_NO_ERROR)
            break;
    }
    // Finished runs before the write starts, so a failed build leaves a file already at path
    // untouched.
    WriteFileAtomically(path, Finished(book, error, scratch, path));
}

// Render uses path only to name it in errors; the target itself is first written by the SaveAs of
// the loaded workbook.
void NewWorkbook::SaveAs(const std::filesystem::path &path) const {
    // Through the editing layer, which writes the real used range and saves atomically.
    Workbook book(path, Render(path));
    book.ActiveSheet().MarkModified();
    book.SaveAs(path);
}

} // namespace kestrane
