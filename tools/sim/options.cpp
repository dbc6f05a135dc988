/*
 * Turns command-line arguments into a SimOptions and builds the usage text, both from the same two
 * tables of rows. ParseOptions walks the arguments, looks each name up with FindOption and calls
 * the row's setter, which parses the value and stores it in the Parsing handed along. Small
 * factories make the setters for plain fields; lambdas in the tables do the rest. Bad input ends
 * the parse with a SimError. UsageLines prints the rows in table order, so a new row reaches the
 * parser and the help together.
 */
#include "tools/sim/options.h"

#include "device/wire/frame.h"
#include "device/wire/hex_text.h"
#include "tools/sim/sim_error.h"

#include <algorithm>
#include <charconv>
#include <functional>
#include <limits>

namespace kestrane::sim {

namespace {

// Takes the whole text as one decimal number in the range of Number, or throws. from_chars skips
// no blanks and takes no plus sign, nor a minus sign for an unsigned Number, so " 5", "+5" and,
// for uint32_t, "-1" are refused.
template <typename Number> Number ParseNumber(const std::string &option, const std::string &text) {
    Number value{};
    const char *end = text.data() + text.size();
    const auto [stop, error] = std::from_chars(text.data(), end, value);
    // stop != end catches trailing characters: "12x" parses as 12 but stops at the x. A value too
    // large sets error instead, as "256" does for uint8_t.
    if (error != std::errc() || stop != end || text.empty())
        throw SimError(option + " needs a number in range, not \"" + text + "\"");
    return value;
}

// DIRECTION:KIND:WHERE, DIRECTION being to-tool or to-device.
void AddLineFault(const std::string &option, const std::string &text, SimOptions &options) {
    // For "to-tool:double:1e-3" the direction is "to-tool" and AddWireFault gets "double:1e-3";
    // the second colon is left to it.
    const size_t colon = text.find(':');
    const std::string direction = text.substr(0, colon);
    WireFaults *wire = direction == "to-tool"     ? &options.toTool
                       : direction == "to-device" ? &options.toDevice
                                                  : nullptr;
    // The order of these tests matters: without a colon, colon + 1 wraps to 0 and would hand on
    // the whole text, and with an unknown direction wire is null. Both are ruled out before *wire
    // is used.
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
    // "3:2" sets nakBlock to 3 and nakCount to 2. Only the first colon splits, so "3:2:1" leaves
    // "2:1" as the count, which ParseNumber refuses, as it does an empty half.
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

// An ID of exactly MaxFrameData bytes still passes. Errors in the hex text itself come from
// ParseHexBytes, whose message quotes the text but not the option.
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
        // Without another comma find gives npos, which min turns into the end of the text, so the
        // last entry takes the same path as the others. For "1A2B,3C" comma is 4, then 7, which is
        // the size, and two IDs are returned. After a trailing comma start equals the size, so the
        // entry is empty and throws.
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
    // "1A2" has three digits and nothing but digits and separators, so it is reported as odd.
    // "1AG2" also has three digits, but the G makes it "not a hex byte string".
    const bool oddDigits = digits % 2 == 1 && text.find_first_not_of("0123456789abcdefABCDEF :") ==
                                                  std::string_view::npos;
    throw SimError((oddDigits ? "odd number of hex digits: \"" : "not a hex byte string: \"") +
                   std::string(text) + "\"");
}

namespace {

// Options as a parse leaves them so far: the first device given replaces the default one;
// later ones join the run.
struct Parsing {
    SimOptions options;
    bool devicesGiven = false;

