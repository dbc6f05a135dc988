#include "workbook/atomic_file.h"

#include "workbook/workbook_error.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <random>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kestrane {

namespace {

std::string Reason(const std::string &what, int error) {
    return what + " (" + std::strerror(error) + ")";
}

// Closes the descriptor when leaving scope; Close() reports the result once.
class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    ~Fd() {
        if (fd_ >= 0)
            ::close(fd_);
    }
    int get() const { return fd_; }
    int Close() {
        const int result = ::close(fd_);
        fd_ = -1;
        return result;
    }

private:
    int fd_;
};

void WriteAll(int fd, std::string_view bytes, const std::filesystem::path &target) {
    while (!bytes.empty()) {
        const ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            throw WorkbookError(target, Reason("cannot write the temporary file", errno));
        bytes.remove_prefix(static_cast<size_t>(written));
    }
}

// Makes the rename itself durable; some file systems cannot sync a folder, which is no fault.
void SyncFolder(const std::filesystem::path &folder) {
    const int fd =
        ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return;
    ::fsync(fd);
    ::close(fd);
}

// Temporary files are hidden and name the file they stand in for, so that an operator can
// tell what a leftover of a crashed machine was: ".<name>.kestrane-<8 hex digits>.tmp".
std::string TemporaryNamePrefix(const std::filesystem::path &target) {
    return "." + target.filename().string() + ".kestrane-";
}

constexpr size_t TemporaryDigits = 8;
constexpr std::string_view TemporarySuffix = ".tmp";

std::string TemporaryName(const std::filesystem::path &target, uint32_t number) {
    char digits[TemporaryDigits + 1];
    std::snprintf(digits, sizeof digits, "%08x", number);
    return TemporaryNamePrefix(target) + digits + std::string(TemporarySuffix);
}

bool IsTemporaryNameOf(std::string_view name, const std::filesystem::path &target) {
    const std::string prefix = TemporaryNamePrefix(target);
    if (name.size() != prefix.size() + TemporaryDigits + TemporarySuffix.size() ||
        !name.starts_with(prefix) || !name.ends_with(TemporarySuffix))
        return false;
    const std::string_view digits = name.substr(prefix.size(), TemporaryDigits);
    return std::all_of(digits.begin(), digits.end(),
                       [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// A rename over a symbolic link would replace the link and leave the file it points at as it
// was: writes go to the file itself, and so do its temporary files.
std::filesystem::path FileBehind(const std::filesystem::path &link) {
    std::error_code error;
    if (!std::filesystem::is_symlink(std::filesystem::symlink_status(link, error)))
        return link;
    std::filesystem::path target = std::filesystem::canonical(link, error);
    if (error)
        throw WorkbookError(link, "cannot follow the link to the file (" + error.message() + ")");
    return target;
}

// The new file must be no more open than the one it replaces or stands beside.
void TakeAccessOf(int fd, const struct stat &model) {
    mode_t mode = model.st_mode & 07777;
    struct stat own {};
    if (::fstat(fd, &own) == 0 && own.st_gid != model.st_gid &&
        ::fchown(fd, static_cast<uid_t>(-1), model.st_gid) != 0)
        mode &= ~mode_t{S_IRWXG};
    ::fchmod(fd, mode);
}

// A temporary file whose write was killed; one that a running write holds is left alone.
void RemoveIfAbandoned(const std::filesystem::path &path) {
    Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat info {};
    if (fd.get() < 0 || ::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode))
        return;
    // A file system without locks cannot tell a running write from a killed one.
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0)
        return;
    ::unlink(path.c_str());
}

} // namespace

