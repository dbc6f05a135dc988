// Figures for the CPU ID workbook: opening a table of 4,998 data rows, the binary search
// over column 1, and recording one new ID (search, insert a row, write the cell, save with
// the flush to disk), then the same record made by openpyxl for comparison.
// The target: a record under 25 ms and at least 8 times faster than openpyxl.

#include "new_workbook.h"
#include "xlsx_workbook.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <sys/wait.h>
#include <vector>

namespace {

using namespace kestrane;
namespace fs = std::filesystem;

constexpr uint32_t DataRows = 4998;

std::string Hex(uint64_t value, int digits) {
    std::string text(static_cast<size_t>(digits), '0');
    for (int i = digits - 1; i >= 0 && value; --i, value >>= 4)
        text[static_cast<size_t>(i)] = "0123456789ABCDEF"[value & 15];
    return text;
}

// IDs 24 hex digits long (12-byte CPU IDs), even numbers, so that odd ones fit between.
std::string RecordedId(uint32_t i) {
    return Hex(uint64_t{i} * 2000 + 2, 24);
}

// A full key workbook: header, 4,998 IDs in order, a 64-digit key beside each.
fs::path MakeFullWorkbook(const fs::path &folder) {
    const fs::path path = folder / "cpu.xlsx";
    NewWorkbook created;
    created.SetTextFormat();
    created.SetColumnWidth(1, 40);
    created.SetColumnWidth(2, 80);
    created.SetValue(1, 1, "CPU ID");
    created.SetValue(1, 2, "Key Value");
    for (uint32_t i = 0; i < DataRows; ++i) {
        created.SetValue(i + 2, 1, RecordedId(i));
        created.SetValue(i + 2, 2, Hex(uint64_t{i} * 0x9E3779B97F4A7C15ull, 64));
    }
    created.SaveAs(path);
    return path;
}

// Sheet row at which id belongs, by binary search over column 1 one cell at a time.
uint32_t FindRow(const Sheet &sheet, const std::string &id) {
    uint32_t low = 0, high = sheet.UsedRowCount() - 1; // data indexes
    while (low < high) {
        const uint32_t middle = (low + high) / 2;
        if (sheet.Cell(middle + 2, 1).text < id)
            low = middle + 1;
        else
            high = middle;
    }
    return low + 2 + (sheet.Cell(low + 2, 1).text < id ? 1 : 0);
}

struct Fixture {
    fs::path folder = fs::temp_directory_path() / "kestrane-bench-workbook";
    fs::path path;
    Fixture() {
        fs::remove_all(folder);
        fs::create_directories(folder);
        path = MakeFullWorkbook(folder);
    }
    ~Fixture() { fs::remove_all(folder); }
};

Fixture &Shared() {
    static Fixture fixture;
    return fixture;
}

std::string NewId(std::mt19937 &random) {
    return Hex(uint64_t{random() % DataRows} * 2000 + 1 + 2, 24);
}

void BM_OpenFullWorkbook(benchmark::State &state) {
    for (auto _ : state) {
        Workbook book(Shared().path);
        benchmark::DoNotOptimize(book.ActiveSheet().UsedRowCount());
    }
}
BENCHMARK(BM_OpenFullWorkbook)->Unit(benchmark::kMillisecond);

void BM_FindRow(benchmark::State &state) {
    const Workbook book(Shared().path);
    std::mt19937 random(1);
    for (auto _ : state)
        benchmark::DoNotOptimize(FindRow(book.ActiveSheet(), NewId(random)));
}
BENCHMARK(BM_FindRow)->Unit(benchmark::kMicrosecond);

// The whole record as the CPU ID table makes it. The table grows by one row per iteration,
// a few dozen rows over 4,998.
void BM_RecordOneId(benchmark::State &state) {
    const fs::path copy = Shared().folder / "record.xlsx";
    fs::copy_file(Shared().path, copy, fs::copy_options::overwrite_existing);
    Workbook book(copy);
    Sheet &sheet = book.ActiveSheet();
    std::mt19937 random(2);
    for (auto _ : state) {
        const std::string id = NewId(random);
        const uint32_t row = FindRow(sheet, id);
        sheet.InsertRow(row);
        sheet.SetValue(row, 1, id);
        book.Save();
    }
    state.counters["rows"] = sheet.UsedRowCount() - 1;
}
BENCHMARK(BM_RecordOneId)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same record made by openpyxl (load, search, insert, write, save, flush), median of
// several, in milliseconds; negative when Debian's python3-openpyxl is not there.
const char *const PeerScript = R"PY(
import os, statistics, sys, time, openpyxl
path, count = sys.argv[1], int(sys.argv[2])
times = []
for n in range(count):
    start = time.perf_counter()
    book = openpyxl.load_workbook(path)
    sheet = book.active
    new = format((n * 7919 % 4998) * 2000 + 3, "024X")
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

double PeerRecordMs(const fs::path &workbook, int count) {
    const fs::path script = Shared().folder / "peer.py";
    FILE *out = std::fopen(script.c_str(), "w");
    std::fputs(PeerScript, out);
    std::fclose(out);
    const std::string command = "/usr/bin/python3 '" + script.string() + "' '" + workbook.string() +
                                "' " + std::to_string(count) + " 2>/dev/null";
    FILE *pipe = ::popen(command.c_str(), "r");
    double ms = -1;
    if (pipe && std::fscanf(pipe, "%lf", &ms) != 1)
        ms = -1;
    if (pipe && ::pclose(pipe) != 0)
        ms = -1;
    return ms;
}

double OwnRecordMs(const fs::path &workbook, int count) {
    Workbook book(workbook);
    Sheet &sheet = book.ActiveSheet();
    std::mt19937 random(3);
    std::vector<double> times;
    for (int n = 0; n < count; ++n) {
        const auto start = std::chrono::steady_clock::now();
        const std::string id = NewId(random);
        const uint32_t row = FindRow(sheet, id);
        sheet.InsertRow(row);
        sheet.SetValue(row, 1, id);
        book.Save();
        times.push_back(
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                .count());
    }
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

} // namespace

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    const fs::path ours = Shared().folder / "ours.xlsx";
    const fs::path theirs = Shared().folder / "theirs.xlsx";
    fs::copy_file(Shared().path, ours, fs::copy_options::overwrite_existing);
    fs::copy_file(Shared().path, theirs, fs::copy_options::overwrite_existing);
    const double own = OwnRecordMs(ours, 21);
    const double peer = PeerRecordMs(theirs, 5);
    std::printf(
        "\nRecording one ID into %u data rows (search, insert, write, save, flush), median:\n",
        DataRows);
    std::printf("  kestrane  %8.2f ms\n", own);
    if (peer < 0) {
        std::printf("  openpyxl  not measured (Debian's python3-openpyxl is not installed)\n");
        return 0;
    }
    std::printf("  openpyxl  %8.2f ms\n  kestrane is %.1f times faster\n", peer, peer / own);
    return 0;
}
