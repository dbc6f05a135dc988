#include "upgrade/upgrade_image.h"

#include "seams/enum_words.h"

#include <QByteArray>
#include <QFile>

#include <algorithm>
#include <cstring>

namespace kestrane {

namespace {

constexpr qint64 ReadPiece = 64 * 1024;

// Reads until the end of the file, stopping one byte past the capacity so that an
// oversized file is recognised without reading it all.
LoadResult ReadWhole(QFile &file, QByteArray &bytes) {
    const qint64 limit = qint64{UpgradeImage::Capacity} + 1;
    for (;;) {
        const QByteArray piece = file.read(std::min(ReadPiece, limit - bytes.size()));
        if (file.error() != QFileDevice::NoError)
            return LoadResult::ReadFailed;
        if (piece.isEmpty())
            return LoadResult::Loaded;
        bytes.append(piece);
        if (bytes.size() >= limit)
            return LoadResult::TooLarge;
    }
}

} // namespace

QString LoadResultText(LoadResult result) {
    static constexpr EnumWord<LoadResult> Texts[] = {
        {LoadResult::Loaded, "Upgrade File Has Been Selected!"},
        {LoadResult::CannotOpen, "Cannot Open Upgrade File!"},
        {LoadResult::ReadFailed, "Cannot Read Upgrade File!"},
        {LoadResult::Empty, "Upgrade File Is Empty!"},
        {LoadResult::TooLarge, "Upgrade File Too Large (Max 1000K)!"},
    };
    return WordOf(Texts, result);
}

QString SizeInKilobytesText(uint32_t size) {
    const uint32_t kilobytes = size / 1024 + (size % 1024 != 0 ? 1 : 0);
    return QString::number(kilobytes) + QLatin1Char('K');
}

UpgradeImage::UpgradeImage() : buffer_(new uint8_t[Capacity]()) {}

LoadResult UpgradeImage::LoadUpgradeImage(const QString &path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return LoadResult::CannotOpen;
    // Read aside first: a failed or refused load must leave the previous image whole.
    QByteArray bytes;
    const LoadResult result = ReadWhole(file, bytes);
    if (result != LoadResult::Loaded)
        return result;
    if (bytes.isEmpty())
        return LoadResult::Empty;
    std::memcpy(buffer_.get(), bytes.constData(), static_cast<size_t>(bytes.size()));
    size_ = static_cast<uint32_t>(bytes.size());
    fileName_ = path;
    return LoadResult::Loaded;
}

} // namespace kestrane
