// The whole tool uploading firmware to the device simulator over a pseudo-terminal, in the
// standard and in the fast pace: the real window (offscreen) chooses the file and "Upgrade
// Program" sends it to the simulator's boot loader, which writes what it received. The upload
// waits a day for every answer and the test fires Timer1 where the simulator has played a fault
// that needs it, so that no real resend disturbs the exchange on a loaded machine; rows whose
// faults come with the simulator's own clock, and those about the waits themselves, let the
// engine's waits run for real.

#include "app/Main.h"
#include "tests/common/box_recorder.h"
#include "tests/common/dialog_answers.h"
#include "tests/common/open_window.h"
#include "tests/common/paces.h"
#include "tests/common/sim_harness.h"
#include "tests/common/test_files.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

using namespace kestrane;
using namespace kestrane::test;

namespace {

// The unpaced upload of the largest image takes about 25 s; a loaded machine may need more.
constexpr int UploadWaitMs = 240000;

const QString Success = QStringLiteral("Upgrade Successfully!");
const QString IapPrompt = QStringLiteral("Make Sure Machine In IAP Mode!");
const QStringList Outcomes{Success, QStringLiteral("Upgrade Error!"),
                           QStringLiteral("Send Timeout!"),
                           QStringLiteral("Upgrade Stopped, Port Lost!"),
                           QStringLiteral("Upgrade Stopped, End Not Sent!")};

} // namespace

class TestE2eUpgrade : public QObject {
    Q_OBJECT

    QTemporaryDir dir_;

    // A window whose port is open on port at baud, uploading in the fast pace or the standard
    // one as its settings file says; Timer1 only ticks when the test says so.
    std::unique_ptr<TKestrane_Encypt> OpenWindow(const QString &port, bool fast = false,
                                                 int baud = 57600) {
        const QString settings = dir_.filePath("vsetting.ini");
        QByteArray lines = "[Setup]\r\ncom=\r\nbaud=" + QByteArray::number(baud) + "\r\n";
        if (fast)
            lines += "upload=fast\r\n";
        if (!WriteFile(settings, lines))
            return nullptr;
        auto window = kestrane::test::OpenWindow(settings, port);
        if (window->Upload.Pace() != (fast ? UploadPace::Fast : UploadPace::Standard))
            return nullptr;
        return window;
    }

    // Writes image to a file named name, chooses it with "Select Upgrade File" and presses
    // "Upgrade Program".
    void StartUpload(TKestrane_Encypt &window, const QString &name, const QByteArray &image) {
        const QString path = dir_.filePath(name);
        QVERIFY(WriteFile(path, image));
        {
            DialogAnswers dialogs;
            dialogs.answers["OpenDialog1"] = path;
            QTest::mouseClick(window.SelectFile_Button, Qt::LeftButton);
        }
        QCOMPARE(window.Label_Stat->text(), QString("Upgrade File Has Been Selected!"));
        QTest::mouseClick(window.Update_Button, Qt::LeftButton);
        // Block 0 goes out once the pause after the start byte has ended; the window shows the
        // bar then.
        QTRY_VERIFY(window.Progress.BarSetShowing());
    }

    // Runs the event loop until the upload has an outcome. Each text in tickAfter, once the
    // simulator has printed it, is followed 50 ms later (the tool has read what the simulator
    // sent with it by then) by one firing of Timer1.
    static QString WaitForOutcome(TKestrane_Encypt &window, SimProcess &sim,
                                  QStringList tickAfter = {}) {
        const QDeadlineTimer deadline(UploadWaitMs);
        QDeadlineTimer tickAt = QDeadlineTimer::Forever;
        while (!Outcomes.contains(window.Label_Stat->text()) && !deadline.hasExpired()) {
            QTest::qWait(5);
            if (tickAt.isForever() && !tickAfter.isEmpty() &&
                sim.Output().contains(tickAfter.first()))
                tickAt.setRemainingTime(50);
            if (!tickAt.isForever() && tickAt.hasExpired()) {
                tickAfter.removeFirst();
                tickAt = QDeadlineTimer::Forever;
                window.Timer1Timer();
            }
        }
        return window.Label_Stat->text();
    }

private slots:
    void imageArrivesByteForByte_data();
    void imageArrivesByteForByte();
    void faultsAreRidden_data();
    void faultsAreRidden();
    void eotAfterASecondOfSilence_data();
    void eotAfterASecondOfSilence();
    void deviceGoingAwayStopsTheUploadOnce_data();
    void deviceGoingAwayStopsTheUploadOnce();
    void deviceNotInItsBootLoaderTimesOut_data();
    void deviceNotInItsBootLoaderTimesOut();
};

