#pragma once
// How an operation on a device ended, as a value: front ends and the ledger map it to what
// they show or store, each with a table of its own, never by reading a status text.

#include <cstdint>

namespace kestrane {

enum class Outcome : uint8_t {
    None,        // not ended by an engine (a port, the ledger, an interruption)
    CpuIdEmpty,  // the device answered with no CPU ID bytes
    Recorded,    // the CPU ID is in the books now
    Repeat,      // the books held the CPU ID already
    BooksError,  // no books chosen, or they could not be opened or take the ID (reported)
    NoKey,       // the books hold no key for the CPU ID
    KeyFormat,   // the key text is not 64 hex digits: nothing was sent
    KeyRefused,  // the device did not store the key frame
    KeyVerified, // the key read back equals the key sent
    KeyMismatch, // the key read back differs
    NoResponse,  // the device did not answer a request and its resends
    UploadDone,
    UploadFailed,   // the boot loader cancelled or refused a block too often
    UploadTimeout,  // the boot loader stopped answering
    UploadPortLost, // the port went away under the upload
    NoUploadFile,   // no image chosen, or an empty one
};

// What recording a CPU ID came to.
enum class RecordResult : uint8_t {
    Recorded,
    Repeat,
    NotRecorded, // the books said why
};

} // namespace kestrane
