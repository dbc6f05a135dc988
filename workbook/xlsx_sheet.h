#pragma once
// The active sheet of an open workbook: typed cell reads, text writes and row insertion,
// over the sheet's XML held in memory.

#include "workbook/cell_value.h"

#include <pugixml.hpp>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace kestrane {

class Workbook;

class Sheet {
public:
    // Parses the sheet part and indexes its rows. sharedStrings and workbook (the one the
    // sheet belongs to) must outlive the sheet. Throws WorkbookError when the part is
    // damaged: not a worksheet, rows or cells out of order or outside the sheet, a cell
    // whose value cannot be read.
    Sheet(std::string_view xml, std::string partName, std::string name,
          const std::vector<std::string> *sharedStrings, std::filesystem::path file,
          Workbook *workbook);
    Sheet(const Sheet &) = delete;
    Sheet &operator=(const Sheet &) = delete;

    // The sheet's name as the workbook lists it.
    const std::string &Name() const { return name_; }

    // The value of the cell at row and col (1-based, within the sheet's limits); a cell the
    // sheet does not hold is Empty. Costs O(log rows + cells of that row).
    // Throws WorkbookError for a row or column outside the sheet.
    CellValue Cell(uint32_t row, uint32_t col) const;
    // True when the cell holds a formula (its value, if any, is the one last calculated and
    // saved by the program that wrote the file). Throws as Cell does.
    bool HoldsFormula(uint32_t row, uint32_t col) const;

    // The number of the last row that holds a value (or a formula) in any cell; rows that
    // only carry formatting do not count. 0 when no cell holds a value.
    uint32_t UsedRowCount() const;

    // Stores text (UTF-8) in the cell as a text value, replacing a value or formula it held
    // and keeping its style; a new cell takes the style of its row or column, so that a
    // column in the text format "@" keeps new cells in that format. Empty text clears the
    // value. Throws WorkbookError for a cell outside the sheet or text that is not UTF-8.
    void SetValue(uint32_t row, uint32_t col, std::string_view text);

    // Inserts an empty row at row (1-based): that row and every row below move down one,
    // and so do the references that point at them: formulas of this sheet, merged cells,
    // hyperlinks, conditional formats, data validations, the auto-filter, defined names of
    // the workbook. Throws WorkbookError, changing nothing, when the sheet or workbook holds
    // something that refers to its cells and that this layer cannot move (tables, shared
    // formulas, comments, references from other sheets, ...), or when the sheet's last row
    // is in use. The rules are in row_insertion.cpp.
    void InsertRow(uint32_t row);

    // True when the sheet differs from the file it was read from or last saved to.
    bool IsModified() const { return modified_; }

private:
    friend class Workbook;
    friend class NewWorkbook;
    friend class RowInserter;

    struct Row {
        uint32_t number;
        pugi::xml_node node;
    };
    struct ColumnStyle {
        uint32_t min, max;
        std::string style;
    };

    // The part as it must be written: XML with the dimension set to the cells really held.
    std::string Serialize();
    void SetFile(std::filesystem::path file) { file_ = std::move(file); }
    // Exchanges everything with other, so that references to this sheet stay valid when
    // the workbook reloads it.
    void Swap(Sheet &other);
    void MarkSaved() { modified_ = false; }
    void MarkModified() { modified_ = true; }

    static bool IsCell(pugi::xml_node node);
    void IndexRows();
    void IndexColumnStyles();
    CellValue ReadValue(pugi::xml_node cell, uint32_t row, uint32_t col) const;
    bool HoldsValue(pugi::xml_node cell, uint32_t row, uint32_t col) const;
    // The cell element at row and col; null when the sheet holds none.
    pugi::xml_node FindCell(uint32_t row, uint32_t col) const;
    std::vector<Row>::const_iterator FindRow(uint32_t row) const;
    pugi::xml_node FindOrCreateRow(uint32_t row);
    pugi::xml_node NewRowElement(std::vector<Row>::const_iterator position, uint32_t row);
    pugi::xml_node FindOrCreateCell(pugi::xml_node rowNode, uint32_t row, uint32_t col);
    std::string NewCellStyle(pugi::xml_node rowNode, uint32_t col) const;
    void UpdateDimension();
    void CheckAddress(uint32_t row, uint32_t col) const;
    [[noreturn]] void Damaged(const std::string &reason) const;

    std::filesystem::path file_;
    std::string part_;
    std::string name_;
    const std::vector<std::string> *sharedStrings_;
    Workbook *workbook_;
    // Held apart so that node handles stay valid when sheets are swapped.
    std::unique_ptr<pugi::xml_document> doc_;
    pugi::xml_node sheetData_;
    std::string prefix_; // of the SpreadsheetML elements in this part, such as "x:"
    std::vector<Row> rows_;
    std::vector<ColumnStyle> columnStyles_;
    bool hasFormulas_ = false;
    bool modified_ = false;
};

} // namespace kestrane
