#pragma once
// The PKCS#11 URI (RFC 7512) that names the line's key-encryption key:
// pkcs11:token=LABEL;object=NAME?module-path=/path/module.so&pin-source=/path/pin-file

#include <QByteArray>
#include <QString>

#include <memory>
#include <optional>

struct p11_kit_uri;

namespace kestrane::custody {

// Checks a key-encryption key URI before it is used. Returns why it is refused (a usage
// error), empty when it is usable: it must be a pkcs11: URI naming a token and an object, its
// PIN must come from a file (pin-source) given by its full path, never in the URI itself
// (pin-value). The reason never quotes the URI, which may hold a PIN.
QString RefusedKekUri(const QString &uri);

// A usable URI taken apart.
struct KekUri {
    std::shared_ptr<p11_kit_uri> uri; // for matching token attributes (label, serial, ...)
    QString token;                    // the token's label
    QString object;                   // the key's label
    QByteArray id;                    // the key's CKA_ID; empty when the URI gives none
    QString pinFile;
    QByteArray modulePath; // empty: the modules of p11-kit's configuration
    QByteArray moduleName; // of p11-kit's configuration; empty: any
};

// The URI taken apart, or nothing with refusal set (as RefusedKekUri).
std::optional<KekUri> ParseKekUri(const QString &text, QString &refusal);

} // namespace kestrane::custody
