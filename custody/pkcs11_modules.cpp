/*
 * Loads PKCS#11 modules through p11-kit and hands out their function lists. The constructor takes
 * one of two ways: a single module by path, or the configured set, filtered by name. Each way sets
 * its own owning pointer, which tells the destructor how to let go; list_ only borrows from it.
 */
#include "custody/pkcs11_modules.h"

#include "custody/custody_error.h"

#include <p11-kit/p11-kit.h>

#include <cstdlib>

namespace kestrane::custody {

namespace {

[[noreturn]] void Fail(const QString &what) {
    throw CustodyError(what.toStdString(), CustodyError::Kind::Module);
}

QString LastMessage() {
    // This is the message of the last p11-kit call on this thread, so it must be fetched before
    // another such call replaces it.
    const char *message = p11_kit_message();
    return message ? QString::fromUtf8(message) : QStringLiteral("no reason given");
}

} // namespace

QString ReturnText(CK_RV rv) {
    // CKR_PIN_INCORRECT, for example, ends in "(CKR 0xa0)".
    return QStringLiteral("%1 (CKR 0x%2)")
        .arg(QString::fromUtf8(p11_kit_strerror(rv)))
        .arg(qulonglong(rv), 0, 16);
}

Pkcs11Modules::Pkcs11Modules(const QByteArray &path, const QByteArray &name) {
    if (path.isEmpty())
        LoadConfigured(name);
    else
        LoadPath(path);
}

Pkcs11Modules::~Pkcs11Modules() {
    // Finalising has to come before the release, which may unload the module's code.
    if (single_) {
        p11_kit_module_finalize(single_);
        p11_kit_module_release(single_);
    }
    if (configured_)
        p11_kit_modules_finalize_and_release(configured_);
}

void Pkcs11Modules::LoadPath(const QByteArray &path) {
    describe_ = QStringLiteral("the PKCS#11 module %1").arg(QString::fromLocal8Bit(path));
    CK_FUNCTION_LIST *module = p11_kit_module_load(path.constData(), 0);
    if (!module)
        Fail(QStringLiteral("%1 cannot be loaded: %2; check module-path= in the key-encryption "
                            "key URI and that the token's package is installed")
                 .arg(describe_, LastMessage()));
    const CK_RV rv = p11_kit_module_initialize(module);
    if (rv != CKR_OK) {
        // single_ is not set yet and a throwing constructor runs no destructor, so the module is
        // released here.
        p11_kit_module_release(module);
        Fail(QStringLiteral("%1 did not start: %2; check the module's own configuration "
                            "(for SoftHSM2, SOFTHSM2_CONF and its token folder)")
                 .arg(describe_, ReturnText(rv)));
    }
    single_ = module;
    list_.push_back(module);
}

void Pkcs11Modules::LoadConfigured(const QByteArray &name) {
    describe_ = name.isEmpty()
                    ? QStringLiteral("p11-kit's configured PKCS#11 modules")
                    : QStringLiteral("p11-kit's PKCS#11 module %1").arg(QString::fromUtf8(name));
    configured_ = p11_kit_modules_load_and_initialize(0);
    if (!configured_)
        Fail(QStringLiteral("%1 cannot be loaded: %2").arg(describe_, LastMessage()));
    // The array ends with a null pointer.
    for (CK_FUNCTION_LIST **module = configured_; *module; ++module) {
        // The name is an allocated copy for the caller to free, or null for a module without one,
        // which then matches only when no name was asked for.
        char *moduleName = p11_kit_module_get_name(*module);
        const bool wanted = name.isEmpty() || (moduleName && name == moduleName);
        std::free(moduleName);
        if (wanted)
            list_.push_back(*module);
    }
    if (list_.empty())
        Fail(QStringLiteral("%1: none is configured; give module-path= in the key-encryption "
                            "key URI")
                 .arg(describe_));
}

} // namespace kestrane::custody
