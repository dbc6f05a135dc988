#pragma once
// The serial component as the send path and the workflows see it.

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

namespace kestrane {

// Raised when the serial device cannot be opened; the message names the cause,
// "Error opening serial port" for a missing or busy device.
class CommError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Raised when the device opens but does not take the chosen bit rate; the device is closed
// again.
class BaudRateError : public CommError {
public:
    BaudRateError(const std::string &message, uint32_t baud) : CommError(message), baud_(baud) {}
    uint32_t Baud() const { return baud_; }

private:
    uint32_t baud_;
};

// Contract of the serial component: 8N1, no flow control, DTR and RTS inactive.
class Comm {
public:
    virtual ~Comm() = default;
    // Opens the device named by the component's name. Throws CommError on failure
    // (and when already open), leaving the component closed.
    virtual void StartComm() = 0;
    // Closes the device and discards what is pending in both directions; no-op when closed.
    virtual void StopComm() = 0;
    // What a close and reopen does for the line, StopComm then StartComm: pending input and
    // output discarded, the named device open. A component may keep an open device instead of
    // closing it, when that is all the same to the line. Throws CommError like StartComm.
    virtual void Reopen() {
        StopComm();
        StartComm();
    }
    // Copies count bytes and puts them on the line at once. False, sending nothing,
    // when the component is closed or count is 0.
    virtual bool WriteCommData(const uint8_t *bytes, uint16_t count) = 0;
    // Received bytes handed over as soon as they are read (true) instead of in chunks that end
    // after a silence (false, the default). A component without chunks ignores this.
    virtual void SetPromptDelivery(bool prompt) { (void)prompt; }
    // While held, received bytes are kept instead of handed over; released, what was kept is
    // handed over as it would have been had it arrived then. A component without a handler of
    // its own ignores this.
    virtual void HoldDelivery(bool hold) { (void)hold; }
    // The line's rate in bit/s, for how long bytes take on it; 0 when the component has no
    // such line (nothing then counts as on its way).
    virtual uint32_t LineRate() const { return 0; }
    // True when written bytes leave at LineRate, as through a UART; false when they go as fast
    // as the other end takes them (a pseudo-terminal, a USB CDC device), so that the rate says
    // nothing about when they have crossed.
    virtual bool CarriesAtLineRate() const { return true; }
    // Bytes written and not yet handed to the line by the driver (0 when unknown or closed).
    virtual size_t OutputQueued() const { return 0; }
};

} // namespace kestrane
