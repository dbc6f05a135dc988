#pragma once
// The address the dashboard listens on, as --listen gives it: ADDR:PORT with an IPv4
// address, or an IPv6 address in brackets ([::1]:8080).

#include <QString>

#include <optional>

namespace kestrane::station {

struct ListenAddress {
    QString host;  // the address without brackets: "127.0.0.1", "::1"
    quint16 port;  // 0: any free port, which the listener then names
    bool loopback; // only this machine can reach it

    // The page's address for a browser, with the port given (the one bound when port is 0).
    QString Url(quint16 boundPort, bool tls = false) const;
};

// nullopt with why when text is not ADDR:PORT: an IP address (IPv6 in brackets) or
// "localhost", and a port from 0 to 65535.
std::optional<ListenAddress> ParseListenAddress(const QString &text, QString *why);

} // namespace kestrane::station
