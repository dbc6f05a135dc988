#pragma once
// The one error type of the device ledger.

#include <stdexcept>
#include <string>

namespace kestrane::ledger {

// The ledger cannot be reached, refused a statement, or holds a schema this program does not
// know. what() says what failed; it never holds a password or key material.
class LedgerError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

} // namespace kestrane::ledger
