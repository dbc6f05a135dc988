#include "inventory_jobs.h"

#include <cstdio>

namespace kestrane::station {

// Placeholders until the inventory of ports and the doctor land.
int RunPortsJob(const QStringList &) {
    std::fputs("kestrane-station: ports: not built yet\n", stderr);
    return 2;
}

int RunDoctorJob(const QStringList &) {
    std::fputs("kestrane-station: doctor: not built yet\n", stderr);
    return 2;
}

} // namespace kestrane::station