void TestE2eUpgrade::imageArrivesByteForByte_data() {
    QTest::addColumn<bool>("fast");
    QTest::addColumn<int>("size");
    QTest::addColumn<int>("baud");        // the simulator's pace; 0: as fast as the terminal goes
    QTest::addColumn<QString>("summary"); // the simulator's line at the end of the batch
    for (const bool fast : {false, true}) {
        const char *pace = fast ? "fast" : "standard";
        QTest::addRow("1,024,000 bytes, %s pace", pace)
            << fast << 1024000 << 0 << "transfer done: 1000 blocks, 0 repeated, 0 NAKs";
        QTest::addRow("1,025 bytes, %s pace", pace)
            << fast << 1025 << 0 << "transfer done: 2 blocks, 0 repeated, 0 NAKs";
        // 48 blocks of 1024 bytes and 7 of 128.
        for (const int baud : {230400, 460800, 921600})
            QTest::addRow("50,000 bytes at %d baud, %s pace", baud, pace)
                << fast << 50000 << baud << "transfer done: 55 blocks, 0 repeated, 0 NAKs";
    }
}

void TestE2eUpgrade::imageArrivesByteForByte() {
    QFETCH(bool, fast);
    QFETCH(int, size);
    QFETCH(int, baud);
    QFETCH(QString, summary);
    const QString received = dir_.filePath(QString("received-%1-%2").arg(size).arg(baud));
    QVERIFY(QDir().mkpath(received));
    QStringList options{"--image-out", received};
    if (baud > 0)
        options << "--baud" << QString::number(baud);
    SimProcess sim(options);
    QVERIFY2(!sim.Path().isEmpty(), qPrintable(sim.Output()));
    BoxRecorder boxes;
    auto window = OpenWindow(sim.Path(), fast, baud > 0 ? baud : 115200);
    QVERIFY(window);
    QCOMPARE(window->Comm1.BaudRate, quint32(baud > 0 ? baud : 115200));
    const QByteArray image = RandomImage(size, quint32(size));
    const QString name = QString("fw-%1.bin").arg(size);
    StartUpload(*window, name, image);
    QVERIFY(window->Progress.BarSetShowing());

    QCOMPARE(WaitForOutcome(*window, sim), Success);
    QVERIFY(ReadFile(received + "/" + name) == image);
    QTRY_VERIFY2_WITH_TIMEOUT(sim.Output().contains(summary), qPrintable(sim.Output()), SimWaitMs);
    // The fast pace leaves the full bar up for a moment without holding the window.
    QTRY_VERIFY(!window->Progress.BarSetShowing());
    QTRY_VERIFY(window->Progress.BarSet.isNull());
    QCOMPARE(window->Upload.UploadState(), uint8_t(UploadEngine::Idle));
    QVERIFY(!window->Timer1.isActive());
    QCOMPARE(boxes.Texts(), QStringList{IapPrompt});
}

