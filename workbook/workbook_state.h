#pragma once
// What an open workbook holds in memory: its package and the parts it edits. Private to the
// workbook layer (xlsx_workbook.cpp and row_insertion.cpp); callers see Workbook only.

#include "workbook/xlsx_package.h"
#include "workbook/xlsx_workbook.h"

#include <pugixml.hpp>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kestrane {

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

} // namespace kestrane
