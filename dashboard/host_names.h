#pragma once
// The names the dashboard answers to. A browser sends the name it resolved as Host; a page of
// another site whose name an attacker points at this machine (DNS rebinding) sends that
// site's name, so a request naming anything else gets nothing of the figures.

#include "dashboard/listen_address.h"

#include <QStringList>

#include <set>
#include <string>

namespace kestrane::station {

class HostNames {
public:
    // The loopback names and addresses, the listen address (and this machine's addresses
    // when it is a wildcard one), and the names of allowed (--allow-host).
    HostNames(const ListenAddress &listen, const QStringList &allowed);
    HostNames(const std::set<std::string> &addresses, const QStringList &allowed);

    // True when host, a Host header's value (name or address, with or without a port; an
    // IPv6 address in brackets), is one of these names.
    bool Allows(const std::string &host) const;

private:
    std::set<std::string> addresses_; // canonical text
    std::set<std::string> names_;     // lower case, no final dot
};

// A name given to --allow-host: a DNS name or an IP address; false when it is neither.
bool ValidHostName(const QString &name);

} // namespace kestrane::station