void TestE2eUpgrade::faultsAreRidden_data() {
    QTest::addColumn<bool>("fast");
    QTest::addColumn<QStringList>("options");
    QTest::addColumn<int>("size");
    // Texts of the simulator after which the test fires Timer1 ("never": none); no text: the
    // engine's own waits run.
    QTest::addColumn<QStringList>("tickAfter");
    QTest::addColumn<QString>("summary"); // a pattern
    QTest::addColumn<int>("eraseWaitMs"); // when the engine's waits run
    for (const bool fast : {false, true}) {
        const char *pace = fast ? "fast" : "standard";
        // 9 blocks of 1024 bytes and 7 of 128.
        // The fast pace sends EOT again at once; the standard pace when its answer time is over.
        QTest::addRow("block 3 refused twice, first EOT refused, %s pace", pace)
            << fast << QStringList{"--nak-block", "3:2", "--nak-first-eot"} << 10000
            << (fast ? QStringList{"never"} : QStringList{"first EOT refused on request"})
            << "transfer done: 16 blocks, 0 repeated, 3 NAKs" << 10000;
        // Block 2 goes again when its time is over; the boot loader acknowledges the copy, and
        // block 3 goes when the first copy's answer has had its time too.
        QTest::addRow("ACK of block 2 lost, %s pace", pace)
            << fast << QStringList{"--drop-ack", "2"} << 10000
            << QStringList{"ACK of block 2 dropped on request", "block 2 received again"}
            << "transfer done: 16 blocks, 1 repeated, 0 NAKs" << 10000;
        // The "C" comes with the simulator's next second, in the middle of the data blocks (or
        // after them on a slow machine). The tool takes it for the boot loader's request for
        // the file and goes on without a resend; had it resent the block that is out, the boot
        // loader would have acknowledged it twice, and the tool would have run a block ahead
        // from then on. Both paces look at every byte of a chunk, so a "C" just before an ACK
        // in the same chunk hides nothing.
        QTest::addRow("C after an ACK in a later write, %s pace", pace)
            << fast << QStringList{"--c-after-ack", "later"} << 100000 << QStringList{}
            << (fast ? "transfer done: 103 blocks, 0 repeated, 0 NAKs"
                     : "transfer done: 103 blocks, [01] repeated, 0 NAKs")
            << 10000;
        // 20 blocks of 1024 bytes, 89 ms each on the line: the "C" and every stray byte reach
        // the tool while a block is out. Running a block ahead, the tool would have taken the
        // ACK of block 19 for that of block 20, sent EOT while the boot loader refused block
        // 20, and reported success for an image one block short.
        QTest::addRow("C after an ACK in a later write, last block refused once, %s pace", pace)
            << fast
            << QStringList{"--baud", "115200", "--c-after-ack", "later", "--nak-block", "20:1"}
            << 20480 << QStringList{}
            << (fast ? "transfer done: 20 blocks, 0 repeated, 1 NAKs"
                     : "transfer done: 20 blocks, [01] repeated, 1 NAKs")
            << 10000;
        QTest::addRow("stray bytes after answers, last block refused once, %s pace", pace)
            << fast
            << QStringList{"--baud", "115200", "--stray-byte-every", "3", "--nak-block", "20:1"}
            << 20480 << QStringList{} << "transfer done: 20 blocks, 0 repeated, 1 NAKs" << 10000;
        // A block takes 1.07 s on a 9,600-baud line: a resend a second after the write would
        // have crossed the boot loader's ACK, and each extra ACK ran the upload a block ahead.
        QTest::addRow("9,600 baud, erasing 3 s, 20 ms a block, %s pace", pace)
            << fast << QStringList{"--baud", "9600", "--erase-ms", "3000", "--program-ms", "20"}
            << 4096 << QStringList{} << "transfer done: 4 blocks, 0 repeated, 0 NAKs" << 10000;
        // 32 blocks of 1024 bytes and 2 of 128, at the window's own rate.
        QTest::addRow("erasing 3 s, last block and first EOT refused, %s pace", pace)
            << fast << QStringList{"--baud",      "57600", "--erase-ms",     "3000",
                                   "--nak-block", "34:1",  "--nak-first-eot"}
            << 33000 << QStringList{} << "transfer done: 34 blocks, 0 repeated, 2 NAKs" << 10000;
        // Erasing longer than the tool waits: block 0 goes again, the boot loader answers every
        // copy after its erase, and the upload goes on only when those answers are in.
        QTest::addRow("erasing 1.5 s, waited for 0.5 s, %s pace", pace)
            << fast << QStringList{"--baud", "115200", "--erase-ms", "1500"} << 10000
            << QStringList{}
            << "block 0 received again(.|\\n)*transfer done: 16 blocks, [1-9] repeated, 0 NAKs"
            << 500;
    }
    // Both paces read past the noise to the answer behind it.
    for (const bool fast : {false, true})
        QTest::addRow("noise in front of every answer, block 3 refused, %s pace",
                      fast ? "fast" : "standard")
            << fast << QStringList{"--baud", "921600", "--answer-noise", "--nak-block", "3:1"}
            << 20000 << QStringList{} << "transfer done: 24 blocks, 0 repeated, 1 NAKs" << 10000;
    QTest::newRow("every fault at 921600 baud, fast pace")
        << true << QStringList{"--baud", "921600",         "--answer-noise", "--stray-byte-every",
                               "2",      "--c-after-ack",  "later",          "--nak-block",
                               "7:2",    "--nak-first-eot"}
        << 50000 << QStringList{} << "transfer done: 55 blocks, 0 repeated, 3 NAKs" << 10000;
}

