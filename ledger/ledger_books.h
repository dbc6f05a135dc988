#pragma once
// One port's record in the device ledger, behind the interface the provisioning workflow
// uses for the workbooks: the ledger is always "open" (a server that cannot be reached fails
// the record or look-up itself with LedgerError), recording asks the database, and a
// look-up reads the key imported for the ID.

#include "ledger.h"
#include "operator.h"
#include "provisioning.h"

#include <QString>

namespace kestrane::ledger {

class LedgerBooks : public ProvisioningBooks {
public:
    // The status when no key was imported for the ID, as the key workbook says it.
    static inline const QString NoKeyText = QStringLiteral("No Key Corresponding To CPU ID");

    // ledger and ui outlive the books; port is stored with every record.
    LedgerBooks(Ledger &ledger, OperatorUi &ui, QString port)
        : ledger_(ledger), ui_(ui), port_(std::move(port)) {}

    bool WorkbookOpen() const override { return true; }
    // The ledger's label stands for the file: the workflow's roles name it.
    QString OpenPath() const override { return ledger_.Label(); }
    void OpenWorkbook(const QString &) override {}
    QString CurrentFileOf(const QString &path) const override { return path; }
    bool FileExists(const QString &path) const override { return !path.isEmpty(); }
    // "CPU ID Repeat!" when the ledger holds the ID from another record. Throws LedgerError.
    bool RecordCpuId(const uint8_t *id, int count) override;
    // The imported key as 64 uppercase hex digits; "No Key Corresponding To CPU ID" and
    // KeyToSend "0" when none was imported. Throws LedgerError.
    bool LookUpKey(const uint8_t *id, int count) override;
    QString KeyToSend() const override { return keyToSend_; }
    QString KeyToVerify() const override { return keyToVerify_; }

private:
    Ledger &ledger_;
    OperatorUi &ui_;
    const QString port_;
    QString keyToSend_;
    QString keyToVerify_;
};

} // namespace kestrane::ledger
