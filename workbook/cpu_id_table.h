#pragma once
// The sorted table of CPU IDs on the active sheet of the open workbook: column 1 holds the
// ID texts in ascending byte order from row 2 on, column 2 the key text of each device.
// Records new IDs in their place (saving at once) and looks up the key of an ID.

#include "seams/operator.h"
#include "seams/outcome.h"
#include "workbook/workbook_connection.h"
#include "workbook/workbook_error.h"

#include <QString>

#include <cstdint>
#include <optional>
#include <string>

namespace kestrane {

class Sheet;

// A cell of the table that cannot be compared with a CPU ID or read as text, or an ID the
// table cannot hold. what() names the file and the cell.
class CpuIdTableError : public WorkbookError {
public:
    using WorkbookError::WorkbookError;
};

class CpuIdTable {
public:
    enum class Mode { Record, LookUp };

    // The status of an ID that is recorded already.
    static inline const QString RepeatText = QStringLiteral("CPU ID Repeat!");

    // A new ID is inserted only into a sheet row below this one.
    static constexpr int RowLimit = 5000;

    // Both must outlive the table.
    CpuIdTable(WorkbookConnection &connection, OperatorUi &ui);

    // Binary search of idText over the n data rows of the open workbook's active sheet
    // (data index i is sheet row i + 2). Every test reads its cell anew.
    // Record mode: the data index (0..n) at which idText belongs, or -2 when it is there.
    // Look-up mode: the data index of the row holding idText, or -1 when the table is empty,
    // row 2 holds an ID of another length, or the search ends on another ID.
    // Throws CpuIdTableError for a cell that cannot be compared with idText (an error value;
    // a number, truth value or date when idText does not convert to one), std::logic_error
    // when no workbook is open.
    int FindRow(const QString &idText, int n, Mode mode);

    // Enters the ID text of the count bytes of id at its place and saves the workbook. Not
    // recorded, with the reason shown, when no workbook is open ("Please Open Excel!" box), a
    // repeat when the ID is there already ("CPU ID Repeat!"), not recorded when it belongs at sheet
    // row 5000 or below ("Data Out Of Range，Please Create New Excel!"). Throws what FindRow
    // throws, CpuIdTableError for an empty ID, and WorkbookError when the row cannot be inserted or
    // the workbook not saved: the workbook in memory is then as before the call, so a retry records
    // the ID again.
    RecordResult Record(const uint8_t *id, int count);
    // Record, true only for Recorded.
    bool RecordCpuId(const uint8_t *id, int count) {
        return Record(id, count) == RecordResult::Recorded;
    }

    // Finds the ID text of the count bytes of id and copies the key text beside it into
    // KeyToSend and KeyToVerify. False when no workbook is open ("Please Open Excel!" box,
    // keys unchanged) or the ID is not there ("No Key Corresponding To CPU ID", KeyToSend "0",
    // KeyToVerify unchanged). Throws what FindRow throws, and CpuIdTableError for a key cell
    // holding an error value.
    bool LookUpKey(const uint8_t *id, int count);

    // Key texts, secrets: never shown or logged.
    QString KeyToSend;
    QString KeyToVerify;

    // Cells read so far, for figures on the cost of a search.
    uint64_t CellReads() const { return cellReads_; }

private:
    // The common start of recording and look-up: the data index FindRow gives, or nothing
    // when no workbook is open (the operator has been told).
    std::optional<int> Locate(const std::string &idText, Mode mode);
    Sheet &OpenSheet() const;
    CellValue ReadCell(int64_t row, uint32_t col);
    int Compare(int64_t index, const std::string &id);
    std::string CellText(int64_t row, uint32_t col);
    [[noreturn]] void Fail(int64_t row, uint32_t col, const std::string &reason) const;

    WorkbookConnection &connection_;
    OperatorUi &ui_;
    uint64_t cellReads_ = 0;
};

} // namespace kestrane
