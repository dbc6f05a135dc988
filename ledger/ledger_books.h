#pragma once
// The device ledger behind the books interfaces of the provisioning workflow: recording asks
// the database, which refuses a repeat; a look-up asks the ledger to release the ID's key.

#include "device/device_text.h"
#include "ledger/key_release.h"
#include "ledger/ledger.h"
#include "seams/books.h"

#include <QByteArray>
#include <QString>

#include <optional>

namespace kestrane::ledger {

// A key the ledger released for an ID, as the key texts of the workflow.
class LedgerKeySource : public KeySource {
public:
    QString KeyToSend() const override { return keyToSend_; }
    QString KeyToVerify() const override { return keyToVerify_; }
    // The job is over: the key it was given is overwritten.
    void ForgetKey() {
        WipeKeyText(keyToSend_);
        WipeKeyText(keyToVerify_);
    }

    // Opens keys that rest wrapped in the ledger; empty while the station has no
    // key-encryption key (a wrapped key is then refused with what to give).
    KeyUnwrapper Unwrapper;

protected:
    // The released key of cpuId as 64 uppercase hex digits: true. Throws LedgerError of kind
    // KeyRefused for a refusal (KeyToSend is "0" then), LedgerError for a key it cannot open.
    bool TakeKey(const KeyRelease &release, const QString &cpuId);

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

// One port's keys released by the ledger, asking the server in the calling thread.
class LedgerKeys : public LedgerKeySource {
public:
    // ledger outlives the source; port is kept with every release.
    LedgerKeys(Ledger &ledger, QString port) : ledger_(ledger), port_(std::move(port)) {}

    // Throws LedgerError (of kind KeyRefused when the ledger refused the key).
    bool LookUpKey(const uint8_t *id, int count) override;

private:
    Ledger &ledger_;
    const QString port_;
};

} // namespace kestrane::ledger
