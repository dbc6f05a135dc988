// The line trace (QT_LOGGING_RULES="kestrane.*.debug=true"): the real serial component on a
// pseudo-terminal under the request commands. What it shows of opens, closes and frames, and
// that the key of a key frame and of a read-back key never reaches it, in any case of hex.

#include "device/device_commands.h"
#include "device/wire/frame.h"
#include "device/wire/receive_path.h"
#include "serial/tcomm.h"
#include "tests/common/pty_pair.h"
#include "tests/common/recording_operator.h"

#include <QLoggingCategory>
#include <QTest>

using namespace kestrane;
using kestrane::test::PtyPair;
using kestrane::test::RecordingOperator;

namespace {

// One captured log message with its logging category, kept apart so that a test can pick out one
// component's lines.
struct TraceLine {
    QString category;
    QString message;
};

// A Qt message handler is a plain function with no object behind it, so it finds the running
// test's list through this pointer; null outside a test.
QList<TraceLine> *capturedTrace = nullptr;

// While installed, it stores messages instead of passing them on to the earlier handler, and drops
// them when no list is set.
void Capture(QtMsgType, const QMessageLogContext &context, const QString &message) {
    if (capturedTrace)
        capturedTrace->append({QString::fromLatin1(context.category), message});
}

// Consecutive byte values from first: 0xA0 gives A0, A1, A2 and so on. With the starts used here
// each byte has a letter in its hex, so upper and lower case differ.
std::array<uint8_t, KeySize> KeyFrom(uint8_t first) {
    std::array<uint8_t, KeySize> key{};
    for (size_t i = 0; i < KeySize; ++i)
        key[i] = static_cast<uint8_t>(first + i);
    return key;
}

// Every run of four bytes of the key as hex, upper and lower case, joined and spaced.
QStringList KeyRuns(const std::array<uint8_t, KeySize> &key) {
    QStringList runs;
    // Overlapping windows, so a leaked part of a key is found wherever it starts, provided it is
    // at least four bytes long. The last window starts at KeySize - 4.
    for (size_t i = 0; i + 4 <= KeySize; ++i) {
        const QByteArray bytes(reinterpret_cast<const char *>(key.data() + i), 4);
        for (const QByteArray &hex : {bytes.toHex(), bytes.toHex(' ')})
            runs << QString::fromLatin1(hex.toUpper()) << QString::fromLatin1(hex);
    }
    return runs;
}

} // namespace

class TestLineTrace : public QObject {
    Q_OBJECT

    QList<TraceLine> trace_;
    QtMessageHandler previous_ = nullptr;

    QStringList Lines(const QString &category) const {
        QStringList lines;
        for (const TraceLine &line : trace_) {
            if (line.category == category)
                lines << line.message;
        }
        return lines;
    }

private slots:
    // Qt Test runs this before each test function. The list is in place before the handler that
    // fills it, and debug output is switched on last.
    void init() {
        trace_.clear();
        capturedTrace = &trace_;
        previous_ = qInstallMessageHandler(Capture);
        QLoggingCategory::setFilterRules(QStringLiteral("kestrane.*.debug=true"));
    }

    // Runs after a failed test too, so the debug rule and the handler do not outlive the test, nor
    // does the pointer to its list.
    void cleanup() {
        QLoggingCategory::setFilterRules(QString());
        qInstallMessageHandler(previous_);
        capturedTrace = nullptr;
    }

    void keysNeverReachTheTrace() {
        PtyPair pty;
        if (!pty.IsValid())
            QSKIP("no pseudo-terminal could be opened");
        TComm comm;
        comm.CommName = pty.SlavePath();
        comm.BaudRate = 115200;
        uint8_t portOpen = 1;
        SendPath sendPath(comm, portOpen, [](int) {});
        RecordingOperator ui;
        QTimer timer2;
        DeviceCommands commands(timer2, sendPath, ui);
        int replies = 0;
        commands.SetReplyReaction([&](const uint8_t *) { ++replies; });
        ReceivePath receive([&](const uint8_t *frame) { commands.HandleReply(frame); });
        comm.OnReceiveData = [&](const uint8_t *bytes, uint16_t count) {
            receive.Comm1ReceiveData(bytes, count);
        };

        const auto sentKey = KeyFrom(0xA0);
        const auto heldKey = KeyFrom(0xC0);
        // Opened only now, with the receive callbacks already in place.
        comm.StartComm();
        const KeyFrame keyFrame = BuildKeyFrame(sentKey);
        commands.SendFrame(keyFrame.data(), static_cast<uint16_t>(keyFrame.size()));
        QCOMPARE(pty.Read(int(keyFrame.size())).size(), qsizetype(keyFrame.size()));
        commands.SendCommand(CommandReadKey, 0);
        QCOMPARE(pty.Read(int(RequestFrameSize)).size(), qsizetype(RequestFrameSize));
        const std::vector<uint8_t> reply =
            BuildFrame(CommandReadKey, 1, heldKey.data(), heldKey.size());
        QVERIFY(pty.Write(
            QByteArray(reinterpret_cast<const char *>(reply.data()), qsizetype(reply.size()))));
        // Waits in the event loop until the reply has come through the receive path to the
        // commands' reaction.
        QTRY_COMPARE_WITH_TIMEOUT(replies, 1, 3000);
        // Closed before the trace is read, because the "closed" line is checked as well.
        comm.StopComm();

        const QStringList serial = Lines("kestrane.serial");
        const QStringList device = Lines("kestrane.device");
        QVERIFY2(serial.filter("opened").filter(pty.SlavePath()).size() == 1,
                 qPrintable(serial.join('\n')));
        QVERIFY2(serial.filter("closed").filter(pty.SlavePath()).size() == 1,
                 qPrintable(serial.join('\n')));
        // A frame without a key is shown in full; the list's contains compares whole messages.
        QVERIFY2(device.contains("frame sent 6804010095EA00010110"), qPrintable(device.join('\n')));
        // The key frame and the read-key reply are there, their keys masked.
        const QRegularExpression maskedKeyFrame("^frame sent 68030101\\*{4}0020\\*{64}10$");
        // 0020 is the length, 32 bytes, hence 64 masked digits. The two bytes before the length
        // are masked as well.
        const QRegularExpression maskedReply("^frame received 68040101\\*{4}0020\\*{64}10$");
        QVERIFY2(device.filter(maskedKeyFrame).size() == 1, qPrintable(device.join('\n')));
        QVERIFY2(device.filter(maskedReply).size() == 1, qPrintable(device.join('\n')));
        // Looks through the lines of every category, not just the two above.
        for (const TraceLine &line : trace_) {
            for (const auto &key : {sentKey, heldKey}) {
                for (const QString &run : KeyRuns(key))
                    QVERIFY2(!line.message.contains(run), qPrintable(line.message));
            }
        }
    }
};

QTEST_GUILESS_MAIN(TestLineTrace)
#include "tst_line_trace.moc"
