#pragma once
// A test's own logged-in session on a token, apart from the code under test: puts keys of
// known value in the token and reads what a key's attributes became. Links p11-kit.

#include <QByteArray>
#include <QString>

#include <p11-kit/p11-kit.h>
#include <p11-kit/pkcs11.h>

#include <cstring>
#include <vector>

namespace kestrane::test {

class Pkcs11Session {
public:
    // Loads the module at modulePath and logs in as the user of the token labelled token.
    Pkcs11Session(const QString &modulePath, const QString &token, const QString &pin) {
        module_ = p11_kit_module_load(modulePath.toLocal8Bit().constData(), 0);
        if (!module_ || p11_kit_module_initialize(module_) != CKR_OK) {
            error_ = QStringLiteral("the module does not load: ") + modulePath;
            return;
        }
        initialized_ = true;
        CK_ULONG count = 0;
        module_->C_GetSlotList(CK_TRUE, nullptr, &count);
        std::vector<CK_SLOT_ID> slotIds(count);
        module_->C_GetSlotList(CK_TRUE, slotIds.data(), &count);
        for (CK_ULONG i = 0; i < count && session_ == CK_INVALID_HANDLE; ++i) {
            CK_TOKEN_INFO info{};
            const QByteArray label = token.toUtf8().leftJustified(sizeof info.label, ' ');
            if (module_->C_GetTokenInfo(slotIds[i], &info) != CKR_OK ||
                QByteArray(reinterpret_cast<const char *>(info.label), sizeof info.label) != label)
                continue;
            module_->C_OpenSession(slotIds[i], CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr,
                                   nullptr, &session_);
        }
        QByteArray pinBytes = pin.toUtf8();
        if (session_ == CK_INVALID_HANDLE) {
            error_ = QStringLiteral("no session on token ") + token;
            return;
        }
        // Code under test in this process may hold the token's login already.
        const CK_RV rv =
            module_->C_Login(session_, CKU_USER, reinterpret_cast<CK_BYTE *>(pinBytes.data()),
                             CK_ULONG(pinBytes.size()));
        if (rv != CKR_OK && rv != CKR_USER_ALREADY_LOGGED_IN)
            error_ = QStringLiteral("the login to token %1 failed").arg(token);
    }
    ~Pkcs11Session() {
        if (session_ != CK_INVALID_HANDLE)
            module_->C_CloseSession(session_);
        if (initialized_)
            p11_kit_module_finalize(module_);
        if (module_)
            p11_kit_module_release(module_);
    }
    Pkcs11Session(const Pkcs11Session &) = delete;
    Pkcs11Session &operator=(const Pkcs11Session &) = delete;

    bool Ok() const { return error_.isEmpty(); }
    const QString &Error() const { return error_; }

    // Puts an AES key of the given value in the token, for wrapping; sensitive and not
    // extractable unless asked.
    CK_RV CreateAesKey(const QString &label, QByteArray value, bool extractable = false) {
        CK_OBJECT_CLASS type = CKO_SECRET_KEY;
        CK_KEY_TYPE aes = CKK_AES;
        CK_BBOOL yes = CK_TRUE;
        CK_BBOOL no = CK_FALSE;
        CK_BBOOL canExtract = extractable ? CK_TRUE : CK_FALSE;
        QByteArray name = label.toUtf8();
        std::vector<CK_ATTRIBUTE> make{{CKA_CLASS, &type, sizeof type},
                                       {CKA_KEY_TYPE, &aes, sizeof aes},
                                       {CKA_TOKEN, &yes, sizeof yes},
                                       {CKA_PRIVATE, &yes, sizeof yes},
                                       {CKA_SENSITIVE, extractable ? &no : &yes, sizeof yes},
                                       {CKA_EXTRACTABLE, &canExtract, sizeof canExtract},
                                       {CKA_WRAP, &yes, sizeof yes},
                                       {CKA_UNWRAP, &yes, sizeof yes},
                                       {CKA_LABEL, name.data(), CK_ULONG(name.size())},
                                       {CKA_VALUE, value.data(), CK_ULONG(value.size())}};
        CK_OBJECT_HANDLE key = CK_INVALID_HANDLE;
        return module_->C_CreateObject(session_, make.data(), CK_ULONG(make.size()), &key);
    }

    // The token objects (of any class) labelled label.
    std::vector<CK_OBJECT_HANDLE> Find(const QString &label) {
        QByteArray name = label.toUtf8();
        CK_BBOOL yes = CK_TRUE;
        CK_ATTRIBUTE match[] = {{CKA_LABEL, name.data(), CK_ULONG(name.size())},
                                {CKA_TOKEN, &yes, sizeof yes}};
        std::vector<CK_OBJECT_HANDLE> found(16);
        CK_ULONG count = 0;
        if (module_->C_FindObjectsInit(session_, match, 2) == CKR_OK) {
            module_->C_FindObjects(session_, found.data(), CK_ULONG(found.size()), &count);
            module_->C_FindObjectsFinal(session_);
        }
        found.resize(count);
        return found;
    }

    // Reads one attribute of object into value; the token's answer (CKR_ATTRIBUTE_SENSITIVE
    // for a value that may not leave it).
    CK_RV Attribute(CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type, QByteArray &value) {
        CK_ATTRIBUTE read{type, nullptr, 0};
        CK_RV rv = module_->C_GetAttributeValue(session_, object, &read, 1);
        if (rv != CKR_OK)
            return rv;
        value.resize(qsizetype(read.ulValueLen));
        read.pValue = value.data();
        return module_->C_GetAttributeValue(session_, object, &read, 1);
    }
    // A CK_BBOOL or CK_ULONG attribute as a number; -1 when it cannot be read.
    long Number(CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type) {
        QByteArray value;
        if (Attribute(object, type, value) != CKR_OK)
            return -1;
        if (value.size() == sizeof(CK_BBOOL))
            return static_cast<unsigned char>(value.at(0));
        CK_ULONG number = 0;
        if (value.size() != sizeof number)
            return -1;
        memcpy(&number, value.constData(), sizeof number);
        return long(number);
    }

private:
    CK_FUNCTION_LIST *module_ = nullptr;
    bool initialized_ = false;
    CK_SESSION_HANDLE session_ = CK_INVALID_HANDLE;
    QString error_;
};

} // namespace kestrane::test
