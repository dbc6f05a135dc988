#pragma once
// Workbooks that the ledger's imports read, made by our own writer.

#include "workbook/new_workbook.h"
#include "workbook/workbook_connection.h"

#include <QList>
#include <QString>
#include <QStringList>

namespace kestrane::test {

// A CPU ID workbook of rows (column A, column B) below the header.
inline void WriteWorkbook(const QString &path, const QList<QStringList> &rows) {
    NewWorkbook book = NewCpuIdWorkbook();
    for (int i = 0; i < rows.size(); ++i)
        for (int col = 0; col < rows[i].size(); ++col)
            if (!rows[i][col].isEmpty())
                book.SetValue(uint32_t(i + 2), uint32_t(col + 1), rows[i][col].toStdString());
    book.SaveAs(path.toStdString());
}

} // namespace kestrane::test
