// The receive path over one byte stream split into chunks in many ways: the frames handed
// over and the bytes offered to the upload engine must not depend on the split.

#include "device/wire/receive_path.h"
#include "tests/common/recording_comm.h"
#include "tests/common/sim_frames.h"

#include <QTest>

using namespace kestrane;
using kestrane::test::Bytes;
using kestrane::test::SpacedHex;

namespace {

// Frames as sent, and as handed over (checksum field zeroed).
using kestrane::test::sim_frames::CpuIdReply;
const QString CpuIdReplyZeroed = "68 01 01 00 00 00 00 0C 1A 2B 3C 4D 5E 6F 70 81 92 A3 B4 C5 10";
const QString KeyStored = kestrane::test::sim_frames::KeyStoredReply;
const QString KeyStoredZeroed = "68 03 01 00 00 00 00 00 10";

// The blanks stand between the bytes and not after the last one, so callers add their own blank
// before the end mark.
QString Repeat(const QString &byte, int count) {
    QStringList bytes;
    for (int i = 0; i < count; ++i)
        bytes << byte;
    return bytes.join(u' ');
}

// Chunk sizes used in turn, over and over; 0 means chunks as large as the component delivers.
std::vector<std::vector<uint8_t>> Split(const std::vector<uint8_t> &stream, QList<int> sizes) {
    // The chunks joined together give the stream again, without empty chunks. With sizes 5, 1, 9,
    // 2, a 9-byte frame is cut into 5, 1 and 3 bytes. The size list must not be empty, because the
    // turn is taken modulo its length.
    std::vector<std::vector<uint8_t>> chunks;
    size_t at = 0;
    for (int turn = 0; at < stream.size(); ++turn) {
        const int size = sizes[turn % sizes.size()];
        const size_t limit = size == 0 ? ReceivePath::WorkAreaSize : size_t(size);
        // The last chunk is cut to what is left, which keeps the end iterator inside the stream
        // and ends the loop.
        const size_t take = std::min(limit, stream.size() - at);
        chunks.emplace_back(stream.begin() + long(at), stream.begin() + long(at + take));
        at += take;
    }
    return chunks;
}

// Collects what the receive path hands to its two callbacks: finished frames as text, and the raw
// chunks meant for the upload engine. Both callbacks capture this, so a Recorder must stay where
// it was built and not be copied. The lists are declared before path, so they exist before a
// callback can run.
struct Recorder {
    QStringList frames;
    QList<QByteArray> uploadChunks;
    ReceivePath path{[this](const uint8_t *frame) { frames << SpacedHex(frame, FrameSize(frame)); },
                     [this](const uint8_t *chunk, size_t length) {
                         // QByteArray copies the bytes, so the record does not depend on the
                         // chunk's memory after the callback returns.
                         uploadChunks << QByteArray(reinterpret_cast<const char *>(chunk),
                                                    qsizetype(length));
                     }};

    // The handler gets a bare pointer, so the length has to come from the frame itself: 12 data
    // bytes and 9 of overhead make 21 for the CPU ID reply.
    static size_t FrameSize(const uint8_t *frame) { return FrameDataLength(frame) + FrameOverhead; }
    void Receive(const std::vector<uint8_t> &chunk) {
        path.Comm1ReceiveData(chunk.data(), static_cast<uint16_t>(chunk.size()));
    }
};

} // namespace

class TestFrameParser : public QObject {
    Q_OBJECT
private slots:
    void chunkings_data();
    void chunkings();
    void oversizedFrameGivenUpAtLengthField();
    void handlerMayReceiveNestedChunks();
    void deliveryLongerThanAChunk();
    void emptyDeliveryDoesNothing();
};

