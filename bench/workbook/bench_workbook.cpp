// Figures for the CPU ID workbook, printed, not checked:
// - recording one new ID into a workbook of 4,998 data rows through CpuIdTable::RecordCpuId
//   (search, insert a row, write the cell, save with the flush to disk), median per record,
//   with the flush timed apart; the same record made by openpyxl on the same file, and the
//   ratio (target: under 25 ms a record, at least 8 times faster than openpyxl);
// - look-ups per second through CpuIdTable::LookUpKey on 4,999 rows, and cell reads per
//   look-up;
// - opening the workbook.
// Usage: bench_workbook [folder] (default: the system's temporary folder; the flush costs
// what the folder's file system makes it cost).

#include "tests/common/recording_operator.h"
#include "workbook/cpu_id_table.h"
#include "workbook/workbook_connection.h"
#include "workbook/xlsx_workbook.h"

#include <QString>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using namespace kestrane;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr uint32_t DataRows = 4998;
constexpr int Records = 21;
constexpr int PeerRecords = 5;
constexpr int LookUps = 20000;

double MsSince(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// The 12 bytes of a CPU ID whose ID text spells value in 24 hex digits.
std::vector<uint8_t> CpuId(uint64_t value) {
    std::vector<uint8_t> id(12, 0);
    for (int i = 11; i >= 0 && value; --i, value >>= 8)
        id[static_cast<size_t>(i)] = static_cast<uint8_t>(value);
    return id;
}

// Recorded IDs are even numbers apart, so that new ones fit between them.
uint64_t RecordedValue(uint32_t i) {
    return uint64_t{i} * 2000 + 2;
}

std::string HexText(const std::vector<uint8_t> &bytes) {
    std::string text;
    for (uint8_t b : bytes) {
        text += "0123456789ABCDEF"[b >> 4];
        text += "0123456789ABCDEF"[b & 15];
    }
    return text;
}

// A key workbook: header, rows IDs in order, a 64-digit key beside each.
void MakeWorkbook(const fs::path &path, uint32_t rows) {
    NewWorkbook created = NewCpuIdWorkbook();
    for (uint32_t i = 0; i < rows; ++i) {
        created.SetValue(i + 2, 1, HexText(CpuId(RecordedValue(i))));
        created.SetValue(i + 2, 2, std::string(64, "0123456789ABCDEF"[i % 16]));
    }
    created.SaveAs(path);
}

// A new ID for the n-th record: between two recorded ones, never twice, and far enough from
// the end that a table grown by a few dozen rows still takes it below row 5000.
uint64_t NewValue(int n) {
    return RecordedValue(static_cast<uint32_t>(n) * 7919 % (DataRows - 100)) + 1;
}

struct RecordFigures {
    double recordMs = 0;
    double flushMs = 0;
};

// The flush a save makes, timed alone: a file of the workbook's size written in the same
// folder and flushed to disk, renamed over a file and the folder flushed.
double FlushMs(const fs::path &workbook) {
    std::ifstream in(workbook, std::ios::binary);
    const std::string bytes(std::istreambuf_iterator<char>(in), {});
    const fs::path temporary = workbook.parent_path() / "flush.tmp";
    const fs::path target = workbook.parent_path() / "flush.xlsx";
    const int folder = ::open(workbook.parent_path().c_str(), O_RDONLY | O_DIRECTORY);
    std::vector<double> times;
    for (int n = 0; n < Records; ++n) {
        const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd < 0 || ::write(fd, bytes.data(), bytes.size()) != ssize_t(bytes.size()))
            return -1;
        auto start = Clock::now();
        ::fsync(fd);
        double ms = MsSince(start);
        ::close(fd);
        fs::rename(temporary, target);
        start = Clock::now();
        ::fsync(folder);
        times.push_back(ms + MsSince(start));
    }
    ::close(folder);
    fs::remove(target);
    return Median(times);
}

RecordFigures RecordThroughTable(const fs::path &workbook) {
    test::RecordingOperator ui;
    WorkbookConnection connection(ui);
    connection.OpenWorkbook(QString::fromStdString(workbook.string()));
    CpuIdTable table(connection, ui);
    std::vector<double> times;
    for (int n = 0; n < Records; ++n) {
        const std::vector<uint8_t> id = CpuId(NewValue(n));
        const auto start = Clock::now();
        if (!table.RecordCpuId(id.data(), static_cast<int>(id.size()))) {
            std::printf("record %d refused: %s\n", n, qPrintable(ui.status));
            return {};
        }
        times.push_back(MsSince(start));
    }
    connection.CloseWorkbook();
    return {Median(times), FlushMs(workbook)};
}

