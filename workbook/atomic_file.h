#pragma once
// Whole-file reads and atomic whole-file writes.

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace kestrane {

// The whole content of the file at path, or nullopt when no file is there. Throws
// WorkbookError when it cannot be read or holds more than maxBytes.
std::optional<std::string> ReadWholeFile(const std::filesystem::path &path, size_t maxBytes);

// Whether the file at path holds exactly bytes; nullopt when no file is there. Throws
// WorkbookError when it cannot be read.
std::optional<bool> FileHolds(const std::filesystem::path &path, std::string_view bytes);

// Writes bytes to a new temporary file in the folder of target, flushes it to disk, calls
// beforeRename (which may throw to abandon the write), renames the temporary file over
// target and flushes the folder. An existing target keeps its mode and, where this user may
// set it, its group (where not, the new file gets no group permissions); a new target takes
// them from likeFile when one is given. On every failure the temporary file is removed and
// target is left as it was; the error escapes as thrown by beforeRename, or as
// WorkbookError naming target. A target that is a symbolic link has the file it points at
// replaced, and stays a link. Temporary files that earlier writes of target left behind
// (RemoveStaleTemporaryFiles) are removed first.
void WriteFileAtomically(const std::filesystem::path &target, std::string_view bytes,
                         const std::function<void()> &beforeRename = {},
                         const std::filesystem::path &likeFile = {});

// Removes the temporary files of target that writes killed before their end left in its
// folder: only files named exactly as WriteFileAtomically names those of target, and none
// that a write still running (in any process) holds. Never throws.
void RemoveStaleTemporaryFiles(const std::filesystem::path &target);

} // namespace kestrane
