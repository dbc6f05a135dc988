#pragma once
// Fakes around the upload engine: a serial component that records every write, an operator
// that records status texts and boxes, a progress window that records what it was told,
// and a rig that wires them to an engine with the pauses recorded instead of slept.

#include "comm.h"
#include "operator.h"
#include "progress_view.h"
#include "sendpath.h"
#include "upload_engine.h"

#include <QByteArray>
#include <QFile>
#include <QList>
#include <QStringList>
#include <QTemporaryDir>
#include <QTimer>

#include <functional>

namespace kestrane::test {

class RecordingComm : public Comm {
public:
    void StartComm() override {
        if (failOpensFrom >= 0 && opens >= failOpensFrom)
            throw CommError("Error opening serial port");
        ++opens;
        open = true;
    }
    void StopComm() override { open = false; }
    bool WriteCommData(const uint8_t *bytes, uint16_t count) override {
        if (!open || count == 0)
            return false;
        const QByteArray written(reinterpret_cast<const char *>(bytes), count);
        writes << written;
        if (onWrite)
            onWrite(written);
        return true;
    }

    QList<QByteArray> writes;
    int opens = 0;
    bool open = false;
    // From this many successful opens on, StartComm throws (the adapter was unplugged).
    int failOpensFrom = -1;
    std::function<void(const QByteArray &)> onWrite;
};

struct Box {
    QString text;
    QString caption;
    BoxIcon icon;
    BoxButtons buttons;
    bool plain;
};

class RecordingOperator : public OperatorUi {
public:
    void SetStatus(const QString &text) override {
        status = text;
        statuses << text;
    }
    QString Status() const override { return status; }
    BoxAnswer AppMessageBox(const QString &text, const QString &caption, BoxIcon icon,
                            BoxButtons buttons) override {
        boxes << Box{text, caption, icon, buttons, false};
        return BoxAnswer::Ok;
    }
    BoxAnswer PlainMessageBox(const QString &text, const QString &caption, BoxIcon icon,
                              BoxButtons buttons) override {
        boxes << Box{text, caption, icon, buttons, true};
        return BoxAnswer::Ok;
    }
    void SetWindowCaption(const QString &caption) override { windowCaption = caption; }

    QString status;
    QStringList statuses;
    QList<Box> boxes;
    QString windowCaption;
};

class RecordingProgress : public ProgressView {
public:
    void ShowProgress(const QString &path, uint32_t imageSize) override {
        if (showing)
            return;
        showing = true;
        ++windows;
        shownPath = path;
        shownSize = imageSize;
        positions << 0;
    }
    bool BarSetShowing() const override { return showing; }
    void SetBarPosition(int percent) override {
        if (showing)
            positions << percent;
    }
    void CloseProgress() override {
        if (showing)
            ++closes;
        showing = false;
    }

    bool showing = false;
    int windows = 0;
    int closes = 0;
    QString shownPath;
    uint32_t shownSize = 0;
    QList<int> positions;
};

// An engine with everything around it faked; files for the image live in a private folder.
struct UploadRig {
    UploadRig() : send(comm, portOpen, [this](int ms) { sleeps << ms; }) {}

    // Writes a file of the given bytes and selects it; true when the engine took it.
    bool Select(const QByteArray &bytes, const QString &name = QStringLiteral("fw.bin")) {
        const QString path = dir.filePath(name);
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size())
            return false;
        file.close();
        return engine.SelectUpgradeFile(path);
    }

    // Delivers one received chunk as the receive path does: its first byte only.
    void Chunk(std::initializer_list<uint8_t> bytes) { engine.OnUploadReply(*bytes.begin()); }
    void Ack() { engine.OnUploadReply(0x06); }
    void Nak() { engine.OnUploadReply(0x15); }

    QByteArray LastWrite() const {
        return comm.writes.isEmpty() ? QByteArray() : comm.writes.last();
    }

    uint8_t portOpen = 1;
    RecordingComm comm;
    QList<int> sleeps;
    SendPath send;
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
