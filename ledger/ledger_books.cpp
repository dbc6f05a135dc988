#include "ledger_books.h"

#include "device_text.h"

namespace kestrane::ledger {

RecordResult LedgerRecorder::Record(const uint8_t *id, int count) {
    const QString idText = CpuIdText(id, count);
    if (idText.isEmpty())
        throw LedgerError(
            "the CPU ID is empty (the device sent no ID bytes); nothing was recorded");
    return ledger_.Record(idText, port_) == Ledger::Recorded::New ? RecordResult::Recorded
                                                                  : RecordResult::Repeat;
}

bool LedgerKeys::LookUpKey(const uint8_t *id, int count) {
    return TakeKey(ledger_.KeyOf(CpuIdText(id, count)));
}

bool LedgerKeySource::TakeKey(const std::optional<QByteArray> &key) {
    keyToSend_ = QStringLiteral("0");
    if (!key)
        return false;
    keyToSend_ = QString::fromLatin1(key->toHex().toUpper());
    keyToVerify_ = keyToSend_;
    return true;
}

} // namespace kestrane::ledger
