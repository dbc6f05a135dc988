/*
 * Turns the text of --listen into a numeric host, a port and a loopback flag, and such an address
 * back into a URL. ParseListenAddress splits off the port, strips the brackets and leaves the rest
 * to ReadAddress; the first failure ends it with the reason in why. No name is looked up:
 * "localhost" is simply replaced.
 */
#include "dashboard/listen_address.h"

#include <arpa/inet.h>
#include <netinet/in.h>

namespace kestrane::station {

namespace {

// The address in its usual form and whether it is a loopback one; nullopt when text is no
// IP address. inet_pton takes IPv4 in full dotted form only (not "127.1").
std::optional<std::pair<QString, bool>> ReadAddress(const QString &text, bool v6) {
    const QByteArray bytes = text.toLatin1();
    char canonical[INET6_ADDRSTRLEN] = {};
    if (v6) {
        in6_addr address{};
        if (::inet_pton(AF_INET6, bytes.constData(), &address) != 1)
            return std::nullopt;
        ::inet_ntop(AF_INET6, &address, canonical, sizeof canonical);
        const bool mappedLoopback = IN6_IS_ADDR_V4MAPPED(&address) && address.s6_addr[12] == 127;
        return std::pair{QString::fromLatin1(canonical),
                         IN6_IS_ADDR_LOOPBACK(&address) || mappedLoopback};
    }
    in_addr address{};
    if (::inet_pton(AF_INET, bytes.constData(), &address) != 1)
        return std::nullopt;
    ::inet_ntop(AF_INET, &address, canonical, sizeof canonical);
    return std::pair{QString::fromLatin1(canonical), (ntohl(address.s_addr) >> 24) == 127};
}

} // namespace

QString ListenAddress::Url(quint16 boundPort, bool tls) const {
    const QString host = this->host.contains(u':') ? u'[' + this->host + u']' : this->host;
    return QStringLiteral("%1://%2:%3/")
        .arg(QLatin1String(tls ? "https" : "http"), host)
        .arg(boundPort);
}

std::optional<ListenAddress> ParseListenAddress(const QString &text, QString *why) {
    // The last colon, as an IPv6 address has its own: "[::1]:8080" splits into "[::1]" and "8080".
    const qsizetype colon = text.lastIndexOf(u':');
    QString host = text.left(colon);
    const QString portText = text.mid(colon + 1);
    bool ok = false;
    const uint port = portText.toUInt(&ok);
    // An empty port fails toUInt, so front() is not reached on empty text. The digit test refuses
    // a leading sign or space, which toUInt would take.
    if (colon < 0 || !ok || port > 65535 || !portText.front().isDigit()) {
        *why = QStringLiteral("'%1' is not ADDR:PORT (a port from 0 to 65535)").arg(text);
        return std::nullopt;
    }
    // An IPv6 address goes in brackets, or "::1:8080" would leave the port in doubt.
    const bool v6 = host.startsWith(u'[') && host.endsWith(u']');
    if (v6)
        host = host.mid(1, host.size() - 2);
    if (host == QLatin1String("localhost"))
        host = QStringLiteral("127.0.0.1");
    const auto address = ReadAddress(host, v6);
    if (!address) {
        *why = QStringLiteral("'%1' is not an IP address (an IPv6 address goes in brackets: "
                              "[::1]:8080)")
                   .arg(text.left(colon));
        return std::nullopt;
    }
    // The host is kept in inet_ntop's form: "[0:0:0:0:0:0:0:1]:80" gives "::1".
    return ListenAddress{address->first, quint16(port), address->second};
}

} // namespace kestrane::station
