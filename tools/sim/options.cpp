#include "tools/sim/options.h"

#include "device/wire/frame.h"
#include "device/wire/hex_text.h"
#include "tools/sim/sim_error.h"

#include <algorithm>
#include <charconv>
#include <limits>

namespace kestrane::sim {

namespace {

template <typename Number> Number ParseNumber(const std::string &option, const std::string &text) {
    Number value{};
    const char *end = text.data() + text.size();
    const auto [stop, error] = std::from_chars(text.data(), end, value);
    if (error != std::errc() || stop != end || text.empty())
        throw SimError(option + " needs a number in range, not \"" + text + "\"");
    return value;
}

// DIRECTION:KIND:WHERE, DIRECTION being to-tool or to-device.
void AddLineFault(const std::string &option, const std::string &text, SimOptions &options) {
    const size_t colon = text.find(':');
    const std::string direction = text.substr(0, colon);
    WireFaults *wire = direction == "to-tool"     ? &options.toTool
                       : direction == "to-device" ? &options.toDevice
                                                  : nullptr;
    if (colon == std::string::npos || !wire || !AddWireFault(text.substr(colon + 1), *wire))
        throw SimError(option +
                       " needs to-tool or to-device, then double, drop or flip, then a "
                       "byte index or a rate, as to-tool:double:1e-3; not \"" +
                       text + "\"");
}

int ParseCount(const std::string &option, const std::string &text) {
    const int value = ParseNumber<int>(option, text);
    if (value < 0)
        throw SimError(option + " needs a count of 0 or more, not \"" + text + "\"");
    return value;
}

// Longer than any boot loader's erase or programming: beyond it the value is a slip.
constexpr int MaxBusyMs = 600000;

int ParseBusyMs(const std::string &option, const std::string &text) {
    const int value = ParseCount(option, text);
    if (value > MaxBusyMs)
        throw SimError(option + " needs at most " + std::to_string(MaxBusyMs) + " ms, not \"" +
                       text + "\"");
    return value;
}

// "K:N": block K refused N times.
void ParseNakBlock(const std::string &option, const std::string &text,
                   YmodemReceiverOptions &receiver) {
    const size_t colon = text.find(':');
    if (colon == std::string::npos)
        throw SimError(option + " needs BLOCK:COUNT, not \"" + text + "\"");
    receiver.nakBlock = ParseCount(option, text.substr(0, colon));
    receiver.nakCount = ParseCount(option, text.substr(colon + 1));
}

CAfterAck ParseCAfterAck(const std::string &option, const std::string &text) {
    if (text == "same")
        return CAfterAck::SameWrite;
    if (text == "later")
        return CAfterAck::LaterWrite;
    if (text == "none")
        return CAfterAck::None;
    throw SimError(option + " needs same, later or none, not \"" + text + "\"");
}

std::vector<uint8_t> ParseCpuId(const std::string &option, const std::string &text) {
    std::vector<uint8_t> id = ParseHexBytes(text);
    if (id.size() > MaxFrameData)
        throw SimError(option + " holds a CPU ID longer than a frame carries");
    return id;
}

// "ID1,ID2,...": an empty entry is more likely a slip of the keyboard than a device without
// a CPU ID, which --cpu-id "" still gives.
std::vector<std::vector<uint8_t>> ParseDeviceList(const std::string &option,
                                                  const std::string &text) {
    std::vector<std::vector<uint8_t>> ids;
    size_t start = 0;
    for (;;) {
        const size_t comma = std::min(text.find(',', start), text.size());
        const std::string entry = text.substr(start, comma - start);
        if (entry.find_first_not_of(" ") == std::string::npos)
            throw SimError(option + " has an empty entry in \"" + text + "\"");
        ids.push_back(ParseCpuId(option, entry));
        if (comma == text.size())
            return ids;
        start = comma + 1;
    }
}

} // namespace

std::vector<uint8_t> ParseHexBytes(std::string_view text) {
    constexpr std::string_view Separators = " :";
    if (auto bytes = HexTextToBytes(text, Separators))
        return std::move(*bytes);
    // Which of the two faults, for the message.
    const auto digits =
        std::count_if(text.begin(), text.end(), [](char c) { return HexDigitValue(c) >= 0; });
    const bool oddDigits = digits % 2 == 1 && text.find_first_not_of("0123456789abcdefABCDEF :") ==
                                                  std::string_view::npos;
    throw SimError((oddDigits ? "odd number of hex digits: \"" : "not a hex byte string: \"") +
                   std::string(text) + "\"");
}

SimOptions ParseOptions(const std::vector<std::string> &args) {
    SimOptions options;
    // The first device given replaces the default one; later ones join the run.
    bool devicesGiven = false;
    const auto addDevices = [&](std::vector<std::vector<uint8_t>> ids) {
        if (!devicesGiven)
            options.cpuIds.clear();
        devicesGiven = true;
        options.cpuIds.insert(options.cpuIds.end(), ids.begin(), ids.end());
    };
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string &option = args[i];
        const auto value = [&]() -> const std::string & {
            if (i + 1 >= args.size())
                throw SimError(option + " needs a value");
            return args[++i];
        };
        if (option == "--cpu-id") {
            addDevices({ParseCpuId(option, value())});
        } else if (option == "--devices") {
            addDevices(ParseDeviceList(option, value()));
        } else if (option == "--key-status") {
            options.keyStatus = ParseNumber<uint8_t>(option, value());
        } else if (option == "--wrong-read-key") {
            options.wrongReadKey = true;
        } else if (option == "--silent") {
            options.silentRequests = ParseCount(option, value());
        } else if (option == "--silent-key-frames") {
            options.silentKeyFrames = ParseCount(option, value());
        } else if (option == "--corrupt-checksum") {
            options.corruptReplies = ParseCount(option, value());
        } else if (option == "--reply-ms") {
            options.replyMs = ParseBusyMs(option, value());
        } else if (option == "--split-bytes") {
            options.splitBytes = true;
        } else if (option == "--split-gap") {
            options.splitGapMs = ParseCount(option, value());
        } else if (option == "--noise") {
            options.noise = true;
        } else if (option == "--stray-byte-every") {
            options.strayByteEvery = ParseCount(option, value());
        } else if (option == "--answer-noise") {
            options.answerNoise = true;
        } else if (option == "--line-fault") {
            AddLineFault(option, value(), options);
        } else if (option == "--fault-seed") {
            const auto seed = ParseNumber<uint32_t>(option, value());
            options.toDevice.seed = seed;
            options.toTool.seed = seed + 1;
        } else if (option == "--baud") {
            options.baud = ParseNumber<uint32_t>(option, value());
        } else if (option == "--record") {
            options.recordPath = value();
        } else if (option == "--record-keys") {
            options.recordKeys = true;
        } else if (option == "--link") {
            options.linkPath = value();
        } else if (option == "--quiet") {
            options.quiet = true;
        } else if (option == "--boot-loader") {
            options.bootLoader = BootLoaderMode::AtStart;
        } else if (option == "--no-boot-loader") {
            options.bootLoader = BootLoaderMode::Off;
        } else if (option == "--image-out") {
            options.receiver.outputPath = value();
        } else if (option == "--c-after-ack") {
            options.receiver.cAfterAck = ParseCAfterAck(option, value());
        } else if (option == "--nak-first-eot") {
            options.receiver.nakFirstEot = true;
        } else if (option == "--nak-block") {
            ParseNakBlock(option, value(), options.receiver);
        } else if (option == "--drop-ack") {
            options.receiver.dropAckBlock = ParseCount(option, value());
        } else if (option == "--eot-silence") {
            options.receiver.eotSilenceMs = ParseCount(option, value());
        } else if (option == "--erase-ms") {
            options.receiver.eraseMs = ParseBusyMs(option, value());
        } else if (option == "--program-ms") {
            options.receiver.programMs = ParseBusyMs(option, value());
        } else if (option == "--go-away-after") {
            options.receiver.goAwayAfterBlock = ParseCount(option, value());
        } else {
            throw SimError("unknown option " + option);
        }
    }
    return options;
}

