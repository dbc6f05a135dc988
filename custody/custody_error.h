#pragma once
// The one error type of key custody.

#include <stdexcept>
#include <string>

namespace kestrane::custody {

// The token could not be used, or refused an operation. what() says what failed and what to
// do; it never holds a PIN, a URI (which may carry one) or key material. ErrorKind() tells
// the failures apart for callers, which never compare texts.
class CustodyError : public std::runtime_error {
public:
    enum class Kind {
        Usage,        // the URI or the PIN file cannot be used as given
        Module,       // the PKCS#11 module could not be loaded or initialised
        NoToken,      // no token (or more than one) matches the URI
        PinIncorrect, // the token refused the PIN
        PinLocked,    // the user PIN is locked; the token's security officer must unlock it
        NoKey,        // the token holds no usable key of the URI's name
        NotWrapped,   // a blob that this key-encryption key did not wrap (or damaged)
        Token,        // any other refusal by the token or the module
    };

    explicit CustodyError(const std::string &what, Kind kind)
        : std::runtime_error(what), kind_(kind) {}

    Kind ErrorKind() const { return kind_; }

private:
    Kind kind_;
};

} // namespace kestrane::custody
