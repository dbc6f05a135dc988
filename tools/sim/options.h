#pragma once
// Command-line options of kestrane-sim: one table in options.cpp, a row an option, that the
// parser and the usage text both read.

#include "tools/sim/ymodem/line_faults.h"
#include "tools/sim/ymodem/ymodem_receiver.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kestrane::sim {

// When the device plays its boot loader.
enum class BootLoaderMode {
    Off,         // never: the start byte is ignored like any byte outside a frame
    OnStartByte, // after the start byte 0x31 outside a frame, as a device in IAP mode
    AtStart,     // from the start, without a start byte (for senders such as sz)
};

struct SimOptions {
    // The CPU IDs of the devices plugged in one after another, in order; each is answered to
    // command 1 while its device is on the line. The same ID twice is the same device again.
    std::vector<std::vector<uint8_t>> cpuIds{
        {0x1A, 0x2B, 0x3C, 0x4D, 0x5E, 0x6F, 0x70, 0x81, 0x92, 0xA3, 0xB4, 0xC5}};
    // Status byte answered to the key frame; 0 stores the key, anything else refuses it.
    uint8_t keyStatus = 0;
    // Every key read back differs from the key held (one bit of its last byte flipped).
    bool wrongReadKey = false;
    // Accepted requests left unanswered before the device answers again.
    int silentRequests = 0;
    // Key frames left unanswered (and not stored) before the device answers them again;
    // every other frame is answered.
    int silentKeyFrames = 0;
    // Replies sent with a wrong checksum before the device sends correct ones again.
    int corruptReplies = 0;
    // Each reply goes this long after its frame came whole, as from a device busy for a
    // moment; 0: at once.
    int replyMs = 0;
    // Replies written one byte per write, this far apart.
    bool splitBytes = false;
    int splitGapMs = 20;
    // A few bytes of line noise (never a start mark) before every reply.
    bool noise = false;
    // After every this many answers of the boot loader, a stray byte in a write of its own
    // (line noise on the way back); 0: none.
    int strayByteEvery = 0;
    // Line noise (never ACK, NAK or "C") in front of every answer of the boot loader, in the
    // same write.
    bool answerNoise = false;
    // A faulty line in each direction: bytes doubled, dropped or flipped.
    WireFaults toDevice;
    WireFaults toTool;
    // Line speed to pace replies at, in bit/s; 0 writes them as fast as the terminal takes them.
    uint32_t baud = 0;
    // One hex line per accepted frame, as received; the checksum and data of key frames are
    // written as '*' (keys are secrets) unless recordKeys asks for them.
    std::string recordPath;
    bool recordKeys = false;
    // A symbolic link made to the terminal.
    std::string linkPath;
    // Only the terminal's path is printed.
    bool quiet = false;
    BootLoaderMode bootLoader = BootLoaderMode::OnStartByte;
    // The boot loader's output file or folder, and the faults it plays; note is unused here.
    YmodemReceiverOptions receiver;
};

// Parses the arguments after the program name. Throws SimError saying which option is wrong.
SimOptions ParseOptions(const std::vector<std::string> &args);

// Hex digits, two per byte; blanks and colons between bytes are allowed. Throws SimError.
std::vector<uint8_t> ParseHexBytes(std::string_view text);

// What --help prints, listing the table's options in its order.
std::string UsageText();

} // namespace kestrane::sim
