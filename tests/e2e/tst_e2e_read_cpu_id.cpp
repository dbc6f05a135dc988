// The whole tool against the device simulator over a pseudo-terminal: the real window
// (offscreen) opens the simulator's port and "Read CPU ID" goes over the line.

#include "app/Main.h"
#include "tests/common/box_recorder.h"
#include "tests/common/open_window.h"
#include "tests/common/sim_frames.h"
#include "tests/common/sim_harness.h"
#include "tests/common/test_files.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

using namespace kestrane;
using namespace kestrane::test;

namespace {

const QString ReadCpuIdFrame = sim_frames::Unspaced(sim_frames::ReadCpuId);

} // namespace

class TestE2eReadCpuId : public QObject {
    Q_OBJECT

    QTemporaryDir dir_;

    // A window whose port is the simulator's; timers are driven by the test.
    std::unique_ptr<TKestrane_Encypt> OpenWindow(const SimProcess &sim) {
        return kestrane::test::OpenWindow(dir_.filePath("vsetting.ini"), sim.Path());
    }

    // Presses "Read CPU ID"; true once the simulator has recorded the request.
    static bool PressReadCpuId(TKestrane_Encypt &window, const QString &record) {
        QTest::mouseClick(window.Read_Button, Qt::LeftButton);
        return WaitForRecord(record, 1);
    }

private slots:
    void readCpuIdIsAnsweredAndTheResendsStop_data() {
        QTest::addColumn<bool>("fast");
        QTest::newRow("standard pace") << false;
        // The fast upload pace hands every byte over as it is read: the reply comes in pieces.
        QTest::newRow("fast pace, reply a byte at a time") << true;
    }

    void readCpuIdIsAnsweredAndTheResendsStop() {
        QFETCH(bool, fast);
        const QString record = dir_.filePath(fast ? "answered-fast.txt" : "answered.txt");
        QStringList options{"--record", record};
        if (fast) {
            options << "--split-bytes"
                    << "--split-gap"
                    << "2";
            QVERIFY(WriteFile(dir_.filePath("vsetting.ini"),
                              "[Setup]\r\ncom=\r\nbaud=57600\r\nupload=fast\r\n"));
        } else {
            QFile::remove(dir_.filePath("vsetting.ini"));
        }
        SimProcess sim(options);
        QVERIFY(!sim.Path().isEmpty());
        BoxRecorder boxes;
        auto window = OpenWindow(sim);
        QCOMPARE(window->Comm1.PromptDelivery(), fast);
        QCOMPARE(window->Label_ComStat->text(), QString("Port Open"));

        QVERIFY(PressReadCpuId(*window, record));
        QCOMPARE(RecordLines(record), QStringList{ReadCpuIdFrame});
        // The reply arrives as a chunk, passes the parser and stops the resends.
        QTRY_VERIFY_WITH_TIMEOUT(!window->Timer2.isActive(), SimWaitMs);
        QCOMPARE(window->Commands.RetryCount(), 0);
        QCOMPARE(window->Commands.LastCommand(), uint8_t(1));
        QCOMPARE(boxes.Texts(), QStringList());
    }

    void silentDeviceSeesFiveIdenticalRequestsThenTimeout() {
        const QString record = dir_.filePath("silent.txt");
        SimProcess sim({"--record", record, "--silent", "5"});
        QVERIFY(!sim.Path().isEmpty());
        BoxRecorder boxes;
        auto window = OpenWindow(sim);

        QVERIFY(PressReadCpuId(*window, record));
        for (int resend = 2; resend <= 5; ++resend) {
            window->Timer2Timer();
            QVERIFY(WaitForRecord(record, resend));
            QVERIFY(window->Timer2.isActive());
        }
        window->Timer2Timer();
        QCOMPARE(window->Label_Stat->text(), QString("Response Timeout!"));
        QVERIFY(!window->Timer2.isActive());
        QCOMPARE(RecordLines(record), QStringList(5, ReadCpuIdFrame));
        QCOMPARE(boxes.Texts(), QStringList());
    }

    // The adapter is unplugged while a request waits: one message, then nothing more.
    void lineLostDuringARequestIsReportedOnce() {
        const QString record = dir_.filePath("lost.txt");
        // Reached by its link, which goes away with it: a freed /dev/pts number may be taken at
        // once by a simulator of another suite running in parallel.
        const QString link = dir_.filePath("ttyLost");
        SimProcess sim({"--record", record, "--silent", "5", "--link", link});
        QVERIFY(!sim.Path().isEmpty());
        BoxRecorder boxes;
        auto window = kestrane::test::OpenWindow(dir_.filePath("vsetting.ini"), link);
        QVERIFY(PressReadCpuId(*window, record));
        sim.Terminate();
        QVERIFY(!QFile::exists(link));

        // Each tick runs as the window's timer runs it: only while it is active, through the
        // exception display.
        for (int tick = 0; tick < 5 && window->Timer2.isActive(); ++tick)
            Guarded(window.get(), [&] { window->Timer2Timer(); });
        QCOMPARE(boxes.boxes.size(), 1);
        QVERIFY2(boxes.boxes[0].text.startsWith("Error opening serial port"),
                 qPrintable(boxes.boxes[0].text));
        QVERIFY(!window->Timer2.isActive());
        QVERIFY(window->Label_Stat->text() != "Response Timeout!");
    }

    void readCpuIdWithThePortClosedSendsNothing() {
        const QString record = dir_.filePath("closed.txt");
        SimProcess sim({"--record", record});
        BoxRecorder boxes;
        TKestrane_Encypt window(nullptr, dir_.filePath("vsetting.ini"));
        window.SetStatus("earlier");
        QTest::mouseClick(window.Read_Button, Qt::LeftButton);
        QCOMPARE(boxes.Texts(), QStringList("Please Open Port!"));
        QCOMPARE(boxes.boxes[0].caption, QString("Error!"));
        QVERIFY(boxes.boxes[0].owned);
        QCOMPARE(window.Label_Stat->text(), QString());
        QVERIFY(!window.Timer2.isActive());
        QTest::qWait(200);
        QCOMPARE(RecordLines(record), QStringList());
    }
};

QTEST_MAIN(TestE2eReadCpuId)
#include "tst_e2e_read_cpu_id.moc"