std::optional<std::string> ReadWholeFile(const std::filesystem::path &path, size_t maxBytes) {
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) {
        if (errno == ENOENT)
            return std::nullopt;
        throw WorkbookError(path, Reason("cannot open the file", errno));
    }
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0)
        throw WorkbookError(path, Reason("cannot read the file", errno));
    if (!S_ISREG(info.st_mode))
        throw WorkbookError(path, "not a regular file");
    if (static_cast<unsigned long long>(info.st_size) > maxBytes)
        throw WorkbookError(path, "the file is too large (over " + std::to_string(maxBytes >> 20) +
                                      " MiB) to be a workbook of this program");
    std::string bytes(static_cast<size_t>(info.st_size), '\0');
    size_t filled = 0;
    // The size may change while reading (another program writing): read to the real end.
    for (;;) {
        if (filled == bytes.size())
            bytes.resize(filled + 65536);
        const ssize_t got = ::read(fd.get(), bytes.data() + filled, bytes.size() - filled);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            throw WorkbookError(path, Reason("cannot read the file", errno));
        if (got == 0)
            break;
        filled += static_cast<size_t>(got);
        if (filled > maxBytes)
            throw WorkbookError(path, "the file is too large to be a workbook of this program");
    }
    bytes.resize(filled);
    return bytes;
}

std::optional<bool> FileHolds(const std::filesystem::path &path, std::string_view bytes) {
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) {
        if (errno == ENOENT)
            return std::nullopt;
        throw WorkbookError(path, Reason("cannot read the file", errno));
    }
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0)
        throw WorkbookError(path, Reason("cannot read the file", errno));
    if (static_cast<unsigned long long>(info.st_size) != bytes.size())
        return false;
    char buffer[65536];
    size_t offset = 0;
    for (;;) {
        const ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            throw WorkbookError(path, Reason("cannot read the file", errno));
        if (got == 0)
            return offset == bytes.size();
        const auto length = static_cast<size_t>(got);
        if (offset + length > bytes.size() ||
            std::memcmp(buffer, bytes.data() + offset, length) != 0)
            return false;
        offset += length;
    }
}

void RemoveStaleTemporaryFiles(const std::filesystem::path &link) {
    try {
        const std::filesystem::path target = FileBehind(link);
        const std::filesystem::path folder = target.parent_path();
        std::error_code error;
        std::filesystem::directory_iterator entry(folder.empty() ? "." : folder, error);
        for (; !error && entry != std::filesystem::directory_iterator(); entry.increment(error)) {
            if (IsTemporaryNameOf(entry->path().filename().string(), target))
                RemoveIfAbandoned(entry->path());
        }
    } catch (...) {
        // Tidying up is no reason to fail an open or a save.
    }
}

void WriteFileAtomically(const std::filesystem::path &link, std::string_view bytes,
                         const std::function<void()> &beforeRename,
                         const std::filesystem::path &likeFile) {
    const std::filesystem::path target = FileBehind(link);
    const std::filesystem::path folder = target.parent_path();
    RemoveStaleTemporaryFiles(target);
    struct stat model {};
    const bool hasModel = ::stat((likeFile.empty() ? target : likeFile).c_str(), &model) == 0;

    std::random_device entropy;
    std::filesystem::path temporary;
    int raw = -1;
    for (int attempt = 0; attempt < 100 && raw < 0; ++attempt) {
        temporary = folder / TemporaryName(target, entropy());
        raw = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (raw < 0 && errno != EEXIST)
            throw WorkbookError(link,
                                Reason("cannot create a temporary file in its folder", errno));
    }
    if (raw < 0)
        throw WorkbookError(link, "cannot create a temporary file in its folder");
    Fd fd(raw);
    // The lock tells RemoveStaleTemporaryFiles (in any process) that this write is running;
    // a second descriptor holds it past the close that reports write errors, until the rename.
    ::flock(raw, LOCK_EX | LOCK_NB);
    const Fd lockHolder(::dup(raw));

    try {
        if (hasModel)
            TakeAccessOf(fd.get(), model);
        WriteAll(fd.get(), bytes, link);
        if (::fsync(fd.get()) != 0)
            throw WorkbookError(link, Reason("cannot flush the temporary file to disk", errno));
        if (fd.Close() != 0)
            throw WorkbookError(link, Reason("cannot write the temporary file", errno));
        if (beforeRename)
            beforeRename();
        if (::rename(temporary.c_str(), target.c_str()) != 0)
            throw WorkbookError(link, Reason("cannot replace the file", errno));
    } catch (...) {
        ::unlink(temporary.c_str());
        throw;
    }
    SyncFolder(folder);
}

} // namespace kestrane
