#pragma once
// A device key in the clear, held only in this object's memory and cleared when it goes.

#include <array>
#include <cstddef>
#include <cstdint>

namespace kestrane::custody {

// Overwrites size bytes at data in a way the compiler may not leave out.
void Wipe(void *data, size_t size);

// 32 bytes of key material. Not copyable, so the clear key exists once; a move takes the
// bytes and leaves zeros behind.
class SecretKey {
public:
    static constexpr size_t Size = 32;

    SecretKey() = default;
    ~SecretKey() { Clear(); }
    SecretKey(const SecretKey &) = delete;
    SecretKey &operator=(const SecretKey &) = delete;
    SecretKey(SecretKey &&other) noexcept;
    SecretKey &operator=(SecretKey &&other) noexcept;

    uint8_t *data() { return bytes_.data(); }
    const uint8_t *data() const { return bytes_.data(); }
    static constexpr size_t size() { return Size; }

    // Zeros the key now, before the object goes (after the write and its read-back).
    void Clear() { Wipe(bytes_.data(), bytes_.size()); }

private:
    std::array<uint8_t, Size> bytes_{};
};

} // namespace kestrane::custody
