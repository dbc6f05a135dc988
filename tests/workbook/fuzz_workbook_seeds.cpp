// Writes the seeds of the workbook and formula fuzz targets: the shared .xlsx fixtures
// where they are, each as its file and as its parts, and cases made here: CPU ID and key
// workbooks as this program makes them, a sheet nested far deeper than a stack allows, a
// package with two entries of one name. Nothing of it is kept in the repository.
//
// fuzz_workbook_seeds FIXTURES_DIR WORKBOOK_SEEDS FORMULA_SEEDS [EMPTIED_CORPUS...]

#include "tests/workbook/fuzz_workbook_input.h"
#include "workbook/workbook_connection.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>

using namespace kestrane;
namespace fs = std::filesystem;

namespace {

const std::vector<uint8_t> SomeId = {0x00, 0xA1, 0xB2, 0xC3, 0xD4, 0xE5,
                                     0xF6, 0x07, 0x18, 0x29, 0x3A, 0x4B};

std::string ReadFile(const fs::path &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void WriteFile(const fs::path &path, std::string_view bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// The file as it is and as parts, recorded first and looked up first.
void WriteWorkbookSeeds(const fs::path &folder, const std::string &name, const std::string &file) {
    WriteFile(folder / (name + ".zip"), fuzz::JoinInput(0, SomeId, file));
    const fuzz::Parts parts = fuzz::PartsOfZip(file);
    if (!parts.empty())
        WriteFile(folder / (name + ".parts"),
                  fuzz::JoinInput(fuzz::RecordFirst, SomeId, fuzz::JoinParts(parts)));
}

std::string Nested(int depth) {
    std::string xml;
    for (int i = 0; i < depth; ++i)
        xml += "<a>";
    for (int i = 0; i < depth; ++i)
        xml += "</a>";
    return xml;
}

void Replace(fuzz::Parts &parts, const std::string &name, const std::string &from,
             const std::string &to) {
    for (auto &[part, content] : parts) {
        const size_t at = part == name ? content.find(from) : std::string::npos;
        if (at != std::string::npos)
            content.replace(at, from.size(), to);
    }
}

void WriteMadeSeeds(const fs::path &folder) {
    NewWorkbook created = NewCpuIdWorkbook();
    const fs::path scratch = folder / "scratch.xlsx";
    created.SaveAs(scratch);
    const std::string empty = ReadFile(scratch);
    WriteWorkbookSeeds(folder, "cpu-id-empty", empty);

    created.SetValue(2, 1, "00A1B2C3D4E5F6071829");
    created.SetValue(3, 1, "00A1B2C3D4E5F607182A");
    created.SetValue(2, 2, std::string(64, 'A'));
    created.SetValue(3, 2, std::string(64, 'B'));
    created.SaveAs(scratch);
    const std::string keys = ReadFile(scratch);
    WriteWorkbookSeeds(folder, "key-workbook", keys);
    fs::remove(scratch);

    // Deflated, the deep sheet is a few kilobytes; as parts it would be most of a megabyte.
    fuzz::Parts deep = fuzz::PartsOfZip(keys);
    Replace(deep, "xl/worksheets/sheet1.xml", "</worksheet>",
            "<extLst><ext uri=\"{0}\">" + Nested(100'000) + "</ext></extLst></worksheet>");
    WriteFile(folder / "deep-extension.zip",
              fuzz::JoinInput(fuzz::RecordFirst, SomeId, fuzz::ZipOfParts(deep, true)));

    fuzz::Parts twins = fuzz::PartsOfZip(keys);
    twins.emplace_back("xl/worksheets/sheet1.xmZ", twins.front().second);
    std::string twinned = fuzz::ZipOfParts(twins, false);
    for (size_t at = twinned.find("sheet1.xmZ"); at != std::string::npos;
         at = twinned.find("sheet1.xmZ", at))
        twinned.replace(at, 10, "sheet1.xml");
    WriteFile(folder / "twin-entries.zip", fuzz::JoinInput(0, SomeId, twinned));
}

// Byte 0 picks the insertion row, byte 1 the kind of text; then the sheet name, a newline
// and the formula (fuzz_formula_shift.cpp).
void WriteFormulaSeeds(const fs::path &folder) {
    const char *formulas[] = {
        "SUM(A1:B5)+Sheet1!$C$3*2",
        "'My Sheet'!A7+'It''s'!B2",
        "[1]Sheet1!A1+'[2]Other'!B9",
        "Table1[[#This Row],[Col]]+A3",
        "IF(#REF!,\"A1 text\",$A$1048576)",
        "SUM(Sheet1:Sheet3!A1)",
        "A:C 3:7 $3:$7",
        "A1048576:B1048576",
        "INDIRECT(\"B\"&ROW())",
        "_xlfn.CONCAT(A2,\"_x000D_\")",
    };
    int n = 0;
    for (const char *formula : formulas) {
        for (const uint8_t row : {uint8_t{0}, uint8_t{2}, uint8_t{200}}) {
            std::string seed;
            seed += static_cast<char>(row);
            seed += static_cast<char>(n % 3);
            seed += "Sheet1\n";
            seed += formula;
            WriteFile(folder / ("formula-" + std::to_string(n++)), seed);
        }
    }
}

void Empty(const fs::path &folder) {
    fs::remove_all(folder);
    fs::create_directories(folder);
}

} // namespace

int main(int argc, char **argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: %s FIXTURES_DIR WORKBOOK_SEEDS FORMULA_SEEDS [CORPUS...]\n",
                     argv[0]);
        return 2;
    }
    const fs::path fixtures = argv[1];
    for (int i = 2; i < argc; ++i)
        Empty(argv[i]);
    if (fs::is_directory(fixtures)) {
        for (const auto &entry : fs::directory_iterator(fixtures)) {
            if (entry.path().extension() == ".xlsx")
                WriteWorkbookSeeds(argv[2], entry.path().stem().string(), ReadFile(entry.path()));
        }
    } else {
        std::printf("%s is absent: only the seeds made here\n", fixtures.c_str());
    }
    WriteMadeSeeds(argv[2]);
    WriteFormulaSeeds(argv[3]);
    return 0;
}
