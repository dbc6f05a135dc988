/*
 * Turns a device's ID bytes into ID text and asks the ledger to record it or to release its key,
 * which is then kept as hex text for sending and verifying.
 */
#include "ledger/ledger_books.h"

#include "device/device_text.h"

#include <cstring>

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
    KeyRelease release = ledger_.ReleaseKey(idText, port_);
    // The destructor also runs when TakeKey throws, so the key bytes are overwritten after a
    // refusal too.
    const struct Clear {
        KeyRelease &release;
        ~Clear() { release.key.fill('\0'); }
    } clear{release};
    return TakeKey(release, idText);
}

bool LedgerKeySource::TakeKey(const KeyRelease &release, const QString &cpuId) {
    // Set before ReleasedKey can throw, so a refused job never sends the key of the device before
    // it.
    keyToSend_ = QStringLiteral("0");
    QByteArray key = ReleasedKey(release, cpuId, Unwrapper);
    // One text of the key, made at its size; the bytes it came from are overwritten.
    keyToSend_ = KeyText(reinterpret_cast<const uint8_t *>(key.constData()));
    if (!key.data_ptr().isShared())
        explicit_bzero(key.data(), size_t(key.size()));
    keyToVerify_ = keyToSend_;
    return true;
}

} // namespace kestrane::ledger
