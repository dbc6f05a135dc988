#pragma once
// The token's user PIN, read from the file a URI's pin-source names.

#include <QString>

#include <array>
#include <cstddef>

namespace kestrane::custody {

// A PIN in memory, cleared when it goes.
class Pin {
public:
    static constexpr size_t MaxSize = 256;

    Pin() = default;
    ~Pin();
    Pin(const Pin &) = delete;
    Pin &operator=(const Pin &) = delete;

    const unsigned char *data() const { return bytes_.data(); }
    size_t size() const { return size_; }

private:
    friend Pin ReadPinFile(const QString &path);
    Pin(Pin &&other) noexcept;

    std::array<unsigned char, MaxSize> bytes_{};
    size_t size_ = 0;
};

// Reads the PIN from path: the whole file less one trailing newline (LF or CR LF). Like
// ~/.pgpass, the file must not be open to group or others (mode 0600); a file owned by root
// may also be readable by its group (0640), so that a service's group can share it. Throws
// CustodyError (Usage) naming the file, never its content.
Pin ReadPinFile(const QString &path);

} // namespace kestrane::custody
