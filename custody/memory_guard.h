#pragma once
// What keeps secrets held in memory (device keys, PINs, the ledger's password as libpq reads
// it) out of reach of other programs and off the disk.

#include <string>

namespace kestrane::custody {

// Makes this process not dumpable (no core file on a crash, no ptrace or /proc/PID/mem for
// programs of the same user) and sets its core file limit to 0, hard and soft, so that nothing
// it starts or does later raises it again. Called once at start, before any secret is read.
// The reason it failed, empty on success.
std::string KeepOutOfCores();

// Overwrites StackWipeBytes of the calling thread's stack below the caller's frame: what
// deeper calls left there (a key frame, a read-back, a hash's state, an unwrapped key) is gone.
// Called from shallow frames (the event loop's) once a job that held a key has ended.
void WipeStackBelow();
inline constexpr unsigned StackWipeBytes = 64 * 1024;

} // namespace kestrane::custody
