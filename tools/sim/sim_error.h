#pragma once
#include <stdexcept>

namespace kestrane::sim {

// A failure of the simulator's own setup (options, pseudo-terminal, files); the message says
// what failed and on which path.
class SimError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

} // namespace kestrane::sim
