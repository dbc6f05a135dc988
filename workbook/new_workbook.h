#pragma once
// A new workbook of one sheet, described first and then written in one go with libxlsxwriter.

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace kestrane {

class NewWorkbook {
public:
    // Every cell of the sheet gets the built-in text format "@", so that values typed or
    // written later stay text.
    void SetTextFormat() { textFormat_ = true; }
    // Width of a column (1-based) in characters, as a spreadsheet application's ColumnWidth.
    void SetColumnWidth(uint32_t col, double width) { widths_[col] = width; }
    // Text for a cell (1-based row and column).
    void SetValue(uint32_t row, uint32_t col, std::string text) {
        values_[{row, col}] = std::move(text);
    }

    // Writes the workbook to path: the file appears, or replaces one that is there, only
    // when it is complete. The sheet's dimension is its real used range, not the whole
    // width a sheet-wide format would suggest. Throws WorkbookError naming path.
    void SaveAs(const std::filesystem::path &path) const;

private:
    std::string Render(const std::filesystem::path &path) const;

    bool textFormat_ = false;
    std::map<uint32_t, double> widths_;
    std::map<std::pair<uint32_t, uint32_t>, std::string> values_;
};

// A workbook of plain tables, one per sheet: a bold header row, then rows of texts and
// numbers (a fraction may be shown as a percentage). For reports that are read, not edited.
class TableWorkbook {
public:
    struct Cell {
        std::variant<std::monostate, std::string, double> value; // monostate: an empty cell
        bool percent = false;                                    // a fraction shown as 0.0 %
    };
    using Row = std::vector<Cell>;
    struct Sheet {
        std::string name; // at most 31 characters, none of []:*?/ or a backslash
        std::vector<std::string> header;
        std::vector<double> widths; // per column, in characters; missing: the default
        std::vector<Row> rows;
    };

    Sheet &AddSheet(std::string name, std::vector<std::string> header) {
        sheets_.push_back({std::move(name), std::move(header), {}, {}});
        return sheets_.back();
    }

    // Writes the workbook to path atomically (the file appears, or replaces one there, only
    // when complete). Throws WorkbookError naming path.
    void SaveAs(const std::filesystem::path &path) const;

private:
    std::vector<Sheet> sheets_;
};

} // namespace kestrane
