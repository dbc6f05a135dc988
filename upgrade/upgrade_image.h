#pragma once
// The firmware image chosen for an upgrade, held whole in memory from the moment it is
// chosen. The buffer is allocated once and never grows; the upload sends from it.

#include <QString>

#include <cstdint>
#include <memory>

namespace kestrane {

enum class LoadResult { Loaded, CannotOpen, ReadFailed, Empty, TooLarge };

// The status line text for the outcome of a load.
QString LoadResultText(LoadResult result);

// The size shown in the progress window: whole kilobytes, a started one counting as a
// whole one, then "K" (1024 bytes "1K", 1025 bytes "2K", 0 bytes "0K").
QString SizeInKilobytesText(uint32_t size);

class UpgradeImage {
public:
    static constexpr uint32_t Capacity = 1000 * 1024;

    UpgradeImage();

    // First byte of the image; Capacity bytes are readable, ImageSize() of them are the image.
    const uint8_t *ImageBuffer() const { return buffer_.get(); }
    // Size of the file chosen last, as read; 0 until a file is loaded.
    uint32_t ImageSize() const { return size_; }
    // Path of the file the image came from, as chosen; empty until a file is loaded.
    const QString &FileName() const { return fileName_; }

    // Reads the file at path whole, opened for reading only. On Loaded the image, its size
    // and FileName() all belong to that file. Any other result (the file cannot be opened
    // or read to its end, is empty, or holds more than Capacity bytes) leaves the previous
    // image, size and name exactly as they were.
    LoadResult LoadUpgradeImage(const QString &path);

private:
    std::unique_ptr<uint8_t[]> buffer_;
    uint32_t size_ = 0;
    QString fileName_;
};

} // namespace kestrane
