/*
 * Joins a WorkbookConnection and a CpuIdTable behind the one ProvisioningBooks interface, so the
 * workflow depends on neither class. File questions go to the connection, and recording and key
 * lookups go to the table.
 */
#pragma once
// The open workbook and its CPU ID table, as the provisioning workflow uses them.

#include "cpu_id_table.h"
#include "provisioning.h"
#include "workbook_connection.h"

namespace kestrane {

class ProvisioningBooksAdapter : public ProvisioningBooks {
public:
    // Both objects are borrowed, so they must outlive the adapter.
    ProvisioningBooksAdapter(WorkbookConnection &connection, CpuIdTable &table)
        : connection_(connection), table_(table) {}

    bool WorkbookOpen() const override { return connection_.WorkbookOpen(); }
    QString OpenPath() const override { return connection_.OpenPath(); }
    void OpenWorkbook(const QString &path) override { connection_.OpenWorkbook(path); }
    QString CurrentFileOf(const QString &path) const override {
        return connection_.CurrentFileOf(path);
    }
    bool FileExists(const QString &path) const override {
        return WorkbookConnection::FileExists(path);
    }
    RecordResult Record(const uint8_t *id, int count) override { return table_.Record(id, count); }
    bool LookUpKey(const uint8_t *id, int count) override { return table_.LookUpKey(id, count); }
    // Both keys are read from the table at each call and not kept here, so a change in the table
    // shows in the next call.
    QString KeyToSend() const override { return table_.KeyToSend; }
    QString KeyToVerify() const override { return table_.KeyToVerify; }

private:
    WorkbookConnection &connection_;
    CpuIdTable &table_;
};

} // namespace kestrane
