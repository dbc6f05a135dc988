#include "custody/secret_key.h"

#include <cstring>

namespace kestrane::custody {

void Wipe(void *data, size_t size) {
    // A plain memset before the memory is freed is a dead store the optimiser may drop.
    ::explicit_bzero(data, size);
}

SecretKey::SecretKey(SecretKey &&other) noexcept : bytes_(other.bytes_) {
    other.Clear();
}

SecretKey &SecretKey::operator=(SecretKey &&other) noexcept {
    if (this != &other) {
        bytes_ = other.bytes_;
        other.Clear();
    }
    return *this;
}

} // namespace kestrane::custody
