// The device simulator over a real pseudo-terminal: requests in, exact replies out, and the
// misbehaviour it offers on request.

#include "tests/common/recording_comm.h"
#include "tests/common/sim_frames.h"
#include "tests/common/sim_harness.h"

#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>

using namespace kestrane::test;
using namespace kestrane::test::sim_frames;

namespace {

// One request, and the reply read back as spaced hex (what came within the wait).
QString Exchange(PtyLine &line, const QString &request, size_t replySize) {
    if (!line.Write(Bytes(request)))
        return "write failed";
    return SpacedHex(line.Read(replySize));
}

// YMODEM as the boot loader expects it, written out here rather than taken from the tool.
uint16_t Crc16Xmodem(const uint8_t *bytes, size_t count) {
    uint16_t crc = 0;
    for (size_t i = 0; i < count; ++i) {
        crc ^= uint16_t(bytes[i] << 8);
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc & 0x8000) ? uint16_t(crc << 1 ^ 0x1021) : uint16_t(crc << 1);
    }
    return crc;
}

// SOH (128 data bytes) or STX (1024), the number and its complement, data padded with 0x1A
// (0x00 in block 0), CRC high byte first.
std::vector<uint8_t> Packet(uint8_t number, const QByteArray &data, char padding = 0x1A) {
    const int length = data.size() <= 128 ? 128 : 1024;
    QByteArray padded = data;
    padded.append(length - data.size(), padding);
    std::vector<uint8_t> packet{uint8_t(length == 128 ? 0x01 : 0x02), number, uint8_t(~number)};
    packet.insert(packet.end(), padded.begin(), padded.end());
    const uint16_t crc = Crc16Xmodem(packet.data() + 3, size_t(length));
    packet.push_back(uint8_t(crc >> 8));
    packet.push_back(uint8_t(crc & 0xFF));
    return packet;
}

std::vector<uint8_t> Header(const QByteArray &name, qsizetype size) {
    return Packet(0, name + '\0' + QByteArray::number(size), 0);
}

// 1124 bytes: one 1024-byte block and one 128-byte block with 28 bytes of padding.
QByteArray Firmware() {
    QByteArray image(1124, Qt::Uninitialized);
    for (int i = 0; i < image.size(); ++i)
        image[i] = char(i * 7 + i / 256);
    return image;
}

std::vector<uint8_t> Step(const QString &name) {
    const QByteArray image = Firmware();
    if (name == "start")
        return {0x31};
    if (name == "header")
        return Header("fw.bin", image.size());
    if (name == "block1")
        return Packet(1, image.left(1024));
    if (name == "block2")
        return Packet(2, image.mid(1024));
    if (name == "eot")
        return {0x04};
    if (name == "final")
        return Packet(0, QByteArray(), 0);
    return {}; // "wait": send nothing, only read
}

// The boot loader's reply to a step, as spaced hex. A boot loader waiting for block 0 asks
// again every second: "C"s ahead of a reply that does not start with one are such asks.
QString Reply(PtyLine &line, const QString &expected) {
    if (expected.isEmpty())
        return SpacedHex(line.Read(1, 300));
    const std::vector<uint8_t> want = Bytes(expected);
    std::vector<uint8_t> got = line.Read(1);
    while (want.front() != 'C' && got == std::vector<uint8_t>{'C'})
        got = line.Read(1);
    const std::vector<uint8_t> rest = line.Read(want.size() - got.size());
    got.insert(got.end(), rest.begin(), rest.end());
    return SpacedHex(got);
}

// Sends each step ("what=reply": the packet, and the boot loader's reply to it as spaced
// hex) and compares the replies.
void RunSteps(PtyLine &line, const QStringList &steps, SimProcess &sim) {
    for (const QString &step : steps) {
        const QString expected = step.section('=', 1);
        QVERIFY(line.Write(Step(step.section('=', 0, 0))));
        QVERIFY2(Reply(line, expected) == expected,
                 qPrintable(QString("step %1, simulator said:\n%2").arg(step, sim.Output())));
    }
}