void TestE2eUpgrade::faultsAreRidden() {
    QFETCH(bool, fast);
    QFETCH(QStringList, options);
    QFETCH(int, size);
    QFETCH(QStringList, tickAfter);
    QFETCH(QString, summary);
    QFETCH(int, eraseWaitMs);
    const QString received = dir_.filePath("faults.bin");
    QFile::remove(received);
    SimProcess sim(options + QStringList{"--image-out", received});
    QVERIFY2(!sim.Path().isEmpty(), qPrintable(sim.Output()));
    BoxRecorder boxes;
    const qsizetype baudAt = options.indexOf("--baud");
    auto window = OpenWindow(sim.Path(), fast, baudAt < 0 ? 57600 : options.at(baudAt + 1).toInt());
    QVERIFY(window);
    if (tickAfter.isEmpty())
        window->Upload.SetWaits({UploadEngine::Timer1IntervalMs, eraseWaitMs});
    const QByteArray image = RandomImage(size, 7);
    StartUpload(*window, "faults-fw.bin", image);

    const QString outcome = WaitForOutcome(*window, sim, tickAfter);
    QVERIFY2(outcome == Success, qPrintable(outcome + "\n" + sim.Output().right(3000)));
    QVERIFY(ReadFile(received) == image);
    QTRY_VERIFY2_WITH_TIMEOUT(sim.Output().contains(QRegularExpression(summary)),
                              qPrintable(sim.Output()), SimWaitMs);
    QTRY_VERIFY(window->Progress.BarSet.isNull());
    QCOMPARE(boxes.Texts(), QStringList{IapPrompt});
}

// A boot loader that takes an EOT only after a second without another byte (as lrzsz's rb
// does): Timer1's resend of the EOT must come no sooner than that second, or the boot loader
// waits anew each time and the tool reports "Send Timeout!" for an image that arrived whole.
// Real time: this is about Timer1 itself.
void TestE2eUpgrade::eotAfterASecondOfSilence_data() {
    AddPaceRows();
}

void TestE2eUpgrade::eotAfterASecondOfSilence() {
    QFETCH(bool, fast);
    const QString received = dir_.filePath("silence.bin");
    QFile::remove(received);
    SimProcess sim({"--eot-silence", "1000", "--image-out", received});
    QVERIFY2(!sim.Path().isEmpty(), qPrintable(sim.Output()));
    BoxRecorder boxes;
    auto window = OpenWindow(sim.Path(), fast);
    QVERIFY(window);
    window->Upload.SetWaits(UploadWaits{});
    const QByteArray image = RandomImage(2000, 5);
    StartUpload(*window, "silence-fw.bin", image);

    QCOMPARE(WaitForOutcome(*window, sim), Success);
    QVERIFY(ReadFile(received) == image);
    QTRY_VERIFY2_WITH_TIMEOUT(sim.Output().contains("transfer done: 9 blocks"),
                              qPrintable(sim.Output()), SimWaitMs);
    // Not a single resend within the second, not only an upload that got through at last.
    QVERIFY2(sim.Output().contains("EOT taken after 1000 ms of silence") &&
                 !sim.Output().contains("EOT again within"),
             qPrintable(sim.Output()));
    QCOMPARE(boxes.Texts(), QStringList{IapPrompt});
}

