#pragma once
// The line's key-encryption key (KEK): an AES key that never leaves its PKCS#11 token, and
// the device keys it wraps (AES key wrap, RFC 3394) to rest in the ledger.

#include "custody/custody_error.h"
#include "custody/secret_key.h"

#include <QByteArray>
#include <QString>

#include <p11-kit/pkcs11.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>

namespace kestrane::custody {

class Pkcs11Modules;

// One session on the token that holds the KEK, logged in as its user. Wrap and Unwrap may be
// called from any thread: a mutex keeps them one at a time on the session.
//
// Login state belongs to the token, not to the session: a second TokenKek of this process on
// a token already logged in finds it so and is not asked its PIN again. The login ends when
// the last session of the process on the token closes; no C_Logout, which would also log out
// another TokenKek on the same token.
class TokenKek {
public:
    // A 32-byte device key wrapped: RFC 3394 adds one 8-byte block.
    static constexpr size_t WrappedSize = SecretKey::Size + 8;

    // Opens the token and key that uri names (see RefusedKekUri): loads the module, finds the
    // token by its attributes in the URI, logs in with the PIN from the pin-source file
    // (ReadPinFile) and finds the AES secret key labelled object= (and id=, when given). When
    // there is none and createIfMissing, generates it in the token: AES-256, private,
    // sensitive, never extractable, for wrapping and unwrapping only. A key found that could
    // leave the token (extractable, or not sensitive) is refused. Throws CustodyError.
    static std::unique_ptr<TokenKek> Open(const QString &uri, bool createIfMissing);
    ~TokenKek();
    TokenKek(const TokenKek &) = delete;
    TokenKek &operator=(const TokenKek &) = delete;

    // True when Open generated the key.
    bool Created() const { return created_; }
    // "token/object", for messages.
    QString Label() const { return token_ + u'/' + object_; }

    // The key of size bytes (a multiple of 8, at least 16) wrapped under the KEK
    // (CKM_AES_KEY_WRAP: size + 8 bytes). Throws CustodyError.
    QByteArray Wrap(const uint8_t *key, size_t size) const;
    // The device key that wrapped (WrappedSize bytes) holds. Throws CustodyError (NotWrapped)
    // when it was not wrapped by this KEK or is damaged.
    SecretKey Unwrap(const QByteArray &wrapped) const;

    // Makes sure a wrapped key could be opened now: the session is open and logged in, and the
    // key is still found by the URI. A token that went away (its session or key gone) is
    // opened again from the URI: the module initialised anew, a new session, the PIN read
    // again from its file. Throws CustodyError saying why it cannot be used; the next call
    // tries again. Called before every key is asked of the ledger, so that a token problem
    // costs no release.
    void CheckReady();

private:
    TokenKek() = default;
    // Opens the module, session, login and key that uri_ names (see Open).
    void Connect(bool createIfMissing);
    // Closes the session and finalises the modules.
    void Disconnect() noexcept;
    bool Usable() const;
    // Throws CustodyError while no session is open (a token that went away).
    void RequireSession() const;

    std::unique_ptr<Pkcs11Modules> modules_;
    CK_FUNCTION_LIST *module_ = nullptr;
    CK_SESSION_HANDLE session_ = CK_INVALID_HANDLE;
    CK_OBJECT_HANDLE kek_ = CK_INVALID_HANDLE;
    QString uri_;
    QString token_;
    QString object_;
    bool created_ = false;
    mutable std::mutex mutex_;
};

} // namespace kestrane::custody