    // The default ID is cleared once, at the first call, and IDs then gather in the order of the
    // arguments: "--cpu-id 01 --devices 02,03" gives 01, 02, 03. Without devicesGiven a second
    // --cpu-id would wipe the first. Duplicates are kept, since a repeated ID stands for the same
    // device plugged in again.
    void AddDevices(const std::vector<std::vector<uint8_t>> &ids) {
        if (!devicesGiven)
            options.cpuIds.clear();
        devicesGiven = true;
        options.cpuIds.insert(options.cpuIds.end(), ids.begin(), ids.end());
    }
};

// What an option does to the options: given its name, for errors, and its value (empty for a
// flag). Throws SimError.
using Setter = std::function<void(Parsing &, const std::string &option, const std::string &value)>;

// One option: a line of the usage and a branch of the parser.
struct SimOption {
    std::string_view name;
    // ParseOptions goes by this too: a row with an empty value never consumes the next argument,
    // and a row with text here requires one.
    std::string_view value; // what it takes, as the usage names it; empty for a flag
    std::string_view help;  // the usage's words; a line after the first follows a '\n'
    Setter set;             // null for options main takes before parsing (--help, --version)
};

// The lambda keeps a pointer to the member, not to an object, and applies it to the Parsing it is
// called with. A flag can only switch its field on, so repeating it changes nothing.
Setter Flag(bool SimOptions::*field) {
    return
        [field](Parsing &p, const std::string &, const std::string &) { p.options.*field = true; };
}

// A repeated option overwrites the earlier count, so the last one wins.
Setter Count(int SimOptions::*field) {
    return [field](Parsing &p, const std::string &option, const std::string &value) {
        p.options.*field = ParseCount(option, value);
    };
}

Setter Text(std::string SimOptions::*field) {
    return [field](Parsing &p, const std::string &, const std::string &value) {
        p.options.*field = value;
    };
}

// --boot-loader and --no-boot-loader write the same field, so the later of the two on the command
// line counts; with neither, the default OnStartByte stays.
Setter BootLoader(BootLoaderMode mode) {
    return [mode](Parsing &p, const std::string &, const std::string &) {
        p.options.bootLoader = mode;
    };
}

// An option of the boot loader, parsed by parse.
template <typename Field, typename Parse>
Setter Receiver(Field YmodemReceiverOptions::*field, Parse parse) {
    // What parse returns must convert to Field. The parsers passed in throw SimError themselves,
    // before the field is assigned.
    return [field, parse](Parsing &p, const std::string &option, const std::string &value) {
        p.options.receiver.*field = parse(option, value);
    };
}

Setter ReceiverFlag(bool YmodemReceiverOptions::*field) {
    return [field](Parsing &p, const std::string &, const std::string &) {
        p.options.receiver.*field = true;
    };
}

// The device's options, in the order the usage lists them.
const std::vector<SimOption> &DeviceOptions() {
    // Built on the first call and kept until the program ends, so the row pointers that FindOption
    // hands out stay valid. The rows' string_views point into literals; a view of a temporary
    // string would dangle.
    static const std::vector<SimOption> options{
        {"--link", "PATH", "also make a symbolic link PATH to the terminal",
         Text(&SimOptions::linkPath)},
        {"--cpu-id", "HEX",
         "CPU ID answered to command 1 (default 12 bytes);\n"
         "repeat it for a run of devices",
         [](Parsing &p, const std::string &option, const std::string &value) {
             p.AddDevices({ParseCpuId(option, value)});
         }},
        {"--devices", "HEX,HEX,...",
         "a run of devices, one CPU ID each, plugged in one\n"
         "after another; each keeps its own key",
         [](Parsing &p, const std::string &option, const std::string &value) {
             p.AddDevices(ParseDeviceList(option, value));
         }},
        {"--key-status", "N", "status answered to the key frame (0 stores the key)",
         [](Parsing &p, const std::string &option, const std::string &value) {
             p.options.keyStatus = ParseNumber<uint8_t>(option, value);
         }},
        {"--wrong-read-key", "", "read back a key that differs from the one stored",
         Flag(&SimOptions::wrongReadKey)},
        {"--silent", "N", "leave the next N requests unanswered",
         Count(&SimOptions::silentRequests)},
        {"--silent-key-frames", "N", "leave the next N key frames unanswered",
         Count(&SimOptions::silentKeyFrames)},
        {"--corrupt-checksum", "N", "send the next N replies with a wrong checksum",
         Count(&SimOptions::corruptReplies)},
        {"--reply-ms", "MS",
         "answer each frame MS ms after it came (a device\n"
         "busy for a moment); at most 600000",
         [](Parsing &p, const std::string &option, const std::string &value) {
             p.options.replyMs = ParseBusyMs(option, value);
         }},
        {"--split-bytes", "", "write replies one byte at a time", Flag(&SimOptions::splitBytes)},
        {"--split-gap", "MS", "pause between those bytes (default 20)",
         Count(&SimOptions::splitGapMs)},
        {"--noise", "", "put line noise before every reply", Flag(&SimOptions::noise)},
        {"--baud", "N", "pace the line at N bit/s (10 bits a byte), both ways",
         [](Parsing &p, const std::string &option, const std::string &value) {
             p.options.baud = ParseNumber<uint32_t>(option, value);
         }},
        {"--record", "FILE",
         "write one hex line per frame received; key frames\n"
         "with their key and checksum as '*'",
         Text(&SimOptions::recordPath)},
        {"--record-keys", "", "record key frames whole (tests only: keys are secret)",
         Flag(&SimOptions::recordKeys)},
        {"--quiet", "", "print nothing but the terminal's path", Flag(&SimOptions::quiet)},
        {"--help", "", "print this help and end", nullptr},
        {"--version", "", "print the version and end", nullptr},
    };
    return options;
}

// The boot loader's options, in the order the usage lists them.
const std::vector<SimOption> &BootLoaderOptions() {
    // The split into two tables serves the usage only; the parser searches both. Some rows here
    // fill SimOptions itself, such as strayByteEvery, rather than its receiver.
    static const std::vector<SimOption> options{
        {"--image-out", "PATH",
         "write the received image to PATH; a folder takes the\n"
         "name sent in block 0",
         [](Parsing &p, const std::string &, const std::string &value) {
             p.options.receiver.outputPath = value;
         }},
        {"--boot-loader", "", "start in the boot loader, without the start byte",
         BootLoader(BootLoaderMode::AtStart)},
        {"--no-boot-loader", "", "ignore the start byte (a device not in IAP mode)",
         BootLoader(BootLoaderMode::Off)},
        {"--c-after-ack", "MODE",
         "\"C\" after acknowledging block 0 and EOT: same\n"
         "(default), later (next second) or none",
         Receiver(&YmodemReceiverOptions::cAfterAck, ParseCAfterAck)},
        {"--nak-first-eot", "", "answer the first EOT with NAK",
         ReceiverFlag(&YmodemReceiverOptions::nakFirstEot)},
        {"--nak-block", "K:N", "refuse block K (0 is block 0) N times",
         [](Parsing &p, const std::string &option, const std::string &value) {
             ParseNakBlock(option, value, p.options.receiver);
         }},
        {"--drop-ack", "K", "leave out the first ACK of data block K",
         Receiver(&YmodemReceiverOptions::dropAckBlock, ParseCount)},
        {"--go-away-after", "K", "end the simulator when block K arrives",
         Receiver(&YmodemReceiverOptions::goAwayAfterBlock, ParseCount)},
        {"--eot-silence", "MS",
         "take an EOT only after MS ms without another byte; an\n"
         "EOT sooner starts the wait over (1000: as lrzsz's\n"
         "rb --ymodem)",
         Receiver(&YmodemReceiverOptions::eotSilenceMs, ParseCount)},
        {"--erase-ms", "MS",
         "answer block 0 only MS ms after it (a boot loader\n"
         "erasing its flash); at most 600000",
         Receiver(&YmodemReceiverOptions::eraseMs, ParseBusyMs)},
        {"--program-ms", "MS",
         "answer each new data block only MS ms after it (a\n"
         "boot loader programming it); at most 600000",
         Receiver(&YmodemReceiverOptions::programMs, ParseBusyMs)},
        {"--stray-byte-every", "N",
         "after every Nth answer, a stray 0xFF 50 ms later in\n"
         "a write of its own (line noise)",
         Count(&SimOptions::strayByteEvery)},
        {"--answer-noise", "", "line noise in front of every answer, in its write",
         Flag(&SimOptions::answerNoise)},
        {"--line-fault", "DIR:KIND:WHERE",
         "a faulty line: DIR to-tool or to-device, KIND double,\n"
         "drop or flip, WHERE the byte's index in that direction\n"
         "(from 0) or a rate per byte (1e-3); may be repeated",
         [](Parsing &p, const std::string &option, const std::string &value) {
             AddLineFault(option, value, p.options);
         }},
        {"--fault-seed", "N", "seeds the random faults (default 1)",
         [](Parsing &p, const std::string &option, const std::string &value) {
             // One seed serves both directions, offset by one so that they differ: --fault-seed 7
             // gives toDevice 7 and toTool 8.
             const auto seed = ParseNumber<uint32_t>(option, value);
             p.options.toDevice.seed = seed;
             p.options.toTool.seed = seed + 1;
         }},
    };
    return options;
}

// Null means the name is unknown. Rows with a null set are passed over, so ParseOptions never
// calls an empty function; main acts on --help and --version before it parses.
const SimOption *FindOption(const std::string &name) {
    for (const auto *table : {&DeviceOptions(), &BootLoaderOptions()})
        for (const SimOption &option : *table)
            if (option.name == name && option.set)
                return &option;
    return nullptr;
}

// The usage's lines of options: the name and its value, padded, then the words from column
// 26; a name too long to leave a gap of two has its words on the next line.
std::string UsageLines(const std::vector<SimOption> &options) {
    constexpr size_t HeadWidth = 24;
    const std::string indent(2 + HeadWidth, ' ');
    std::string text;
    for (const SimOption &option : options) {
        std::string head(option.name);
        if (!option.value.empty())
            head += ' ' + std::string(option.value);
        text += "  " + head;
        // The two leading blanks are not part of HeadWidth, so the words start after 26
        // characters. "--link PATH" has 11 characters and gets 13 blanks; "--line-fault
        // DIR:KIND:WHERE" has 27, over the limit of 22, so its words move to an indented new line.
        text += head.size() + 2 <= HeadWidth ? std::string(HeadWidth - head.size(), ' ')
                                             : '\n' + indent;
        // A line break in the help gets the same indent, so the table's text must not bring its
        // own blanks.
        for (const char c : option.help)
            text += c == '\n' ? '\n' + indent : std::string(1, c);
        text += '\n';
    }
    return text;
}

} // namespace

// Arguments apply from left to right. The first bad one throws and the partly filled Parsing is
// dropped, so the caller gets a complete result or none.
SimOptions ParseOptions(const std::vector<std::string> &args) {
    Parsing parsing;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string &name = args[i];
        const SimOption *option = FindOption(name);
        if (!option)
            throw SimError("unknown option " + name);
        if (option->value.empty()) {
            option->set(parsing, name, {});
            continue;
        }
        // An argument that is present but empty counts as a value, which is how --cpu-id "" gets
        // through.
        if (i + 1 >= args.size())
            throw SimError(name + " needs a value");
        // The increment steps over the value, so the loop does not read it as an option name. The
        // value is taken as it stands, even when it starts with dashes.
        option->set(parsing, name, args[++i]);
    }
    return parsing.options;
}

// Ends with a newline, so main prints it without adding one.
std::string UsageText() {
    return "Usage: kestrane-sim [options]\n"
           "Plays the device on a new pseudo-terminal and prints its path on the first line.\n" +
           UsageLines(DeviceOptions()) +
           "Boot loader (YMODEM receiver, after the start byte 0x31):\n" +
           UsageLines(BootLoaderOptions()) +
           "Next device of the run (after the last, the first again): Enter on standard\n"
           "input, or SIGUSR1. Ends on SIGTERM or SIGINT.\n";
}

} // namespace kestrane::sim
