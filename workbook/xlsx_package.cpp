/*
 * Opens a zip archive held in memory, hands out its inflated entries within running limits, and
 * builds a second archive from it with some entries replaced or left out. The constructor checks
 * the bytes and fills a lowercase name index; Find turns a part name into the exact entry name
 * that Read, ReadXml and the arguments of Rebuild need. Read and ReadXml are const but add to
 * totals kept for the life of the package, so a part read twice counts twice and calls from
 * several threads would race. Failures leave as WorkbookError naming the file.
 */
#include "workbook/xlsx_package.h"

#include "workbook/ascii_text.h"
#include "workbook/workbook_error.h"

#include <zip.h>

#include <algorithm>
#include <cstring>

namespace kestrane {

namespace {

// Deflate level of parts that are rewritten: the sheet is rewritten at every record, and
// level 1 deflates it several times faster than the default for a few percent more bytes.
constexpr zip_uint32_t RewrittenPartLevel = 1;

// substr clamps to the length of bytes, so input shorter than the prefix compares unequal instead
// of throwing.
bool StartsWith(std::string_view bytes, std::string_view prefix) {
    return bytes.substr(0, prefix.size()) == prefix;
}

// Stream names in a compound file are UTF-16 little-endian, so each character becomes its low
// byte, then its high byte: u"E" is searched as 45 00. The whole file is scanned; the compound
// file's own directory is not parsed.
bool Contains(std::string_view bytes, std::u16string_view text) {
    std::string pattern;
    for (char16_t c : text) {
        pattern += static_cast<char>(c & 0xFF);
        pattern += static_cast<char>(c >> 8);
    }
    return bytes.find(pattern) != std::string_view::npos;
}

// Why bytes that libzip refuses are no workbook, in the words an operator can act on.
std::string NotAZipReason(std::string_view bytes, int zipError) {
    static constexpr std::string_view CompoundFile = "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1";
    if (bytes.empty())
        return "the file is empty";
    if (StartsWith(bytes, CompoundFile)) {
        // Office stores a password-protected .xlsx inside a compound file with these streams.
        if (Contains(bytes, u"EncryptedPackage") || Contains(bytes, u"EncryptionInfo"))
            return "the workbook is encrypted with a password; save it without a password and "
                   "open it again";
        return "this is an Excel 97-2003 workbook (.xls); only .xlsx workbooks can be opened";
    }
    // Past this test the bytes at least begin like a zip archive, so the remaining reasons speak
    // of damage, not of a wrong kind of file.
    if (!StartsWith(bytes, "PK"))
        return "the file is not an .xlsx workbook (it is not a zip archive)";
    if (zipError == ZIP_ER_NOZIP)
        return "the file is damaged: its zip directory is missing (truncated file?)";
    if (zipError == ZIP_ER_INCONS)
        return "the file is damaged: its zip archive is inconsistent";
    // The text from zip_error_strerror belongs to the error object, so it is copied into reason
    // before zip_error_fini releases it.
    zip_error_t error;
    zip_error_init_with_code(&error, zipError);
    std::string reason = std::string("the file is damaged (") + zip_error_strerror(&error) + ")";
    zip_error_fini(&error);
    return reason;
}

// An upper bound on the entries of an archive: each has a central directory header.
size_t DirectoryHeaders(std::string_view bytes) {
    static constexpr std::string_view Signature = "PK\x01\x02";
    size_t count = 0;
    // The same four bytes can also turn up by chance inside compressed data, which only raises the
    // count; that is why the result is a bound and not the exact number.
    for (size_t at = bytes.find(Signature); at != std::string_view::npos;
         at = bytes.find(Signature, at + Signature.size()))
        ++count;
    return count;
}

// The shift rounds down to whole mebibytes: 64 << 20 bytes gives "64 MiB".
std::string Mebibytes(size_t bytes) {
    return std::to_string(bytes >> 20) + " MiB";
}

} // namespace

// Owns the libzip handle. The class declares archive_ after bytes_, so this is destroyed first,
// while the buffer libzip reads from still exists. That also holds when the constructor throws
// halfway.
struct XlsxPackage::Archive {
    zip_t *zip = nullptr;
    ~Archive() {
        if (zip)
            zip_discard(zip);
    }
};

XlsxPackage::XlsxPackage(std::string bytes, std::filesystem::path file)
    : bytes_(std::move(bytes)), file_(std::move(file)), archive_(std::make_unique<Archive>()) {
    // libzip takes no bytes for an empty archive; no workbook is empty.
    if (bytes_.empty())
        throw WorkbookError(file_, NotAZipReason(bytes_, ZIP_ER_NOZIP));
    // Counting signatures costs one scan and happens before libzip builds its own table of
    // entries, so a huge directory is turned away before memory is spent on it.
    if (DirectoryHeaders(bytes_) > MaxEntries)
        throw WorkbookError(file_, "the file holds more than " + std::to_string(MaxEntries) +
                                       " entries; it is damaged or not a workbook of this "
                                       "program");
    zip_error_t error;
    zip_error_init(&error);
    // The 0 tells libzip not to take ownership of the buffer: it reads straight from bytes_, which
    // must therefore stay unchanged as long as the archive is open.
    zip_source_t *source = zip_source_buffer_create(bytes_.data(), bytes_.size(), 0, &error);
    if (source)
        archive_->zip = zip_open_from_source(source, ZIP_RDONLY, &error);
    const int code = zip_error_code_zip(&error);
    zip_error_fini(&error);
    // A successful open hands the source over to the archive; after a failed one it is still ours
    // to free. The code was read above, before zip_error_fini cleared the error.
    if (!archive_->zip) {
        if (source)
            zip_source_free(source);
        throw WorkbookError(file_, NotAZipReason(bytes_, code));
    }
    const zip_int64_t count = zip_get_num_entries(archive_->zip, 0);
    for (zip_int64_t i = 0; i < count; ++i) {
        const char *name = zip_get_name(archive_->zip, static_cast<zip_uint64_t>(i), 0);
        if (!name)
            throw WorkbookError(file_, "the file is damaged: an entry of its zip archive has "
                                       "no readable name");
        // The key is the lowercase name and the value the stored spelling, so "xl/Workbook.xml"
        // and "xl/workbook.xml" collide here and the file is refused.
        if (!entryByLowerName_.emplace(AsciiLower(name), name).second)
            throw WorkbookError(file_, std::string("the file is damaged: it holds two entries "
                                                   "named ") +
                                           name);
    }
}

// Defined here because Archive is incomplete in the header, and unique_ptr needs the full type to
// delete it.
XlsxPackage::~XlsxPackage() = default;

// One leading slash is dropped and case ignored: "/XL/Workbook.xml" finds an entry stored as
// "xl/workbook.xml" and returns that stored spelling.
std::string XlsxPackage::Find(std::string_view partName) const {
    if (!partName.empty() && partName[0] == '/')
        partName.remove_prefix(1);
    const auto entry = entryByLowerName_.find(AsciiLower(partName));
    return entry == entryByLowerName_.end() ? std::string() : entry->second;
}

std::string XlsxPackage::Read(std::string_view entryName) const {
    const std::string name(entryName);
    const std::string what = "the part " + name;
    zip_stat_t stat;
    // Flags 0 make libzip compare names exactly, letter case included, so the caller should pass a
    // name as Find returned it.
    if (zip_stat(archive_->zip, name.c_str(), 0, &stat) != 0)
        throw WorkbookError(file_, what + " is missing");
    if ((stat.valid & ZIP_STAT_ENCRYPTION_METHOD) && stat.encryption_method != ZIP_EM_NONE)
        throw WorkbookError(file_, what + " is encrypted");
    const std::string beyondPart = what + " inflates beyond " + Mebibytes(MaxPartBytes) +
                                   "; the file is damaged or not a workbook of this program";
    const std::string beyondAll = "its parts inflate beyond " + Mebibytes(MaxInflatedBytes) +
                                  " together (at " + name +
                                  "); the file is damaged or not a workbook of this program";
    // Cannot wrap, because inflated_ grows only by sizes that passed this limit. With 60 MiB
    // already read, 4 MiB are allowed, and a 5 MiB part fails with the beyondAll text although it
    // is under the limit for one part.
    const size_t allowed = MaxInflatedBytes - inflated_;
    const auto beyond = [&](uint64_t size) {
        return size > MaxPartBytes ? beyondPart : size > allowed ? beyondAll : std::string();
    };
    // Refuses an oversized part by its declared size before a buffer is reserved for it; the loop
    // below checks the real size again.
    if (stat.valid & ZIP_STAT_SIZE) {
        if (const std::string reason = beyond(stat.size); !reason.empty())
            throw WorkbookError(file_, reason);
    }
    zip_file_t *entry = zip_fopen_index(archive_->zip, stat.index, 0);
    if (!entry)
        throw WorkbookError(file_, what + " cannot be read (" + zip_strerror(archive_->zip) + ")");
    std::string content;
    content.resize(static_cast<size_t>(stat.size));
    size_t filled = 0;
    std::string failure;
    // Read to the real end, not the declared size: a lying header must not get past the limit.
    for (;;) {
        // With a correct declared size the buffer is full before the end has been seen. It must
        // grow then, because a request for zero bytes would also return 0 and pass for the end of
        // the entry.
        if (filled == content.size())
            content.resize(filled + 65536);
        const zip_int64_t got = zip_fread(entry, content.data() + filled, content.size() - filled);
        if (got < 0) {
            failure = what + " is damaged (" + zip_file_strerror(entry) + ")";
            break;
        }
        if (got == 0)
            break;
        filled += static_cast<size_t>(got);
        // Checked after every chunk, so a part can overrun the limit by no more than one buffer
        // before reading stops.
        failure = beyond(filled);
        if (!failure.empty())
            break;
    }
    // The failure is kept as a string and thrown only after this call, so the entry is closed on
    // every path out of the loop.
    zip_fclose(entry);
    if (!failure.empty())
        throw WorkbookError(file_, failure);
    content.resize(filled);
    // Only parts read completely count towards the total.
    inflated_ += filled;
    return content;
}

std::string XlsxPackage::ReadXml(std::string_view entryName) const {
    std::string content = Read(entryName);
    // Every element, comment or text run of the document needs a '<' and every attribute a
    // '=': their count bounds what a parser builds, before it builds it.
    const auto items = static_cast<size_t>(std::count(content.begin(), content.end(), '<') +
                                           std::count(content.begin(), content.end(), '='));
    // Written as a subtraction so that it cannot overflow; xmlItems_ stays at or below
    // MaxXmlItems. For example <c r="A1"><v>5</v></c> counts 5 items: four '<' and one '='. End
    // tags and any '=' in text count too, so the figure errs on the high side.
    if (items > MaxXmlItems - xmlItems_)
        throw WorkbookError(file_, "the workbook holds more than " + std::to_string(MaxXmlItems) +
                                       " XML tags and attributes (at " + std::string(entryName) +
                                       "); the file is damaged or not a workbook of this program");
    xmlItems_ += items;
    return content;
}

// Names in both arguments must match the stored entry names exactly; a name that matches no entry
// is ignored, and dropped wins over replaced. The strings in replaced are not copied, so they must
// stay alive until zip_close has read them.
std::string XlsxPackage::Rebuild(const std::map<std::string, std::string> &replaced,
                                 const std::set<std::string> &dropped) const {
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t *target = zip_source_buffer_create(nullptr, 0, 0, &error);
    zip_t *out = target ? zip_open_from_source(target, ZIP_TRUNCATE, &error) : nullptr;
    zip_error_fini(&error);
    if (!out) {
        if (target)
            zip_source_free(target);
        throw WorkbookError(file_, "cannot build the new package in memory");
    }
    // The archive frees its source on close; keep it to read the result afterwards.
    zip_source_keep(target);
    // Releases both references, the archive's through zip_discard and the kept one through
    // zip_source_free, then throws. Control does not come back to the caller, so the lines after
    // each fail() may rely on success.
    auto fail = [&](const std::string &reason) {
        zip_discard(out);
        zip_source_free(target);
        throw WorkbookError(file_, "cannot build the new package: " + reason);
    };

    const zip_int64_t count = zip_get_num_entries(archive_->zip, 0);
    for (zip_int64_t i = 0; i < count; ++i) {
        const auto index = static_cast<zip_uint64_t>(i);
        const char *name = zip_get_name(archive_->zip, index, 0);
        if (!name)
            fail(zip_strerror(archive_->zip));
        if (dropped.count(name))
            continue;
        const auto change = replaced.find(name);
        // Start 0 and length -1 take the entire entry, which lets libzip pass its compressed data
        // through without inflating it.
        zip_source_t *source =
            change == replaced.end()
                ? zip_source_zip(out, archive_->zip, index, 0, 0, -1)
                : zip_source_buffer(out, change->second.data(), change->second.size(), 0);
        if (!source)
            fail(zip_strerror(out));
        // Once added, the source belongs to the archive; when adding fails it is still ours and
        // must be freed before fail() throws.
        const zip_int64_t added = zip_file_add(out, name, source, 0);
        if (added < 0) {
            zip_source_free(source);
            fail(zip_strerror(out));
        }
        // A stored entry would be deflated as new data unless told to stay stored; any other
        // method is copied as it is compressed.
        zip_int32_t method = ZIP_CM_DEFLATE;
        zip_uint32_t level = RewrittenPartLevel;
        if (change == replaced.end()) {
            zip_stat_t stat;
            if (zip_stat_index(archive_->zip, index, 0, &stat) != 0)
                fail(zip_strerror(archive_->zip));
            if (!(stat.valid & ZIP_STAT_COMP_METHOD) || stat.comp_method != ZIP_CM_STORE)
                continue;
            method = ZIP_CM_STORE;
            level = 0;
        }
        if (zip_set_file_compression(out, static_cast<zip_uint64_t>(added), method, level) != 0)
            fail(zip_strerror(out));
    }
    // Only here does libzip read the sources and write the package into target. A failed close
    // leaves the archive open, so fail() can still discard it.
    if (zip_close(out) != 0)
        fail(zip_strerror(out));

    std::string result;
    zip_stat_t stat;
    // A failed stat, open or short read leaves result empty, and the error is raised only after
    // target has been released.
    if (zip_source_stat(target, &stat) == 0 && zip_source_open(target) == 0) {
        result.resize(static_cast<size_t>(stat.size));
        const zip_int64_t got = zip_source_read(target, result.data(), result.size());
        zip_source_close(target);
        if (got != static_cast<zip_int64_t>(result.size()))
            result.clear();
    }
    zip_source_free(target);
    if (result.empty())
        throw WorkbookError(file_, "cannot build the new package in memory");
    return result;
}

} // namespace kestrane
