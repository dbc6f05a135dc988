#include "custody/kek_uri.h"

#include <p11-kit/pkcs11.h>
#include <p11-kit/uri.h>

namespace kestrane::custody {

namespace {

// A label of the URI's token info: fixed-size, padded with spaces; empty when not given.
QString PaddedText(const unsigned char *text, size_t size) {
    return QString::fromUtf8(reinterpret_cast<const char *>(text), qsizetype(size))
        .remove(QChar(u'\0'))
        .trimmed();
}

QByteArray AttributeValue(p11_kit_uri *uri, CK_ATTRIBUTE_TYPE type) {
    const CK_ATTRIBUTE *attr = p11_kit_uri_get_attribute(uri, type);
    if (!attr || !attr->pValue)
        return {};
    return QByteArray(static_cast<const char *>(attr->pValue), qsizetype(attr->ulValueLen));
}

// The path of a pin-source: a full path, or a file: URI of one. Empty when it is neither
// (a program to run, another scheme, a relative path that would depend on the folder a
// ledger command or the station service happens to start in).
QString PinFilePath(const QString &source) {
    QString path = source;
    if (path.startsWith(QStringLiteral("file://")))
        path.remove(0, 7);
    else if (path.startsWith(QStringLiteral("file:")))
        path.remove(0, 5);
    return path.startsWith(u'/') ? path : QString();
}

} // namespace

std::optional<KekUri> ParseKekUri(const QString &text, QString &refusal) {
    const QString usage =
        QStringLiteral(" (pkcs11:token=LABEL;object=NAME?module-path=MODULE&pin-source=FILE)");
    std::shared_ptr<p11_kit_uri> uri(p11_kit_uri_new(), p11_kit_uri_free);
    const QByteArray utf8 = text.toUtf8();
    if (!text.startsWith(QStringLiteral("pkcs11:"), Qt::CaseInsensitive)) {
        refusal = QStringLiteral("the key-encryption key is not a PKCS#11 URI") + usage;
        return std::nullopt;
    }
    // The parser's message does not quote the text, but ours would: it may hold a PIN.
    const int parsed = p11_kit_uri_parse(utf8.constData(), P11_KIT_URI_FOR_ANY, uri.get());
    if (parsed != P11_KIT_URI_OK) {
        refusal = QStringLiteral("the key-encryption key URI cannot be read: %1")
                      .arg(QString::fromUtf8(p11_kit_uri_message(parsed)));
        return std::nullopt;
    }
    if (p11_kit_uri_get_pin_value(uri.get())) {
        refusal = QStringLiteral("the key-encryption key URI holds a PIN (pin-value): give the "
                                 "PIN in a file with pin-source=/path/to/file (mode 0600) instead");
        return std::nullopt;
    }
    KekUri kek;
    const CK_TOKEN_INFO *token = p11_kit_uri_get_token_info(uri.get());
    kek.token = PaddedText(token->label, sizeof token->label);
    kek.object = QString::fromUtf8(AttributeValue(uri.get(), CKA_LABEL));
    kek.id = AttributeValue(uri.get(), CKA_ID);
    if (kek.token.isEmpty() || kek.object.isEmpty()) {
        refusal = QStringLiteral("the key-encryption key URI names no %1: give token= and object=")
                      .arg(kek.token.isEmpty() ? QStringLiteral("token") : QStringLiteral("key"));
        return std::nullopt;
    }
    const QByteArray type = AttributeValue(uri.get(), CKA_CLASS);
    CK_OBJECT_CLASS secretKey = CKO_SECRET_KEY;
    if (!type.isEmpty() &&
        type != QByteArray(reinterpret_cast<const char *>(&secretKey), sizeof secretKey)) {
        refusal = QStringLiteral("the key-encryption key URI names an object that is not a "
                                 "secret key: leave type= out or give type=secret-key");
        return std::nullopt;
    }
    const char *source = p11_kit_uri_get_pin_source(uri.get());
    kek.pinFile = source ? PinFilePath(QString::fromUtf8(source)) : QString();
    if (kek.pinFile.isEmpty()) {
        refusal =
            QStringLiteral("the key-encryption key URI %1: give the token's user PIN in a "
                           "file with pin-source=/path/to/file (its full path, mode 0600)")
                .arg(source ? QStringLiteral("has a pin-source that is not a file's full path")
                            : QStringLiteral("has no pin-source"));
        return std::nullopt;
    }
    if (const char *path = p11_kit_uri_get_module_path(uri.get()))
        kek.modulePath = path;
    if (const char *name = p11_kit_uri_get_module_name(uri.get()))
        kek.moduleName = name;
    kek.uri = std::move(uri);
    refusal.clear();
    return kek;
}

QString RefusedKekUri(const QString &uri) {
    QString refusal;
    ParseKekUri(uri, refusal);
    return refusal;
}

} // namespace kestrane::custody
