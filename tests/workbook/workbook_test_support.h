#pragma once
// Helpers of the workbook tests: fixture folder, whole files, zip entries as stored.

#include "workbook/new_workbook.h"
#include "workbook/workbook_connection.h"
#include "workbook/workbook_error.h"

#include <QTest>

#include <zip.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kestrane::test {

inline std::filesystem::path XlsxFixtures() {
    return std::filesystem::path(KESTRANE_FIXTURES) / "xlsx";
}

// Skips the calling test function when the shared fixtures are not beside the repository.
#define KESTRANE_REQUIRE_XLSX_FIXTURES()                                                           \
    do {                                                                                           \
        if (!std::filesystem::is_directory(kestrane::test::XlsxFixtures()))                        \
            QSKIP("the shared .xlsx fixtures (../shared/fixtures/xlsx beside the repository) "     \
                  "are absent");                                                                   \
    } while (false)

inline std::string ReadBytes(const std::filesystem::path &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void WriteBytes(const std::filesystem::path &path, std::string_view bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// One zip entry as the archive stores it: compressed bytes, method, CRC and size.
struct StoredEntry {
    std::string compressed;
    uint16_t method = 0;
    uint32_t crc = 0;
    uint64_t size = 0;
    bool operator==(const StoredEntry &) const = default;
};

// Every entry of the zip file at path by name; empty when it is no zip.
inline std::map<std::string, StoredEntry> StoredEntries(const std::filesystem::path &path) {
    std::map<std::string, StoredEntry> entries;
    int error = 0;
    zip_t *archive = zip_open(path.c_str(), ZIP_RDONLY, &error);
    if (!archive)
        return entries;
    const zip_int64_t count = zip_get_num_entries(archive, 0);
    for (zip_int64_t i = 0; i < count; ++i) {
        zip_stat_t stat;
        zip_stat_index(archive, static_cast<zip_uint64_t>(i), 0, &stat);
        StoredEntry entry{std::string(static_cast<size_t>(stat.comp_size), '\0'), stat.comp_method,
                          stat.crc, stat.size};
        if (zip_file_t *file =
                zip_fopen_index(archive, static_cast<zip_uint64_t>(i), ZIP_FL_COMPRESSED)) {
            zip_fread(file, entry.compressed.data(), entry.compressed.size());
            zip_fclose(file);
        }
        entries[stat.name] = std::move(entry);
    }
    zip_discard(archive);
    return entries;
}

// The inflated content of one entry; empty when absent.
inline std::string EntryContent(const std::filesystem::path &path, const std::string &name) {
    int error = 0;
    zip_t *archive = zip_open(path.c_str(), ZIP_RDONLY, &error);
    if (!archive)
        return {};
    std::string content;
    zip_stat_t stat;
    if (zip_stat(archive, name.c_str(), 0, &stat) == 0) {
        if (zip_file_t *file = zip_fopen_index(archive, stat.index, 0)) {
            content.resize(static_cast<size_t>(stat.size));
            zip_fread(file, content.data(), content.size());
            zip_fclose(file);
        }
    }
    zip_discard(archive);
    return content;
}

// Adds (or replaces) an entry; the archive must stay open until content is written.
inline bool AddEntry(zip_t *archive, const std::string &name, const std::string &content) {
    zip_source_t *source = zip_source_buffer(archive, content.data(), content.size(), 0);
    if (source && zip_file_add(archive, name.c_str(), source, ZIP_FL_OVERWRITE) >= 0)
        return true;
    zip_source_free(source);
    return false;
}

// Writes a zip file holding the given entries, deflated.
inline bool MakeZip(const std::filesystem::path &path,
                    const std::vector<std::pair<std::string, std::string>> &entries) {
    int error = 0;
    zip_t *archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    if (!archive)
        return false;
    for (const auto &[name, content] : entries) {
        if (!AddEntry(archive, name, content)) {
            zip_discard(archive);
            return false;
        }
    }
    return zip_close(archive) == 0;
}

// Rewrites one entry of the zip file at path with edit(old content).
template <class Edit>
bool EditEntry(const std::filesystem::path &path, const std::string &name, Edit edit) {
    const std::string content = edit(EntryContent(path, name));
    int error = 0;
    zip_t *archive = zip_open(path.c_str(), 0, &error);
    if (!archive)
        return false;
    if (!AddEntry(archive, name, content)) {
        zip_discard(archive);
        return false;
    }
    return zip_close(archive) == 0;
}

// Names of the files in a folder.
inline std::vector<std::string> FolderListing(const std::filesystem::path &folder) {
    std::vector<std::string> names;
    for (const auto &entry : std::filesystem::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// A CPU ID workbook as the program creates it (NewCpuIdWorkbook), with ids from row 2 on.
inline void MakeCpuIdWorkbook(const std::filesystem::path &path,
                              const std::vector<std::string> &ids = {}) {
    NewWorkbook created = NewCpuIdWorkbook();
    for (size_t i = 0; i < ids.size(); ++i)
        created.SetValue(static_cast<uint32_t>(i + 2), 1, ids[i]);
    created.SaveAs(path);
}

// Runs action, which must fail with a WorkbookError whose message names file and contains
// reason.
inline void VerifyFailure(const std::function<void()> &action, const std::filesystem::path &file,
                          const QString &reason) {
    try {
        action();
    } catch (const WorkbookError &error) {
        const QString message = QString::fromStdString(error.what());
        QVERIFY2(message.startsWith(QString::fromStdString(file.string()) + ": "), error.what());
        QVERIFY2(message.contains(reason), error.what());
        QCOMPARE(error.File(), file);
        return;
    }
    QFAIL("no WorkbookError was raised");
}

} // namespace kestrane::test
