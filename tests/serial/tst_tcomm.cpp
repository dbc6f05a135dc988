// The serial component against a real pseudo-terminal: open, chunking of received
// bytes, writes that must leave before a sleep and a close, and a line that dies.

#include "serial/line_speed.h"
#include "serial/tcomm.h"
#include "tests/common/pty_pair.h"
#include "tests/common/sim_frames.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

using kestrane::BaudRateError;
using kestrane::CommError;
using kestrane::TComm;
using kestrane::test::PtyPair;
namespace sim_frames = kestrane::test::sim_frames;

class TestTComm : public QObject {
    Q_OBJECT

    struct Received {
        QList<QByteArray> chunks;
        void Attach(TComm &comm) {
            comm.OnReceiveData = [this](const uint8_t *b, uint16_t n) {
                chunks << QByteArray(reinterpret_cast<const char *>(b), n);
            };
        }
        QByteArray All() const { return chunks.join(); }
    };

    void Open(TComm &comm, const PtyPair &pty) {
        comm.CommName = pty.SlavePath();
        comm.BaudRate = 115200;
        comm.StartComm();
    }

private slots:
    void opensAndClosesAPseudoTerminal() {
        PtyPair pty;
        QVERIFY(pty.IsValid());
        TComm comm;
        Open(comm, pty);
        QVERIFY(comm.IsOpen());
        QVERIFY_THROWS_EXCEPTION(CommError, comm.StartComm()); // already open
        comm.StopComm();
        QVERIFY(!comm.IsOpen());
        comm.StopComm(); // closing a closed component does nothing
        QVERIFY(!comm.WriteCommData(reinterpret_cast<const uint8_t *>("x"), 1));
    }

    void missingDeviceThrowsAndStaysClosed() {
        TComm comm;
        comm.CommName = QStringLiteral("/dev/kestrane-no-such-port");
        try {
            comm.StartComm();
            QFAIL("opening a missing device must throw");
        } catch (const CommError &e) {
            QVERIFY2(QString::fromLatin1(e.what()).startsWith("Error opening serial port"),
                     e.what());
        }
        QVERIFY(!comm.IsOpen());
    }

    void writeCountZeroSendsNothing() {
        PtyPair pty;
        TComm comm;
        Open(comm, pty);
        QVERIFY(!comm.WriteCommData(reinterpret_cast<const uint8_t *>("x"), 0));
        QVERIFY(pty.Read(1, 100).isEmpty());
    }

    void bytesWrittenTogetherArriveAsOneChunk() {
        PtyPair pty;
        TComm comm;
        Received rx;
        rx.Attach(comm);
        Open(comm, pty);
        const QByteArray frame = QByteArray::fromHex(sim_frames::ReadCpuId.toLatin1());
        QVERIFY(pty.Write(frame));
        QTRY_VERIFY_WITH_TIMEOUT(!rx.chunks.isEmpty(), 2000);
        QTest::qWait(100);
        QCOMPARE(rx.chunks.size(), 1);
        QCOMPARE(rx.chunks[0], frame);
    }

    void bytesFiftyMillisecondsApartArriveAsTwoChunks() {
        PtyPair pty;
        TComm comm;
        Received rx;
        rx.Attach(comm);
        Open(comm, pty);
        QVERIFY(pty.Write("abc"));
        QTRY_COMPARE_WITH_TIMEOUT(rx.chunks.size(), 1, 2000);
        QTest::qWait(50);
        QVERIFY(pty.Write("def"));
        QTRY_COMPARE_WITH_TIMEOUT(rx.chunks.size(), 2, 2000);
        QCOMPARE(rx.chunks[0], QByteArray("abc"));
        QCOMPARE(rx.chunks[1], QByteArray("def"));
    }

    void largeBurstArrivesInOrderInChunksOfAtMost1024() {
        PtyPair pty;
        TComm comm;
        Received rx;
        rx.Attach(comm);
        Open(comm, pty);
        QByteArray burst;
        for (int i = 0; i < 3000; ++i)
            burst.append(static_cast<char>(i * 7));
        QVERIFY(pty.Write(burst));
        QTRY_COMPARE_WITH_TIMEOUT(rx.All().size(), burst.size(), 3000);
        QCOMPARE(rx.All(), burst);
        for (const QByteArray &chunk : rx.chunks)
            QVERIFY(chunk.size() >= 1 && chunk.size() <= TComm::MaxChunk);
    }

