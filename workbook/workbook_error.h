#pragma once
// The one error type of the workbook layer.

#include <filesystem>
#include <stdexcept>
#include <string>

namespace kestrane {

// Raised for every failure of the workbook layer: a file that cannot be read, written or
// understood, an edit that would damage the workbook. what() is "<file>: <reason>"; the
// reason never quotes cell contents (key texts are secrets).
class WorkbookError : public std::runtime_error {
public:
    WorkbookError(const std::filesystem::path &file, const std::string &reason)
        : std::runtime_error(file.string() + ": " + reason), file_(file), reason_(reason) {}

    const std::filesystem::path &File() const { return file_; }
    const std::string &Reason() const { return reason_; }

private:
    std::filesystem::path file_;
    std::string reason_;
};

// The spreadsheet writer could not be started (its scratch file or its book could not be
// made): nothing was written anywhere.
class WriterStartError : public WorkbookError {
public:
    using WorkbookError::WorkbookError;
};

} // namespace kestrane
