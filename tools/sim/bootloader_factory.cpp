#include "bootloader_factory.h"

namespace kestrane::sim {

BootLoaderFactory MakeBootLoaderFactory(const SimOptions &options) {
    (void)options;
    return {};
}

} // namespace kestrane::sim