    void writeReachesTheLineBeforeSleepAndStop() {
        PtyPair pty;
        TComm comm;
        Open(comm, pty);
        const QByteArray bytes(1029, '\x5A');
        QVERIFY(comm.WriteCommData(reinterpret_cast<const uint8_t *>(bytes.constData()),
                                   static_cast<uint16_t>(bytes.size())));
        // The GUI thread sleeps and the port is closed before the event loop runs again.
        QThread::msleep(100);
        comm.StopComm();
        QCOMPARE(pty.Read(bytes.size()), bytes);
    }

    // The send path holds deliveries through its pauses: nothing is handed over meanwhile, and
    // what came is handed over from the event loop after the release, not inside it.
    void heldBytesWaitForTheRelease() {
        PtyPair pty;
        TComm comm;
        Received rx;
        rx.Attach(comm);
        Open(comm, pty);
        comm.HoldDelivery(true);
        QVERIFY(pty.Write("C"));
        QTest::qWait(60);
        QVERIFY(rx.chunks.isEmpty());
        comm.HoldDelivery(false);
        QVERIFY(rx.chunks.isEmpty());
        QTRY_COMPARE_WITH_TIMEOUT(rx.All(), QByteArray("C"), 2000);
    }

    // More than the terminal takes at once, with nobody reading yet: every write returns, and
    // everything arrives whole and in order once the device reads (a write that waited for the
    // line would have stopped the event loop and, after its time-out, thrown the rest away).
    void writesBeyondTheDeviceBufferNeverWait() {
        PtyPair pty;
        TComm comm;
        Open(comm, pty);
        QByteArray sent;
        for (int packet = 0; packet < 64; ++packet) {
            QByteArray bytes(1024, Qt::Uninitialized);
            for (int i = 0; i < bytes.size(); ++i)
                bytes[i] = static_cast<char>(packet * 13 + i);
            QVERIFY(comm.WriteCommData(reinterpret_cast<const uint8_t *>(bytes.constData()),
                                       static_cast<uint16_t>(bytes.size())));
            sent += bytes;
        }
        QByteArray got;
        QElapsedTimer clock;
        clock.start();
        while (got.size() < sent.size() && clock.elapsed() < 10000) {
            QCoreApplication::processEvents();
            got += pty.Read(int(sent.size() - got.size()), 10);
        }
        QCOMPARE(got.size(), sent.size());
        QVERIFY(got == sent);
    }

    void reopenDiscardsWhatIsPendingAndKeepsTheLine() {
        PtyPair pty;
        TComm comm;
        Received rx;
        rx.Attach(comm);
        Open(comm, pty);
        QVERIFY(pty.Write("stale"));
        QThread::msleep(50); // in the kernel's buffer, not yet delivered
        comm.Reopen();
        QTest::qWait(50);
        QVERIFY(rx.chunks.isEmpty());
        QVERIFY(comm.WriteCommData(reinterpret_cast<const uint8_t *>("ping"), 4));
        QCOMPARE(pty.Read(4), QByteArray("ping"));
        QVERIFY(pty.Write("fresh"));
        QTRY_COMPARE_WITH_TIMEOUT(rx.All(), QByteArray("fresh"), 2000);
    }

    void reopenFollowsTheNameToAnotherDevice() {
        PtyPair first, second;
        QTemporaryDir dir;
        const QString link = dir.filePath("ttyLink");
        QVERIFY(QFile::link(first.SlavePath(), link));
        TComm comm;
        comm.CommName = link;
        comm.StartComm();
        // The operator plugs in another device behind the same name.
        QVERIFY(QFile::remove(link));
        QVERIFY(QFile::link(second.SlavePath(), link));
        comm.Reopen();
        QVERIFY(comm.WriteCommData(reinterpret_cast<const uint8_t *>("next"), 4));
        QCOMPARE(second.Read(4), QByteArray("next"));
        QVERIFY(first.Read(1, 100).isEmpty());
        // The name leads nowhere now: the reopen fails as an open does.
        QVERIFY(QFile::remove(link));
        QVERIFY_THROWS_EXCEPTION(CommError, comm.Reopen());
        QVERIFY(!comm.IsOpen());
    }

