#pragma once
#include "options.h"
#include "simulator.h"

namespace kestrane::sim {

// The boot loader the simulator plays after the start byte; empty (no boot loader: the start
// byte is ignored like any byte outside a frame) until a YMODEM receiver is plugged in here.
BootLoaderFactory MakeBootLoaderFactory(const SimOptions &options);

} // namespace kestrane::sim
