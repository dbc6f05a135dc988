#pragma once
// The books a CPU ID read from a device goes to: what records CPU IDs, what gives the key of
// a CPU ID, and the choice between them. The workbooks of the window and the device ledger of a
// line are two implementations; the provisioning workflow knows only these interfaces.

#include "seams/outcome.h"

#include <QString>

#include <cstdint>

namespace kestrane {

class IdRecorder {
public:
    virtual ~IdRecorder() = default;
    // Records the ID of the count bytes of id. Repeat when it was recorded before; NotRecorded
    // after the recorder told the operator why. May throw the recorder's own errors.
    virtual RecordResult Record(const uint8_t *id, int count) = 0;
};

class KeySource {
public:
    virtual ~KeySource() = default;
    // Finds the key of the ID of the count bytes of id; false when there is none (KeyToSend
    // then holds no key). May throw the source's own errors.
    virtual bool LookUpKey(const uint8_t *id, int count) = 0;
    // The key texts of the last successful look-up. Secrets: never shown or logged.
    virtual QString KeyToSend() const = 0;
    virtual QString KeyToVerify() const = 0;
    // Called right before the key of the last look-up goes to the device, so that a trace of
    // the write exists even when nothing after it does; false keeps the key from going (the
    // source has reported why).
    virtual bool KeyWriteStarting() { return true; }
};

// Where the CPU ID the device answers with goes, as the operator chose.
class CpuIdBooks {
public:
    enum class Use { None, Record, WriteKey };

    virtual ~CpuIdBooks() = default;
    // What a CPU ID read now is for; None while nothing is chosen.
    virtual Use UseOfCpuId() const = 0;
    // True when a key source is chosen: writing a key asks the device only then.
    virtual bool KeysChosen() const = 0;
    // The recorder or key source a CPU ID goes to, made ready (a workbook is opened); null
    // after telling the operator why. May throw what opening throws.
    virtual IdRecorder *RecorderReady() = 0;
    virtual KeySource *KeysReady() = 0;
};

// Books chosen once for good: a recorder, or else a key source, always ready.
class FixedBooks : public CpuIdBooks {
public:
    FixedBooks(IdRecorder *recorder, KeySource *keys) : recorder_(recorder), keys_(keys) {}

    Use UseOfCpuId() const override {
        return recorder_ ? Use::Record : keys_ ? Use::WriteKey : Use::None;
    }
    bool KeysChosen() const override { return keys_ != nullptr; }
    IdRecorder *RecorderReady() override { return recorder_; }
    KeySource *KeysReady() override { return keys_; }

private:
    IdRecorder *const recorder_;
    KeySource *const keys_;
};

} // namespace kestrane
