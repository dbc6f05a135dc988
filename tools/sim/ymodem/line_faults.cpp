/*
 * Carries bytes over a simulated wire, deciding for each whether it arrives intact, twice, not at
 * all or with one bit flipped. A fault chosen by index goes before a random one, and the count of
 * bytes carried ties those indexes to the stream across calls. AddWireFault() fills the settings
 * from text.
 */
#include "tools/sim/ymodem/line_faults.h"

#include <charconv>
#include <cstdlib>

namespace kestrane::sim {

FaultyWire::FaultyWire(WireFaults faults) : spec_(std::move(faults)), random_(spec_.seed) {}

// When an index is listed twice, the first entry wins.
bool FaultyWire::Chosen(LineFault &fault) const {
    for (const WireFaults::At &at : spec_.chosen) {
        if (at.index != carried_)
            continue;
        fault = at.fault;
        return true;
    }
    return false;
}

bool FaultyWire::Random(LineFault &fault) {
    const double total = spec_.doubleRate + spec_.dropRate + spec_.flipRate;
    if (total <= 0)
        return false;
    const double draw = std::uniform_real_distribution<double>(0, 1)(random_);
    if (draw >= total)
        return false;
    // The rates lie end to end from 0. With double 0.1, drop 0.2 and flip 0.1, a draw of 0.25
    // drops the byte and 0.4 or more leaves it intact.
    if (draw < spec_.doubleRate)
        fault = LineFault::Double;
    else if (draw < spec_.doubleRate + spec_.dropRate)
        fault = LineFault::Drop;
    else
        fault = LineFault::Flip;
    return true;
}

void FaultyWire::Carry(uint8_t byte, std::vector<uint8_t> &out) {
    LineFault fault{};
    // A byte with a chosen fault takes no random draw, so adding one shifts the random faults
    // after it even with the same seed.
    const bool faulty = Chosen(fault) || Random(fault);
    // Counts bytes put in, not bytes that arrive, so drops and doubles do not move later indexes.
    ++carried_;
    if (!faulty) {
        out.push_back(byte);
        return;
    }
    ++faults_;
    switch (fault) {
    case LineFault::Double:
        out.insert(out.end(), {byte, byte});
        return;
    case LineFault::Drop:
        return;
    case LineFault::Flip:
        out.push_back(static_cast<uint8_t>(byte ^ (1u << (random_() % 8))));
        return;
    }
}

std::vector<uint8_t> FaultyWire::Carry(const uint8_t *bytes, size_t count) {
    std::vector<uint8_t> out;
    out.reserve(count);
    for (size_t i = 0; i < count; ++i)
        Carry(bytes[i], out);
    return out;
}

bool AddWireFault(std::string_view text, WireFaults &faults) {
    const size_t colon = text.find(':');
    if (colon == std::string_view::npos)
        return false;
    const std::string_view kind = text.substr(0, colon);
    const std::string where(text.substr(colon + 1));
    LineFault fault{};
    if (kind == "double")
        fault = LineFault::Double;
    else if (kind == "drop")
        fault = LineFault::Drop;
    else if (kind == "flip")
        fault = LineFault::Flip;
    else
        return false;
    if (where.empty())
        return false;
    // Digits alone are an index, so "drop:1" drops byte 1, while "drop:1.0" drops every byte.
    if (where.find_first_not_of("0123456789") == std::string::npos) {
        uint64_t index = 0;
        const auto [end, error] = std::from_chars(where.data(), where.data() + where.size(), index);
        if (error != std::errc() || end != where.data() + where.size())
            return false;
        faults.chosen.push_back({index, fault});
        return true;
    }
    char *end = nullptr;
    const double rate = std::strtod(where.c_str(), &end);
    // Written as a negated range so that "nan", which strtod() accepts, is refused too.
    if (end != where.c_str() + where.size() || !(rate >= 0 && rate <= 1))
        return false;
    double &slot = fault == LineFault::Double ? faults.doubleRate
                   : fault == LineFault::Drop ? faults.dropRate
                                              : faults.flipRate;
    // A rate replaces the earlier one of its kind, whereas indexes add up.
    slot = rate;
    return true;
}

} // namespace kestrane::sim
