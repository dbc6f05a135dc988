#pragma once
// The one road by which anything reaches the serial port: every transmission
// closes and reopens the port, pauses 10 ms and then writes. Senders whose peer answers every
// packet (the upload's fast pace) may write straight away instead.

#include "comm.h"

#include <cstdint>
#include <functional>

namespace kestrane {

// Pause of the GUI thread in milliseconds. Real in the application and in end-to-end
// tests; unit tests replace it so that they do not pay the pauses.
using SleepFn = std::function<void(int ms)>;
void RealSleep(int ms);

class SendPath {
public:
    static constexpr int ReopenPauseMs = 10;

    // portOpen is the operator's choice (the PortOpen flag), read at every send.
    SendPath(Comm &comm, const uint8_t &portOpen, SleepFn sleep = RealSleep);

    bool PortOpen() const { return portOpen_ != 0; }
    // The port closed and reopened (Comm::Reopen, throws CommError), then the 10 ms pause.
    void ReopenPort();
    // Nothing is sent and false returned while the port is not open; otherwise the
    // port is reopened and the bytes written, and the result is true.
    bool SendBytes(const uint8_t *bytes, uint16_t count);
    bool SendByte(uint8_t byte);
    // The three steps without the port check, for senders that report a closed port themselves.
    void ReopenAndWrite(const uint8_t *bytes, uint16_t count);
    // Writes without the reopen and the pause, so that nothing received is thrown away. A port
    // closed under the sender (the line was lost) is opened again first, throwing CommError as
    // ReopenPort does. False, sending nothing, while the port is not open.
    bool WriteBytes(const uint8_t *bytes, uint16_t count);
    // Throws away what was received and not yet handed over (Comm::Reopen, throws CommError),
    // then writes, without the pause. False, sending nothing, while the port is not open.
    bool DiscardAndWrite(const uint8_t *bytes, uint16_t count);
    // Received bytes handed over as they are read instead of after a silence.
    void SetPromptDelivery(bool prompt) { comm_.SetPromptDelivery(prompt); }
    void Sleep(int ms) { sleep_(ms); }

private:
    Comm &comm_;
    const uint8_t &portOpen_;
    SleepFn sleep_;
};

} // namespace kestrane
