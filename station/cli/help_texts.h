#pragma once
// The prose of kestrane-station's help: what is longer than a line, kept apart from the job
// table (job_table.cpp) so that the table reads as a table and the prose as prose. Text that
// names a value another room owns takes it as an argument: the help stays in step with it.

#include <QString>

namespace kestrane::station::help {

// What a job's help says after its options.
QString PortsFooter();
QString DoctorFooter();
QString RunInstanceFooter();
QString SlotsFooter();
QString LedgerFooter();
QString DashboardFooter();

// The options jobs share (command_line.cpp).
QString Slot();
QString Slots();
QString Station();
QString Loop();
QString Ledger();
QString LedgerWait();
QString Kek();

// Options of one job.
QString Pace();
QString EraseWait(int maxSeconds);
QString Since();
QString Shifts();
QString Listen(const QString &defaultListen);
QString AllowHost();
QString WebConfig();

} // namespace kestrane::station::help
