// The device simulator over a real pseudo-terminal: requests in, exact replies out, and the
// misbehaviour it offers on request.

#include "fakes.h"
#include "sim_harness.h"

#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>

using namespace kestrane::testing;

namespace {

const QString ReadCpuId = "68 01 01 01 95 EC 00 01 01 10";
const QString ReadKey = "68 04 01 00 95 EA 00 01 01 10";
const QString CpuIdReply = "68 01 01 00 1A 20 00 0C 1A 2B 3C 4D 5E 6F 70 81 92 A3 B4 C5 10";
const QString KeyText = "00 11 22 33 44 55 66 77 88 99 AA BB CC DD EE FF "
                        "01 23 45 67 89 AB CD EF FE DC BA 98 76 54 32 10";
const QString KeyFrame = "68 03 01 01 CA 97 00 20 " + KeyText + " 10";
const QString KeyStoredReply = "68 03 01 00 86 FC 00 00 10";
const QString StoredKeyReply = "68 04 01 00 CA 97 00 20 " + KeyText + " 10";
const QString ErasedKeyReply =
    "68 04 01 00 86 DB 00 20 FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF "
    "FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF 10";

// One request, and the reply read back as spaced hex (what came within the wait).
QString Exchange(PtyLine &line, const QString &request, size_t replySize) {
    if (!line.Write(Bytes(request)))
        return "write failed";
    return SpacedHex(line.Read(replySize));
}

QStringList RecordLines(const QString &path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {"cannot open " + path};
    return QString::fromLatin1(file.readAll()).split(u'\n', Qt::SkipEmptyParts);
}

} // namespace

class TestSimulator : public QObject {
    Q_OBJECT
private slots:
    void answers_data();
    void answers();
    void keyIsNeverPrinted();
    void silentLeavesRequestsUnanswered();
    void corruptsChecksumOnce();
    void ignoresFramesTheDeviceWouldRefuse();
    void splitsRepliesIntoSingleBytes();
    void pacesAtTheBaudRate();
    void survivesTheToolReopeningThePort();
    void linksAndEndsCleanlyOnSigterm();
    void refusesBadOptions();
};

void TestSimulator::answers_data() {
    QTest::addColumn<QStringList>("options");
    QTest::addColumn<QStringList>("requests");
    QTest::addColumn<QStringList>("replies");
    QTest::newRow("CPU ID, default 12 bytes")
        << QStringList{} << QStringList{ReadCpuId} << QStringList{CpuIdReply};
    QTest::newRow("configured CPU ID")
        << QStringList{"--cpu-id", "0102030405060708090A0B0C"} << QStringList{ReadCpuId}
        << QStringList{"68 01 01 00 62 C8 00 0C 01 02 03 04 05 06 "
                       "07 08 09 0A 0B 0C 10"};
    QTest::newRow("key stored, then read back") << QStringList{} << QStringList{KeyFrame, ReadKey}
                                                << QStringList{KeyStoredReply, StoredKeyReply};
    QTest::newRow("key refused with the configured status")
        << QStringList{"--key-status", "2"} << QStringList{KeyFrame, ReadKey}
        << QStringList{"68 03 01 02 86 FA 00 00 10", ErasedKeyReply};
    QTest::newRow("noise before the reply") << QStringList{"--noise"} << QStringList{ReadCpuId}
                                            << QStringList{"00 FF 10 55 AA 16 " + CpuIdReply};
}

void TestSimulator::answers() {
    QFETCH(QStringList, options);
    QFETCH(QStringList, requests);
    QFETCH(QStringList, replies);
    SimProcess sim(options);
    QVERIFY2(!sim.Path().isEmpty(), qPrintable(sim.Output()));
    PtyLine line(sim.Path());
    QVERIFY(line.IsOpen());
    for (int i = 0; i < requests.size(); ++i)
        QCOMPARE(Exchange(line, requests[i], Bytes(replies[i]).size()), replies[i]);
}

void TestSimulator::keyIsNeverPrinted() {
    SimProcess sim({});
    PtyLine line(sim.Path());
    QCOMPARE(Exchange(line, KeyFrame, 9), KeyStoredReply);
    QCOMPARE(Exchange(line, ReadKey, 41), StoredKeyReply);
    QCOMPARE(sim.Terminate(), 0);
    const QString output = sim.Output();
    QVERIFY2(output.contains("key stored (32 bytes)"), qPrintable(output));
    QVERIFY2(!output.contains("00112233", Qt::CaseInsensitive), qPrintable(output));
    QVERIFY2(!output.contains("00 11 22 33", Qt::CaseInsensitive), qPrintable(output));
}

