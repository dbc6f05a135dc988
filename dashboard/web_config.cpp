/*
 * Turns the web configuration file into a WebConfig, and that into an OpenSSL server context.
 * ReadWebConfig checks the file's mode and size, then Parse has Lines split the text into keys and
 * raw values, Section gather the entries below each top-level name, and ReadTls or ReadUsers check
 * them and fill the WebConfig. The first failure ends the reading and leaves its reason in why,
 * which must not be null; ReadWebConfig adds the file's name to it. MakeTlsContext runs
 * afterwards, on a configuration that names both a certificate and a key.
 */
#include "dashboard/web_config.h"

#include "dashboard/basic_auth.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QStringList>

#include <openssl/err.h>

#include <sys/stat.h>

#include <set>

namespace kestrane::station {

namespace {

// Bounds what is read into memory before any parsing.
constexpr qint64 MaxConfigBytes = 64 * 1024;

// A file's mode lets others than its owner and group read or write it.
bool OpenToOthers(const QString &file) {
    // A failed stat counts as not open to others, so a missing key file passes here and is
    // reported when MakeTlsContext loads it.
    struct stat status {};
    return ::stat(QFile::encodeName(file).constData(), &status) == 0 &&
           (status.st_mode & (S_IROTH | S_IWOTH)) != 0;
}

// One scalar: plain, 'single' ('' for a quote) or "double" (\" and \\ only); nullopt with
// why for what this parser does not read.
std::optional<QString> Scalar(QString text, QString *why) {
    text = text.trimmed();
    if (text.startsWith(u'\'')) {
        // The size check catches a lone quote, which would otherwise serve as both its start and
        // its end.
        if (text.size() < 2 || !text.endsWith(u'\'')) {
            *why = QStringLiteral("a quoted value has no end");
            return std::nullopt;
        }
        // The outer quotes go first, then each doubled quote becomes one: 'it''s' gives it's.
        return text.mid(1, text.size() - 2).replace(QStringLiteral("''"), QStringLiteral("'"));
    }
    if (text.startsWith(u'"')) {
        QString value;
        for (qsizetype i = 1; i < text.size(); ++i) {
            const QChar c = text[i];
            // A bare quote closes the value only as the last character; anywhere earlier it falls
            // to the break below and the value is refused.
            if (c == u'"' && i == text.size() - 1)
                return value;
            // The increment skips the escaped character, so it cannot be taken for the closing
            // quote: "a\"b" gives a"b, while "a\" runs out of text and is refused.
            if (c == u'\\' && i + 1 < text.size() && (text[i + 1] == u'"' || text[i + 1] == u'\\'))
                value += text[++i];
            else if (c == u'\\' || c == u'"')
                break;
            else
                value += c;
        }
        *why = QStringLiteral("a double-quoted value is not closed, or has an escape other than "
                              "\\\" and \\\\");
        return std::nullopt;
    }
    // A comment starts at " #" outside quotes.
    const qsizetype comment = text.indexOf(QStringLiteral(" #"));
    // A # without a space before it belongs to the value: abc#1 # note gives abc#1.
    if (comment >= 0)
        text = text.left(comment).trimmed();
    // At the start of a plain value these characters have a meaning of their own in YAML, so
    // reading them as text would change what was written. Only the first character is tested; a
    // bcrypt hash starts with $ and needs no quotes.
    static const QString special = QStringLiteral("&*!|>[]{}%@`,");
    if (!text.isEmpty() && special.contains(text.front())) {
        *why = QStringLiteral("'%1' is YAML this configuration does not take (write it quoted)")
                   .arg(text.left(20));
        return std::nullopt;
    }
    // May be empty: a name with nothing after its colon has the empty text as its value.
    return text;
}

struct Line {
    int number;
    int indent;
    QString key, value; // value: the raw text after "key:"
};

// The lines that hold something, as key and raw value; nullopt with why.
std::optional<std::vector<Line>> Lines(const QString &text, QString *why) {
    std::vector<Line> lines;
    int number = 0;
    for (QString line : text.split(u'\n')) {
        // Counted before any line is skipped, so the numbers in messages match those of an editor.
        ++number;
        if (line.endsWith(u'\r'))
            line.chop(1);
        const QString trimmed = line.trimmed();
        if (trimmed.isEmpty() || trimmed.startsWith(u'#') ||
            (number == 1 && trimmed == QLatin1String("---")))
            continue;
        // Tested after the skip above, so tabs are accepted in blank and comment lines but in no
        // other line, not even inside a value.
        if (line.contains(u'\t')) {
            *why = QStringLiteral("line %1: a tab (YAML indents with spaces)").arg(number);
            return std::nullopt;
        }
        // The number of leading spaces, found as the length lost by removing them: two spaces
        // before cert_file give 2.
        const int indent =
            int(line.size() - QString(line).remove(QRegularExpression("^ +")).size());
        const qsizetype colon = trimmed.indexOf(u':');
        // Refuses a line with no colon (-1) or no name (0), and one whose first colon is followed
        // by anything but a space or the line's end, such as a:b.
        if (colon <= 0 || (colon + 1 < trimmed.size() && trimmed[colon + 1] != u' ')) {
            *why = QStringLiteral("line %1: not 'name: value'").arg(number);
            return std::nullopt;
        }
        QString key = trimmed.left(colon);
        // Unquoted here so that later comparisons, those for repeated names included, see the same
        // key whether it was quoted or not.
        if (key.startsWith(u'"') || key.startsWith(u'\'')) {
            const auto unquoted = Scalar(key, why);
            if (!unquoted) {
                *why = QStringLiteral("line %1: %2").arg(number).arg(*why);
                return std::nullopt;
            }
            key = *unquoted;
        }
        // The value stays raw because a section's head and its entries are read by different rules
        // in Section.
        lines.push_back({number, indent, key, trimmed.mid(colon + 1)});
    }
    return lines;
}

// Expects at on the section's head. On success it leaves at on the next unindented line or at the
// end; on failure the caller gives up, so at no longer matters.
bool Section(const std::vector<Line> &lines, size_t &at, const QString &name,
             std::map<QString, std::pair<int, QString>> &entries, QString *why) {
    const Line &head = lines[at];
    // The head may be followed by nothing, a comment or {}, the empty mapping.
    const QString rest = head.value.trimmed();
    if (!rest.isEmpty() && !rest.startsWith(u'#') && rest != QLatin1String("{}")) {
        *why = QStringLiteral("line %1: %2 holds its entries on the lines below it")
                   .arg(head.number)
                   .arg(name);
        return false;
    }
    ++at;
    int indent = -1;
    for (; at < lines.size() && lines[at].indent > 0; ++at) {
        const Line &line = lines[at];
        // The first entry sets the depth for its section. With entries at 2 spaces, a line at 4 is
        // refused, which also rules out deeper nesting.
        if (indent < 0)
            indent = line.indent;
        if (line.indent != indent) {
            *why = QStringLiteral("line %1: indented unlike the lines above it").arg(line.number);
            return false;
        }
        const auto value = Scalar(line.value, why);
        if (!value) {
            *why = QStringLiteral("line %1: %2").arg(line.number).arg(*why);
            return false;
        }
        if (entries.contains(line.key)) {
            *why = QStringLiteral("line %1: %2 is given twice").arg(line.number).arg(line.key);
            return false;
        }
        // The line number travels with the value so that ReadTls and ReadUsers can still name the
        // line.
        entries[line.key] = {line.number, *value};
    }
    return true;
}

bool ReadTls(const std::map<QString, std::pair<int, QString>> &entries, const QDir &dir,
             WebConfig &config, QString *why) {
    for (const auto &[key, entry] : entries) {
        const auto &[number, value] = entry;
        // Relative names are resolved against the configuration's own directory, not the working
        // directory; absolute names stay as they are.
        if (key == QLatin1String("cert_file"))
            config.certFile = dir.absoluteFilePath(value);
        else if (key == QLatin1String("key_file"))
            config.keyFile = dir.absoluteFilePath(value);
        else if (key == QLatin1String("min_version") &&
                 (value == QLatin1String("TLS12") || value == QLatin1String("TLS13")))
            config.minTls = value == QLatin1String("TLS13") ? TLS1_3_VERSION : TLS1_2_VERSION;
        else {
            *why = QStringLiteral("line %1: tls_server_config takes cert_file, key_file and "
                                  "min_version (TLS12 or TLS13), not %2: %3")
                       .arg(number)
                       .arg(key, value.left(40));
            return false;
        }
    }
    // Reached only when the section is present. Without it both names stay empty and Tls() is
    // false.
    if (config.certFile.isEmpty() || config.keyFile.isEmpty()) {
        *why = QStringLiteral("tls_server_config needs both cert_file and key_file");
        return false;
    }
    // Only the key's mode is checked: the certificate is sent to every client anyway.
    if (OpenToOthers(config.keyFile)) {
        *why = QStringLiteral("the key file %1 may be read by others: chmod o-rwx it")
                   .arg(config.keyFile);
        return false;
    }
    return true;
}

// The map hands out users in order of name, so with several bad entries the one reported need not
// be the topmost in the file.
bool ReadUsers(const std::map<QString, std::pair<int, QString>> &entries, WebConfig &config,
               QString *why) {
    for (const auto &[user, entry] : entries) {
        const std::string hash = entry.second.toStdString();
        // Never the value itself in the message: it may be the password.
        if (!IsBcryptHash(hash)) {
            *why = QStringLiteral("line %1: the password of %2 is not a bcrypt hash (a clear "
                                  "password is refused): make one with htpasswd -nBC 10 %2")
                       .arg(entry.first)
                       .arg(user);
            return false;
        }
        // Basic authentication sends name:password and splits it at the first colon, so a name
        // holding one could not be told from the password.
        if (user.isEmpty() || user.contains(u':')) {
            *why = QStringLiteral("line %1: a user's name is not empty and has no ':'")
                       .arg(entry.first);
            return false;
        }
        config.users[user.toStdString()] = hash;
    }
    return true;
}

std::optional<WebConfig> Parse(const QString &text, const QDir &dir, QString *why) {
    const auto lines = Lines(text, why);
    if (!lines)
        return std::nullopt;
    WebConfig config;
    std::set<QString> seen;
    // Section moves at past the head and its entries, at least one line each time, so the loop
    // ends.
    for (size_t at = 0; at < lines->size();) {
        const Line &line = (*lines)[at];
        const QString name = line.key;
        // The indent test concerns the file's first entry: Section takes all later indented lines
        // itself.
        if (line.indent != 0 || (name != QLatin1String("tls_server_config") &&
                                 name != QLatin1String("basic_auth_users"))) {
            *why = QStringLiteral("line %1: %2 is not taken here (tls_server_config and "
                                  "basic_auth_users are)")
                       .arg(line.number)
                       .arg(name);
            return std::nullopt;
        }
        if (!seen.insert(name).second) {
            *why = QStringLiteral("line %1: %2 is given twice").arg(line.number).arg(name);
            return std::nullopt;
        }
        std::map<QString, std::pair<int, QString>> entries;
        if (!Section(*lines, at, name, entries, why))
            return std::nullopt;
        const bool ok = name == QLatin1String("tls_server_config")
                            ? ReadTls(entries, dir, config, why)
                            : ReadUsers(entries, config, why);
        if (!ok)
            return std::nullopt;
    }
    return config;
}

// Takes the earliest queued error and drops the rest, so that a later failure does not report a
// stale one.
QString OpenSslError() {
    char text[256] = {};
    ERR_error_string_n(ERR_get_error(), text, sizeof text);
    ERR_clear_error();
    return QString::fromLatin1(text);
}

} // namespace

std::optional<WebConfig> ReadWebConfig(const QString &file, QString *why) {
    QFile input(file);
    if (!input.open(QIODevice::ReadOnly)) {
        *why = QStringLiteral("the web configuration %1 cannot be read: %2")
                   .arg(file, input.errorString());
        return std::nullopt;
    }
    if (OpenToOthers(file)) {
        *why = QStringLiteral("the web configuration %1 may be read by others: chmod o-rwx it "
                              "(its users' hashes are secrets too)")
                   .arg(file);
        return std::nullopt;
    }
    // One byte over the limit is asked for, to tell a full file from one too long: 65536 bytes
    // pass, 65537 do not.
    const QByteArray bytes = input.read(MaxConfigBytes + 1);
    if (bytes.size() > MaxConfigBytes) {
        *why = QStringLiteral("the web configuration %1 is longer than %2 bytes")
                   .arg(file)
                   .arg(MaxConfigBytes);
        return std::nullopt;
    }
    QString reason;
    auto config = Parse(QString::fromUtf8(bytes), QFileInfo(file).absoluteDir(), &reason);
    if (!config)
        *why = QStringLiteral("the web configuration %1: %2").arg(file, reason);
    return config;
}

std::shared_ptr<SSL_CTX> MakeTlsContext(const WebConfig &config, QString *why) {
    // The deleter frees the context on every early return below, and otherwise when its last
    // holder lets go.
    std::shared_ptr<SSL_CTX> context(SSL_CTX_new(TLS_server_method()), SSL_CTX_free);
    if (!context) {
        *why = QStringLiteral("TLS cannot start: ") + OpenSslError();
        return nullptr;
    }
    // Sets only the lower bound, so TLS 1.3 can still be negotiated when the minimum is TLS 1.2.
    SSL_CTX_set_min_proto_version(context.get(), config.minTls);
    SSL_CTX_set_options(context.get(), SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE);
    // Writes on a non-blocking socket go on from where a short one stopped.
    SSL_CTX_set_mode(context.get(),
                     SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    const QByteArray cert = QFile::encodeName(config.certFile);
    const QByteArray key = QFile::encodeName(config.keyFile);
    if (SSL_CTX_use_certificate_chain_file(context.get(), cert.constData()) != 1) {
        *why = QStringLiteral("the certificate %1 cannot be used: %2")
                   .arg(config.certFile, OpenSslError());
        return nullptr;
    }
    // Loaded after the certificate, because the check compares the key with the certificate
    // already in the context.
    if (SSL_CTX_use_PrivateKey_file(context.get(), key.constData(), SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_check_private_key(context.get()) != 1) {
        *why = QStringLiteral("the key %1 cannot be used with %2: %3")
                   .arg(config.keyFile, config.certFile, OpenSslError());
        return nullptr;
    }
    return context;
}

} // namespace kestrane::station
