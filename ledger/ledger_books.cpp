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
    const QString idText = CpuIdText(id, count);
    return TakeKey(ledger_.ReleaseKey(idText, port_), idText);
}

bool LedgerKeySource::TakeKey(const KeyRelease &release, const QString &cpuId) {
    keyToSend_ = QStringLiteral("0");
    QByteArray key = ReleasedKey(release, cpuId, Unwrapper);
    keyToSend_ = QString::fromLatin1(key.toHex().toUpper());
    key.fill('\0');
    keyToVerify_ = keyToSend_;
    return true;
}

} // namespace kestrane::ledger
