/*
 * Turns the simulator's options into a callable that builds a new YMODEM receiver on each call.
 */
#include "tools/sim/bootloader_factory.h"

#include "tools/sim/ymodem/ymodem_receiver.h"

namespace kestrane::sim {

BootLoaderFactory MakeBootLoaderFactory(const SimOptions &options) {
    if (options.bootLoader == BootLoaderMode::Off)
        return {};
    // Captures the receiver options by value, so the callable may outlive the options object.
    return [receiver = options.receiver](NoteFn note) {
        YmodemReceiverOptions session = receiver;
        session.note = std::move(note);
        return std::make_unique<YmodemReceiver>(std::move(session));
    };
}

} // namespace kestrane::sim