// Crosses 12 streams with 6 ways of cutting them, 72 rows in all. The expected frames belong to
// the stream and are the same for its six cuts, which is how a dependence on the split would show.
void TestFrameParser::chunkings_data() {
    QTest::addColumn<QString>("stream");
    QTest::addColumn<QStringList>("frames");
    QTest::addColumn<QList<int>>("chunkSizes");

    struct Case {
        const char *name;
        QString stream;
        QStringList frames;
    };
    // 86 FC is the right checksum for this frame with end mark 10, so the 11 in its last byte is
    // what is wrong with it.
    const QString badEndMark = "68 03 01 00 86 FC 00 00 11";
    // The size limit is 8 header bytes + 1017 data bytes + 1 end mark = 1026, hence the rows at
    // 1017 and 1018. In the wrong checksum row the field should read 1A 20. In the last row N = 3
    // takes 01 10 68 as data, the 68 being the next frame's start mark; the end mark is then
    // expected where 03 stands. Dropped bytes are not searched again, so that frame is lost and
    // the one after it is found.
    const Case cases[] = {
        {"one frame", CpuIdReply, {CpuIdReplyZeroed}},
        {"two frames back to back",
         CpuIdReply + " " + KeyStored,
         {CpuIdReplyZeroed, KeyStoredZeroed}},
        {"noise before the start mark", "00 FF 10 55 AA 16 " + KeyStored, {KeyStoredZeroed}},
        {"zero checksum accepted whatever the content",
         "68 09 77 55 00 00 00 02 AB CD 10",
         {"68 09 77 55 00 00 00 02 AB CD 10"}},
        {"wrong checksum dropped",
         "68 01 01 00 1A 21 00 0C 1A 2B 3C 4D 5E 6F 70 81 92 A3 B4 C5 10 " + KeyStored,
         {KeyStoredZeroed}},
        {"wrong end mark dropped, start mark right after it begins a frame",
         badEndMark + " " + KeyStored,
         {KeyStoredZeroed}},
        {"start and end marks as data",
         "68 01 01 00 B6 D9 00 04 68 10 68 10 10",
         {"68 01 01 00 00 00 00 04 68 10 68 10 10"}},
        {"N = 0 needs its end mark at offset 8",
         "68 03 01 00 00 00 00 00 55 " + KeyStored,
         {KeyStoredZeroed}},
        {"N = 1017 fills the buffer",
         "68 01 01 00 00 00 03 F9 " + Repeat("AA", 1017) + " 10",
         {"68 01 01 00 00 00 03 F9 " + Repeat("AA", 1017) + " 10"}},
        {"N = 1018 given up, next frame found",
         "68 01 01 00 00 00 03 FA " + KeyStored,
         {KeyStoredZeroed}},
        {"N = 65535 given up, next frame found",
         "68 01 01 00 12 34 FF FF " + CpuIdReply,
         {CpuIdReplyZeroed}},
        {"short frame swallows the next one",
         "68 01 01 00 00 00 00 03 01 10 " + KeyStored + " " + KeyStored,
         {KeyStoredZeroed}},
    };
    // One-byte chunks make the parser keep its state across every byte border, while the uneven
    // sizes move the cuts to changing places in a frame.
    const std::pair<const char *, QList<int>> chunkings[] = {
        {"largest", {0}}, {"1 byte", {1}},  {"2 bytes", {2}},
        {"3 bytes", {3}}, {"7 bytes", {7}}, {"uneven", {5, 1, 9, 2}},
    };
    for (const Case &c : cases) {
        for (const auto &[chunkName, sizes] : chunkings)
            QTest::addRow("%s / %s", c.name, chunkName) << c.stream << c.frames << sizes;
    }
}

void TestFrameParser::chunkings() {
    QFETCH(QString, stream);
    QFETCH(QStringList, frames);
    QFETCH(QList<int>, chunkSizes);

    Recorder recorder;
    QList<QByteArray> chunks;
    for (const auto &chunk : Split(Bytes(stream), chunkSizes)) {
        chunks << QByteArray(reinterpret_cast<const char *>(chunk.data()), qsizetype(chunk.size()));
        recorder.Receive(chunk);
    }
    QCOMPARE(recorder.frames, frames);
    // The upload side must get the deliveries as they came, noise and damaged frames included, and
    // with the checksum field not zeroed. No chunk from Split exceeds the work area, so one
    // delivery gives one upload chunk.
    QCOMPARE(recorder.uploadChunks, chunks);
}