// The same record made by openpyxl (load, search, insert the row, write, save, flush to disk),
// median in milliseconds; negative when Debian's python3-openpyxl is not there.
const char *const PeerScript = R"PY(
import os, statistics, sys, time, openpyxl
path, count = sys.argv[1], int(sys.argv[2])
times = []
for n in range(count):
    start = time.perf_counter()
    book = openpyxl.load_workbook(path)
    sheet = book.active
    new = format((n * 7919 % (4998 - 100)) * 2000 + 3, "024X")
    low, high = 0, sheet.max_row - 2
    while low < high:
        middle = (low + high) // 2
        if sheet.cell(row=middle + 2, column=1).value < new:
            low = middle + 1
        else:
            high = middle
    row = low + 2 + (1 if sheet.cell(row=low + 2, column=1).value < new else 0)
    sheet.insert_rows(row)
    sheet.cell(row=row, column=1, value=new)
    book.save(path)
    with open(path, "rb+") as f:
        os.fsync(f.fileno())
    times.append((time.perf_counter() - start) * 1000)
print(statistics.median(times))
)PY";

double PeerRecordMs(const fs::path &workbook) {
    const fs::path script = workbook.parent_path() / "peer.py";
    std::ofstream(script) << PeerScript;
    const std::string command = "/usr/bin/python3 '" + script.string() + "' '" + workbook.string() +
                                "' " + std::to_string(PeerRecords) + " 2>/dev/null";
    FILE *pipe = ::popen(command.c_str(), "r");
    if (!pipe)
        return -1;
    double ms = -1;
    if (std::fscanf(pipe, "%lf", &ms) != 1)
        ms = -1;
    if (::pclose(pipe) != 0)
        ms = -1;
    return ms;
}

void LookUpFigures(const fs::path &workbook) {
    test::RecordingOperator ui;
    WorkbookConnection connection(ui);
    connection.OpenWorkbook(QString::fromStdString(workbook.string()));
    CpuIdTable table(connection, ui);
    const uint32_t rows = connection.ExcelSheet()->UsedRowCount() - 1;
    uint32_t found = 0;
    const auto start = Clock::now();
    for (int n = 0; n < LookUps; ++n) {
        const std::vector<uint8_t> id = CpuId(RecordedValue(uint32_t(n) * 7919 % rows));
        found += table.LookUpKey(id.data(), static_cast<int>(id.size())) ? 1 : 0;
    }
    const double seconds = MsSince(start) / 1000;
    std::printf("\nLooking up a key among %u data rows (%u of %d found):\n", rows, found, LookUps);
    std::printf("  %10.0f look-ups per second\n", LookUps / seconds);
    std::printf("  %10.1f cell reads per look-up\n", double(table.CellReads()) / LookUps);
}

void OpenFigures(const fs::path &workbook) {
    std::vector<double> times;
    for (int n = 0; n < Records; ++n) {
        const auto start = Clock::now();
        const Workbook book(workbook);
        times.push_back(MsSince(start));
    }
    std::printf("\nOpening the workbook of %u data rows: %.2f ms (median)\n", DataRows,
                Median(times));
}

} // namespace

int main(int argc, char **argv) {
    const fs::path base = argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path();
    const fs::path folder = base / "kestrane-bench-workbook";
    fs::remove_all(folder);
    fs::create_directories(folder);
    const fs::path original = folder / "cpu.xlsx";
    const fs::path ours = folder / "ours.xlsx";
    const fs::path theirs = folder / "theirs.xlsx";
    const fs::path lookUp = folder / "lookup.xlsx";
    MakeWorkbook(original, DataRows);
    MakeWorkbook(lookUp, DataRows + 1);
    fs::copy_file(original, ours);
    fs::copy_file(original, theirs);

    const RecordFigures own = RecordThroughTable(ours);
    const double peer = PeerRecordMs(theirs);
    std::printf("Recording one new ID into %u data rows (search, insert, write, save, flush), "
                "median of %d:\n",
                DataRows, Records);
    std::printf("  kestrane  %8.2f ms, of which the flush to disk %.2f ms (timed apart)\n",
                own.recordMs, own.flushMs);
    std::printf("            %8.2f ms without the flush\n", own.recordMs - own.flushMs);
    if (peer < 0)
        std::printf("  openpyxl  not measured (Debian's python3-openpyxl is not installed)\n");
    else
        std::printf("  openpyxl  %8.2f ms (median of %d)\n  kestrane is %.1f times faster\n", peer,
                    PeerRecords, peer / own.recordMs);

    LookUpFigures(lookUp);
    OpenFigures(original);
    fs::remove_all(folder);
    return 0;
}
