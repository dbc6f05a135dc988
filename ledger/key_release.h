#pragma once
// A key as the ledger releases it: one device's key, at most a set number of times, and only
// for a device recorded in the ledger. The key rests in the ledger either clear or wrapped
// (RFC 3394) under a key-encryption key; a wrapped one is opened by a KeyUnwrapper.

#include <QByteArray>
#include <QString>

#include <array>
#include <cstdint>
#include <functional>
#include <optional>

namespace kestrane::ledger {

struct KeyRelease {
    enum class Outcome {
        Released,     // key or wrapped holds the key
        NotRecorded,  // the device is not recorded: nothing is said of its key
        LimitReached, // released limit times already
        NoKey,        // a recorded device without an imported key
    };
    Outcome outcome = Outcome::NotRecorded;
    QByteArray key;     // the 32 clear bytes, or empty. A secret: never shown or logged
    QByteArray wrapped; // the 40 bytes of the wrapped key, or empty
    QString kek;        // the label of the key-encryption key of wrapped
    int limit = 0;      // the ledger's release limit when it answered
};

// What the ledger says of its key-encryption key: the label its keys are wrapped under (empty
// for clear keys), and a value wrapped under that key which is no device's key (empty for a
// ledger wrapped before it kept one), for a station to try its own key-encryption key on.
struct KekCheck {
    QString kek;
    QByteArray wrapped;
};

// The ledger's word for an outcome (key_releases.outcome) and back; nullopt for a word this
// program does not know.
QString OutcomeWord(KeyRelease::Outcome outcome);
std::optional<KeyRelease::Outcome> OutcomeOfWord(const QString &word);

// Opens a wrapped key with the key-encryption key labelled kek; nullopt when it cannot (the
// unwrapper's own failure may also throw LedgerError saying why).
using KeyUnwrapper = std::function<std::optional<std::array<uint8_t, 32>>(const QByteArray &wrapped,
                                                                          const QString &kek)>;

// Why the ledger refused the key of cpuId, for the operator; empty for a release. A device not
// recorded is told as such only: whether a key exists for it is not said.
QString RefusalText(const KeyRelease &release, const QString &cpuId);

// The 32 clear key bytes of release for cpuId. Throws LedgerError of kind KeyRefused
// (RefusalText) for a refusal, and LedgerError when the key is wrapped and unwrap is empty or
// fails. unwrap: empty while this station has no key-encryption key.
QByteArray ReleasedKey(const KeyRelease &release, const QString &cpuId, const KeyUnwrapper &unwrap);

} // namespace kestrane::ledger
