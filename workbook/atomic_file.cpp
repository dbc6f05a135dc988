#include "atomic_file.h"

#include "workbook_error.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <random>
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
// tell what a leftover of a crashed machine was.
std::string TemporaryNamePrefix(const std::filesystem::path &target) {
    return "." + target.filename().string() + ".kestrane-";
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

void WriteFileAtomically(const std::filesystem::path &link, std::string_view bytes,
                         const std::function<void()> &beforeRename) {
    // A rename over a symbolic link would replace the link and leave the file it points at
    // as it was: write the file itself.
    std::error_code error;
    std::filesystem::path target = link;
    if (std::filesystem::is_symlink(std::filesystem::symlink_status(link, error))) {
        target = std::filesystem::canonical(link, error);
        if (error)
            throw WorkbookError(link,
                                "cannot follow the link to the file (" + error.message() + ")");
    }
    const std::filesystem::path folder = target.parent_path();
    struct stat existing {};
    const bool hasTarget = ::stat(target.c_str(), &existing) == 0;

    std::random_device entropy;
    std::filesystem::path temporary;
    int raw = -1;
    for (int attempt = 0; attempt < 100 && raw < 0; ++attempt) {
        char suffix[16];
        std::snprintf(suffix, sizeof suffix, "%08x.tmp", entropy());
        temporary = folder / (TemporaryNamePrefix(target) + suffix);
        raw = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (raw < 0 && errno != EEXIST)
            throw WorkbookError(link,
                                Reason("cannot create a temporary file in its folder", errno));
    }
    if (raw < 0)
        throw WorkbookError(link, "cannot create a temporary file in its folder");
    Fd fd(raw);

    try {
        if (hasTarget)
            ::fchmod(fd.get(), existing.st_mode & 07777);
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
