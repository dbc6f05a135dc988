#pragma once
// Whole files read and written by tests.

#include <QByteArray>
#include <QFile>
#include <QRandomGenerator>
#include <QString>

namespace kestrane::test {

// The file's bytes, or "<missing>" when it cannot be read (never equal to what a test wrote).
inline QByteArray ReadFile(const QString &path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

// True when the file now holds exactly bytes.
inline bool WriteFile(const QString &path, const QByteArray &bytes) {
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

// size bytes of a firmware image that differs for every seed and is the same on every run.
inline QByteArray RandomImage(qsizetype size, quint32 seed) {
    QByteArray image(size, Qt::Uninitialized);
    QRandomGenerator random(seed);
    for (char &byte : image)
        byte = char(random.bounded(256));
    return image;
}

} // namespace kestrane::test
