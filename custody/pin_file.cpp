/*
 * Reads a token's user PIN from a file into a fixed buffer that is wiped when the Pin goes.
 * ReadPinFile opens the file once and does every check on that descriptor, so what was checked is
 * also what is read. The order matters: file type, then access bits, then content. A refusal
 * throws a CustodyError of kind Usage with the path in it.
 */
#include "custody/pin_file.h"

#include "custody/custody_error.h"
#include "custody/secret_key.h"

#include <QFile>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kestrane::custody {

namespace {

[[noreturn]] void Fail(const QString &path, const QString &why) {
    throw CustodyError(QStringLiteral("the PIN file %1 %2").arg(path, why).toStdString(),
                       CustodyError::Kind::Usage);
}

// Group or others may read the file beyond what ReadPinFile allows.
bool TooOpen(const struct stat &info) {
    // A root-owned file of mode 0640 leaves no bit over and passes; with another owner the group's
    // read bit remains and it is refused. Write and execute bits for group or others are refused
    // for root too.
    const mode_t allowed = info.st_uid == 0 ? S_IRGRP : 0;
    return (info.st_mode & (S_IRWXG | S_IRWXO) & ~allowed) != 0;
}

// What a file that is not a regular one is, for the message.
QString FileKind(mode_t mode) {
    if (S_ISFIFO(mode))
        return QStringLiteral("a FIFO");
    if (S_ISDIR(mode))
        return QStringLiteral("a folder");
    if (S_ISCHR(mode) || S_ISBLK(mode))
        return QStringLiteral("a device");
    if (S_ISSOCK(mode))
        return QStringLiteral("a socket");
    return QStringLiteral("no file");
}

class Descriptor {
public:
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor() {
        if (fd_ >= 0)
            ::close(fd_);
    }
    Descriptor(const Descriptor &) = delete;
    Descriptor &operator=(const Descriptor &) = delete;
    int Fd() const { return fd_; }

private:
    int fd_;
};

} // namespace

Pin::~Pin() {
    Wipe(bytes_.data(), bytes_.size());
}

// The bytes lie inside the object, so a move has to copy them; without wiping the source the PIN
// would stay in two places.
Pin::Pin(Pin &&other) noexcept : bytes_(other.bytes_), size_(other.size_) {
    Wipe(other.bytes_.data(), other.bytes_.size());
    other.size_ = 0;
}

Pin ReadPinFile(const QString &path) {
    // Without blocking: opening a FIFO with no writer, or a terminal, would wait forever. What
    // is not a regular file is refused before anything is read from it.
    const Descriptor file(
        ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (file.Fd() < 0)
        Fail(path,
             QStringLiteral("cannot be read: %1").arg(QString::fromLocal8Bit(strerror(errno))));
    struct stat info {};
    if (::fstat(file.Fd(), &info) != 0)
        Fail(path,
             QStringLiteral("cannot be read: %1").arg(QString::fromLocal8Bit(strerror(errno))));
    if (!S_ISREG(info.st_mode))
        Fail(path, QStringLiteral("is %1, not a regular file: write the token's user PIN into a "
                                  "file of mode 0600 and name that")
                       .arg(FileKind(info.st_mode)));
    if (TooOpen(info))
        Fail(path, QStringLiteral("may be read by others (mode %1): chmod 600 %2")
                       .arg(info.st_mode & 07777, 4, 8, QChar(u'0'))
                       .arg(path));
    // Filled in place, so a throw below still wipes what was read.
    Pin pin;
    ssize_t got = 0;
    do {
        got = ::read(file.Fd(), pin.bytes_.data() + pin.size_, pin.bytes_.size() - pin.size_);
        if (got > 0)
            pin.size_ += size_t(got);
    } while ((got > 0 && pin.size_ < pin.bytes_.size()) || (got < 0 && errno == EINTR));
    if (got < 0)
        Fail(path,
             QStringLiteral("cannot be read: %1").arg(QString::fromLocal8Bit(strerror(errno))));
    // A full buffer cannot be told from a longer file. The newline counts here: a file of 255
    // bytes passes, one of 256 is refused.
    if (pin.size_ == pin.bytes_.size())
        Fail(path, QStringLiteral("is longer than a PIN (%1 bytes at most)").arg(Pin::MaxSize - 1));
    // Six bytes "1234\r\n" become four. A second newline would stay part of the PIN, and a lone
    // one leaves size 0, refused below.
    if (pin.size_ > 0 && pin.bytes_[pin.size_ - 1] == '\n') {
        --pin.size_;
        if (pin.size_ > 0 && pin.bytes_[pin.size_ - 1] == '\r')
            --pin.size_;
    }
    if (pin.size_ == 0)
        Fail(path, QStringLiteral("is empty: write the token's user PIN into it"));
    return pin;
}

} // namespace kestrane::custody