void TestE2eUpgrade::deviceGoingAwayStopsTheUploadOnce_data() {
    AddPaceRows();
}

// The device is switched off in the middle of an upload: the next resend finds the port gone,
// the upload stops once with a clear status, and the tool goes on working.
void TestE2eUpgrade::deviceGoingAwayStopsTheUploadOnce() {
    QFETCH(bool, fast);
    const QString link = dir_.filePath("ttyGoingAway");
    SimProcess sim({"--go-away-after", "3", "--link", link});
    QVERIFY2(!sim.Path().isEmpty(), qPrintable(sim.Output()));
    BoxRecorder boxes;
    auto window = OpenWindow(link, fast);
    QVERIFY(window);
    QCOMPARE(window->Label_ComStat->text(), QString("Port Open"));
    StartUpload(*window, "gone-fw.bin", RandomImage(10000, 11));
    QTRY_COMPARE_WITH_TIMEOUT(sim.Process().state(), QProcess::NotRunning, SimWaitMs);
    QCOMPARE(window->Upload.BlockNumber(), uint16_t(3));
    QVERIFY(window->Progress.BarSetShowing());

    // The tick that would resend block 3 finds no port.
    window->Timer1Timer();
    QCOMPARE(window->Label_Stat->text(), QString("Upgrade Stopped, Port Lost!"));
    QCOMPARE(window->Upload.UploadState(), uint8_t(UploadEngine::Idle));
    QVERIFY(!window->Timer1.isActive());
    QTRY_VERIFY(window->Progress.BarSet.isNull());
    // Nothing more happens: no further resends, no boxes.
    for (int tick = 0; tick < 3; ++tick)
        window->Timer1Timer();
    QTest::qWait(100);
    QCOMPARE(window->Label_Stat->text(), QString("Upgrade Stopped, Port Lost!"));
    QCOMPARE(boxes.Texts(), QStringList{IapPrompt});

    // The window still answers the operator.
    QTest::mouseClick(window->COM_Button, Qt::LeftButton);
    QCOMPARE(window->Label_ComStat->text(), QString("Port Closed"));
    QTest::mouseClick(window->Read_Button, Qt::LeftButton);
    QCOMPARE(boxes.Texts(), (QStringList{IapPrompt, "Please Open Port!"}));
}

void TestE2eUpgrade::deviceNotInItsBootLoaderTimesOut_data() {
    AddPaceRows();
}

// A device that ignores the start byte never answers block 0: ten resends, then "Send Timeout!",
// in either pace.
void TestE2eUpgrade::deviceNotInItsBootLoaderTimesOut() {
    QFETCH(bool, fast);
    SimProcess sim({"--no-boot-loader"});
    QVERIFY2(!sim.Path().isEmpty(), qPrintable(sim.Output()));
    BoxRecorder boxes;
    auto window = OpenWindow(sim.Path(), fast);
    QVERIFY(window);
    StartUpload(*window, "ignored-fw.bin", RandomImage(3000, 13));
    for (int tick = 0; tick < UploadEngine::ResendTickLimit + 1; ++tick) {
        QTest::qWait(20);
        window->Timer1Timer();
    }
    QCOMPARE(window->Label_Stat->text(), QString("Send Timeout!"));
    QVERIFY(!window->Timer1.isActive());
    QCOMPARE(boxes.Texts(), QStringList{IapPrompt});
}

QTEST_MAIN(TestE2eUpgrade)
#include "tst_e2e_upgrade.moc"
