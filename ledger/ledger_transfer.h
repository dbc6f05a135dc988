#pragma once
// Moving the device record in and out of the ledger: CPU ID workbooks and key workbooks
// imported (checked whole, then taken whole in one transaction or not at all), the CPU ID
// workbook layout exported, and the report of what the line did.

#include "ledger/pg_connection.h"

#include <QDateTime>
#include <QString>
#include <QStringList>

#include <functional>
#include <vector>

namespace kestrane::ledger {

// A CPU ID workbook holds at most this many IDs: rows 2 to 4999, below which no station
// records. An export continues in numbered files after it.
inline constexpr int IdsPerWorkbook = 4998;

// A row of an imported workbook that stops the import; reason never quotes a key.
struct BadRow {
    int row = 0; // the sheet's row number
    QString reason;
};

struct ImportResult {
    int taken = 0;           // rows added to the ledger
    int alreadyThere = 0;    // rows the ledger held already, the same
    std::vector<BadRow> bad; // when not empty, nothing was taken
};

// Imports the IDs of a CPU ID workbook (column A from row 2; blank rows skipped) as devices
// of station "import", the port being the workbook's file name. IDs must be hex digits
// (taken in uppercase), each once. IDs the ledger holds already stay as they are. Throws
// WorkbookError for a file that cannot be read, LedgerError.
ImportResult ImportIds(PgConnection &connection, const QString &workbook);

// The line's key-encryption key as the ledger uses it: wrap gives a clear 32-byte key wrapped
// (RFC 3394, deterministic: one key wraps to one text, so a key given to two devices is still
// found), kek is its label as stored beside each wrapped key.
struct KeyWrapping {
    std::function<QByteArray(const QByteArray &clear)> wrap;
    QString kek;
};

// Imports a key workbook (CPU ID in column A, key in column B, from row 2; blank rows
// skipped): every key 64 hex digits, each CPU ID once, no key for two devices, also counting
// the keys the ledger holds; a row the ledger holds with the same key is already there.
// With wrapping the keys are stored wrapped; a ledger that holds keys the other way (clear,
// or wrapped by another key-encryption key) takes none and says what to do. Throws
// WorkbookError, LedgerError.
ImportResult ImportKeys(PgConnection &connection, const QString &workbook,
                        const KeyWrapping *wrapping = nullptr);

// Wraps every clear key of the ledger with wrapping, in one transaction, and keeps a check value
// wrapped by it for the stations (kek_check); the number wrapped. Refuses (LedgerError) a
// ledger whose keys are wrapped by another key-encryption key. The old clear rows stay in the
// table's files until PurgeOldKeyRows.
int WrapClearKeys(PgConnection &connection, const KeyWrapping &wrapping);

// The files an export of count IDs to file writes: file itself, then "<name>-2.xlsx",
// "<name>-3.xlsx", ... beside it (name being file without its extension).
QStringList ExportFiles(const QString &file, int count);

// Writes every recorded ID, sorted by bytes, in the CPU ID workbook layout (header "CPU ID" |
// "Key Value"; no keys), IdsPerWorkbook to a file (ExportFiles). Returns the files written.
// Throws WorkbookError, LedgerError.
QStringList ExportIds(PgConnection &connection, const QString &file, int *count = nullptr);

struct ReportCount {
    QString station, job, code;
    qint64 count = 0;
};
struct StationDevices {
    QString station;
    qint64 devices = 0;
};
struct UnverifiedDevice {
    QString cpuId, station, port;
    QDateTime recordedAt;
};
// A device whose key was released and not written and verified since the last release.
struct OpenRelease {
    QString cpuId;
    qint64 releases = 0; // all its releases
    QDateTime lastRelease;
    QString station, port; // of the last release
};
struct Report {
    std::vector<StationDevices> devices;      // recorded devices per station
    std::vector<ReportCount> attempts;        // job results per station, job and code
    std::vector<UnverifiedDevice> unverified; // recorded, without a verified key write
    std::vector<OpenRelease> openReleases;    // released, no verified key write after
};

// Throws LedgerError.
Report ReadReport(PgConnection &connection);

} // namespace kestrane::ledger
