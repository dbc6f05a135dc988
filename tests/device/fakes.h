#pragma once
// Reusable fakes for tests of the device workflows: a serial component that records what
// happens on the line, and an operator that records the status line and answers boxes.
// Link the INTERFACE target kestrane_device_fakes to use them.

#include "comm.h"
#include "hex_text.h"
#include "operator.h"
#include "sendpath.h"

#include <QString>
#include <QStringList>

#include <cstdint>
#include <functional>
#include <vector>

namespace kestrane::testing {

// Hex text of bytes with a blank between bytes ("68 01 01"), the form tests write wire bytes in.
inline QString SpacedHex(const uint8_t *bytes, size_t count) {
    QStringList parts;
    for (size_t i = 0; i < count; ++i)
        parts << QString::fromStdString(BytesToHexText(bytes + i, 1));
    return parts.join(u' ');
}
inline QString SpacedHex(const std::vector<uint8_t> &bytes) {
    return SpacedHex(bytes.data(), bytes.size());
}
// The bytes of a text like "68 01 01"; blanks are ignored.
inline std::vector<uint8_t> Bytes(const QString &spacedHex) {
    const QByteArray raw = QByteArray::fromHex(spacedHex.toLatin1());
    return std::vector<uint8_t>(raw.begin(), raw.end());
}

// Records every call in order in log: "stop", "start", "write 68 01 ...", and, through
// Sleeper(), "sleep 10". Writes are also kept whole in writes.
class RecordingComm : public Comm {
public:
    void StartComm() override {
        log << QStringLiteral("start");
        if (failStart)
            throw CommError("Error opening serial port");
        if (open)
            throw CommError("the port is already open");
        open = true;
    }
    void StopComm() override {
        log << QStringLiteral("stop");
        open = false;
    }
    bool WriteCommData(const uint8_t *bytes, uint16_t count) override {
        if (!open || count == 0)
            return false;
        writes.emplace_back(bytes, bytes + count);
        log << QStringLiteral("write ") + SpacedHex(bytes, count);
        return true;
    }
    // A sleep seam for SendPath that records the pause instead of taking it.
    SleepFn Sleeper() {
        return [this](int ms) { log << QStringLiteral("sleep %1").arg(ms); };
    }

    QStringList log;
    std::vector<std::vector<uint8_t>> writes;
    bool open = false;
    // StartComm throws as for a missing device.
    bool failStart = false;
};

struct RecordedBox {
    bool plain = false;
    QString text;
    QString caption;
    BoxIcon icon = BoxIcon::Error;
    BoxButtons buttons = BoxButtons::Ok;
};

// Keeps every status text in statusHistory and every box in boxes. A box answers answer;
// whileBoxOpen runs inside it, as timer ticks and received chunks do under a modal box.
class FakeOperator : public OperatorUi {
public:
    void SetStatus(const QString &text) override {
        status = text;
        statusHistory << text;
    }
    QString Status() const override { return status; }
    BoxAnswer AppMessageBox(const QString &text, const QString &caption, BoxIcon icon,
                            BoxButtons buttons) override {
        return Box({false, text, caption, icon, buttons});
    }
    BoxAnswer PlainMessageBox(const QString &text, const QString &caption, BoxIcon icon,
                              BoxButtons buttons) override {
        return Box({true, text, caption, icon, buttons});
    }
    void SetWindowCaption(const QString &text) override { caption = text; }

    QString status;
    QStringList statusHistory;
    QString caption;
    std::vector<RecordedBox> boxes;
    BoxAnswer answer = BoxAnswer::Ok;
    std::function<void()> whileBoxOpen;

private:
    BoxAnswer Box(RecordedBox box) {
        boxes.push_back(std::move(box));
        if (whileBoxOpen)
            whileBoxOpen();
        return answer;
    }
};

// A send path over a RecordingComm whose pauses are recorded, not taken; the port starts open.
struct RecordingLink {
    RecordingComm comm;
    uint8_t portOpen = 1;
    SendPath sendPath{comm, portOpen, comm.Sleeper()};
};

} // namespace kestrane::testing
