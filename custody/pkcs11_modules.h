#pragma once
// PKCS#11 modules loaded through p11-kit for as long as this object lives.

#include <QByteArray>
#include <QString>

#include <p11-kit/pkcs11.h>

#include <vector>

namespace kestrane::custody {

// A PKCS#11 return value as text for messages: p11-kit's words and the CKR_ number.
QString ReturnText(CK_RV rv);

class Pkcs11Modules {
public:
    // Loads and initialises the module at path; with no path, the modules p11-kit's
    // configuration registers (only the one called name, when given). Each load is p11-kit's
    // managed instance, so another user of the same module in this process keeps its own
    // sessions. Throws CustodyError (Module) saying why none could be used.
    Pkcs11Modules(const QByteArray &path, const QByteArray &name);
    // Finalises and releases the modules; their sessions end with them.
    ~Pkcs11Modules();
    Pkcs11Modules(const Pkcs11Modules &) = delete;
    Pkcs11Modules &operator=(const Pkcs11Modules &) = delete;

    const std::vector<CK_FUNCTION_LIST *> &List() const { return list_; }
    // Which modules these are, for messages.
    const QString &Describe() const { return describe_; }

private:
    void LoadPath(const QByteArray &path);
    void LoadConfigured(const QByteArray &name);

    CK_FUNCTION_LIST **configured_ = nullptr;
    CK_FUNCTION_LIST *single_ = nullptr;
    std::vector<CK_FUNCTION_LIST *> list_;
    QString describe_;
};

} // namespace kestrane::custody
