#pragma once
// The zip package of an .xlsx workbook, held in memory: parts read on demand, and a new
// package built from it in which untouched parts keep their compressed bytes.

#include <cstddef>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace kestrane {

class XlsxPackage {
public:
    // A part that inflates beyond this is refused: a workbook of this program holds a few
    // hundred kilobytes, and a zip bomb must not exhaust memory.
    static constexpr size_t MaxPartBytes = size_t{64} << 20;

    // Takes the bytes of the file at path (named in errors). Throws WorkbookError when they
    // are not a readable zip archive, naming the likely cause: an encrypted workbook, an
    // Excel 97-2003 .xls, a file that is no zip, a truncated or damaged archive.
    XlsxPackage(std::string bytes, std::filesystem::path file);
    ~XlsxPackage();
    XlsxPackage(const XlsxPackage &) = delete;
    XlsxPackage &operator=(const XlsxPackage &) = delete;

    const std::string &Bytes() const { return bytes_; }
    const std::filesystem::path &File() const { return file_; }

    // Names of all entries, in archive order.
    std::vector<std::string> EntryNames() const;
    // The entry name of a part (case-insensitive, as part names are), or "" when absent.
    std::string Find(std::string_view partName) const;
    // The inflated content of an entry. Throws WorkbookError when it is missing, damaged,
    // encrypted, or larger than MaxPartBytes.
    std::string Read(std::string_view entryName) const;

    // A new package with the entries of this one in the same order: entries named in
    // replaced get the new content (deflated), entries in dropped are left out, every other
    // entry is copied with its compressed data, CRC and sizes unchanged. Throws WorkbookError.
    std::string Rebuild(const std::map<std::string, std::string> &replaced,
                        const std::set<std::string> &dropped) const;

private:
    struct Archive;
    std::string bytes_;
    std::filesystem::path file_;
    std::unique_ptr<Archive> archive_;
};

} // namespace kestrane
