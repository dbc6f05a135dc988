#pragma once
// A faulty wire for one direction of a serial line: it doubles, drops or flips chosen bytes
// (by their index in that direction, counted from 0) or bytes picked at random at given
// rates, as real RS-232/RS-485 cabling and USB adapters sometimes do. Tests put one in each
// direction to replay a fault at a known byte; the simulator takes it as an option.

#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace kestrane::sim {

enum class LineFault : uint8_t { Double, Drop, Flip };

// Faults of one direction.
struct WireFaults {
    struct At {
        uint64_t index; // of the byte in this direction, from 0
        LineFault fault;
    };
    std::vector<At> chosen;
    // Chances per byte, each from 0 to 1; a byte takes at most one fault.
    double doubleRate = 0;
    double dropRate = 0;
    double flipRate = 0;
    // Seeds the random faults, so that a run can be replayed.
    uint32_t seed = 1;

    bool Any() const { return !chosen.empty() || doubleRate > 0 || dropRate > 0 || flipRate > 0; }
};

class FaultyWire {
public:
    explicit FaultyWire(WireFaults faults = {});

    // Puts byte on the wire: appends to out what arrives at the other end (nothing, the byte,
    // the byte twice, or the byte with one bit flipped).
    void Carry(uint8_t byte, std::vector<uint8_t> &out);
    std::vector<uint8_t> Carry(const uint8_t *bytes, size_t count);

    // True when some fault may be played; a wire without any carries bytes unchanged.
    bool Faulty() const { return spec_.Any(); }
    uint64_t Carried() const { return carried_; }
    // Faults played so far.
    int Faults() const { return faults_; }

private:
    bool Chosen(LineFault &fault) const;
    bool Random(LineFault &fault);

    WireFaults spec_;
    std::mt19937 random_;
    uint64_t carried_ = 0;
    int faults_ = 0;
};

// Parses one fault given as text: KIND:WHERE, KIND being double, drop or flip and WHERE a byte
// index ("7") or a rate per byte ("1e-3", "0.01"). Adds it to faults; false when the text
// is not of that form.
bool AddWireFault(std::string_view text, WireFaults &faults);

} // namespace kestrane::sim
