/*
 * Turns the settings file into a list of raw byte lines and back, and reads or changes single
 * entries in that list. Load splits the bytes, the accessors work on the caller's list, and Save
 * writes the list out again; no state is kept between calls. Indexes count from 0: the port is at
 * index 1, the baud rate at 2, and optional settings are looked for from 3 on.
 */
#include "app/settings_file.h"

#include "app/platform_error.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QStandardPaths>

namespace kestrane {

QString SettingsFile::DefaultPath() {
    const QString exeDir = QCoreApplication::applicationDirPath();
    if (QFileInfo(exeDir).isWritable())
        return QDir(exeDir).filePath(FileName);
    const QString configDir = QStandardPaths::writableLocation(QStandardPaths::AppConfigLocation);
    // The folder may not exist on a first start, and opening a file for writing does not create
    // it.
    QDir().mkpath(configDir);
    return QDir(configDir).filePath(FileName);
}

SettingsLines SettingsFile::Load(const QString &path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        throw PlatformError(
            QStringLiteral("Cannot open file %1").arg(QDir::toNativeSeparators(path)));
    QByteArray bytes = file.readAll();
    const qsizetype nul = bytes.indexOf('\0');
    if (nul >= 0)
        bytes.truncate(nul);

    SettingsLines lines;
    qsizetype start = 0;
    for (qsizetype i = 0; i < bytes.size(); ++i) {
        const char c = bytes[i];
        if (c != '\r' && c != '\n')
            continue;
        lines << bytes.mid(start, i - start);
        // CR LF is one ending: without this skip, "a\r\nb" would give "a", "" and "b".
        if (c == '\r' && i + 1 < bytes.size() && bytes[i + 1] == '\n')
            ++i;
        start = i + 1;
    }
    // Only an unterminated last line is left here, so a final line ending adds no empty line and
    // load-save cycles don't grow the file.
    if (start < bytes.size())
        lines << bytes.mid(start);
    return lines;
}

void SettingsFile::Save(const QString &path, const SettingsLines &lines) {
    QByteArray bytes;
    for (const QByteArray &line : lines)
        bytes += line + "\r\n";

    QSaveFile file(path);
    // Without commit() the temporary file is discarded, so a short write leaves the old file in
    // place.
    const bool ok =
        file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size() && file.commit();
    if (!ok)
        throw PlatformError(
            QStringLiteral("Cannot create file %1").arg(QDir::toNativeSeparators(path)));
}

bool SettingsFile::FastUpload(const SettingsLines &lines) {
    for (qsizetype i = 3; i < lines.size(); ++i) {
        if (lines[i].trimmed().compare("upload=fast", Qt::CaseInsensitive) == 0)
            return true;
    }
    return false;
}

std::optional<int> SettingsFile::EraseWaitMs(const SettingsLines &lines) {
    std::optional<int> found;
    for (qsizetype i = 3; i < lines.size(); ++i) {
        const qsizetype equals = lines[i].indexOf('=');
        if (equals < 0 || lines[i].left(equals).trimmed().toLower() != "erase_wait")
            continue;
        bool ok = false;
        const double seconds = lines[i].mid(equals + 1).trimmed().toDouble(&ok);
        // "1.5" gives 1500; a bad later value resets an earlier good one to nothing. The upper
        // limit keeps the product within int, at most 600000.
        found = ok && seconds >= 0 && seconds <= MaxEraseWaitS
                    ? std::optional<int>(qRound(seconds * 1000))
                    : std::nullopt;
    }
    return found;
}

namespace {
void CheckIndex(const SettingsLines &lines, int index) {
    if (index < 0 || index >= lines.size())
        throw PlatformError(QStringLiteral("List index out of bounds (%1)").arg(index));
}
} // namespace

QString SettingsFile::Line(const SettingsLines &lines, int index) {
    CheckIndex(lines, index);
    return QString::fromLocal8Bit(lines[index]);
}

void SettingsFile::SetLine(SettingsLines &lines, int index, const QString &text) {
    CheckIndex(lines, index);
    lines[index] = text.toLocal8Bit();
}

} // namespace kestrane
