/*
 * Supplies help texts: footers of one or more paragraphs, and short descriptions for single
 * options. Each function returns a fixed text, and only EraseWait and Listen fill in a value from
 * their caller. Limits, defaults and statuses in the other texts are typed by hand, so a change to
 * the behaviour they describe needs a change here too.
 */
#include "station/cli/help_texts.h"

namespace kestrane::station::help {

namespace {

// The raw string starts and ends with a line break, so a footer appended to it, which starts with
// one as well, is set off by a blank line. As an object at namespace scope it may not be built yet
// while another file's static objects are initialized, so the footers using it must not be called
// from there.
const QString UriHelp = QStringLiteral(R"(
URI is a libpq connection URI or key=value text, e.g. postgresql://station@db.example/kestrane
or "host=/run/postgresql dbname=kestrane". It must not hold a password: libpq reads it from
~/.pgpass, PGPASSFILE or PGPASSWORD (or uses a client certificate; sslmode=verify-full asks
for TLS with a checked server).
)");

} // namespace

// Line breaks inside the raw string are printed as they stand, and the one right after the opening
// parenthesis sets the footer off from what precedes it.
QString PortsFooter() {
    return QStringLiteral(R"(
Each port: name, device, /dev/serial/by-id and by-path names, driver, USB vendor:product,
serial number, manufacturer and product, and whether this user may open it (if not:
why, and the fix).
)");
}

QString DoctorFooter() {
    return QStringLiteral(R"(
Checks: ports this user may not open, ModemManager running, brltty installed, an FTDI
adapter's latency timer above 1 ms, the workbook's folder not writable,
a station service writing keys from the ledger without a key-encryption key.
)");
}

// The status is typed as a number here and must agree with ExitUsage. PGPASSWORD is refused for
// the service although UriHelp names it as a password source for the ledger, so keep that
// exception when editing either text.
QString RunInstanceFooter() {
    return QStringLiteral(R"(
What the service unit kestrane-station@NAME starts. The configuration is read here, never
into the environment first, and refused (exit 2) when the file or a folder above it may be
changed by another user than root; when it sets a name that changes how programs are loaded
or run (LD_*, MALLOC_*, GLIBC_*, QT_*, P11_KIT*, OPENSSL_*, GCONV_PATH, PATH, HOME, TMPDIR
and the like) or any other name that is not a setting of the station or libpq's PG* (never
PGPASSWORD), SOFTHSM2_CONF, TZ, LANG, LC_* or QT_LOGGING_RULES; or when the log or the
record job's workbook would be written into the ledger's password file, the token's PIN
file or folder, or /etc/kestrane. PORTS and OPTIONS are split at blanks, never expanded.
)");
}

// A port and a slot's PATH are matched by their text as given, since slotNames is keyed that way.
// That is why the text asks for one by-path link and says it is not resolved.
QString SlotsFooter() {
    return QStringLiteral(R"(
Ports may be named as fixture slots, which stay with a place on the fixture whatever adapter
sits there: --slot NAME=PATH (or a line NAME=PATH of the --slots file) runs the job on PATH as
--port PATH would, and each result of that port carries "slot":NAME (--json and --log; the
plain line keeps its six fields). A --port naming a slot's PATH is that slot. Give PATH as a
/dev/serial/by-path link: it names the hub's socket, and is kept as given, not resolved.
)");
}

// Rows 2 to 4999 make 4999 - 2 + 1 = 4998 IDs. With each workbook filled, 10000 IDs need three:
// 4998 in FILE, 4998 in NAME-2.xlsx and 4 in NAME-3.xlsx.
QString LedgerFooter() {
    return UriHelp + QStringLiteral(R"(
An import checks the whole workbook first: when any row is bad (a CPU ID that is not hex
digits or comes twice, a key that is not 64 hex digits or is given to two devices, also
counting the keys the ledger holds), every bad row is listed and nothing is taken. Otherwise
the whole file goes in, in one transaction; rows the ledger holds already are left alone.

An export writes at most 4998 IDs per workbook (rows 2 to 4999): FILE first, then
NAME-2.xlsx, NAME-3.xlsx, ... beside it (NAME being FILE without ".xlsx").
)");
}