void TestSimulator::silentLeavesRequestsUnanswered() {
    // The first reply to arrive answers the third request: the first two got none.
    SimProcess sim({"--silent", "2"});
    PtyLine line(sim.Path());
    QVERIFY(line.Write(Bytes(ReadCpuId)));
    QVERIFY(line.Write(Bytes(ReadCpuId)));
    QCOMPARE(Exchange(line, ReadKey, 41), ErasedKeyReply);
    QCOMPARE(Exchange(line, ReadCpuId, 21), CpuIdReply);
}

void TestSimulator::corruptsChecksumOnce() {
    SimProcess sim({"--corrupt-checksum", "1"});
    PtyLine line(sim.Path());
    QCOMPARE(Exchange(line, ReadCpuId, 21),
             "68 01 01 00 40 7A 00 0C 1A 2B 3C 4D 5E 6F 70 81 92 A3 B4 C5 10");
    QCOMPARE(Exchange(line, ReadCpuId, 21), CpuIdReply);
}

void TestSimulator::ignoresFramesTheDeviceWouldRefuse() {
    QTemporaryDir dir;
    const QString record = dir.filePath("frames.txt");
    SimProcess sim({"--record", record});
    PtyLine line(sim.Path());
    // Wrong checksum, a zero checksum (the device always checks), a wrong end mark, noise,
    // and a lone boot-loader start byte: none of them is answered or recorded.
    QVERIFY(line.Write(Bytes("68 01 01 01 95 ED 00 01 01 10 68 01 01 01 00 00 00 01 01 10 "
                             "68 01 01 01 95 EC 00 01 01 11 00 55 31")));
    QCOMPARE(Exchange(line, ReadKey, 41), ErasedKeyReply);
    QCOMPARE(RecordLines(record), QStringList{"6804010095EA00010110"});
}

void TestSimulator::splitsRepliesIntoSingleBytes() {
    SimProcess sim({"--split-bytes", "--split-gap", "50", "--cpu-id", "42"});
    PtyLine line(sim.Path());
    QVERIFY(line.Write(Bytes(ReadCpuId)));
    int reads = 0;
    QCOMPARE(SpacedHex(line.Read(10, SimWaitMs, &reads)), QString("68 01 01 00 54 ED 00 01 42 10"));
    // Bytes 50 ms apart arrive separately even on a loaded machine; allow some to pair up.
    QVERIFY2(reads >= 5, qPrintable(QString("%1 reads").arg(reads)));
}

void TestSimulator::pacesAtTheBaudRate() {
    // 21 bytes at 1200 bit/s take 175 ms on the line; only the lower bound is checked.
    SimProcess sim({"--baud", "1200"});
    PtyLine line(sim.Path());
    QElapsedTimer clock;
    clock.start();
    QCOMPARE(Exchange(line, ReadCpuId, 21), CpuIdReply);
    QVERIFY2(clock.elapsed() >= 150, qPrintable(QString("%1 ms").arg(clock.elapsed())));
}

void TestSimulator::survivesTheToolReopeningThePort() {
    QTemporaryDir dir;
    const QString record = dir.filePath("frames.txt");
    SimProcess sim({"--record", record});
    PtyLine line(sim.Path());
    for (int i = 0; i < 3; ++i) {
        QVERIFY(line.Open(sim.Path()));
        QCOMPARE(Exchange(line, ReadCpuId, 21), CpuIdReply);
        line.Close();
    }
    QCOMPARE(RecordLines(record), QStringList(3, "6801010195EC00010110"));
}

void TestSimulator::linksAndEndsCleanlyOnSigterm() {
    QTemporaryDir dir;
    const QString link = dir.filePath("ttyKestrane");
    SimProcess sim({"--link", link});
    QVERIFY(!sim.Path().isEmpty());
    QCOMPARE(QFileInfo(link).symLinkTarget(), sim.Path());
    {
        PtyLine line(link);
        QCOMPARE(Exchange(line, ReadCpuId, 21), CpuIdReply);
    }
    QCOMPARE(sim.Terminate(), 0);
    QVERIFY(!QFileInfo::exists(link));
    QVERIFY(!QFileInfo(link).isSymLink());
}

void TestSimulator::refusesBadOptions() {
    SimProcess sim({"--silent", "many"});
    QVERIFY(sim.Path().isEmpty());
    QCOMPARE(sim.Terminate(), 2);
    QVERIFY2(sim.Output().contains("--silent"), qPrintable(sim.Output()));
}

QTEST_GUILESS_MAIN(TestSimulator)
#include "tst_simulator.moc"