    void deadLineIsHandledOnceAndTheNextOpenFails() {
        auto pty = std::make_unique<PtyPair>();
        TComm comm;
        Received rx;
        rx.Attach(comm);
        // Reached by a link that goes away with the terminal: once freed, its /dev/pts number
        // may be taken at once by a terminal of another suite running in parallel.
        QTemporaryDir dir;
        const QString path = dir.filePath("ttyGoingAway");
        QVERIFY(QFile::link(pty->SlavePath(), path));
        comm.CommName = path;
        comm.BaudRate = 115200;
        comm.StartComm();
        pty.reset(); // the peer goes away under the open port
        QVERIFY(QFile::remove(path));
        // The component notices, closes, and the event loop stays responsive.
        QTRY_VERIFY_WITH_TIMEOUT(!comm.IsOpen(), 3000);
        QElapsedTimer clock;
        clock.start();
        QTest::qWait(200);
        QVERIFY2(clock.elapsed() < 2000, "event loop starved by a spinning error handler");
        comm.StopComm();
        comm.CommName = path;
        QVERIFY_THROWS_EXCEPTION(CommError, comm.StartComm());
        QVERIFY(rx.chunks.isEmpty());
    }

    // With prompt delivery what is read goes to the handler in the same pass of the event loop,
    // without waiting 10 ms for the line to fall silent.
    void promptDeliveryHandsOverWhatIsRead() {
        PtyPair pty;
        TComm comm;
        Received rx;
        rx.Attach(comm);
        comm.SetPromptDelivery(true);
        Open(comm, pty);
        QVERIFY(pty.Write("\x06"));
        QThread::msleep(50); // in the kernel's buffer, not yet read
        for (int pass = 0; pass < 3 && rx.chunks.isEmpty(); ++pass)
            QCoreApplication::processEvents();
        QCOMPARE(rx.chunks, QList<QByteArray>{"\x06"});
        QVERIFY(pty.Write("C"));
        QTRY_COMPARE_WITH_TIMEOUT(rx.All(),
                                  QByteArray("\x06"
                                             "C"),
                                  2000);
    }

    void bitRates_data() {
        QTest::addColumn<qint64>("baud");
        QTest::addColumn<bool>("taken");
        for (const qint64 baud : {9600, 57600, 115200, 230400, 460800, 921600})
            QTest::addRow("%lld", baud) << baud << true;
        QTest::newRow("0") << qint64(0) << false;
        QTest::newRow("beyond what the driver can be asked") << qint64(4000000000) << false;
    }

    // A rate the device does not take is an error of the open, which leaves the port closed.
    void bitRates() {
        QFETCH(qint64, baud);
        QFETCH(bool, taken);
        PtyPair pty;
        TComm comm;
        comm.CommName = pty.SlavePath();
        comm.BaudRate = quint32(baud);
        try {
            comm.StartComm();
            QVERIFY2(taken, "the open should have failed");
            QVERIFY(comm.IsOpen());
        } catch (const BaudRateError &e) {
            QVERIFY2(!taken, e.what());
            QCOMPARE(qint64(e.Baud()), baud);
            const QString message = QString::fromLocal8Bit(e.what());
            QVERIFY2(message.contains(pty.SlavePath()) && message.contains(QString::number(baud)),
                     e.what());
            QVERIFY(!comm.IsOpen());
        }
    }

    void lineSpeedServes_data() {
        QTest::addColumn<uint>("requested");
        QTest::addColumn<uint>("actual");
        QTest::addColumn<bool>("serves");
        QTest::newRow("exact") << 921600u << 921600u << true;
        QTest::newRow("divisor rounding, 0.2 %") << 921600u << 923077u << true;
        QTest::newRow("3.0 % slow") << 100000u << 97000u << true;
        QTest::newRow("3.1 % fast") << 100000u << 103100u << false;
        QTest::newRow("fallback to 9600") << 921600u << 9600u << false;
        QTest::newRow("nearest supported rate far off") << 250000u << 230400u << false;
        QTest::newRow("nothing asked") << 0u << 0u << false;
    }

    void lineSpeedServes() {
        QFETCH(uint, requested);
        QFETCH(uint, actual);
        QFETCH(bool, serves);
        QCOMPARE(kestrane::LineSpeedServes(requested, actual), serves);
    }
};

QTEST_GUILESS_MAIN(TestTComm)
#include "tst_tcomm.moc"