QByteArray FileBytes(const QString &path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll()
                                          : QByteArray("cannot open " + path.toUtf8());
}

} // namespace

class TestSimulator : public QObject {
    Q_OBJECT
private slots:
    void answers_data();
    void answers();
    void keyIsNeverPrinted_data();
    void keyIsNeverPrinted();
    void silentLeavesRequestsUnanswered();
    void silentKeyFramesLeaveOnlyKeyFramesUnanswered();
    void runOfDevicesKeepsAKeyEach_data();
    void runOfDevicesKeepsAKeyEach();
    void corruptsChecksumOnce();
    void ignoresFramesTheDeviceWouldRefuse();
    void splitsRepliesIntoSingleBytes();
    void pacesAtTheBaudRate_data();
    void pacesAtTheBaudRate();
    void survivesTheToolReopeningThePort();
    void linksAndEndsCleanlyOnSigterm();
    void refusesBadOptions_data();
    void refusesBadOptions();
    void bootLoaderReceivesAnImage_data();
    void bootLoaderReceivesAnImage();
    void bootLoaderFromTheStartEndsLikeSz();
    void eotTakenOnlyAfterASecondOfSilence();
    void erasesAndProgramsBeforeAnswering();
    void goesAwayMidUpload();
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
    QTest::newRow("key read back altered")
        << QStringList{"--wrong-read-key"} << QStringList{KeyFrame, ReadKey}
        << QStringList{KeyStoredReply, AlteredKeyReply};
    QTest::newRow("no key, read back altered")
        << QStringList{"--wrong-read-key"} << QStringList{ReadKey}
        << QStringList{AlteredErasedKeyReply};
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

void TestSimulator::keyIsNeverPrinted_data() {
    QTest::addColumn<QStringList>("options");
    QTest::addColumn<QString>("recordedKeyFrame");
    // Its checksum is a sum over the key, so it goes too.
    QTest::newRow("record hides the key")
        << QStringList{} << "68030101****0020" + QString(64, '*') + "10";
    QTest::newRow("record keeps it only for tests")
        << QStringList{"--record-keys"} << QString(KeyFrame).remove(' ');
}

// Neither the console nor, unless asked, the record of frames shows key material.
void TestSimulator::keyIsNeverPrinted() {
    QFETCH(QStringList, options);
    QTemporaryDir dir;
    const QString record = dir.filePath("frames.txt");
    SimProcess sim(options + QStringList{"--record", record});
    PtyLine line(sim.Path());
    QCOMPARE(Exchange(line, KeyFrame, 9), KeyStoredReply);
    QCOMPARE(Exchange(line, ReadKey, 41), StoredKeyReply);
    QCOMPARE(sim.Terminate(), 0);
    QTEST(RecordLines(record).value(0), "recordedKeyFrame");
    QCOMPARE(RecordLines(record).value(1), Unspaced(ReadKey));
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

// A silent key frame is not stored either; requests around it are answered.
void TestSimulator::silentKeyFramesLeaveOnlyKeyFramesUnanswered() {
    SimProcess sim({"--silent-key-frames", "1"});
    PtyLine line(sim.Path());
    QCOMPARE(Exchange(line, ReadCpuId, 21), CpuIdReply);
    QVERIFY(line.Write(Bytes(KeyFrame)));
    QCOMPARE(Exchange(line, ReadKey, 41), ErasedKeyReply);
    QCOMPARE(Exchange(line, KeyFrame, 9), KeyStoredReply);
    QCOMPARE(Exchange(line, ReadKey, 41), StoredKeyReply);
}

void TestSimulator::runOfDevicesKeepsAKeyEach_data() {
    QTest::addColumn<QStringList>("options");
    QTest::addColumn<bool>("bySignal"); // else by Enter on standard input
    QTest::newRow("--devices, SIGUSR1") << QStringList{"--devices", "0A0B,0C0D"} << true;
    QTest::newRow("--cpu-id twice, Enter")
        << QStringList{"--cpu-id", "0A0B", "--cpu-id", "0C0D"} << false;
}

// The key written to the first device is read back from it only, also when it is plugged in
// again after the last device of the run.
void TestSimulator::runOfDevicesKeepsAKeyEach() {
    QFETCH(QStringList, options);
    QFETCH(bool, bySignal);
    SimProcess sim(options);
    QVERIFY2(!sim.Path().isEmpty(), qPrintable(sim.Output()));
    PtyLine line(sim.Path());
    const auto plugInNext = [&](const QString &announcement) {
        if (bySignal) {
            QCOMPARE(::kill(pid_t(sim.Process().processId()), SIGUSR1), 0);
        } else {
            sim.Process().write("\n");
            QVERIFY(sim.Process().waitForBytesWritten(SimWaitMs));
        }
        QTRY_VERIFY2_WITH_TIMEOUT(sim.Output().contains(announcement), qPrintable(sim.Output()),
                                  SimWaitMs);
    };
    QTRY_VERIFY2_WITH_TIMEOUT(sim.Output().contains("device 1 of 2: CPU ID 0A0B, no key stored"),
                              qPrintable(sim.Output()), SimWaitMs);
    QCOMPARE(Exchange(line, KeyFrame, 9), KeyStoredReply);

    plugInNext("device 2 of 2: CPU ID 0C0D, no key stored");
    QCOMPARE(Exchange(line, ReadCpuId, 11), ReplyOf0C0D);
    QCOMPARE(Exchange(line, ReadKey, 41), ErasedKeyReply);

    plugInNext("device 1 of 2: CPU ID 0A0B, holds a key");
    QCOMPARE(Exchange(line, ReadCpuId, 11), ReplyOf0A0B);
    QCOMPARE(Exchange(line, ReadKey, 41), StoredKeyReply);
    QCOMPARE(sim.Terminate(), 0);
    QVERIFY2(!sim.Output().contains("00112233", Qt::CaseInsensitive), qPrintable(sim.Output()));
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
    SimProcess sim({"--record", record, "--no-boot-loader"});
    PtyLine line(sim.Path());
    // Wrong checksum, a zero checksum (the device always checks), a wrong end mark, noise,
    // and, the device not being in IAP mode, a lone boot-loader start byte: none of them is
    // answered or recorded.
    QVERIFY(line.Write(Bytes("68 01 01 01 95 ED 00 01 01 10 68 01 01 01 00 00 00 01 01 10 " +
                             ReadCpuId.chopped(2) + "11 00 55 31")));
    QCOMPARE(Exchange(line, ReadKey, 41), ErasedKeyReply);
    QCOMPARE(RecordLines(record), QStringList{Unspaced(ReadKey)});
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

void TestSimulator::pacesAtTheBaudRate_data() {
    QTest::addColumn<QString>("request");
    QTest::addColumn<QString>("reply");
    QTest::newRow("CPU ID") << ReadCpuId << CpuIdReply;
    // A long request and a short reply: the request must be paced too.
    QTest::newRow("key frame") << KeyFrame << KeyStoredReply;
}

void TestSimulator::pacesAtTheBaudRate() {
    QFETCH(QString, request);
    QFETCH(QString, reply);
    // At 1200 bit/s a byte takes 8.33 ms each way; only the lower bound is checked.
    SimProcess sim({"--baud", "1200"});
    PtyLine line(sim.Path());
    const size_t bytes = Bytes(request).size() + Bytes(reply).size();
    QElapsedTimer clock;
    clock.start();
    QCOMPARE(Exchange(line, request, Bytes(reply).size()), reply);
    const qint64 least = qint64(bytes * 10 * 1000 / 1200 * 9 / 10);
    QVERIFY2(clock.elapsed() >= least,
             qPrintable(QString("%1 ms for %2 bytes").arg(clock.elapsed()).arg(bytes)));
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
    QCOMPARE(RecordLines(record), QStringList(3, Unspaced(ReadCpuId)));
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

void TestSimulator::refusesBadOptions_data() {
    QTest::addColumn<QStringList>("options");
    QTest::newRow("not a count") << QStringList{"--silent", "many"};
    QTest::newRow("NAK without a count") << QStringList{"--nak-block", "3"};
    QTest::newRow("NAK of a negative block") << QStringList{"--nak-block", "-1:2"};
    QTest::newRow("unknown C mode") << QStringList{"--c-after-ack", "sometimes"};
    QTest::newRow("missing value") << QStringList{"--go-away-after"};
    QTest::newRow("empty device in a run") << QStringList{"--devices", "0A0B,,0C0D"};
    QTest::newRow("device that is no hex") << QStringList{"--devices", "0A0B,0C0G"};
    QTest::newRow("negative count of key frames") << QStringList{"--silent-key-frames", "-1"};
    QTest::newRow("erase time that is no number") << QStringList{"--erase-ms", "3s"};
    QTest::newRow("negative erase time") << QStringList{"--erase-ms", "-1"};
    QTest::newRow("erase time over ten minutes") << QStringList{"--erase-ms", "600001"};
    QTest::newRow("negative programming time") << QStringList{"--program-ms", "-1"};
    QTest::newRow("programming time over ten minutes") << QStringList{"--program-ms", "600001"};
    QTest::newRow("programming time missing") << QStringList{"--program-ms"};
    QTest::newRow("reply time over ten minutes") << QStringList{"--reply-ms", "600001"};
    QTest::newRow("line fault without a direction") << QStringList{"--line-fault", "double:3"};
    QTest::newRow("line fault of an unknown kind") << QStringList{"--line-fault", "to-tool:swap:3"};
    QTest::newRow("line fault rate above 1") << QStringList{"--line-fault", "to-tool:drop:2.5"};
}

void TestSimulator::refusesBadOptions() {
    QFETCH(QStringList, options);
    SimProcess sim(options);
    QVERIFY(sim.Path().isEmpty());
    QCOMPARE(sim.Terminate(), 2);
    QVERIFY2(sim.Output().contains(options.first()), qPrintable(sim.Output()));
}

void TestSimulator::bootLoaderReceivesAnImage_data() {
    QTest::addColumn<QStringList>("options");
    // Each step: what the tool sends, then "=" and the boot loader's reply.
    QTest::addColumn<QStringList>("steps");
    const QStringList middle{"block1=06", "block2=06"};
    const QStringList end{"final=06", "eot=06"};
    QTest::newRow("clean") << QStringList{}
                           << QStringList{"start=43", "header=06 43"} + middle +
                                  QStringList{"eot=06 43"} + end;
    QTest::newRow("block 0 refused once") << QStringList{"--nak-block", "0:1"}
                                          << QStringList{"start=43", "header=15", "header=06 43"} +
                                                 middle + QStringList{"eot=06 43"} + end;
    QTest::newRow("block 2 refused twice")
        << QStringList{"--nak-block", "2:2"}
        << QStringList{"start=43",  "header=06 43", "block1=06", "block2=15",
                       "block2=15", "block2=06",    "eot=06 43"} +
               end;
    QTest::newRow("first EOT refused") << QStringList{"--nak-first-eot"}
                                       << QStringList{"start=43", "header=06 43"} + middle +
                                              QStringList{"eot=15", "eot=06 43"} + end;
    QTest::newRow("ACK of block 1 dropped") << QStringList{"--drop-ack", "1"}
                                            << QStringList{"start=43",  "header=06 43",
                                                           "block1=",   "block1=06",
                                                           "block2=06", "eot=06 43"} +
                                                   end;
    QTest::newRow("no C after an ACK")
        << QStringList{"--c-after-ack", "none"}
        << QStringList{"start=43", "header=06"} + middle + QStringList{"eot=06"} + end;
    QTest::newRow("C after an ACK in a later write")
        << QStringList{"--c-after-ack", "later"}
        << QStringList{"start=43", "header=06", "wait=43"} + middle +
               QStringList{"eot=06", "wait=43"} + end;
    // The line toward the tool doubles its 2nd byte (the ACK of block 0) and its 5th (the ACK
    // of block 2); toward the device it drops the 0th (the start byte, sent again).
    QTest::newRow("a line that doubles answer bytes")
        << QStringList{"--line-fault", "to-tool:double:1", "--line-fault", "to-tool:double:4"}
        << QStringList{"start=43", "header=06 06 43", "block1=06", "block2=06 06", "eot=06 43"} +
               end;
    QTest::newRow("a line that drops the first byte toward the device")
        << QStringList{"--line-fault", "to-device:drop:0"}
        << QStringList{"start=", "start=43", "header=06 43"} + middle + QStringList{"eot=06 43"} +
               end;
    // Toward the device, byte 634 is the 500th of block 1 (after the start byte and block 0):
    // lost, block 1 is refused after a second of silence; flipped, once the line is quiet.
    for (const char *fault : {"drop", "flip"})
        QTest::addRow("a line that %ss a byte of block 1 toward the device", fault)
            << QStringList{"--line-fault", QString("to-device:%1:634").arg(fault)}
            << QStringList{"start=43",  "header=06 43", "block1=15",
                           "block1=06", "block2=06",    "eot=06 43"} +
                   end;
    QTest::newRow("a stray byte after every fourth answer")
        << QStringList{"--stray-byte-every", "4"}
        << QStringList{"start=43", "header=06 43"} + middle +
               QStringList{"eot=06 43", "wait=FF", "final=06", "eot=06"};
}

// A whole upload over the terminal, step by step; then the image is in the output folder
// under the name from block 0, and the device answers frames again.
void TestSimulator::bootLoaderReceivesAnImage() {
    QFETCH(QStringList, options);
    QFETCH(QStringList, steps);
    QTemporaryDir dir;
    SimProcess sim(options + QStringList{"--image-out", dir.path()});
    QVERIFY2(!sim.Path().isEmpty(), qPrintable(sim.Output()));
    PtyLine line(sim.Path());
    RunSteps(line, steps, sim);
    if (QTest::currentTestFailed())
        return;
    QCOMPARE(Exchange(line, ReadCpuId, 21), CpuIdReply);
    QCOMPARE(FileBytes(dir.filePath("fw.bin")), Firmware());
    const QString output = sim.Output();
    QVERIFY2(output.contains("block 0: fw.bin, 1124 bytes"), qPrintable(output));
    QVERIFY2(output.contains("transfer done: 2 blocks"), qPrintable(output));
}

// Started in its boot loader, the simulator asks for block 0 without a start byte, takes
// a batch ended as sz ends it (EOT, then the final block, no second EOT) and then answers
// frames again.
void TestSimulator::bootLoaderFromTheStartEndsLikeSz() {
    QTemporaryDir dir;
    const QString output = dir.filePath("received.bin");
    SimProcess sim({"--boot-loader", "--image-out", output});
    PtyLine line(sim.Path());
    QCOMPARE(SpacedHex(line.Read(1)), QString("43"));
    RunSteps(line, {"header=06 43", "block1=06", "block2=06", "eot=06 43", "final=06"}, sim);
    if (QTest::currentTestFailed())
        return;
    QTRY_VERIFY_WITH_TIMEOUT(sim.Output().contains("answering frames again"), SimWaitMs);
    QCOMPARE(Exchange(line, ReadCpuId, 21), CpuIdReply);
    QCOMPARE(FileBytes(output), Firmware());
}

// As lrzsz's rb: no answer to an EOT until a second has passed without another byte; an EOT
// within that second starts the wait over.
void TestSimulator::eotTakenOnlyAfterASecondOfSilence() {
    QTemporaryDir dir;
    SimProcess sim({"--eot-silence", "1000", "--image-out", dir.path()});
    QVERIFY2(!sim.Path().isEmpty(), qPrintable(sim.Output()));
    PtyLine line(sim.Path());
    RunSteps(line, {"start=43", "header=06 43", "block1=06", "block2=06", "eot="}, sim);
    if (QTest::currentTestFailed())
        return;
    QCOMPARE(SpacedHex(line.Read(1, 300)), QString()); // 600 ms after the EOT
    QElapsedTimer clock;
    QVERIFY(line.Write(Step("eot")));
    clock.start();
    QCOMPARE(SpacedHex(line.Read(2)), QString("06 43"));
    QVERIFY2(clock.elapsed() >= 990, qPrintable(QString::number(clock.elapsed())));
    RunSteps(line, {"final=06", "eot=06"}, sim);
    QCOMPARE(FileBytes(dir.filePath("fw.bin")), Firmware());
    QVERIFY2(sim.Output().contains("EOT again within 1000 ms: waiting anew"),
             qPrintable(sim.Output()));
}

// A boot loader that erases before answering block 0 and programs each block before answering
// it: the answers come late, and block 0 sent again during the erase is answered after it as
// a repeat.
void TestSimulator::erasesAndProgramsBeforeAnswering() {
    QTemporaryDir dir;
    SimProcess sim({"--erase-ms", "500", "--program-ms", "100", "--image-out", dir.path()});
    QVERIFY2(!sim.Path().isEmpty(), qPrintable(sim.Output()));
    PtyLine line(sim.Path());
    RunSteps(line, {"start=43"}, sim);
    QElapsedTimer clock;
    clock.start();
    QVERIFY(line.Write(Step("header")));
    QVERIFY(line.Write(Step("header")));
    QCOMPARE(Reply(line, "06 43 06 43"), QString("06 43 06 43"));
    QVERIFY2(clock.elapsed() >= 490, qPrintable(QString::number(clock.elapsed())));
    clock.restart();
    RunSteps(line, {"block1=06"}, sim);
    QVERIFY2(clock.elapsed() >= 90, qPrintable(QString::number(clock.elapsed())));
    RunSteps(line, {"block2=06", "eot=06 43", "final=06", "eot=06"}, sim);
    if (QTest::currentTestFailed())
        return;
    QCOMPARE(FileBytes(dir.filePath("fw.bin")), Firmware());
    QTRY_VERIFY_WITH_TIMEOUT(sim.Output().contains("answering frames again"), SimWaitMs);
    const QString output = sim.Output();
    QVERIFY2(output.contains("erasing for 500 ms before answering block 0"), qPrintable(output));
    QVERIFY2(output.contains("block 0 received again, acknowledged"), qPrintable(output));
}

// The device switched off in the middle of an upload: the simulator ends at block 2 without
// answering it, and its terminal and link are gone.
void TestSimulator::goesAwayMidUpload() {
    QTemporaryDir dir;
    const QString link = dir.filePath("ttyKestrane");
    SimProcess sim({"--go-away-after", "2", "--link", link});
    PtyLine line(link);
    RunSteps(line, {"start=43", "header=06 43", "block1=06"}, sim);
    if (QTest::currentTestFailed())
        return;
    QVERIFY(line.Write(Step("block2")));
    QVERIFY(sim.Process().waitForFinished(SimWaitMs));
    QCOMPARE(sim.Process().exitStatus(), QProcess::NormalExit);
    QCOMPARE(sim.Process().exitCode(), 0);
    QVERIFY(!QFileInfo(link).isSymLink());
    QVERIFY2(sim.Output().contains("went away after block 2"), qPrintable(sim.Output()));
}

QTEST_GUILESS_MAIN(TestSimulator)
#include "tst_simulator.moc"
