// libFuzzer target for workbooks from elsewhere: open one as the window does, look a CPU ID
// up, record it (which saves the file) and close. Refusals are expected; anything else
// escaping, a crash, a hang or a sanitizer report is a finding. A record that succeeds must
// leave a file that opens again with the ID's row added.

#include "tests/common/recording_operator.h"
#include "tests/workbook/fuzz_workbook_input.h"
#include "workbook/cpu_id_table.h"
#include "workbook/workbook_connection.h"
#include "workbook/workbook_error.h"
#include "workbook/xlsx_workbook.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <unistd.h>

using namespace kestrane;
namespace fs = std::filesystem;

namespace {

// A folder of this process in memory where there is one (every record saves and flushes),
// removed when the process ends.
class WorkFolder {
public:
    WorkFolder() {
        const fs::path base =
            fs::is_directory("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
        path_ = base / ("kestrane-fuzz-workbook-" + std::to_string(::getpid()));
        fs::create_directories(path_);
    }
    ~WorkFolder() {
        std::error_code error;
        fs::remove_all(path_, error);
    }
    const fs::path &Path() const { return path_; }

private:
    fs::path path_;
};

const fs::path &Folder() {
    static const WorkFolder folder;
    return folder.Path();
}

void Check(bool condition) {
    if (!condition)
        std::abort();
}

uint32_t UsedRows(const Sheet &sheet) {
    return std::max<uint32_t>(sheet.UsedRowCount(), 1);
}

void Run(const fuzz::WorkbookInput &input, const fs::path &path) {
    test::RecordingOperator ui;
    WorkbookConnection connection(ui);
    try {
        connection.OpenWorkbook(QString::fromStdString(path.string()));
    } catch (const WorkbookError &) {
        Check(!connection.WorkbookOpen());
        return;
    }
    Check(connection.WorkbookOpen());
    CpuIdTable table(connection, ui);
    const auto *id = input.id.data();
    const int count = static_cast<int>(input.id.size());
    const auto lookUp = [&] {
        try {
            table.LookUpKey(id, count);
        } catch (const WorkbookError &) {
        }
    };
    if (!(input.flags & fuzz::RecordFirst))
        lookUp();

    const uint32_t before = UsedRows(*connection.ExcelSheet());
    bool recorded = false;
    try {
        recorded = table.RecordCpuId(id, count);
    } catch (const WorkbookError &) {
        // Refused or not saved: the workbook in memory must be as its file.
        Check(!connection.ExcelBook()->IsModified());
    }
    if (recorded) {
        Check(!connection.ExcelBook()->IsModified());
        // What the program wrote, it must read back.
        const Workbook saved(connection.ExcelBook()->Path());
        Check(UsedRows(saved.ActiveSheet()) == before + 1);
    }
    lookUp();
    connection.FormClose();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::optional<fuzz::WorkbookInput> input = fuzz::SplitInput(data, size);
    if (!input)
        return 0;
    const std::string file =
        fuzz::IsZip(input->file)
            ? std::string(input->file)
            : fuzz::ZipOfParts(fuzz::SplitParts(input->file), input->flags & fuzz::DeflateParts);
    const fs::path path = Folder() / "book.xlsx";
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(file.data(), static_cast<std::streamsize>(file.size()));
    }
    Run(*input, path);
    // Files saved beside a changed file, temporary files: nothing carries over.
    for (const auto &entry : fs::directory_iterator(Folder()))
        fs::remove_all(entry.path());
    return 0;
}