// The length 04 00 is 1024, above the limit of 1017. After seven bytes the parser still waits in
// state 5 for the low length byte; the eighth sends it back to state 0 without waiting for data.
// No frame is completed, so the null handler is not needed.
void TestFrameParser::oversizedFrameGivenUpAtLengthField() {
    FrameParser parser(nullptr);
    const std::vector<uint8_t> header = Bytes("68 01 01 00 00 00 04 00");
    parser.Feed(header.data(), header.size() - 1);
    QCOMPARE(parser.RxState(), 5);
    parser.Step(header.back());
    QCOMPARE(parser.RxState(), 0);
}

void TestFrameParser::handlerMayReceiveNestedChunks() {
    // A reply handler showing a modal box lets later chunks run before it returns. The
    // biggest frame there is, completed at the last byte of the buffer, is the worst case.
    const QString big = "68 01 01 00 00 00 03 F9 " + Repeat("5A", 1017) + " 10";
    // Holds one whole frame, handled while the outer handler is still running, and three bytes of
    // another, which leave the parser in the middle of a frame when the outer call goes on.
    const std::vector<uint8_t> nested = Bytes(KeyStored + " 68 01 01");
    QStringList events;
    // The handler needs the path it is passed to, so it goes through this pointer, which has to be
    // set before the first delivery.
    ReceivePath *self = nullptr;
    ReceivePath path([&](const uint8_t *frame) {
        const QString seen = SpacedHex(frame, FrameDataLength(frame) + FrameOverhead);
        // Eleven characters are the first four bytes, enough to tell the two frames apart.
        events << "begin " + seen.left(11);
        if (events.size() == 1)
            self->Comm1ReceiveData(nested.data(), static_cast<uint16_t>(nested.size()));
        // Reads the frame again after the nested delivery: its bytes must stay unchanged until the
        // handler returns.
        QCOMPARE(SpacedHex(frame, FrameDataLength(frame) + FrameOverhead), seen);
        events << "end " + seen.left(11);
    });
    self = &path;
    // The CPU ID reply produces no event of its own: its first three bytes land at offsets 3 to 5
    // of the frame the nested chunk began.
    const std::vector<uint8_t> stream = Bytes(big + " " + CpuIdReply);
    path.Comm1ReceiveData(stream.data(), static_cast<uint16_t>(stream.size()));
    // The nested chunk's partial frame is continued by the rest of the outer chunk.
    QCOMPARE(events, QStringList({"begin 68 01 01 00", "begin 68 03 01 00", "end 68 03 01 00",
                                  "end 68 01 01 00"}));
}

void TestFrameParser::deliveryLongerThanAChunk() {
    // 150 request frames, 1500 bytes: taken as chunks of 1024 and 476 bytes.
    QStringList requests;
    for (int i = 0; i < 150; ++i)
        requests << kestrane::test::sim_frames::ReadCpuId;
    Recorder recorder;
    recorder.Receive(Bytes(requests.join(u' ')));
    // The first chunk ends after 102 whole frames, 1020 bytes, and 4 bytes of the next, so getting
    // all 150 shows that the parser carries a frame over the border.
    QCOMPARE(recorder.frames.size(), 150);
    // Byte 1024 is byte 4 of a frame: 0x95.
    QCOMPARE(recorder.uploadChunks.size(), 2);
    QCOMPARE(recorder.uploadChunks[0].size(), 1024);
    QCOMPARE(recorder.uploadChunks[1].size(), 476);
    QCOMPARE(uint8_t(recorder.uploadChunks[1].front()), 0x95);
}

// A null pointer is accepted with a count of zero: the upload callback is not called and the
// parser stays in its starting state.
void TestFrameParser::emptyDeliveryDoesNothing() {
    Recorder recorder;
    recorder.path.Comm1ReceiveData(nullptr, 0);
    QVERIFY(recorder.uploadChunks.isEmpty());
    QCOMPARE(recorder.path.Parser().RxState(), 0);
}

QTEST_GUILESS_MAIN(TestFrameParser)
#include "tst_frame_parser.moc"
