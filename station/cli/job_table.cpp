// The table of kestrane-station's jobs: each job one declaration of its name, run function,
// options, summary and help. main dispatches through it and the help lists it; the help's
// prose is in help_texts.cpp.

#include "station/cli/command_line.h"
#include "station/cli/help_texts.h"
#include "station/cli/instance_job.h"
#include "station/line/dashboard_job.h"
#include "station/line/ledger_jobs.h"
#include "station/machine/inventory_jobs.h"
#include "station/run/device_jobs.h"

namespace kestrane::station {

namespace {

using namespace Qt::StringLiterals;

// Shared by the four jobs that run RunDeviceJob and by run-instance. It is one list for all of
// them, so a job may list a result it has little cause to give: read-id takes no key workbook and
// still lists ExitNoKey. A status added for the device jobs belongs here, so that their entries
// stay alike.
const std::vector<ExitCode> DeviceExits{
    ExitOk,           ExitSomeFailed,    ExitUsage,       ExitPortError,
    ExitTimeout,      ExitDuplicate,     ExitNoKey,       ExitKeyMismatch,
    ExitUploadFailed, ExitWorkbookError, ExitLedgerError, ExitLogError,
    ExitInterrupted,  ExitOutputError,   ExitKeyRefused,  ExitKekError};
// Shared by the five ledger jobs other than the dashboard. ExitKekError is in it for ledger init
// and ledger import-keys, which take --kek; the export, the report and import-ids carry it along
// with the shared list.
const std::vector<ExitCode> LedgerExits{ExitOk,          ExitUsage,       ExitWorkbookError,
                                        ExitLedgerError, ExitOutputError, ExitKekError};
// The dashboard has a list of its own because it listens on an address: ExitListenError stands in
// no other list here.
const std::vector<ExitCode> DashboardExits{ExitOk, ExitUsage, ExitOutputError, ExitListenError};

// What the ledger's jobs take; init and import-keys take --kek too: a key rests wrapped by the
// line's key-encryption key when they are given it.
constexpr unsigned LedgerOptions = OptJson | OptLedger;

// The description is an argument because the same option means different things: doctor only
// checks the file, record writes CPU IDs into it, and the export starts its output with it. The
// option's name and the word for its value are kept here, so the three jobs cannot drift apart in
// them.
OwnOption Workbook(const QString &description) {
    return {.name = u"workbook"_s, .description = description, .valueName = u"FILE"_s};
}

// The current shift's figures unless a window is given, in the report and on the page.
OwnOption Shifts() {
    // The report and the dashboard both take the option from here, so its name, value format and
    // help agree. In this file a plain Shifts() is this declaration, and the prose needs the
    // qualified help::Shifts().
    return {.name = u"shifts"_s, .description = help::Shifts(), .valueName = u"HH:MM,..."_s};
}

// Builds the whole table afresh on each call, help prose included, which is why JobTable calls it
// once and keeps the result. Four entries share RunDeviceJob, so that function has to learn from
// the call, and not from the entry's function, which job it runs. The option names are also
// written out in InstanceArguments (--pace, --keys, --workbook, --refresh and others): a name
// changed here must be changed there, or a service instance will pass an option its job no longer
// declares.
std::vector<JobEntry> Jobs() {
    // Designated initializers must follow the order in which JobEntry declares its fields, so a
    // new field has to be set at its own place in each entry; a field left out keeps its default.
    // Where a limit or default comes from a constant, the help takes it from the same one:
    // DefaultRefreshS gives both the number in the description and the default value of --refresh.
    return {
        {.name = u"ports"_s,
         .run = RunPortsJob,
         .common = OptJson | OptRoot,
         .summary = u"list the machine's serial ports without opening any"_s,
         .footer = help::PortsFooter(),
         .exits = {ExitOk, ExitUsage, ExitOutputError}},
        {.name = u"doctor"_s,
         .run = RunDoctorJob,
         .common = OptJson | OptRoot,
         .own = {Workbook(u"Also check that FILE can be written."_s)},
         .summary = u"what stops a station on this machine, with the fix"_s,
         .synopsis = u"[--workbook FILE]"_s,
         .footer = help::DoctorFooter(),
         .exits = {ExitOk, ExitUsage, ExitDoctorBlocked, ExitOutputError}},
        {.name = u"run-instance"_s,
         .run = RunInstanceJob,
         .common = OptRoot,
         .positional = u"NAME"_s,
         .positionalHelp = u"The instance: kestrane-station@NAME reads /etc/kestrane/NAME.conf."_s,
         .summary = u"run the job of service instance NAME from /etc/kestrane/NAME.conf"_s,
         .synopsis = u"NAME"_s,
         .footer = help::RunInstanceFooter(),
         .exits = DeviceExits},
        {.name = u"read-id"_s,
         .run = RunDeviceJob,
         .common = DeviceRunOptions,
         .summary = u"read the device's CPU ID"_s,
         .synopsis = u"--port P [--ledger URI]"_s,
         .footer = help::SlotsFooter(),
         .exits = DeviceExits},
        {.name = u"record"_s,
         .run = RunDeviceJob,
         .common = DeviceRunOptions,
         .own = {Workbook(u"CPU ID workbook to record into."_s),
                 {.name = u"create"_s,
                  .description = u"Create the workbook when it does not exist."_s}},
         .summary = u"record the CPU ID in a workbook or in the device ledger"_s,
         .synopsis = u"--port P (--workbook FILE [--create] | --ledger URI)"_s,
         .footer = help::SlotsFooter(),
         .exits = DeviceExits},
        {.name = u"write-key"_s,
         .run = RunDeviceJob,
         .common = DeviceRunOptions | OptKek,
         .own = {{.name = u"keys"_s,
                  .description = u"Key workbook (CPU ID, key)."_s,
                  .valueName = u"FILE"_s}},
         .summary = u"write the device's key from a key workbook or the device ledger"_s,
         .synopsis = u"--port P (--keys FILE | --ledger URI [--kek URI])"_s,
         .footer = help::SlotsFooter(),
         .exits = DeviceExits},
        {.name = u"upload"_s,
         .run = RunDeviceJob,
         .common = DeviceRunOptions,
         .own = {{.name = u"pace"_s,
                  .description = help::Pace(),
                  .valueName = u"PACE"_s,
                  .defaultValue = u"standard"_s},
                 {.name = u"erase-wait"_s,
                  .description = help::EraseWait(MaxEraseWaitS),
                  .valueName = u"S"_s,
                  .defaultValue = u"10"_s}},
         .positional = u"FILE"_s,
         .positionalHelp = u"Firmware image."_s,
         .summary = u"upload a firmware image to the boot loader"_s,
         .synopsis = u"--port P [--ledger URI] [--pace standard|fast] [--erase-wait S] FILE"_s,
         .footer = help::SlotsFooter(),
         .exits = DeviceExits},
        {.name = u"ledger init"_s,
         .run = RunLedgerInit,
         .common = LedgerOptions | OptKek,
         .summary = u"create the ledger's tables, or upgrade an older ledger"_s,
         .synopsis = u"--ledger URI [--kek URI]"_s,
         .footer = help::LedgerFooter(),
         .exits = LedgerExits},
        {.name = u"ledger import-ids"_s,
         .run = RunLedgerImportIds,
         .common = LedgerOptions,
         .positional = u"WORKBOOK"_s,
         .positionalHelp = u"The workbook to import."_s,
         .summary = u"add the CPU IDs of a CPU ID workbook as recorded devices"_s,
         .synopsis = u"WORKBOOK --ledger URI"_s,
         .footer = help::LedgerFooter(),
         .exits = LedgerExits},
        {.name = u"ledger import-keys"_s,
         .run = RunLedgerImportKeys,
         .common = LedgerOptions | OptKek,
         .positional = u"WORKBOOK"_s,
         .positionalHelp = u"The workbook to import."_s,
         .summary = u"add the keys of a key workbook (CPU ID, 64 hex digits)"_s,
         .synopsis = u"WORKBOOK --ledger URI [--kek URI]"_s,
         .footer = help::LedgerFooter(),
         .exits = LedgerExits},
        {.name = u"ledger export"_s,
         .run = RunLedgerExport,
         .common = LedgerOptions,
         .own = {Workbook(u"The first workbook the export writes."_s)},
         .summary = u"write every recorded CPU ID, sorted, as CPU ID workbooks"_s,
         .synopsis = u"--workbook FILE --ledger URI"_s,
         .footer = help::LedgerFooter(),
         .exits = LedgerExits},
        {.name = u"ledger report"_s,
         .run = RunLedgerReport,
         .common = LedgerOptions,
         .own = {{.name = u"since"_s, .description = help::Since(), .valueName = u"TIME"_s},
                 {.name = u"until"_s,
                  .description = u"Figures until this time (not included)."_s,
                  .valueName = u"TIME"_s},
                 Shifts(),
                 {.name = u"xlsx"_s,
                  .description = u"Also write the figures as a shift report workbook."_s,
                  .valueName = u"FILE"_s}},
         .summary = u"counts, the line's figures over a shift; devices without a verified key"_s,
         .synopsis = u"--ledger URI [--since T] [--until T] [--shifts ...] [--xlsx FILE]"_s,
         .footer = help::LedgerFooter(),
         .exits = LedgerExits},
        {.name = u"ledger dashboard"_s,
         .run = RunLedgerDashboard,
         .common = LedgerOptions,
         .own =
             {{.name = u"listen"_s,
               .description = help::Listen(QLatin1String(DefaultListen)),
               .valueName = u"ADDR:PORT"_s,
               .defaultValue = QLatin1String(DefaultListen)},
              Shifts(),
              {.name = u"refresh"_s,
               .description = u"Seconds between the page's updates (%1)."_s.arg(DefaultRefreshS),
               .valueName = u"S"_s,
               .defaultValue = QString::number(DefaultRefreshS)},
              {.name = u"allow-host"_s, .description = help::AllowHost(), .valueName = u"NAME"_s},
              {.name = u"web-config"_s, .description = help::WebConfig(), .valueName = u"FILE"_s}},
         .summary = u"the line's figures on a web page that refreshes itself"_s,
         .synopsis = u"--ledger URI [--listen ADDR:PORT] [--shifts HH:MM,...] [--refresh S] "
                     u"[--allow-host NAME]... [--web-config FILE]"_s,
         .footer = help::DashboardFooter(),
         .exits = DashboardExits},
    };
}

} // namespace

// Not to be called while other files' global objects are still being built: the exit lists above
// are globals of this file, and a table made before them would copy lists that do not exist yet.
const std::vector<JobEntry> &JobTable() {
    // Built on the first call and once only, even when threads call together. The table is const
    // and lives until the program ends, so callers may keep references to its entries.
    static const std::vector<JobEntry> table = Jobs();
    return table;
}

} // namespace kestrane::station
