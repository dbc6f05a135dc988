/*
 * Turns the ledger's answer to a key request into 32 clear bytes or an error for the operator. One
 * table serves both directions between outcomes and words. ReleasedKey checks the outcome first,
 * then returns the clear key as it is or passes the wrapped one to the caller's unwrapper.
 */
#include "ledger/key_release.h"

#include "ledger/ledger_error.h"

namespace kestrane::ledger {

namespace {

struct OutcomeEntry {
    KeyRelease::Outcome outcome;
    const char *word;
};
// A new outcome needs a row here: without one OutcomeOfWord gives nullopt for its word, and
// Ledger::ReleaseKey throws on the answer.
constexpr OutcomeEntry Outcomes[] = {
    {KeyRelease::Outcome::Released, "released"},
    {KeyRelease::Outcome::NotRecorded, "not_recorded"},
    {KeyRelease::Outcome::LimitReached, "limit_reached"},
    {KeyRelease::Outcome::NoKey, "no_key"},
};

constexpr qsizetype KeyBytes = 32;

} // namespace

QString OutcomeWord(KeyRelease::Outcome outcome) {
    for (const OutcomeEntry &entry : Outcomes)
        if (entry.outcome == outcome)
            return QLatin1String(entry.word);
    return {};
}

std::optional<KeyRelease::Outcome> OutcomeOfWord(const QString &word) {
    for (const OutcomeEntry &entry : Outcomes)
        if (word == QLatin1String(entry.word))
            return entry.outcome;
    return std::nullopt;
}

QString RefusalText(const KeyRelease &release, const QString &cpuId) {
    switch (release.outcome) {
    case KeyRelease::Outcome::Released:
        return {};
    case KeyRelease::Outcome::NotRecorded:
        return QStringLiteral("CPU ID %1 is not recorded in the ledger").arg(cpuId);
    case KeyRelease::Outcome::LimitReached:
        // Both %2 are filled by the one limit: at 3 the text says released 3 times already,
        // release limit 3.
        return QStringLiteral("the key of CPU ID %1 was released %2 times already, the ledger's "
                              "release limit %2 is reached (the ledger's administrator may "
                              "raise it)")
            .arg(cpuId)
            .arg(release.limit);
    case KeyRelease::Outcome::NoKey:
        return QStringLiteral("no key was imported into the ledger for CPU ID %1").arg(cpuId);
    }
    return {};
}

QByteArray ReleasedKey(const KeyRelease &release, const QString &cpuId,
                       const KeyUnwrapper &unwrap) {
    if (release.outcome != KeyRelease::Outcome::Released)
        throw LedgerError(RefusalText(release, cpuId).toStdString(), LedgerError::Kind::KeyRefused);
    // A wrapped key goes first: key is looked at only when wrapped is empty, so a release with
    // neither fails the length check with 0 bytes.
    if (release.wrapped.isEmpty()) {
        if (release.key.size() != KeyBytes)
            throw LedgerError("the ledger released a key that is not 32 bytes for CPU ID " +
                              cpuId.toStdString());
        return release.key;
    }
    if (!unwrap)
        throw LedgerError(QStringLiteral("the ledger's keys are wrapped by the key-encryption key "
                                         "%1: give --kek URI")
                              .arg(release.kek)
                              .toStdString(),
                          LedgerError::Kind::Kek);
    const std::optional<std::array<uint8_t, 32>> clear = unwrap(release.wrapped, release.kek);
    if (!clear)
        throw LedgerError(
            QStringLiteral("the key of CPU ID %1 could not be unwrapped with the key-encryption "
                           "key %2")
                .arg(cpuId, release.kek)
                .toStdString());
    // The array type fixes the length at 32, and QByteArray copies the bytes before clear goes out
    // of scope.
    return QByteArray(reinterpret_cast<const char *>(clear->data()), KeyBytes);
}

} // namespace kestrane::ledger
