#include "ledger_books.h"

#include "cpu_id_table.h"
#include "hex_text.h"

namespace kestrane::ledger {

RecordResult LedgerBooks::Record(const uint8_t *id, int count) {
    const QString idText = QString::fromStdString(BytesToHexText(id, count));
    if (idText.isEmpty())
        throw LedgerError(
            "the CPU ID is empty (the device sent no ID bytes); nothing was recorded");
    if (ledger_.Record(idText, port_) == Ledger::Recorded::New)
        return RecordResult::Recorded;
    ui_.SetStatus(CpuIdTable::RepeatText);
    return RecordResult::Repeat;
}

bool LedgerBooks::LookUpKey(const uint8_t *id, int count) {
    return TakeKey(ledger_.KeyOf(QString::fromStdString(BytesToHexText(id, count))));
}

bool LedgerKeyBooks::TakeKey(const std::optional<QByteArray> &key) {
    keyToSend_ = QStringLiteral("0");
    if (!key) {
        ui_.SetStatus(NoKeyText);
        return false;
    }
    keyToSend_ = QString::fromLatin1(key->toHex().toUpper());
    keyToVerify_ = keyToSend_;
    return true;
}

} // namespace kestrane::ledger
