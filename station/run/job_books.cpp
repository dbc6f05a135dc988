/*
 * Puts one port's calls to the shared books through the router, so that their reports reach that
 * port's operator. RecorderReady and KeysReady store the engine that Record and LookUpKey then use
 * unchecked, so each must have succeeded first.
 */
#include "station/run/job_books.h"

#include "device/device_text.h"

#include <QCryptographicHash>

#include <array>

namespace kestrane::station {

QString KeyFingerprint(const QString &keyText) {
    std::array<uint8_t, KeySize> key{};
    if (!KeyTextToBytes(keyText, key))
        return {};
    QByteArray digest = QCryptographicHash::hash(
        QByteArrayView(reinterpret_cast<const char *>(key.data()), qsizetype(key.size())),
        QCryptographicHash::Sha256);
    key.fill(0);
    // 16 hex digits are the first 8 of the digest's 32 bytes.
    return QString::fromLatin1(digest.toHex().left(16));
}

IdRecorder *PortBooks::RecorderReady() {
    recorder_ = Routed([&] { return shared_.RecorderReady(); });
    return recorder_ ? this : nullptr;
}

KeySource *PortBooks::KeysReady() {
    keys_ = Routed([&] { return shared_.KeysReady(); });
    return keys_ ? this : nullptr;
}

RecordResult PortBooks::Record(const uint8_t *id, int count) {
    return Routed([&] { return recorder_->Record(id, count); });
}

bool PortBooks::LookUpKey(const uint8_t *id, int count) {
    const bool found = Routed([&] { return keys_->LookUpKey(id, count); });
    // Kept on a miss too; KeyWriteStarting hands it on with the fingerprint.
    cpuId_ = CpuIdText(id, count);
    // The shared table keeps its texts as the window's does ("0" to send when not found).
    keyToSend_ = keys_->KeyToSend();
    if (found) {
        keyToVerify_ = keys_->KeyToVerify();
        fingerprint_ = KeyFingerprint(keyToSend_);
    }
    return found;
}

bool PortBooks::KeyWriteStarting() {
    // With no callback set, the write goes ahead.
    return !OnKeyWriteStarting || OnKeyWriteStarting(cpuId_, fingerprint_);
}

} // namespace kestrane::station
