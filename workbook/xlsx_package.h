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
    // Bounds on all parts read from one package together, so that no file, however made,
    // holds the program up for long or fills its memory: the bytes inflated, and the tags
    // and attributes of the parts parsed into documents. A CPU ID or key workbook of 5,000
    // rows inflates to about 1 MiB and holds about 100,000 of them.
    static constexpr size_t MaxInflatedBytes = size_t{64} << 20;
    static constexpr size_t MaxXmlItems = 2'000'000;
    // A package with more entries is refused before its directory is read; workbooks hold
    // tens of them.
    static constexpr size_t MaxEntries = 10'000;

    // Takes the bytes of the file at path (named in errors). Throws WorkbookError when they
    // are not a readable zip archive, naming the likely cause: an encrypted workbook, an
    // Excel 97-2003 .xls, a file that is no zip, a truncated or damaged archive, one with
    // more than MaxEntries entries or with two entries of the same name (in any letter case:
    // readers would differ in which one they take).
    XlsxPackage(std::string bytes, std::filesystem::path file);
    ~XlsxPackage();
    XlsxPackage(const XlsxPackage &) = delete;
    XlsxPackage &operator=(const XlsxPackage &) = delete;

    const std::string &Bytes() const { return bytes_; }
    const std::filesystem::path &File() const { return file_; }

    // The entry name of a part (case-insensitive, as part names are), or "" when absent.
    std::string Find(std::string_view partName) const;
    // The inflated content of an entry. Throws WorkbookError when it is missing, damaged,
    // encrypted, larger than MaxPartBytes, or would take the bytes inflated from this
    // package beyond MaxInflatedBytes.
    std::string Read(std::string_view entryName) const;
    // Read() of a part that is to be parsed as XML; its tags and attributes count against
    // MaxXmlItems (throws WorkbookError beyond).
    std::string ReadXml(std::string_view entryName) const;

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
    std::map<std::string, std::string> entryByLowerName_;
    mutable size_t inflated_ = 0;
    mutable size_t xmlItems_ = 0;
};

} // namespace kestrane
