#pragma once
// The dashboard's web configuration (--web-config FILE), in the form Prometheus exporters
// read: TLS's certificate and key, and the users who may log in with their bcrypt hashes.
//
//   tls_server_config:
//     cert_file: dashboard.crt     # relative names are beside FILE
//     key_file: dashboard.key
//     min_version: TLS12           # or TLS13; TLS 1.2 at least in any case
//   basic_auth_users:
//     manager: $2y$10$...          # htpasswd -nBC 10 manager
//
// Read with a strict parser of that small part of YAML (block mappings two levels deep, plain
// or quoted scalars, comments): anything else is refused with its line, never guessed at.

#include <QString>

#include <openssl/ssl.h>

#include <map>
#include <memory>
#include <optional>
#include <string>

namespace kestrane::station {

struct WebConfig {
    QString certFile, keyFile; // both empty: no TLS
    int minTls = TLS1_2_VERSION;
    std::map<std::string, std::string> users; // name to bcrypt hash; empty: no login

    bool Tls() const { return !certFile.isEmpty(); }
};

// The configuration in file; nullopt with why (naming the file, the line and the fix) when it
// cannot be read, may be read or written by others (neither its owner nor its group), is not of the
// form above, holds a password that is not a bcrypt hash, or names a key file others may read.
std::optional<WebConfig> ReadWebConfig(const QString &file, QString *why);

// A TLS context of config's certificate and key (TLS 1.2 at least); null with why.
std::shared_ptr<SSL_CTX> MakeTlsContext(const WebConfig &config, QString *why);

} // namespace kestrane::station
