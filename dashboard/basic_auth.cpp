/*
 * Decides whether a Basic Authorization header carries a known user's password. Check parses the
 * header, then looks for the login's digest among those that passed; only a miss takes one of the
 * two semaphore slots and runs bcrypt through Verify. The mutex guards the remembered digests
 * alone and is not held while bcrypt runs, so remembered logins need not wait for a check.
 */
#include "dashboard/basic_auth.h"

#include <QByteArray>
#include <QCryptographicHash>

#include <openssl/crypto.h>

#include <crypt.h>

#include <chrono>
#include <memory>
#include <regex>

namespace kestrane::station {

namespace {

// Logins remembered at most; past it they are forgotten together (each costs one check again).
constexpr size_t RememberedLogins = 256;
// A hash of the same cost as most, checked for an unknown user so that the answer's time does
// not tell which names exist.
const std::string UnknownUserHash = "$2b$10$6VgFuIsDXCx7rmS6CDhYF.sL7DvkNexNRdBR9Zo9M6ykrRBgNWnce";

} // namespace

// The cost must be 04 to 31, so $2b$03$ and $2b$32$ are refused; with the 53 characters of salt
// and digest a match is 60 long.
bool IsBcryptHash(const std::string &text) {
    static const std::regex bcrypt(R"(^\$2[aby]\$(0[4-9]|[12][0-9]|3[01])\$[./A-Za-z0-9]{53}$)");
    return std::regex_match(text, bcrypt);
}

BasicAuth::BasicAuth(std::map<std::string, std::string> users) : users_(std::move(users)) {}

BasicAuth::Result BasicAuth::Check(const std::string &authorization) {
    const std::string scheme = "basic ";
    if (authorization.size() <= scheme.size() ||
        QByteArray::fromStdString(authorization.substr(0, scheme.size())).toLower() !=
            QByteArray::fromStdString(scheme))
        return Denied;
    // Strict decoding: a stray character denies the login instead of being skipped.
    const auto decoded = QByteArray::fromBase64Encoding(
        QByteArray::fromStdString(authorization.substr(scheme.size())).trimmed(),
        QByteArray::AbortOnBase64DecodingErrors);
    // The first colon splits, so "ann:a:b" is user ann with password a:b.
    const qsizetype colon = decoded.decoded.indexOf(':');
    if (!decoded || colon < 0)
        return Denied;
    const std::string user = decoded.decoded.left(colon).toStdString();
    const std::string password = decoded.decoded.mid(colon + 1).toStdString();
    const auto found = users_.find(user);
    const std::string &hash = found == users_.end() ? UnknownUserHash : found->second;
    // The NULs keep "ab" with "c" apart from "a" with "bc".
    const std::string digest =
        QCryptographicHash::hash(QByteArray::fromStdString(user + '\0' + password + '\0' + hash),
                                 QCryptographicHash::Sha256)
            .toStdString();
    {
        const std::lock_guard lock(mutex_);
        if (found != users_.end() && passed_.contains(digest))
            return Allowed;
    }
    if (!checks_.try_acquire_for(std::chrono::seconds(1)))
        return Busy;
    const bool right = Verify(password, hash);
    checks_.release();
    if (!right || found == users_.end())
        return Denied;
    const std::lock_guard lock(mutex_);
    if (passed_.size() >= RememberedLogins)
        passed_.clear();
    passed_.insert(digest);
    return Allowed;
}

bool BasicAuth::Verify(const std::string &password, const std::string &hash) {
    // crypt's state is large (about 32 KiB): on the heap, one per check.
    const auto data = std::make_unique<crypt_data>();
    const char *result = ::crypt_rn(password.c_str(), hash.c_str(), data.get(), sizeof *data);
    if (!result || result[0] == '*')
        return false;
    const std::string computed = result;
    // CRYPTO_memcmp reads hash.size() bytes of both, so the sizes must match first; its time does
    // not depend on where they differ.
    return computed.size() == hash.size() &&
           CRYPTO_memcmp(computed.data(), hash.data(), hash.size()) == 0;
}

} // namespace kestrane::station
