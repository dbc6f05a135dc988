#pragma once
// The device as the tool meets it on the line: frames in, replies out, with the misbehaviour
// asked for on the command line, and the boot loader taking over after its start byte.

#include "device/wire/frame_parser.h"
#include "tools/sim/device_run.h"
#include "tools/sim/options.h"
#include "tools/sim/paced_writer.h"
#include "tools/sim/ymodem/bootloader.h"
#include "tools/sim/ymodem/line_faults.h"

#include <fstream>
#include <functional>
#include <memory>
#include <optional>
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
    // What reached the device through the faulty line.
    void ReceiveFaithfully(const uint8_t *bytes, size_t count);
    // Called about once a second.
    void Tick();
    // When Wake() is due: the boot loader's own wait, finer than a tick; nothing when none.
    std::optional<BootLoaderSession::Clock::time_point> WakeAt() const;
    void Wake();
    // Says which device is on the line (nothing when options.quiet).
    void AnnounceDevice();
    // Unplugs the device on the line and plugs in the next one of the run: a frame half
    // received, a boot-loader session and replies not yet written are lost with it. Then
    // announces the new device.
    void NextDevice();
    // True once the boot loader left the line on request: the device is gone, and the
    // simulator should end.
    bool WentAway() const { return wentAway_; }

private:
    FrameParser MakeParser();
    void OnFrame(const uint8_t *frame, size_t count);
    bool LeftUnanswered(const uint8_t *frame);
    void Record(const uint8_t *frame, size_t count);
    void SendReply(std::vector<uint8_t> frame);
    // Queues bytes for the line through its faults; pause: after everything queued before.
    void Send(const std::vector<uint8_t> &bytes,
              std::chrono::milliseconds pause = std::chrono::milliseconds(0));
    void SendAnswer(const std::vector<uint8_t> &answer);
    void StartBootLoader();
    void EndBootLoaderIfFinished();
    void Note(const std::string &line);

    SimOptions options_;
    PacedWriter &writer_;
    std::ostream &console_;
    std::ofstream record_;
    FrameParser parser_;
    DeviceRun run_;
    int silentLeft_;
    int silentKeyFramesLeft_;
    int corruptLeft_;
    BootLoaderFactory bootLoaderFactory_;
    std::unique_ptr<BootLoaderSession> bootLoader_;
    bool wentAway_ = false;
    int answers_ = 0; // of the boot loader, for the stray bytes after them
    FaultyWire toDevice_;
    FaultyWire toTool_;
};

} // namespace kestrane::sim
