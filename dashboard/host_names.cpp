/*
 * Decides whether a Host header names this dashboard. The constructors gather addresses in
 * inet_ntop's text and names in lower case; Allows takes the port or brackets off and brings the
 * rest to the same form, so different spellings of one host compare equal. Loopback addresses and
 * localhost pass without being in either set.
 */
#include "dashboard/host_names.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <QRegularExpression>

#include <algorithm>
#include <optional>

namespace kestrane::station {

namespace {

// An IP address's canonical text and whether it is a loopback one; nullopt for a name.
std::optional<std::pair<std::string, bool>> Address(const std::string &text) {
    char canonical[INET6_ADDRSTRLEN] = {};
    in_addr v4{};
    if (::inet_pton(AF_INET, text.c_str(), &v4) == 1) {
        ::inet_ntop(AF_INET, &v4, canonical, sizeof canonical);
        return std::pair{std::string(canonical), (ntohl(v4.s_addr) >> 24) == 127};
    }
    in6_addr v6{};
    if (::inet_pton(AF_INET6, text.c_str(), &v6) == 1) {
        ::inet_ntop(AF_INET6, &v6, canonical, sizeof canonical);
        const bool mapped = IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
        return std::pair{std::string(canonical), IN6_IS_ADDR_LOOPBACK(&v6) || mapped};
    }
    return std::nullopt;
}

std::string Lower(std::string text) {
    // Changes ASCII letters alone, whatever the locale; "Host.Example." comes out as
    // "host.example".
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return char(c >= 'A' && c <= 'Z' ? c + 32 : c); });
    if (!text.empty() && text.back() == '.')
        text.pop_back();
    return text;
}

// The addresses of this machine's interfaces, for a listener on every one of them.
std::set<std::string> MachineAddresses() {
    std::set<std::string> addresses;
    ifaddrs *list = nullptr;
    if (::getifaddrs(&list) != 0)
        return addresses;
    for (const ifaddrs *entry = list; entry; entry = entry->ifa_next) {
        // getifaddrs lists interfaces without an address too, with a null pointer here.
        if (!entry->ifa_addr)
            continue;
        char text[INET6_ADDRSTRLEN] = {};
        if (entry->ifa_addr->sa_family == AF_INET)
            ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in *>(entry->ifa_addr)->sin_addr,
                        text, sizeof text);
        else if (entry->ifa_addr->sa_family == AF_INET6)
            ::inet_ntop(AF_INET6,
                        &reinterpret_cast<const sockaddr_in6 *>(entry->ifa_addr)->sin6_addr, text,
                        sizeof text);
        // Still empty for an address family other than the two above.
        if (text[0])
            addresses.insert(text);
    }
    ::freeifaddrs(list);
    return addresses;
}

std::set<std::string> ListenAddresses(const ListenAddress &listen) {
    const bool wildcard =
        listen.host == QLatin1String("0.0.0.0") || listen.host == QLatin1String("::");
    std::set<std::string> addresses = wildcard ? MachineAddresses() : std::set<std::string>{};
    // Also what is left to answer to when the interfaces could not be listed.
    addresses.insert(listen.host.toStdString());
    return addresses;
}

} // namespace

HostNames::HostNames(const ListenAddress &listen, const QStringList &allowed)
    : HostNames(ListenAddresses(listen), allowed) {}

HostNames::HostNames(const std::set<std::string> &addresses, const QStringList &allowed) {
    // An entry that is no IP address is dropped here, while the loop over allowed keeps it as a
    // name.
    for (const std::string &address : addresses)
        if (const auto canonical = Address(address))
            addresses_.insert(canonical->first);
    for (const QString &name : allowed) {
        const std::string text = Lower(name.toStdString());
        if (const auto canonical = Address(text))
            addresses_.insert(canonical->first);
        else
            names_.insert(text);
    }
}

bool HostNames::Allows(const std::string &host) const {
    std::string name;
    if (!host.empty() && host.front() == '[') {
        const size_t end = host.find(']');
        if (end == std::string::npos)
            return false;
        // For "[::1]:8080" end is 4, which leaves "::1".
        name = host.substr(1, end - 1);
    } else {
        // Without a colon find gives npos, and substr takes the whole text.
        name = host.substr(0, host.find(':'));
    }
    if (const auto address = Address(name))
        return address->second || addresses_.contains(address->first);
    name = Lower(name);
    // Browsers resolve localhost and its subdomains to loopback themselves.
    const std::string localhost = "localhost";
    // The dot in the suffix lets "app.localhost" pass but not "mylocalhost".
    if (name == localhost || name.ends_with('.' + localhost))
        return true;
    return names_.contains(name);
}

bool ValidHostName(const QString &name) {
    // Labels of 1 to 63 letters, digits and hyphens (1 + 61 + 1), with no hyphen at either end;
    // the lookahead holds the whole to 253 characters before an optional final dot.
    static const QRegularExpression dns(QStringLiteral(
        R"(^(?=.{1,253}\.?$)([A-Za-z0-9]([A-Za-z0-9-]{0,61}[A-Za-z0-9])?)(\.[A-Za-z0-9]([A-Za-z0-9-]{0,61}[A-Za-z0-9])?)*\.?$)"));
    return Address(name.toStdString()).has_value() || dns.match(name).hasMatch();
}

} // namespace kestrane::station
