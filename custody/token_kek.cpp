/*
 * Keeps an AES key inside a PKCS#11 token and has the token wrap and unwrap device keys with it.
 * Open runs Connect, whose steps build on each other: parse the URI, read the PIN, load modules,
 * pick the token, open a session, log in, find or create the key. Wrap and Unwrap then use the
 * module, session and key handle left in the object, under one mutex. CheckReady takes the same
 * mutex and, when the session or key is gone, drops it all and connects again. Wrap and Unwrap do
 * not reconnect by themselves.
 */
#include "custody/token_kek.h"

#include "custody/kek_uri.h"
#include "custody/pin_file.h"
#include "custody/pkcs11_modules.h"

#include <p11-kit/uri.h>

#include <QStringList>

namespace kestrane::custody {

namespace {

using Kind = CustodyError::Kind;

[[noreturn]] void Fail(const QString &what, Kind kind) {
    throw CustodyError(what.toStdString(), kind);
}

// A CK_ATTRIBUTE stores a non-const pointer to its value, so these are variables and not
// constants. Their static lifetime lets ClearKeyTemplate return attributes that point at them.
CK_BBOOL True = CK_TRUE;
CK_BBOOL False = CK_FALSE;
CK_OBJECT_CLASS SecretKeyClass = CKO_SECRET_KEY;
CK_KEY_TYPE AesType = CKK_AES;
CK_KEY_TYPE GenericType = CKK_GENERIC_SECRET;
// In bytes, so the key is AES-256. The type must be CK_ULONG, as the attribute passes its size
// along.
CK_ULONG KekSize = 32;

// Only the address is kept: the value must outlive the call that uses the attribute.
// RefuseExposedKey also uses it the other way round, to let the module write into the value.
template <typename T> CK_ATTRIBUTE Attribute(CK_ATTRIBUTE_TYPE type, T &value) {
    return {type, &value, sizeof value};
}
// The array passed must be const. For a non-const QByteArray the template above is the better
// match and would hand over the bytes of the object itself instead of its content.
CK_ATTRIBUTE Attribute(CK_ATTRIBUTE_TYPE type, const QByteArray &value) {
    return {type, const_cast<char *>(value.constData()), CK_ULONG(value.size())};
}

// RFC 3394 without padding: the keys are always whole 8-byte blocks. SoftHSM2 offers it for
// C_WrapKey and C_UnwrapKey only, not for C_Encrypt, so a device key goes through a short-lived
// session object; the KEK then needs no CKA_ENCRYPT/CKA_DECRYPT, which would let anyone
// logged in use it on arbitrary data.
CK_MECHANISM KeyWrap{CKM_AES_KEY_WRAP, nullptr, 0};

// A device key in the clear as a session object: readable, and gone with the session at the
// latest.
std::vector<CK_ATTRIBUTE> ClearKeyTemplate() {
    // Not sensitive and extractable, because Unwrap reads the value back and Wrap needs a key that
    // may be wrapped. Wrap adds CKA_VALUE to this list; Unwrap passes it as it is.
    return {Attribute(CKA_CLASS, SecretKeyClass), Attribute(CKA_KEY_TYPE, GenericType),
            Attribute(CKA_TOKEN, False), Attribute(CKA_SENSITIVE, False),
            Attribute(CKA_EXTRACTABLE, True)};
}

// A session object destroyed when this goes, so a clear device key does not stay in the
// token.
class SessionObject {
public:
    SessionObject(CK_FUNCTION_LIST *module, CK_SESSION_HANDLE session)
        : module_(module), session_(session) {}
    ~SessionObject() {
        // The handle is still invalid when the creating call failed, and then there is nothing to
        // destroy.
        if (handle_ != CK_INVALID_HANDLE)
            module_->C_DestroyObject(session_, handle_);
    }
    SessionObject(const SessionObject &) = delete;
    SessionObject &operator=(const SessionObject &) = delete;
    // Meant for one creating call per object: a second would overwrite the handle and leave the
    // first key in the session.
    CK_OBJECT_HANDLE *Out() { return &handle_; }
    CK_OBJECT_HANDLE Handle() const { return handle_; }

private:
    CK_FUNCTION_LIST *module_;
    CK_SESSION_HANDLE session_;
    CK_OBJECT_HANDLE handle_ = CK_INVALID_HANDLE;
};

QString TokenLabel(const CK_TOKEN_INFO &info) {
    // The label field is 32 bytes, padded with blanks and without a terminating zero, so its
    // length is given: "kek" and 29 blanks become "kek".
    return QString::fromUtf8(reinterpret_cast<const char *>(info.label), sizeof info.label)
        .trimmed();
}

struct FoundToken {
    // Borrowed from Pkcs11Modules, so it is valid only as long as that object lives.
    CK_FUNCTION_LIST *module = nullptr;
    CK_SLOT_ID slot = 0;
    // As it was before the login; the PIN flags in it may be out of date afterwards.
    CK_TOKEN_INFO info{};
};

// The one token among the modules' that matches the URI's token attributes.
FoundToken FindToken(const Pkcs11Modules &modules, const KekUri &kek) {
    std::vector<FoundToken> matches;
    QStringList seen;
    for (CK_FUNCTION_LIST *module : modules.List()) {
        CK_ULONG count = 0;
        // The first call asks only for the number of slots with a token, the second fills the list
        // and corrects count. A module that fails either call is skipped, so that it does not hide
        // a match in another one.
        if (module->C_GetSlotList(CK_TRUE, nullptr, &count) != CKR_OK)
            continue;
        std::vector<CK_SLOT_ID> slotIds(count);
        if (module->C_GetSlotList(CK_TRUE, slotIds.data(), &count) != CKR_OK)
            continue;
        for (CK_ULONG i = 0; i < count; ++i) {
            FoundToken token{module, slotIds[i], {}};
            if (module->C_GetTokenInfo(token.slot, &token.info) != CKR_OK)
                continue;
            if (!(token.info.flags & CKF_TOKEN_INITIALIZED))
                continue;
            // Noted before matching, so that the refusal below can list the labels that are there.
            // Sorting makes that list independent of slot order.
            seen << TokenLabel(token.info);
            if (p11_kit_uri_match_token_info(kek.uri.get(), &token.info))
                matches.push_back(token);
        }
    }
    seen.sort();
    // Taking the first of several would let the slot order decide which token's key is used.
    if (matches.size() > 1)
        Fail(QStringLiteral("more than one token of %1 matches token=%2: add serial= to the key-"
                            "encryption key URI")
                 .arg(modules.Describe(), kek.token),
             Kind::NoToken);
    if (matches.empty())
        Fail(QStringLiteral("no token of %1 matches token=%2 (%3): check token= in the key-"
                            "encryption key URI and the module")
                 .arg(modules.Describe(), kek.token,
                      seen.isEmpty() ? QStringLiteral("it has no token")
                                     : QStringLiteral("its tokens: ") + seen.join(u", ")),
             Kind::NoToken);
    return matches.front();
}

[[noreturn]] void FailLocked(const QString &token) {
    Fail(QStringLiteral("the user PIN of token %1 is locked after too many wrong PINs: the "
                        "token's security officer must set it again with the token's own tool")
             .arg(token),
         Kind::PinLocked);
}

void Login(CK_FUNCTION_LIST *module, CK_SESSION_HANDLE session, const FoundToken &token,
           const KekUri &kek, const Pin &pin) {
    const QString name = TokenLabel(token.info);
    // Checked first, so no PIN is sent to a token that already reports itself locked.
    if (token.info.flags & CKF_USER_PIN_LOCKED)
        FailLocked(name);
    const CK_RV rv = module->C_Login(session, CKU_USER, const_cast<unsigned char *>(pin.data()),
                                     CK_ULONG(pin.size()));
    switch (rv) {
    case CKR_OK:
    // PKCS#11 keeps the login per token for the application, not per session, so an earlier login
    // is as good as this one. The PIN is not checked in that case.
    case CKR_USER_ALREADY_LOGGED_IN:
        return;
    case CKR_PIN_INCORRECT:
    case CKR_PIN_INVALID:
    case CKR_PIN_LEN_RANGE: {
        CK_TOKEN_INFO after{};
        // Asked anew, since the failed try may just have set the flag and token.info is older. If
        // this call fails, only the warning is left out.
        const bool lastTry = module->C_GetTokenInfo(token.slot, &after) == CKR_OK &&
                             (after.flags & CKF_USER_PIN_FINAL_TRY);
        Fail(QStringLiteral("token %1 refused the PIN in %2 (wrong PIN): put the token's user "
                            "PIN in that file%3")
                 .arg(name, kek.pinFile,
                      lastTry ? QStringLiteral("; one more wrong PIN locks it") : QString()),
             Kind::PinIncorrect);
    }
    case CKR_PIN_LOCKED:
        // Does not return, so the next case is not reached from here.
        FailLocked(name);
    case CKR_USER_PIN_NOT_INITIALIZED:
        Fail(QStringLiteral("token %1 has no user PIN yet: set one with the token's own tool")
                 .arg(name),
             Kind::PinIncorrect);
    default:
        Fail(QStringLiteral("token %1 refused the login: %2").arg(name, ReturnText(rv)),
             Kind::Token);
    }
}

std::vector<CK_OBJECT_HANDLE> FindKeys(CK_FUNCTION_LIST *module, CK_SESSION_HANDLE session,
                                       const KekUri &kek) {
    const QByteArray label = kek.object.toUtf8();
    std::vector<CK_ATTRIBUTE> match{Attribute(CKA_CLASS, SecretKeyClass),
                                    Attribute(CKA_KEY_TYPE, AesType), Attribute(CKA_TOKEN, True),
                                    Attribute(CKA_LABEL, label)};
    // Without an id in the URI the label alone decides, and several keys may share it.
    if (!kek.id.isEmpty())
        match.push_back(Attribute(CKA_ID, kek.id));
    CK_RV rv = module->C_FindObjectsInit(session, match.data(), CK_ULONG(match.size()));
    // Room for two is enough for the callers, who need to tell none, one and several apart; a
    // result of 2 means two or more.
    std::vector<CK_OBJECT_HANDLE> found(2);
    CK_ULONG count = 0;
    if (rv == CKR_OK) {
        rv = module->C_FindObjects(session, found.data(), CK_ULONG(found.size()), &count);
        // Ends the search even when it failed: one left active would make the next
        // C_FindObjectsInit on this session fail.
        module->C_FindObjectsFinal(session);
    }
    if (rv != CKR_OK)
        Fail(QStringLiteral("the search for key %1 in token %2 failed: %3")
                 .arg(kek.object, kek.token, ReturnText(rv)),
             Kind::Token);
    found.resize(count);
    return found;
}

// A key that could leave the token guards nothing: whoever has the PIN could copy it.
void RefuseExposedKey(CK_FUNCTION_LIST *module, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE key,
                      const KekUri &kek) {
    // Both start at the value that leads to refusal, so an attribute the module does not write
    // counts as exposed.
    CK_BBOOL extractable = CK_TRUE;
    CK_BBOOL sensitive = CK_FALSE;
    CK_ATTRIBUTE read[] = {Attribute(CKA_EXTRACTABLE, extractable),
                           Attribute(CKA_SENSITIVE, sensitive)};
    const CK_RV rv = module->C_GetAttributeValue(session, key, read, 2);
    if (rv != CKR_OK)
        Fail(QStringLiteral("the attributes of key %1 in token %2 cannot be read: %3")
                 .arg(kek.object, kek.token, ReturnText(rv)),
             Kind::Token);
    if (extractable || !sensitive)
        Fail(
            QStringLiteral("key %1 in token %2 can be read out of the token (%3): it cannot "
                           "guard device keys; name a new key in the URI and create it with "
                           "ledger init --kek URI")
                .arg(kek.object, kek.token,
                     extractable ? QStringLiteral("extractable") : QStringLiteral("not sensitive")),
            Kind::NoKey);
}

CK_OBJECT_HANDLE GenerateKey(CK_FUNCTION_LIST *module, CK_SESSION_HANDLE session,
                             const KekUri &kek) {
    const QByteArray label = kek.object.toUtf8();
    // Sensitive and not extractable is what RefuseExposedKey demands when the key is found again
    // later. CKA_TOKEN makes it outlast the session, which therefore has to be read/write, and
    // CKA_PRIVATE hides it until login. It may wrap and unwrap, but not encrypt or decrypt.
    std::vector<CK_ATTRIBUTE> make{Attribute(CKA_CLASS, SecretKeyClass),
                                   Attribute(CKA_KEY_TYPE, AesType),
                                   Attribute(CKA_VALUE_LEN, KekSize),
                                   Attribute(CKA_LABEL, label),
                                   Attribute(CKA_TOKEN, True),
                                   Attribute(CKA_PRIVATE, True),
                                   Attribute(CKA_SENSITIVE, True),
                                   Attribute(CKA_EXTRACTABLE, False),
                                   Attribute(CKA_WRAP, True),
                                   Attribute(CKA_UNWRAP, True),
                                   Attribute(CKA_ENCRYPT, False),
                                   Attribute(CKA_DECRYPT, False)};
    // Stored with the key, or FindKeys would not find it again under the same URI.
    if (!kek.id.isEmpty())
        make.push_back(Attribute(CKA_ID, kek.id));
    CK_MECHANISM generate{CKM_AES_KEY_GEN, nullptr, 0};
    CK_OBJECT_HANDLE key = CK_INVALID_HANDLE;
    const CK_RV rv =
        module->C_GenerateKey(session, &generate, make.data(), CK_ULONG(make.size()), &key);
    if (rv != CKR_OK)
        Fail(QStringLiteral("token %1 could not create key %2: %3")
                 .arg(kek.token, kek.object, ReturnText(rv)),
             Kind::Token);
    return key;
}

} // namespace

std::unique_ptr<TokenKek> TokenKek::Open(const QString &uri, bool createIfMissing) {
    std::unique_ptr<TokenKek> opened(new TokenKek);
    // Kept because Usable and Connect parse it again on a later CheckReady.
    opened->uri_ = uri;
    // If this throws, the unique_ptr destroys the object, and its destructor closes whatever was
    // opened so far.
    opened->Connect(createIfMissing);
    return opened;
}

void TokenKek::Connect(bool createIfMissing) {
    QString refusal;
    const std::optional<KekUri> kek = ParseKekUri(uri_, refusal);
    if (!kek)
        Fail(refusal, Kind::Usage);
    // A PIN file that cannot be used is the operator's to fix before any token is touched.
    const Pin pin = ReadPinFile(kek->pinFile);

    token_ = kek->token;
    object_ = kek->object;
    modules_ = std::make_unique<Pkcs11Modules>(kek->modulePath, kek->moduleName);
    const FoundToken token = FindToken(*modules_, *kek);
    CK_FUNCTION_LIST *module = token.module;
    // Set before the session is opened, so that Disconnect can close that session when a later
    // step throws.
    module_ = module;
    // Only a new key needs a read/write session; reading one works on a write-protected token.
    const CK_FLAGS flags = CKF_SERIAL_SESSION | (createIfMissing ? CKF_RW_SESSION : 0);
    const CK_RV rv = module->C_OpenSession(token.slot, flags, nullptr, nullptr, &session_);
    if (rv != CKR_OK)
        Fail(QStringLiteral("no session on token %1: %2").arg(kek->token, ReturnText(rv)),
             Kind::Token);
    // Has to come before the search: private keys, such as those GenerateKey makes, are not
    // visible without a login.
    Login(module, session_, token, *kek, pin);

    const std::vector<CK_OBJECT_HANDLE> keys = FindKeys(module, session_, *kek);
    if (keys.size() > 1)
        Fail(QStringLiteral("token %1 holds more than one AES key named %2: add id= to the key-"
                            "encryption key URI")
                 .arg(kek->token, kek->object),
             Kind::NoKey);
    // A key that is already there is used even when createIfMissing is set. It is checked before
    // kek_ takes it, so an exposed key never becomes the one in use.
    if (keys.size() == 1) {
        RefuseExposedKey(module, session_, keys.front(), *kek);
        kek_ = keys.front();
        return;
    }
    if (!createIfMissing)
        Fail(QStringLiteral("token %1 has no key named %2; ledger init --kek URI creates it")
                 .arg(kek->token, kek->object),
             Kind::NoKey);
    kek_ = GenerateKey(module, session_, *kek);
    // Reached only after a key was really generated, not when one was found.
    created_ = true;
}

void TokenKek::Disconnect() noexcept {
    // The session is closed while its module is still loaded; modules_ goes last because module_
    // points into it. Running this twice does no harm, as the handles are reset, and CheckReady
    // and the destructor rely on that.
    if (module_ && session_ != CK_INVALID_HANDLE)
        module_->C_CloseSession(session_);
    session_ = CK_INVALID_HANDLE;
    kek_ = CK_INVALID_HANDLE;
    module_ = nullptr;
    // Finalised with it: a module that lost its token finds it again only when initialised anew.
    modules_.reset();
}

TokenKek::~TokenKek() {
    Disconnect();
}

bool TokenKek::Usable() const {
    // Takes no lock itself; CheckReady calls it with the mutex held.
    if (!module_ || session_ == CK_INVALID_HANDLE)
        return false;
    CK_SESSION_INFO info{};
    // A session can stay open after its login is lost. Both user states are accepted, since
    // Connect opens a read/write session when it may create a key and a read-only one otherwise.
    if (module_->C_GetSessionInfo(session_, &info) != CKR_OK ||
        (info.state != CKS_RO_USER_FUNCTIONS && info.state != CKS_RW_USER_FUNCTIONS))
        return false;
    // A handle may outlive its object (the token's files went away): the key is looked for.
    QString refusal;
    const std::optional<KekUri> kek = ParseKekUri(uri_, refusal);
    try {
        const std::vector<CK_OBJECT_HANDLE> keys =
            kek ? FindKeys(module_, session_, *kek) : std::vector<CK_OBJECT_HANDLE>{};
        // The very handle is required, not just a key of the same name. A second key with that
        // name also gives false here, and the Connect that follows then reports it.
        return keys.size() == 1 && keys.front() == kek_;
    } catch (const CustodyError &) {
        return false;
    }
}

void TokenKek::RequireSession() const {
    // True after a CheckReady that could not connect again; Wrap and Unwrap then stop here until a
    // later one succeeds. They hold the mutex when they call this.
    if (!module_ || session_ == CK_INVALID_HANDLE)
        Fail(QStringLiteral("the token of key %1 went away and is not open again").arg(Label()),
             Kind::Token);
}

void TokenKek::CheckReady() {
    const std::lock_guard lock(mutex_);
    if (Usable())
        return;
    Disconnect();
    try {
        // Never creates a key here: a new one could not unwrap what the lost one had wrapped.
        Connect(false);
    } catch (const CustodyError &error) {
        // Connect may have stopped halfway, with a module and session set but no key; dropping
        // them makes RequireSession refuse.
        Disconnect();
        // The kind is passed on unchanged, so a caller can still tell a missing token from a wrong
        // PIN.
        throw CustodyError(QStringLiteral("the key-encryption key %1 cannot be used now, so no key "
                                          "was asked of the ledger: %2")
                               .arg(Label(), QString::fromUtf8(error.what()))
                               .toStdString(),
                           error.ErrorKind());
    }
}

QByteArray TokenKek::Wrap(const uint8_t *key, size_t size) const {
    // 16, 24 and 32 bytes pass; 8 is too short and 20 is not a multiple of 8.
    if (size < 16 || size % 8 != 0)
        Fail(QStringLiteral("a key of %1 bytes cannot be wrapped: RFC 3394 wraps whole 8-byte "
                            "blocks, at least two")
                 .arg(size),
             Kind::Usage);
    const std::lock_guard lock(mutex_);
    RequireSession();
    std::vector<CK_ATTRIBUTE> plain = ClearKeyTemplate();
    plain.push_back({CKA_VALUE, const_cast<uint8_t *>(key), CK_ULONG(size)});
    // Declared after the lock, so the clear key is destroyed before the mutex is released, also
    // when Fail throws.
    SessionObject object(module_, session_);
    CK_RV rv =
        module_->C_CreateObject(session_, plain.data(), CK_ULONG(plain.size()), object.Out());
    // Wrapping adds one 8-byte block for the integrity check: a key of 32 bytes gives 40.
    QByteArray wrapped(qsizetype(size + 8), '\0');
    CK_ULONG wrappedSize = CK_ULONG(wrapped.size());
    // Runs only if the object was created, so rv holds the first failure for the message below.
    if (rv == CKR_OK)
        rv = module_->C_WrapKey(session_, &KeyWrap, kek_, object.Handle(),
                                reinterpret_cast<CK_BYTE *>(wrapped.data()), &wrappedSize);
    if (rv != CKR_OK)
        Fail(QStringLiteral("key %1 could not wrap a device key: %2").arg(Label(), ReturnText(rv)),
             Kind::Token);
    // wrappedSize went in as the room available and came back as the bytes written.
    wrapped.truncate(qsizetype(wrappedSize));
    return wrapped;
}

SecretKey TokenKek::Unwrap(const QByteArray &wrapped) const {
    const QString notOurs =
        QStringLiteral("the key was not wrapped by this key-encryption key (%1), or is damaged")
            .arg(Label());
    // Checked before the token is involved, so a blob of the wrong length gets a message with both
    // sizes.
    if (size_t(wrapped.size()) != WrappedSize)
        Fail(notOurs + QStringLiteral(": a wrapped device key is %1 bytes, this one %2")
                           .arg(WrappedSize)
                           .arg(wrapped.size()),
             Kind::NotWrapped);
    const std::lock_guard lock(mutex_);
    RequireSession();
    // The length comes from the blob: SoftHSM2 refuses CKA_VALUE_LEN here as read-only.
    std::vector<CK_ATTRIBUTE> plain = ClearKeyTemplate();
    SessionObject object(module_, session_);
    CK_RV rv = module_->C_UnwrapKey(
        session_, &KeyWrap, kek_,
        reinterpret_cast<CK_BYTE *>(const_cast<char *>(wrapped.constData())),
        CK_ULONG(wrapped.size()), plain.data(), CK_ULONG(plain.size()), object.Out());
    // The integrity check of RFC 3394 fails: SoftHSM2 answers CKR_GENERAL_ERROR for it.
    if (rv == CKR_WRAPPED_KEY_INVALID || rv == CKR_ENCRYPTED_DATA_INVALID ||
        rv == CKR_GENERAL_ERROR)
        Fail(notOurs, Kind::NotWrapped);
    // The token writes straight into the SecretKey, so no other buffer here holds the clear key,
    // and a throw below clears it.
    SecretKey key;
    CK_ATTRIBUTE value{CKA_VALUE, key.data(), CK_ULONG(key.size())};
    if (rv == CKR_OK)
        rv = module_->C_GetAttributeValue(session_, object.Handle(), &value, 1);
    if (rv != CKR_OK)
        Fail(
            QStringLiteral("key %1 could not unwrap a device key: %2").arg(Label(), ReturnText(rv)),
            Kind::Token);
    // On return ulValueLen is the real length. A value shorter than 32 bytes would leave zeros at
    // the end of the key, so it is refused.
    if (value.ulValueLen != key.size())
        Fail(notOurs, Kind::NotWrapped);
    return key;
}

} // namespace kestrane::custody
