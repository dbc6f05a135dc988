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

// What the workflow sees of the ledger apart from the server: the ledger is always "open",
// its label stands for the file the workflow's roles name, and a key found (or not) for an ID
// becomes the key texts.
class LedgerKeyBooks : public ProvisioningBooks {
public:
    // The status when no key was imported for the ID, as the key workbook says it.
    static inline const QString NoKeyText = QStringLiteral("No Key Corresponding To CPU ID");

    // ui outlives the books.
    LedgerKeyBooks(QString label, OperatorUi &ui) : ui_(ui), label_(std::move(label)) {}

    bool WorkbookOpen() const override { return true; }
    QString OpenPath() const override { return label_; }
    void OpenWorkbook(const QString &) override {}
    QString CurrentFileOf(const QString &path) const override { return path; }
    bool FileExists(const QString &path) const override { return !path.isEmpty(); }
    QString KeyToSend() const override { return keyToSend_; }
    QString KeyToVerify() const override { return keyToVerify_; }

protected:
    // The imported key as 64 uppercase hex digits; "No Key Corresponding To CPU ID" and
    // KeyToSend "0" when none was imported.
    bool TakeKey(const std::optional<QByteArray> &key);
    OperatorUi &ui_;

private:
    const QString label_;
    QString keyToSend_;
    QString keyToVerify_;
};

// One port's record in the device ledger, asking the server in the calling thread.
class LedgerBooks : public LedgerKeyBooks {
public:
    // ledger and ui outlive the books; port is stored with every record.
    LedgerBooks(Ledger &ledger, OperatorUi &ui, QString port)
        : LedgerKeyBooks(ledger.Label(), ui), ledger_(ledger), port_(std::move(port)) {}

    // A repeat ("CPU ID Repeat!") when the ledger holds the ID from another record. Throws
    // LedgerError.
    RecordResult Record(const uint8_t *id, int count) override;
    // The key imported for the ID (see TakeKey). Throws LedgerError.
    bool LookUpKey(const uint8_t *id, int count) override;

private:
    Ledger &ledger_;
    const QString port_;
};

} // namespace kestrane::ledger
