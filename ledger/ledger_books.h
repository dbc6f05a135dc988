#pragma once
// The device ledger behind the books interfaces of the provisioning workflow: recording asks
// the database, which refuses a repeat; a look-up reads the key imported for the ID.

#include "books.h"
#include "ledger.h"

#include <QByteArray>
#include <QString>

#include <optional>

namespace kestrane::ledger {

// A key the ledger gave (or did not give) for an ID, as the key texts of the workflow.
class LedgerKeySource : public KeySource {
public:
    QString KeyToSend() const override { return keyToSend_; }
    QString KeyToVerify() const override { return keyToVerify_; }

protected:
    // The imported key as 64 uppercase hex digits; false, and KeyToSend "0", when none was
    // imported.
    bool TakeKey(const std::optional<QByteArray> &key);

private:
    QString keyToSend_;
    QString keyToVerify_;
};

// One port's records in the ledger, asking the server in the calling thread.
class LedgerRecorder : public IdRecorder {
public:
    // ledger outlives the recorder; port is stored with every record.
    LedgerRecorder(Ledger &ledger, QString port) : ledger_(ledger), port_(std::move(port)) {}

    // Repeat when the ledger holds the ID from another record. Throws LedgerError.
    RecordResult Record(const uint8_t *id, int count) override;

private:
    Ledger &ledger_;
    const QString port_;
};

// The keys imported into the ledger, asking the server in the calling thread.
class LedgerKeys : public LedgerKeySource {
public:
    // ledger outlives the source.
    explicit LedgerKeys(Ledger &ledger) : ledger_(ledger) {}

    // Throws LedgerError.
    bool LookUpKey(const uint8_t *id, int count) override;

private:
    Ledger &ledger_;
};

} // namespace kestrane::ledger