std::string UsageText() {
    return "Usage: kestrane-sim [options]\n"
           "Plays the device on a new pseudo-terminal and prints its path on the first line.\n"
           "  --link PATH             also make a symbolic link PATH to the terminal\n"
           "  --cpu-id HEX            CPU ID answered to command 1 (default 12 bytes);\n"
           "                          repeat it for a run of devices\n"
           "  --devices HEX,HEX,...   a run of devices, one CPU ID each, plugged in one\n"
           "                          after another; each keeps its own key\n"
           "  --key-status N          status answered to the key frame (0 stores the key)\n"
           "  --wrong-read-key        read back a key that differs from the one stored\n"
           "  --silent N              leave the next N requests unanswered\n"
           "  --silent-key-frames N   leave the next N key frames unanswered\n"
           "  --corrupt-checksum N    send the next N replies with a wrong checksum\n"
           "  --reply-ms MS           answer each frame MS ms after it came (a device\n"
           "                          busy for a moment); at most 600000\n"
           "  --split-bytes           write replies one byte at a time\n"
           "  --split-gap MS          pause between those bytes (default 20)\n"
           "  --noise                 put line noise before every reply\n"
           "  --baud N                pace the line at N bit/s (10 bits a byte), both ways\n"
           "  --record FILE           write one hex line per frame received; key frames\n"
           "                          with their key and checksum as '*'\n"
           "  --record-keys           record key frames whole (tests only: keys are secret)\n"
           "  --quiet                 print nothing but the terminal's path\n"
           "  --help                  print this help and end\n"
           "  --version               print the version and end\n"
           "Boot loader (YMODEM receiver, after the start byte 0x31):\n"
           "  --image-out PATH        write the received image to PATH; a folder takes the\n"
           "                          name sent in block 0\n"
           "  --boot-loader           start in the boot loader, without the start byte\n"
           "  --no-boot-loader        ignore the start byte (a device not in IAP mode)\n"
           "  --c-after-ack MODE      \"C\" after acknowledging block 0 and EOT: same\n"
           "                          (default), later (next second) or none\n"
           "  --nak-first-eot         answer the first EOT with NAK\n"
           "  --nak-block K:N         refuse block K (0 is block 0) N times\n"
           "  --drop-ack K            leave out the first ACK of data block K\n"
           "  --go-away-after K       end the simulator when block K arrives\n"
           "  --eot-silence MS        take an EOT only after MS ms without another byte; an\n"
           "                          EOT sooner starts the wait over (1000: as lrzsz's\n"
           "                          rb --ymodem)\n"
           "  --erase-ms MS           answer block 0 only MS ms after it (a boot loader\n"
           "                          erasing its flash); at most 600000\n"
           "  --program-ms MS         answer each new data block only MS ms after it (a\n"
           "                          boot loader programming it); at most 600000\n"
           "  --stray-byte-every N    after every Nth answer, a stray 0xFF 50 ms later in\n"
           "                          a write of its own (line noise)\n"
           "  --answer-noise          line noise in front of every answer, in its write\n"
           "  --line-fault DIR:KIND:WHERE\n"
           "                          a faulty line: DIR to-tool or to-device, KIND double,\n"
           "                          drop or flip, WHERE the byte's index in that direction\n"
           "                          (from 0) or a rate per byte (1e-3); may be repeated\n"
           "  --fault-seed N          seeds the random faults (default 1)\n"
           "Next device of the run (after the last, the first again): Enter on standard\n"
           "input, or SIGUSR1. Ends on SIGTERM or SIGINT.\n";
}

} // namespace kestrane::sim
