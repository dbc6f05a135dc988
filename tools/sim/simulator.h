#pragma once
// The device as the tool meets it on the line: frames in, replies out, with the misbehaviour
// asked for on the command line, and the boot loader taking over after its start byte.

#include "bootloader.h"
#include "device_model.h"
#include "frame_parser.h"
#include "options.h"
#include "paced_writer.h"

#include <fstream>
#include <functional>
#include <memory>
#include <ostream>
#include <vector>

namespace kestrane::sim {

// The byte that switches a device in IAP mode to its boot loader, when it comes outside a frame.
inline constexpr uint8_t BootLoaderStartByte = 0x31;

// Makes a boot-loader session for one upload, telling its events to note; an empty factory
// means the simulator plays no boot loader.
using BootLoaderFactory = std::function<std::unique_ptr<BootLoaderSession>(NoteFn note)>;

class Simulator {
public:
    // Replies go to writer; one line per event goes to console (nothing when options.quiet).
    // Throws SimError when the record file cannot be created.
    Simulator(const SimOptions &options, PacedWriter &writer, std::ostream &console);

    // With options.bootLoader AtStart, the first session starts here.
    void SetBootLoaderFactory(BootLoaderFactory factory);

    // Bytes the tool wrote, in arrival order, in whatever pieces the line gives.
    void Receive(const uint8_t *bytes, size_t count);
    // Called about once a second.
    void Tick();
    // True once the boot loader left the line on request: the device is gone, and the
    // simulator should end.
    bool WentAway() const { return wentAway_; }

private:
    void OnFrame(const uint8_t *frame, size_t count);
    void Record(const uint8_t *frame, size_t count);
    void SendReply(std::vector<uint8_t> frame);
    void Send(const std::vector<uint8_t> &bytes);
    void StartBootLoader();
    void EndBootLoaderIfFinished();
    void Note(const std::string &line);

    SimOptions options_;
    PacedWriter &writer_;
    std::ostream &console_;
    std::ofstream record_;
    FrameParser parser_;
    // The device on the line; a run of several devices will keep one model each.
    std::vector<DeviceModel> devices_;
    size_t current_ = 0;
    int silentLeft_;
    int corruptLeft_;
    BootLoaderFactory bootLoaderFactory_;
    std::unique_ptr<BootLoaderSession> bootLoader_;
    bool wentAway_ = false;
};

} // namespace kestrane::sim
