/*
 * Moves CPU IDs and keys between Excel workbooks and the device ledger, and reads the ledger's
 * report. An import goes from ReadRows through CheckIds into a list of bad rows, and a single bad
 * row means that nothing of the workbook is stored. Only rows that pass are written, in one
 * transaction. Importing keys and wrapping clear ones take the same lock on the keys table, so
 * they wait for each other, and both refuse a ledger whose keys another key-encryption key wraps.
 * The export splits the IDs over as many workbooks as they need.
 */
#include "ledger/ledger_transfer.h"

#include "device/device_text.h"
#include "ledger/ledger.h"
#include "workbook/cell_comparison.h"
#include "workbook/workbook_connection.h"
#include "workbook/xlsx_sheet.h"
#include "workbook/xlsx_workbook.h"

#include <QFileInfo>
#include <QHash>
#include <QRandomGenerator>

#include <algorithm>
#include <array>

namespace kestrane::ledger {

namespace {

constexpr uint32_t IdColumn = 1;
constexpr uint32_t KeyColumn = 2;
constexpr uint32_t HeaderRow = 1;
constexpr uint32_t FirstDataRow = 2; // below the header of a workbook the export writes

// One data row of an imported workbook.
struct SheetRow {
    // The row number as the spreadsheet shows it, counted from 1, so that messages can name it.
    int row = 0;
    QString id;
    // Stays empty when only IDs are read. In a key import it is hex text: first the key, then its
    // wrapped form if the ledger wraps keys.
    QString key;
};

std::filesystem::path FilePath(const QString &path) {
    return std::filesystem::path(path.toStdString());
}

// The cell's text, trimmed; error is set (never to the cell's text) when it has none.
QString CellText(const Sheet &sheet, uint32_t row, uint32_t col, QString &error) {
    // On success error is left as it was, so a fault found in the ID cell survives a readable key
    // cell in the same row.
    try {
        return QString::fromStdString(CellAsText(sheet.Cell(row, col))).trimmed();
    } catch (const CellConversionFailure &failure) {
        error = QString::fromUtf8(failure.what());
        return {};
    }
}

// The ID cell's text, trimmed; error is set (never to the cell's text) when the cell cannot
// hold an ID as written: a number (its leading zeros are gone), or a formula whose value the
// program that wrote the file did not save.
QString IdCellText(const Sheet &sheet, uint32_t row, QString &error) {
    const CellValue cell = sheet.Cell(row, IdColumn);
    // An ID typed as 0012 into a number cell is stored as 12, and nothing in the cell tells how
    // many zeros there were. The row is refused rather than guessed at.
    if (cell.kind == CellValue::Kind::Number) {
        error = QStringLiteral("the CPU ID is a number, not text: its leading zeros may be lost "
                               "(format the column as text and type the IDs again)");
        return {};
    }
    // Both tests are needed: a cell that is merely empty falls through to CellText and gives an
    // empty ID, which lets ReadRows pass over blank rows.
    if (cell.IsEmpty() && sheet.HoldsFormula(row, IdColumn)) {
        error = QStringLiteral("the CPU ID is a formula without a saved value (save the "
                               "workbook in a spreadsheet program, or paste the values)");
        return {};
    }
    return CellText(sheet, row, IdColumn, error);
}

// The rows of the active sheet that hold anything in columns A or B. Row 1 is a header unless
// it holds a CPU ID (or a number or formula, refused like any other row's).
std::vector<SheetRow> ReadRows(const QString &path, bool withKeys, std::vector<BadRow> &bad) {
    const auto book = Workbook::Open(FilePath(path));
    const Sheet &sheet = book->ActiveSheet();
    std::vector<SheetRow> rows;
    // Rows count from 1, so the last used row is included. An unreadable cell goes to bad and
    // reading goes on, so one run reports the faults of the whole sheet.
    for (uint32_t row = HeaderRow; row <= sheet.UsedRowCount(); ++row) {
        QString error;
        SheetRow data{int(row), IdCellText(sheet, row, error),
                      withKeys ? CellText(sheet, row, KeyColumn, error) : QString()};
        // A header is text; a number or a formula there is refused as in any other row.
        if (row == HeaderRow && error.isEmpty() && !CpuIdTextProblem(data.id.toUpper()).isEmpty())
            continue;
        // A row lands in bad or in rows, not both; a blank one lands in neither. A row with a key
        // but no ID is kept, so that CheckIds judges its empty ID instead of the key being dropped
        // silently.
        if (!error.isEmpty())
            bad.push_back({int(row), error});
        else if (!data.id.isEmpty() || !data.key.isEmpty())
            rows.push_back(std::move(data));
    }
    return rows;
}

// Checks each row's ID and that no ID comes twice; IDs become uppercase.
void CheckIds(std::vector<SheetRow> &rows, std::vector<BadRow> &bad) {
    // Maps each valid ID to the row where it first came. If rows 2, 5 and 9 hold the same ID, rows
    // 5 and 9 are reported and both point to row 2.
    QHash<QString, int> seen;
    for (SheetRow &row : rows) {
        // Uppercase comes before the checks, so that two spellings differing only in case count as
        // the same ID.
        row.id = row.id.toUpper();
        if (const QString problem = CpuIdTextProblem(row.id); !problem.isEmpty())
            bad.push_back({row.row, problem});
        else if (seen.contains(row.id))
            bad.push_back(
                {row.row, QStringLiteral("the CPU ID is in row %1 too").arg(seen.value(row.id))});
        else
            seen.insert(row.id, row.row);
    }
}

// Stable, because one row can have several faults: they stay in the order they were found, the
// ID's before the key's.
void SortBad(std::vector<BadRow> &bad) {
    std::stable_sort(bad.begin(), bad.end(),
                     [](const BadRow &a, const BadRow &b) { return a.row < b.row; });
}

QByteArray Utf8(const QString &text) {
    return text.toUtf8();
}

// A timestamptz column as the text UtcTime reads.
#define UTC_TEXT(column)                                                                           \
    "to_char((" column ") AT TIME ZONE 'UTC', 'YYYY-MM-DD\"T\"HH24:MI:SS.MS\"Z\"')"

// The trailing Z in the text makes Qt read the time as UTC and not as local time.
QDateTime UtcTime(const QByteArray &text) {
    return QDateTime::fromString(QString::fromLatin1(text), Qt::ISODateWithMs);
}

} // namespace

// Takes the IDs of a workbook as devices of the station 'import', with the workbook's file name as
// the port. IDs the ledger already has are left untouched and only counted, so importing the same
// file again is harmless.
ImportResult ImportIds(PgConnection &connection, const QString &workbook) {
    ImportResult result;
    std::vector<SheetRow> rows = ReadRows(workbook, false, result.bad);
    CheckIds(rows, result.bad);
    // Returns before the transaction starts, so both counts are still zero when there are bad
    // rows.
    if (!result.bad.empty()) {
        SortBad(result.bad);
        return result;
    }
    const QByteArray source = Utf8(QFileInfo(workbook).fileName());
    InTransaction(connection, [&] {
        for (const SheetRow &row : rows) {
            const PgResult inserted = connection.Exec(
                "INSERT INTO devices (cpu_id, station, port, attempt_token) "
                "VALUES ($1, 'import', $2, $3) ON CONFLICT (cpu_id) DO NOTHING RETURNING 1",
                {Utf8(row.id), source, NewToken()});
            // RETURNING gives one row for an ID that was inserted and none for one that ON
            // CONFLICT skipped, which tells the two counts apart.
            ++(inserted.Rows() == 1 ? result.taken : result.alreadyThere);
        }
    });
    return result;
}

namespace {

// How the ledger holds its keys now: a reason no key of wrapping (none: clear) may be added,
// empty when they agree. In the transaction, with the keys locked.
QString KeysHeldOtherwise(PgConnection &connection, const KeyWrapping *wrapping) {
    // An aggregate without GROUP BY gives exactly one row, even for an empty table. string_agg
    // leaves out NULLs, so clear keys add nothing to the list of key-encryption keys.
    const PgResult held = connection.Exec(
        "SELECT count(*) FILTER (WHERE key IS NOT NULL), string_agg(DISTINCT kek, ', ') FROM keys");
    const bool clear = held.Value(0, 0) != "0";
    const QString keks = QString::fromUtf8(held.Value(0, 1));
    // Without wrapping, keys go in clear, which is allowed only while no key in the ledger is
    // wrapped. An empty ledger accepts either way.
    if (!wrapping)
        return keks.isEmpty()
                   ? QString()
                   : QStringLiteral("the ledger's keys are wrapped by the key-encryption "
                                    "key %1: give it with --kek URI")
                         .arg(keks);
    if (clear)
        return QStringLiteral("the ledger holds keys in the clear: run ledger init --kek URI "
                              "first, which wraps them");
    // Were there several key-encryption keys, the joined list, such as "a, b", would equal neither
    // name, and the import would be refused too.
    if (!keks.isEmpty() && keks != wrapping->kek)
        return QStringLiteral("the ledger's keys are wrapped by the key-encryption key %1, "
                              "not by %2")
            .arg(keks, wrapping->kek);
    return {};
}

} // namespace

// Takes pairs of CPU ID and key. The sheet is checked against itself first, then against the
// ledger under a lock; a row whose pair the ledger already holds is only counted. Throws
// LedgerError if the ledger holds its keys in another way than this import would.
ImportResult ImportKeys(PgConnection &connection, const QString &workbook,
                        const KeyWrapping *wrapping) {
    ImportResult result;
    std::vector<SheetRow> rows = ReadRows(workbook, true, result.bad);
    CheckIds(rows, result.bad);
    QHash<QString, int> keyRows;
    for (SheetRow &row : rows) {
        // Lowercase is needed beyond finding repeats: encode(..., 'hex') gives lowercase, and the
        // check against the ledger below compares the texts.
        row.key = row.key.toLower();
        // Runs also for rows whose ID was refused, so one row can be listed twice, once for each
        // fault.
        if (!IsKeyText(row.key))
            result.bad.push_back({row.row, QStringLiteral("the key is not 64 hex digits")});
        else if (keyRows.contains(row.key))
            result.bad.push_back(
                {row.row,
                 QStringLiteral("the key of row %1 is given again").arg(keyRows.value(row.key))});
        else
            keyRows.insert(row.key, row.row);
    }
    if (!result.bad.empty()) {
        SortBad(result.bad);
        return result;
    }
    // What the ledger stores of each key: the key itself, or the key wrapped.
    const char *column = wrapping ? "wrapped_key" : "key";
    // Done before the transaction, so the table is not locked while keys are being wrapped. From
    // here on row.key holds the wrapped bytes as hex, and the queries below handle both forms
    // alike.
    if (wrapping)
        for (SheetRow &row : rows) {
            QByteArray clear = QByteArray::fromHex(row.key.toLatin1());
            row.key = QString::fromLatin1(wrapping->wrap(clear).toHex());
            clear.fill('\0');
        }
    const QByteArray source = Utf8(QFileInfo(workbook).fileName());
    InTransaction(connection, [&] {
        // Another import at the same time must not give a key to a second device between
        // the checks and the inserts.
        connection.Exec("LOCK TABLE keys IN SHARE ROW EXCLUSIVE MODE");
        // Must come after the lock, or another import could change how the keys are held once this
        // was checked. The throw leaves the transaction before anything is inserted.
        if (const QString otherwise = KeysHeldOtherwise(connection, wrapping); !otherwise.isEmpty())
            throw LedgerError(otherwise.toStdString());
        // Inserts wait until all rows are checked, so that a bad last row still leaves the ledger
        // unchanged.
        std::vector<const SheetRow *> fresh;
        for (const SheetRow &row : rows) {
            // Finds a clash from either side, the ID or the key. If the ledger holds A with k1 and
            // B with k2, a row giving k2 to A finds both: A has another key, and k2 belongs to B.
            // Wrapped keys are compared as stored, so a match needs wrap to give the same bytes
            // for the same key.
            const PgResult held = connection.Exec(
                QStringLiteral("SELECT cpu_id, encode(%1, 'hex') FROM keys "
                               "WHERE cpu_id = $1 OR %1 = decode($2, 'hex') ORDER BY cpu_id")
                    .arg(QLatin1String(column))
                    .toUtf8(),
                {Utf8(row.id), Utf8(row.key)});
            bool same = false;
            for (int i = 0; i < held.Rows(); ++i) {
                const QString heldId = QString::fromUtf8(held.Value(i, 0));
                const bool sameKey = held.Value(i, 1) == Utf8(row.key);
                if (heldId == row.id && sameKey)
                    same = true;
                else if (heldId == row.id)
                    result.bad.push_back(
                        {row.row, QStringLiteral("the ledger holds another key for the CPU ID")});
                else
                    result.bad.push_back(
                        {row.row,
                         QStringLiteral("the ledger gives the key to CPU ID %1").arg(heldId)});
            }
            // A row with a clash adds to neither count nor to fresh, since its fault is already in
            // bad.
            if (same)
                ++result.alreadyThere;
            else if (held.Rows() == 0)
                fresh.push_back(&row);
        }
        // Leaves only the lambda: the transaction ends without having written anything.
        if (!result.bad.empty())
            return;
        for (const SheetRow *row : fresh) {
            if (wrapping)
                connection.Exec("INSERT INTO keys (cpu_id, wrapped_key, kek, source) "
                                "VALUES ($1, decode($2, 'hex'), $3, $4)",
                                {Utf8(row->id), Utf8(row->key), Utf8(wrapping->kek), source});
            else
                connection.Exec("INSERT INTO keys (cpu_id, key, source) "
                                "VALUES ($1, decode($2, 'hex'), $3)",
                                {Utf8(row->id), Utf8(row->key), source});
            ++result.taken;
        }
    });
    // Overwrites the key texts before their memory is released. It has to come after the
    // transaction, which still reads them through fresh.
    for (SheetRow &row : rows)
        row.key.fill(u'0');
    if (!result.bad.empty()) {
        // Rows found before a clash were already counted. They are reset so that a refused import
        // reports only its bad rows; taken is still zero.
        result.alreadyThere = 0;
        SortBad(result.bad);
    }
    return result;
}

namespace {

// A value that is no device's key, wrapped by wrapping, for stations to try their key-encryption
// key on before they ask for a release.
void KeepKekCheck(PgConnection &connection, const KeyWrapping &wrapping) {
    // Eight words of 32 bits make 32 random bytes, the length of a key of 64 hex digits.
    std::array<quint32, 8> words{};
    QRandomGenerator::system()->fillRange(words.data(), words.size());
    // This constructor copies the bytes, so words and canary each need to be overwritten.
    QByteArray canary(reinterpret_cast<const char *>(words.data()), sizeof words);
    words.fill(0);
    const QByteArray sealed = wrapping.wrap(canary).toHex();
    canary.fill('\0');
    // The conflict on one_row replaces the earlier check value, so the table keeps one, matching
    // the key-encryption key used last.
    connection.Exec("INSERT INTO kek_canary (kek, wrapped) VALUES ($1, decode($2, 'hex')) "
                    "ON CONFLICT (one_row) DO UPDATE SET kek = excluded.kek, "
                    "wrapped = excluded.wrapped",
                    {Utf8(wrapping.kek), sealed});
}

} // namespace

// Wraps the keys still held in clear and returns how many there were. In one transaction, so a
// failure midway does not leave some wrapped and others not. A second run finds none left and
// returns 0, but still renews the check value.
int WrapClearKeys(PgConnection &connection, const KeyWrapping &wrapping) {
    int wrapped = 0;
    InTransaction(connection, [&] {
        // This mode shuts out writers and other holders of the same lock, while plain reads go on.
        // No clear key can be added between the SELECT and the end of the updates.
        connection.Exec("LOCK TABLE keys IN SHARE ROW EXCLUSIVE MODE");
        const PgResult keks =
            connection.Exec("SELECT string_agg(DISTINCT kek, ', ') FROM keys WHERE kek <> $1",
                            {Utf8(wrapping.kek)});
        // Clear keys have no kek, and NULL <> $1 is not true, so they do not count here. With no
        // other key-encryption key found, string_agg gives NULL.
        if (!keks.IsNull(0, 0))
            throw LedgerError(QStringLiteral("the ledger's keys are wrapped by the key-encryption "
                                             "key %1, not by %2: give that one with --kek")
                                  .arg(QString::fromUtf8(keks.Value(0, 0)), wrapping.kek)
                                  .toStdString());
        PgResult clear =
            connection.Exec("SELECT cpu_id, encode(key, 'hex') FROM keys WHERE key IS NOT NULL");
        for (int i = 0; i < clear.Rows(); ++i) {
            QByteArray key = QByteArray::fromHex(clear.Value(i, 1));
            const QByteArray sealed = wrapping.wrap(key).toHex();
            key.fill('\0');
            // One statement clears the key and sets its wrapped form, so that no row is ever
            // without both.
            connection.Exec("UPDATE keys SET key = NULL, wrapped_key = decode($2, 'hex'), "
                            "kek = $3 WHERE cpu_id = $1",
                            {clear.Value(i, 0), sealed, Utf8(wrapping.kek)});
            ++wrapped;
        }
        // In the same transaction, so the check value and the wrapped keys change together. Runs
        // even when there was nothing to wrap, which gives an empty ledger its check value.
        KeepKekCheck(connection, wrapping);
    });
    return wrapped;
}

// The names of the workbooks for count IDs: ids.xlsx, ids-2.xlsx, ids-3.xlsx and so on. The first
// name is there even for a count of 0.
QStringList ExportFiles(const QString &file, int count) {
    QStringList files{file};
    const QFileInfo info(file);
    const QString suffix = info.suffix().isEmpty() ? QString() : QLatin1Char('.') + info.suffix();
    const QString stem = info.suffix().isEmpty() ? file : file.chopped(suffix.size());
    // File n is needed only if the n - 1 files before it cannot hold all IDs. Exactly two
    // workbooks' worth gives two files; one ID more gives a third.
    for (int n = 2; (n - 1) * IdsPerWorkbook < count; ++n)
        files << QStringLiteral("%1-%2%3").arg(stem).arg(n).arg(suffix);
    return files;
}

// Writes all device IDs, in order, and returns the files written. An empty ledger still gives one
// workbook, without IDs. count may be null.
QStringList ExportIds(PgConnection &connection, const QString &file, int *count) {
    // Byte order, as the CPU ID table keeps its rows.
    const PgResult ids =
        connection.Exec("SELECT cpu_id FROM devices ORDER BY cpu_id COLLATE \"C\"");
    const QStringList files = ExportFiles(file, ids.Rows());
    for (int part = 0; part < files.size(); ++part) {
        NewWorkbook book = NewCpuIdWorkbook();
        // Index of the part's first ID in the whole result; subtracting it below makes each
        // workbook start again at FirstDataRow.
        const int first = part * IdsPerWorkbook;
        const int end = std::min(ids.Rows(), first + IdsPerWorkbook);
        for (int i = first; i < end; ++i)
            book.SetValue(uint32_t(FirstDataRow + i - first), IdColumn,
                          ids.Value(i, 0).toStdString());
        book.SaveAs(FilePath(files[part]));
    }
    if (count)
        *count = ids.Rows();
    return files;
}

Report ReadReport(PgConnection &connection) {
    Report report;
    // One snapshot: the parts of the report agree with each other.
    InTransaction(connection, [&] {
        // Has to be the first statement: PostgreSQL refuses to change the isolation level once the
        // transaction has run a query.
        connection.Exec("SET TRANSACTION ISOLATION LEVEL REPEATABLE READ, READ ONLY");
        const PgResult devices = connection.Exec(
            "SELECT station, count(*) FROM devices GROUP BY station ORDER BY station");
        for (int i = 0; i < devices.Rows(); ++i)
            report.devices.push_back(
                {QString::fromUtf8(devices.Value(i, 0)), devices.Value(i, 1).toLongLong()});
        const PgResult attempts =
            connection.Exec("SELECT station, job, code, count(*) FROM attempts "
                            "GROUP BY station, job, code ORDER BY station, job, code");
        for (int i = 0; i < attempts.Rows(); ++i)
            report.attempts.push_back(
                {QString::fromUtf8(attempts.Value(i, 0)), QString::fromUtf8(attempts.Value(i, 1)),
                 QString::fromUtf8(attempts.Value(i, 2)), attempts.Value(i, 3).toLongLong()});
        // Lists a device until one of its key writes is verified, so one with only failed writes
        // is listed as well as one without a write.
        const PgResult unverified = connection.Exec("SELECT d.cpu_id, d.station, d.port, " UTC_TEXT(
            "d.recorded_at") " "
                             "FROM devices d WHERE NOT EXISTS (SELECT 1 FROM key_writes w "
                             "WHERE w.cpu_id = d.cpu_id AND w.outcome = 'verified') "
                             "ORDER BY d.cpu_id COLLATE \"C\"");
        for (int i = 0; i < unverified.Rows(); ++i)
            report.unverified.push_back({QString::fromUtf8(unverified.Value(i, 0)),
                                         QString::fromUtf8(unverified.Value(i, 1)),
                                         QString::fromUtf8(unverified.Value(i, 2)),
                                         UtcTime(unverified.Value(i, 3))});
        // Both times are the server's: a station's clock does not decide what came after.
        const PgResult open = connection.Exec("SELECT r.cpu_id, count(*), " UTC_TEXT(
            "max(r.at)") ", "
                         "(array_agg(r.station ORDER BY r.id DESC))[1], "
                         "(array_agg(r.port ORDER BY r.id DESC))[1] "
                         "FROM key_releases r WHERE r.outcome = 'released' GROUP BY r.cpu_id "
                         "HAVING NOT EXISTS (SELECT 1 FROM key_writes w WHERE w.cpu_id = r.cpu_id "
                         "AND w.outcome = 'verified' AND w.received_at >= max(r.at)) "
                         "ORDER BY r.cpu_id COLLATE \"C\"");
        // A device is open when no verified write arrived at or after its latest release. The
        // count covers all its releases: released at 10:00, verified at 10:05 and released again
        // at 11:00, it is listed with 2.
        for (int i = 0; i < open.Rows(); ++i)
            report.openReleases.push_back({QString::fromUtf8(open.Value(i, 0)),
                                           open.Value(i, 1).toLongLong(), UtcTime(open.Value(i, 2)),
                                           QString::fromUtf8(open.Value(i, 3)),
                                           QString::fromUtf8(open.Value(i, 4))});
    });
    return report;
}

} // namespace kestrane::ledger
