// The table of kestrane-station's jobs: each job's name, summary, options and run function.
// main dispatches through it and the help lists it.

#include "station/cli/command_line.h"
#include "station/cli/instance_job.h"
#include "station/line/dashboard_job.h"
#include "station/line/ledger_jobs.h"
#include "station/machine/inventory_jobs.h"
#include "station/run/device_jobs.h"

namespace kestrane::station {

namespace {

const std::vector<ExitCode> DeviceExits{
    ExitOk,           ExitSomeFailed,    ExitUsage,       ExitPortError,
    ExitTimeout,      ExitDuplicate,     ExitNoKey,       ExitKeyMismatch,
    ExitUploadFailed, ExitWorkbookError, ExitLedgerError, ExitLogError,
    ExitInterrupted,  ExitOutputError,   ExitKeyRefused,  ExitKekError};
const std::vector<ExitCode> LedgerExits{ExitOk,          ExitUsage,       ExitWorkbookError,
                                        ExitLedgerError, ExitOutputError, ExitKekError};

const QString UriHelp = QStringLiteral(R"(
URI is a libpq connection URI or key=value text, e.g. postgresql://station@db.example/kestrane
or "host=/run/postgresql dbname=kestrane". It must not hold a password: libpq reads it from
~/.pgpass, PGPASSFILE or PGPASSWORD (or uses a client certificate; sslmode=verify-full asks
for TLS with a checked server).
)");

const QString LedgerFooter = UriHelp + QStringLiteral(R"(
An import checks the whole workbook first: when any row is bad (a CPU ID that is not hex
digits or comes twice, a key that is not 64 hex digits or is given to two devices, also
counting the keys the ledger holds), every bad row is listed and nothing is taken. Otherwise
the whole file goes in, in one transaction; rows the ledger holds already are left alone.

An export writes at most 4998 IDs per workbook (rows 2 to 4999): FILE first, then
NAME-2.xlsx, NAME-3.xlsx, ... beside it (NAME being FILE without ".xlsx").
)");

const QString DashboardFooter = UriHelp + QStringLiteral(R"(
The dashboard serves GET / (the page), /dashboard.js, /dashboard.css and /api/figures
(?since=TIME&until=TIME, ISO 8601; by default the current shift, or the current day
without --shifts) until SIGINT or SIGTERM. It answers only requests naming it by a
loopback name, its listen address or a name given with --allow-host (others get 421).
Without --web-config the page has no login: on an address other than a loopback one,
everyone who reaches it sees the figures. Give it a role that may only read the ledger.
)");

const QString SlotsFooter = QStringLiteral(R"(
Ports may be named as fixture slots, which stay with a place on the fixture whatever adapter
sits there: --slot NAME=PATH (or a line NAME=PATH of the --slots file) runs the job on PATH as
--port PATH would, and each result of that port carries "slot":NAME (--json and --log; the
plain line keeps its six fields). A --port naming a slot's PATH is that slot. Give PATH as a
/dev/serial/by-path link: it names the hub's socket, and is kept as given, not resolved.
)");

OwnOption Workbook(const QString &description) {
    return {QStringLiteral("workbook"), description, QStringLiteral("FILE"), {}};
}

std::vector<JobEntry> MachineJobs() {
    return {
        {QStringLiteral("ports"),
         QStringLiteral("list the machine's serial ports without opening any"),
         {},
         OptJson | OptRoot,
         {},
         {},
         {},
         QStringLiteral("\nEach port: name, device, /dev/serial/by-id and by-path names, driver, "
                        "USB vendor:product,\nserial number, manufacturer and product, and "
                        "whether this user may open it (if not:\nwhy, and the fix).\n"),
         {ExitOk, ExitUsage, ExitOutputError},
         RunPortsJob},
        {QStringLiteral("doctor"),
         QStringLiteral("what stops a station on this machine, with the fix"),
         QStringLiteral("[--workbook FILE]"),
         OptJson | OptRoot,
         {Workbook(QStringLiteral("Also check that FILE can be written."))},
         {},
         {},
         QStringLiteral(
             "\nChecks: ports this user may not open, ModemManager running, brltty "
             "installed, an FTDI\nadapter's latency timer above 1 ms, the workbook's "
             "folder not writable,\na station service writing keys from the ledger without a "
             "key-encryption key.\n"),
         {ExitOk, ExitUsage, ExitDoctorBlocked, ExitOutputError},
         RunDoctorJob},
        {QStringLiteral("run-instance"),
         QStringLiteral("run the job of service instance NAME from /etc/kestrane/NAME.conf"),
         QStringLiteral("NAME"),
         OptRoot,
         {},
         QStringLiteral("NAME"),
         QStringLiteral("The instance: kestrane-station@NAME reads /etc/kestrane/NAME.conf."),
         QStringLiteral(R"(
What the service unit kestrane-station@NAME starts. The configuration is read here, never
into the environment first, and refused (exit 2) when the file or a folder above it may be
changed by another user than root; when it sets a name that changes how programs are loaded
or run (LD_*, MALLOC_*, GLIBC_*, QT_*, P11_KIT*, OPENSSL_*, GCONV_PATH, PATH, HOME, TMPDIR
and the like) or any other name that is not a setting of the station or libpq's PG* (never
PGPASSWORD), SOFTHSM2_CONF, TZ, LANG, LC_* or QT_LOGGING_RULES; or when the log or the
record job's workbook would be written into the ledger's password file, the token's PIN
file or folder, or /etc/kestrane. PORTS and OPTIONS are split at blanks, never expanded.
)"),
         DeviceExits,
         RunInstanceJob},
    };
}

std::vector<JobEntry> DeviceJobs() {
    const OwnOption pace{
        QStringLiteral("pace"),
        QStringLiteral("standard (a pause before every packet) or fast (each packet as soon as "
                       "the last one is acknowledged; the boot loader must answer every block "
                       "with ACK or NAK)."),
        QStringLiteral("PACE"), QStringLiteral("standard")};
    const OwnOption eraseWait{
        QStringLiteral("erase-wait"),
        QStringLiteral("Seconds the boot loader may take to answer the first block, which it "
                       "answers after erasing the flash (10; at most %1).")
            .arg(MaxEraseWaitS),
        QStringLiteral("S"), QStringLiteral("10")};
    const OwnOption create{QStringLiteral("create"),
                           QStringLiteral("Create the workbook when it does not exist."),
                           {},
                           {}};
    const OwnOption keys{QStringLiteral("keys"),
                         QStringLiteral("Key workbook (CPU ID, key)."),
                         QStringLiteral("FILE"),
                         {}};
    const auto entry = [](const char *name, const char *summary, const char *synopsis,
                          unsigned common, std::vector<OwnOption> own) {
        return JobEntry{QLatin1String(name),
                        QLatin1String(summary),
                        QLatin1String(synopsis),
                        DeviceRunOptions | common,
                        std::move(own),
                        {},
                        {},
                        SlotsFooter,
                        DeviceExits,
                        RunDeviceJob};
    };
    std::vector<JobEntry> jobs{
        entry("read-id", "read the device's CPU ID", "--port P [--ledger URI]", 0, {}),
        entry("record", "record the CPU ID in a workbook or in the device ledger",
              "--port P (--workbook FILE [--create] | --ledger URI)", 0,
              {Workbook(QStringLiteral("CPU ID workbook to record into.")), create}),
        entry("write-key", "write the device's key from a key workbook or the device ledger",
              "--port P (--keys FILE | --ledger URI [--kek URI])", OptKek, {keys}),
        entry("upload", "upload a firmware image to the boot loader",
              "--port P [--ledger URI] [--pace standard|fast] [--erase-wait S] FILE", 0,
              {pace, eraseWait}),
    };
    jobs.back().positional = QStringLiteral("FILE");
    jobs.back().positionalHelp = QStringLiteral("Firmware image.");
    return jobs;
}

std::vector<JobEntry> LedgerJobs() {
    const auto entry = [](const char *name, const char *summary, const char *synopsis,
                          int (*run)(const Invocation &)) {
        return JobEntry{QLatin1String(name),
                        QLatin1String(summary),
                        QLatin1String(synopsis),
                        OptJson | OptLedger,
                        {},
                        {},
                        {},
                        LedgerFooter,
                        LedgerExits,
                        run};
    };
    std::vector<JobEntry> jobs{
        entry("ledger init", "create the ledger's tables, or upgrade an older ledger",
              "--ledger URI", RunLedgerInit),
        entry("ledger import-ids", "add the CPU IDs of a CPU ID workbook as recorded devices",
              "WORKBOOK --ledger URI", RunLedgerImportIds),
        entry("ledger import-keys", "add the keys of a key workbook (CPU ID, 64 hex digits)",
              "WORKBOOK --ledger URI", RunLedgerImportKeys),
        entry("ledger export", "write every recorded CPU ID, sorted, as CPU ID workbooks",
              "--workbook FILE --ledger URI", RunLedgerExport),
        entry("ledger report",
              "counts, the line's figures over a shift; devices without a verified key",
              "--ledger URI [--since T] [--until T] [--shifts ...] [--xlsx FILE]", RunLedgerReport),
        entry("ledger dashboard", "the line's figures on a web page that refreshes itself",
              "--ledger URI [--listen ADDR:PORT] [--shifts HH:MM,...] [--refresh S] [--allow-host "
              "NAME]... [--web-config FILE]",
              RunLedgerDashboard),
    };
    // A key rests wrapped by the line's key-encryption key when init and imports are given it.
    for (JobEntry *job : {&jobs[0], &jobs[2]}) {
        job->common |= OptKek;
        job->synopsis += QStringLiteral(" [--kek URI]");
    }
    for (JobEntry &job : jobs)
        if (job.synopsis.startsWith(QStringLiteral("WORKBOOK"))) {
            job.positional = QStringLiteral("WORKBOOK");
            job.positionalHelp = QStringLiteral("The workbook to import.");
        }
    jobs[3].own.push_back(Workbook(QStringLiteral("The first workbook the export writes.")));
    // The current shift's figures unless a window is given, in the report and on the page.
    const OwnOption shifts{
        QStringLiteral("shifts"),
        QStringLiteral("Local start times of the shifts, as 06:00,14:00,22:00: the figures are "
                       "of the current shift (without: of the current day)."),
        QStringLiteral("HH:MM,..."),
        {}};
    jobs[4].own = {
        {QStringLiteral("since"),
         QStringLiteral("Figures from this time: 2026-12-18T06:00:00Z, with an offset, or local "
                        "(2026-12-18T06:00, 2026-12-18); until now when --until is not given."),
         QStringLiteral("TIME"),
         {}},
        {QStringLiteral("until"),
         QStringLiteral("Figures until this time (not included)."),
         QStringLiteral("TIME"),
         {}},
        shifts,
        {QStringLiteral("xlsx"),
         QStringLiteral("Also write the figures as a shift report workbook."),
         QStringLiteral("FILE"),
         {}},
    };
    JobEntry &dashboard = jobs.back();
    dashboard.own = {
        {QStringLiteral("listen"),
         QStringLiteral("Address and port to serve on: IPv4, or IPv6 in brackets ([::1]:8080); "
                        "port 0 takes a free one (%1).")
             .arg(QLatin1String(DefaultListen)),
         QStringLiteral("ADDR:PORT"), QLatin1String(DefaultListen)},
        shifts,
        {QStringLiteral("refresh"),
         QStringLiteral("Seconds between the page's updates (%1).").arg(DefaultRefreshS),
         QStringLiteral("S"), QString::number(DefaultRefreshS)},
        {QStringLiteral("allow-host"),
         QStringLiteral("A name the page may be reached by, beyond this machine's loopback "
                        "names and the listen address (repeatable)."),
         QStringLiteral("NAME"),
         {}},
        {QStringLiteral("web-config"),
         QStringLiteral("TLS and logins in the Prometheus exporters' form "
                        "(tls_server_config, basic_auth_users), read at start."),
         QStringLiteral("FILE"),
         {}},
    };
    dashboard.footer = DashboardFooter;
    dashboard.exits = {ExitOk, ExitUsage, ExitOutputError, ExitListenError};
    return jobs;
}

} // namespace

const std::vector<JobEntry> &JobTable() {
    static const std::vector<JobEntry> table = [] {
        std::vector<JobEntry> jobs = MachineJobs();
        for (auto part : {DeviceJobs(), LedgerJobs()})
            jobs.insert(jobs.end(), part.begin(), part.end());
        return jobs;
    }();
    return table;
}

} // namespace kestrane::station
