#pragma once
// Inserting a row into the active sheet of a workbook, in one place: what moves with the
// rows (the rows and cells of the sheet, the references of its formulas, merged cells,
// hyperlinks, conditional formats, data validations and the auto-filter, the workbook's
// defined names, the calculation chain) and what refuses the insertion (whatever refers to
// the sheet's cells and cannot be moved here). Everything is checked before anything
// changes. Sheet::InsertRow is the way in.

#include "workbook/xlsx_workbook.h"

#include <pugixml.hpp>

#include <cstdint>
#include <string>
#include <vector>

namespace kestrane {

class RowInserter {
public:
    // sheet is the active sheet of workbook.
    RowInserter(Workbook &workbook, Sheet &sheet);

    // Sheet::InsertRow's promise: moves row and every row below one down, with all that
    // refers to them; throws WorkbookError, changing nothing, when it cannot.
    void Insert(uint32_t row);

private:
    struct AttributeChange {
        pugi::xml_attribute attribute;
        std::string value;
    };
    struct TextChange {
        pugi::xml_node element;
        std::string value;
    };
    struct Plan {
        std::vector<AttributeChange> attributes;
        std::vector<TextChange> texts;
        bool movesFormulaCells = false;
        bool movesDefinedNames = false; // texts holds changes to the workbook part
        bool dropCalcChain = false;
    };

    void PlanSheetElements(uint32_t row, Plan &plan) const;
    void PlanFormulas(uint32_t row, Plan &plan) const;
    void PlanWorkbook(uint32_t row, Plan &plan) const;
    void MoveRows(uint32_t row);
    void DropCalcChain();

    const std::string &PackageRefusal() const;
    std::string SheetRelationshipsRefusal() const;
    std::vector<std::string> RelatedParts() const;
    bool OtherPartsReferToSheet() const;
    [[noreturn]] void Refuse(const std::string &reason) const;

    Workbook::State &state_;
    Sheet &sheet_;
};

} // namespace kestrane
