#pragma once
// What stops a station on this machine, each with its fix: ports this user may not open,
// programs that grab serial adapters (ModemManager, brltty), FTDI adapters that hold bytes
// back for their latency timer, a workbook folder that cannot be written.

#include <QList>
#include <QString>

namespace kestrane::station {

struct Finding {
    QString check;         // stable lowercase word: port_group, modemmanager, brltty, ...
    bool blocking = false; // a station cannot work until it is fixed (else advice)
    QString port;          // the port it concerns, empty for the machine
    QString message;       // what is wrong, for people
    QString fix;           // what to do about it
};

struct DoctorOptions {
    QString root = QStringLiteral("/"); // a prepared tree in tests
    QString workbook; // the CPU ID workbook the station will write; empty: not checked
};

// The findings in a fixed order: ports, programs, adapters, workbook. Empty when all is well.
QList<Finding> RunDoctorChecks(const DoctorOptions &options);

bool AnyBlocking(const QList<Finding> &findings);

} // namespace kestrane::station
