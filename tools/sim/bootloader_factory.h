#pragma once
#include "tools/sim/options.h"
#include "tools/sim/simulator.h"

namespace kestrane::sim {

// The boot loader the simulator plays: a YMODEM receiver with the output and the faults the
// options ask for; empty (no boot loader) when the options turn it off.
BootLoaderFactory MakeBootLoaderFactory(const SimOptions &options);

} // namespace kestrane::sim
