#include "workbook/cpu_id_table.h"

#include "device/wire/hex_text.h"
#include "workbook/cell_comparison.h"
#include "workbook/cell_ref.h"
#include "workbook/xlsx_sheet.h"

#include <algorithm>
#include <exception>
#include <stdexcept>

namespace kestrane {

namespace {

constexpr uint32_t IdColumn = 1;
constexpr uint32_t KeyColumn = 2;
// Data index i lives in sheet row i + 2, below the header.
constexpr int64_t FirstDataRow = 2;

} // namespace

CpuIdTable::CpuIdTable(WorkbookConnection &connection, OperatorUi &ui)
    : connection_(connection), ui_(ui) {}

Sheet &CpuIdTable::OpenSheet() const {
    Sheet *sheet = connection_.ExcelSheet();
    if (!sheet)
        throw std::logic_error("the CPU ID table needs an open workbook");
    return *sheet;
}

void CpuIdTable::Fail(int64_t row, uint32_t col, const std::string &reason) const {
    const std::string cell = row >= 1 && row <= MaxSheetRows
                                 ? "cell " + FormatCellAddress(static_cast<uint32_t>(row), col)
                                 : "row " + std::to_string(row);
    throw CpuIdTableError(connection_.ExcelBook()->Path(), cell + " " + reason);
}

CellValue CpuIdTable::ReadCell(int64_t row, uint32_t col) {
    Sheet &sheet = OpenSheet();
    if (row < 1 || row > MaxSheetRows)
        Fail(row, col, "is outside the sheet");
    ++cellReads_;
    return sheet.Cell(static_cast<uint32_t>(row), col);
}

int CpuIdTable::Compare(int64_t index, const std::string &id) {
    const int64_t row = index + FirstDataRow;
    const CellValue cell = ReadCell(row, IdColumn);
    try {
        return CompareCellWithId(cell, id);
    } catch (const CellConversionFailure &failure) {
        Fail(row, IdColumn, failure.what());
    }
}

std::string CpuIdTable::CellText(int64_t row, uint32_t col) {
    const CellValue cell = ReadCell(row, col);
    try {
        return CellAsText(cell);
    } catch (const CellConversionFailure &failure) {
        Fail(row, col, failure.what());
    }
}

int CpuIdTable::FindRow(const QString &idText, int n, Mode mode) {
    const std::string id = idText.toStdString();
    const bool record = mode == Mode::Record;
    if (n == 0)
        return record ? 0 : -1;
    if (!record && CellText(FirstDataRow, IdColumn).size() != id.size())
        return -1;
    // Signed on purpose: H becomes -1 when the ID sorts before row 2, and the halving rounds
    // toward zero. 64 bits keep L + H from overflowing for any n.
    int64_t low = 0;
    int64_t high = int64_t{n} - 1;
    int64_t middle = (low + high) / 2;
    while (low < high && Compare(middle, id) != 0) {
        if (Compare(middle, id) < 0)
            low = middle + 1;
        else if (Compare(middle, id) > 0)
            high = middle - 1;
        middle = (low + high) / 2;
    }
    if (record) {
        if (Compare(middle, id) < 0)
            return static_cast<int>(middle + 1);
        return CellText(middle + FirstDataRow, IdColumn) == id ? -2 : static_cast<int>(middle);
    }
    return CellText(middle + FirstDataRow, IdColumn) == id ? static_cast<int>(middle) : -1;
}

std::optional<int> CpuIdTable::Locate(const std::string &idText, Mode mode) {
    if (!connection_.WorkbookOpen()) {
        ui_.PlainMessageBox(QStringLiteral("Please Open Excel!"), QStringLiteral("Prompt"),
                            BoxIcon::Question, BoxButtons::Ok);
        return std::nullopt;
    }
    // A sheet without any value still has its first row in use, as in any spreadsheet.
    const int n = static_cast<int>(std::max<uint32_t>(OpenSheet().UsedRowCount(), 1)) - 1;
    if (mode == Mode::Record && idText.empty()) {
        // An empty text would be written as an empty row 2, after which no look-up in the
        // workbook finds anything.
        throw CpuIdTableError(connection_.ExcelBook()->Path(),
                              "the CPU ID is empty (the device sent no ID bytes); nothing was "
                              "recorded");
    }
    return FindRow(QString::fromStdString(idText), n, mode);
}

RecordResult CpuIdTable::Record(const uint8_t *id, int count) {
    const std::string idText = BytesToHexText(id, count);
    const std::optional<int> index = Locate(idText, Mode::Record);
    if (!index)
        return RecordResult::NotRecorded;
    if (*index == -2) {
        ui_.SetStatus(RepeatText);
        return RecordResult::Repeat;
    }
    const int64_t row = *index + FirstDataRow;
    if (row >= RowLimit) {
        ui_.SetStatus(QStringLiteral("Data Out Of Range\uFF0CPlease Create New Excel!"));
        return RecordResult::NotRecorded;
    }
    try {
        Sheet &sheet = OpenSheet();
        sheet.InsertRow(static_cast<uint32_t>(row));
        sheet.SetValue(static_cast<uint32_t>(row), IdColumn, idText);
        connection_.SaveWorkbook();
    } catch (...) {
        // The file still holds the table without this ID; so must the workbook in memory,
        // or a retry would answer "CPU ID Repeat!" for an ID that is in no file.
        try {
            if (Workbook *book = connection_.ExcelBook())
                book->Revert();
        } catch (...) {
            // The first failure is the one the operator needs to see.
        }
        throw;
    }
    return RecordResult::Recorded;
}

bool CpuIdTable::LookUpKey(const uint8_t *id, int count) {
    const std::optional<int> index = Locate(BytesToHexText(id, count), Mode::LookUp);
    if (!index)
        return false;
    KeyToSend = QStringLiteral("0");
    if (*index == -1) {
        ui_.SetStatus(QStringLiteral("No Key Corresponding To CPU ID"));
        return false;
    }
    const int64_t row = *index + FirstDataRow;
    KeyToSend = QString::fromStdString(CellText(row, KeyColumn));
    KeyToVerify = QString::fromStdString(CellText(row, KeyColumn));
    return true;
}

} // namespace kestrane