// The default period told here is told again in Shifts(), and the host names in AllowHost(), so
// change them together.
QString DashboardFooter() {
    return UriHelp + QStringLiteral(R"(
The dashboard serves GET / (the page), /dashboard.js, /dashboard.css and /api/figures
(?since=TIME&until=TIME, ISO 8601; by default the current shift, or the current day
without --shifts) until SIGINT or SIGTERM. It answers only requests naming it by a
loopback name, its listen address or a name given with --allow-host (others get 421).
Without --web-config the page has no login: on an address other than a loopback one,
everyone who reaches it sees the figures. Give it a role that may only read the ledger.
)");
}

// The length and the characters repeat MaxSlotNameLength and the pattern in GoodName
// (fixture_slots.cpp) by hand; widening either one there leaves this text behind.
QString Slot() {
    return QStringLiteral("A fixture slot: the port PATH, as --port PATH, whose results carry "
                          "the slot's NAME (1 to 32 of A-Z a-z 0-9 . _ -); repeat for more.");
}

QString Slots() {
    return QStringLiteral("Slot file: one NAME=PATH a line, as --slot; blank lines and lines "
                          "starting with # are passed over.");
}

QString Station() {
    return QStringLiteral(
        "Station name (with --ledger the ledger role's name, else the host name).");
}

QString Loop() {
    return QStringLiteral("Keep running: each new device on a port gets the job once; SIGINT or "
                          "SIGTERM ends the run with a summary.");
}

QString Ledger() {
    return QStringLiteral("Device ledger: PostgreSQL URI or key=value text, without password "
                          "(it comes from ~/.pgpass, PGPASSFILE or PGPASSWORD).");
}

// The bound holds for each wait, not for their sum: with 30, connecting and then three statements
// may take up to 120 seconds. The defaults in parentheses apply when the option is not given,
// which CommonOptions holds as ledgerWaitMs 0.
QString LedgerWait() {
    return QStringLiteral("Longest wait for the ledger's server to connect or to answer one "
                          "statement, in seconds (5 to connect and 10 a statement; 600 a "
                          "statement for the ledger's own jobs).");
}

// In a shell the URI needs quotes, because ";" and "&" would otherwise end the command early.
QString Kek() {
    return QStringLiteral("The line's key-encryption key in a PKCS#11 token: "
                          "pkcs11:token=LABEL;object=NAME?module-path=MODULE&pin-source=FILE "
                          "(the PIN only from a file of mode 0600, never in the URI).");
}

QString Pace() {
    return QStringLiteral("standard (a pause before every packet) or fast (each packet as soon "
                          "as the last one is acknowledged; the boot loader must answer every "
                          "block with ACK or NAK).");
}

// The upper limit comes from the caller, so the help can show the same constant the caller checks
// against; the default of 10 is fixed in the text. With maxSeconds 60 it ends "(10; at most 60)."
QString EraseWait(int maxSeconds) {
    return QStringLiteral("Seconds the boot loader may take to answer the first block, which it "
                          "answers after erasing the flash (10; at most %1).")
        .arg(maxSeconds);
}

QString Since() {
    return QStringLiteral("Figures from this time: 2026-12-18T06:00:00Z, with an offset, or local "
                          "(2026-12-18T06:00, 2026-12-18); until now when --until is not given.");
}

QString Shifts() {
    return QStringLiteral("Local start times of the shifts, as 06:00,14:00,22:00: the figures "
                          "are of the current shift (without: of the current day).");
}

// IPv6 needs the brackets because the address has colons of its own: in [::1]:8080 only the colon
// after "]" starts the port.
QString Listen(const QString &defaultListen) {
    return QStringLiteral("Address and port to serve on: IPv4, or IPv6 in brackets ([::1]:8080); "
                          "port 0 takes a free one (%1).")
        .arg(defaultListen);
}

// Being repeatable, it has to be read with Invocation::Values(); Value() gives only the last one.
QString AllowHost() {
    return QStringLiteral("A name the page may be reached by, beyond this machine's loopback "
                          "names and the listen address (repeatable).");
}

QString WebConfig() {
    return QStringLiteral("TLS and logins in the Prometheus exporters' form "
                          "(tls_server_config, basic_auth_users), read at start.");
}

} // namespace kestrane::station::help
