#pragma once
// An upload engine wired to the recording fakes, with the pauses recorded instead of slept, and
// images to upload.

#include "device/sendpath.h"
#include "tests/common/recording_comm.h"
#include "tests/common/recording_operator.h"
#include "tests/common/recording_progress.h"
#include "upgrade/upload_engine.h"

#include <QByteArray>
#include <QFile>
#include <QTemporaryDir>
#include <QTimer>

#include <initializer_list>

namespace kestrane::test {

// An engine with everything around it faked; files for the image live in a private folder.
// Pauses are recorded and passed at once, or, with pausesOnTimer, left to the send path's timer
// (a test ends them by calling FinishPause, as the timer would).
struct UploadRig {
    UploadRig() = default;
    explicit UploadRig(bool pausesOnTimer) : pausesOnTimer_(pausesOnTimer) {}

    // Writes a file of the given bytes and selects it; true when the engine took it.
    bool Select(const QByteArray &bytes, const QString &name = QStringLiteral("fw.bin")) {
        const QString path = dir.filePath(name);
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size())
            return false;
        file.close();
        return engine.SelectUpgradeFile(path);
    }

    // Selects a file of the given bytes and starts uploading it; false when the engine did not
    // take the file (then nothing started).
    bool Start(const QByteArray &bytes, const QString &name = QStringLiteral("fw.bin")) {
        if (!Select(bytes, name))
            return false;
        engine.UploadImage();
        return true;
    }
    // The same at pace.
    bool Start(UploadPace pace, const QByteArray &bytes) {
        engine.SetPace(pace);
        return Start(bytes);
    }

    // Delivers one received chunk as the receive path does, whole.
    void Receive(const QByteArray &chunk) {
        engine.OnUploadChunk(reinterpret_cast<const uint8_t *>(chunk.constData()),
                             size_t(chunk.size()));
    }
    // Delivers one received chunk's first byte, all the standard pace looks at.
    void Chunk(std::initializer_list<uint8_t> bytes) { engine.OnUploadReply(*bytes.begin()); }
    void Ack() { engine.OnUploadReply(0x06); }
    void Nak() { engine.OnUploadReply(0x15); }

    QByteArray LastWrite() const {
        return comm.writes.isEmpty() ? QByteArray() : comm.writes.last();
    }

    // Ends every pending pause, and those that what followed them started.
    void EndPauses() {
        for (int i = 0; i < 100 && send.Pausing(); ++i)
            send.FinishPause();
    }

private:
    bool pausesOnTimer_ = false;

public:
    uint8_t portOpen = 1;
    RecordingComm comm;
    SendPath send{comm, portOpen, pausesOnTimer_ ? SleepFn{} : comm.Sleeper()};
    RecordingOperator ui;
    RecordingProgress progress;
    QTimer timer1;
    UploadEngine engine{send, ui, progress, timer1};
    QTemporaryDir dir;
};

// An image whose bytes differ from block to block and from the 0x1A filler.
inline QByteArray PatternImage(int size, int seed = 7) {
    QByteArray bytes(size, Qt::Uninitialized);
    for (int i = 0; i < size; ++i)
        bytes[i] = static_cast<char>((i * 31 + seed + i / 1024) & 0xFF);
    return bytes;
}

} // namespace kestrane::test
