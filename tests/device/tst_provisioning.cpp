// The provisioning workflow with a recording line and workbooks in memory: where a CPU ID
// goes, the key chain, and the keys that must never reach the device.

#include "device/provisioning.h"
#include "device/wire/hex_text.h"
#include "device/wire/receive_path.h"
#include "tests/common/recording_comm.h"
#include "tests/common/recording_operator.h"
#include "tests/common/sim_frames.h"
#include "workbook/workbook_books.h"

#include <QTest>
#include <map>

using namespace kestrane;
using namespace kestrane::test;

namespace {

// The requests as the recording line logs their writes.
const QString ReadCpuId = "write " + sim_frames::ReadCpuId;
const QString ReadKeyFirst = "write " + sim_frames::ReadKey;
// The key 00 01 02 .. 1F as a workbook holds it, and its 41-byte frame.
const QString CountingKeyText = sim_frames::Unspaced(sim_frames::CountingKey);
const QString CountingKeyFrame = "write " + sim_frames::CountingKeyFrame;

// Workbooks in memory: named files, one open at a time, each a map from ID text to key.
class FakeBooks : public Workbooks {
public:
    // There is no separate flag: an empty path means that no workbook is open.
    bool WorkbookOpen() const override { return !open.isEmpty(); }
    QString OpenPath() const override { return open; }
    // The attempt is logged even when it fails. A failed open, or a path missing from files, also
    // closes the workbook that was open before.
    void OpenWorkbook(const QString &path) override {
        opened << path;
        open = files.count(path) && !failOpen ? path : QString();
    }
    bool FileExists(const QString &path) const override { return files.count(path) > 0; }
    // A path without an entry in movedTo is its own current file.
    QString CurrentFileOf(const QString &path) const override {
        return movedTo.count(path) ? movedTo.at(path) : path;
    }
    // Needs an open workbook. The ID is logged as "file:ID" for a repeat too; emplace then leaves
    // the existing row and its key untouched and reports false, which becomes Repeat. A new row
    // starts with an empty key.
    RecordResult Record(const uint8_t *id, int count) override {
        if (open.isEmpty())
            return RecordResult::NotRecorded;
        const QString text = QString::fromStdString(BytesToHexText(id, count));
        recorded << open + ":" + text;
        return files[open].emplace(text, QString()).second ? RecordResult::Recorded
                                                           : RecordResult::Repeat;
    }
    // A miss returns false and leaves the key texts of the last hit in place, so the result must
    // be checked before they are used.
    bool LookUpKey(const uint8_t *id, int count) override {
        const auto &table = files[open];
        const auto found = table.find(QString::fromStdString(BytesToHexText(id, count)));
        if (found == table.end())
            return false;
        // Both texts come from the same cell. A test of the read-back alone sets keyToVerify
        // directly instead.
        keyToSend = keyToVerify = found->second;
        return true;
    }
    QString KeyToSend() const override { return keyToSend; }
    QString KeyToVerify() const override { return keyToVerify; }

    // From path to table, and in the table from ID text to key text. A path being present is what
    // makes the file exist, even with an empty table.
    std::map<QString, std::map<QString, QString>> files;
    QString open;
    QStringList opened;
    QStringList recorded;
    QString keyToSend, keyToVerify;
    bool failOpen = false;
    std::map<QString, QString> movedTo;
};

// The workflow wired to fakes. Members are built in the order they are declared and hold
// references to earlier ones: commands needs timer2, link and ui, and flow needs commands, ui and
// choice. Moving a member above what it refers to would hand out an object not yet constructed.
struct Fixture {
    RecordingLink link;
    RecordingOperator ui;
    QTimer timer2;
    DeviceCommands commands{timer2, link.sendPath, ui};
    FakeBooks books;
    // By default none of the three names a file in books, so a test adds the files its case needs.
    QString created = "created.xlsx", openedRecording = "0", keys = "0";
    // The lambdas read the strings when they are called, so a test can change a role's path after
    // the fixture is built.
    WorkbookChoice choice{books, WorkbookRoles{[this] { return created; },
                                               [this] { return openedRecording; },
                                               [this] { return keys; }}};
    Provisioning flow{commands, ui, choice};
    // Closes the loop: bytes given to Receive are parsed here, and complete frames reach the
    // command layer as replies.
    ReceivePath receive{[this](const uint8_t *frame) { commands.HandleReply(frame); }};

    // Plays the device's side by building a reply by hand. The checksum stays zero, and the data
    // length goes high byte first. Receive(1, 0, "1A 2B") gives 68 01 01 00 00 00 00 02 1A 2B 10.
    void Receive(uint8_t code, uint8_t flag, const QString &dataHex) {
        const std::vector<uint8_t> data = Bytes(dataHex);
        std::vector<uint8_t> frame = {
            0x68, code, 0x01, flag, 0, 0, uint8_t(data.size() >> 8), uint8_t(data.size())};
        frame.insert(frame.end(), data.begin(), data.end());
        frame.push_back(0x10);
        receive.Comm1ReceiveData(frame.data(), uint16_t(frame.size()));
    }
    // Keeps the log entries containing "write ", in the order they were sent.
    QStringList Writes() const { return link.comm.log.filter("write "); }
    // A key workbook holding the device's ID with this key text, chosen and open.
    void KeyWorkbook(const QString &keyText) {
        // The created role still names a file that books lacks, so the key role is the first one
        // whose file exists.
        keys = "keys.xlsx";
        books.files[keys]["1A2B"] = keyText;
        books.open = keys;
    }
};

} // namespace

// The workflow tests each build their own Fixture, so no workbook, timer or status carries over
// from one to the next. Replies are injected by code: 1 brings the CPU ID, 3 answers the key frame
// and 4 brings the key read back.
class TestProvisioning : public QObject {
    Q_OBJECT
private slots:
    // The rows fix the order in which roles are tried: created recording workbook, opened
    // recording workbook, key workbook. Which file exists decides, not which one is open.
    void cpuIdGoesToTheFirstRoleWhoseFileExists_data() {
        QTest::addColumn<QStringList>("existing");
        QTest::addColumn<QString>("openAtStart");
        QTest::addColumn<QStringList>("recorded");
        QTest::addColumn<QStringList>("writes");
        QTest::addColumn<QString>("status");
        QTest::addColumn<QList<Outcome>>("outcomes");
        const QStringList none;
        const QList<Outcome> recorded{Outcome::Recorded};
        // Once the key frame is written the chain waits for the device, so no outcome has been
        // reported yet.
        const QList<Outcome> stillRunning;
        QTest::newRow("created recording workbook, already open")
            << QStringList{"created.xlsx", "rec.xlsx", "keys.xlsx"} << "created.xlsx"
            << QStringList{"created.xlsx:1A2B"} << none << "Read CPU ID Successfully!" << recorded;
        QTest::newRow("created recording workbook wins over the open key workbook")
            << QStringList{"created.xlsx", "keys.xlsx"} << "keys.xlsx"
            << QStringList{"created.xlsx:1A2B"} << none << "Read CPU ID Successfully!" << recorded;
        QTest::newRow("opened recording workbook, none open")
            << QStringList{"rec.xlsx", "keys.xlsx"} << "" << QStringList{"rec.xlsx:1A2B"} << none
            << "Read CPU ID Successfully!" << recorded;
        QTest::newRow("key workbook only: the key is written")
            << QStringList{"keys.xlsx"} << "keys.xlsx" << none << QStringList{CountingKeyFrame}
            << "Read CPU ID Successfully!" << stillRunning;
        QTest::newRow("key workbook not open: it is opened")
            << QStringList{"keys.xlsx"} << "" << none << QStringList{CountingKeyFrame}
            << "Read CPU ID Successfully!" << stillRunning;
        QTest::newRow("no workbook file")
            << QStringList{} << "" << none << none << "Please Open Excel!"
            << QList<Outcome>{Outcome::BooksError};
    }

    void cpuIdGoesToTheFirstRoleWhoseFileExists() {
        QFETCH(QStringList, existing);
        QFETCH(QString, openAtStart);
        Fixture f;
        f.openedRecording = "rec.xlsx";
        f.keys = "keys.xlsx";
        for (const QString &file : existing)
            f.books.files[file];
        // The index operator creates keys.xlsx even for rows that do not list it, so the entry is
        // erased again below for those rows.
        f.books.files["keys.xlsx"]["1A2B"] = CountingKeyText;
        if (!existing.contains("keys.xlsx"))
            f.books.files.erase("keys.xlsx");
        f.books.open = openAtStart;
        // The reply comes without a request before it, so the writes hold just what the reply
        // itself sets off.
        f.Receive(1, 0, "1A 2B");
        QTEST(f.books.recorded, "recorded");
        QTEST(f.Writes(), "writes");
        QTEST(f.ui.status, "status");
        QTEST(f.ui.outcomes, "outcomes");
        // The count is tested first because indexing a missing file would add it.
        QVERIFY(f.books.files.count("keys.xlsx") == 0 ||
                f.books.files["keys.xlsx"].size() == 1); // the key workbook never gains rows
    }

    void recordingFollowsAWorkbookSavedBeside() {
        Fixture f;
        f.books.files["created.xlsx"];
        f.books.files["created (saved by Kestrane).xlsx"];
        f.books.movedTo["created.xlsx"] = "created (saved by Kestrane).xlsx";
        f.books.open = "created (saved by Kestrane).xlsx";
        // The role still says created.xlsx, but its current file is the saved one. That is already
        // open, so recording must not open anything.
        f.Receive(1, 0, "1A 2B");
        QCOMPARE(f.books.recorded, QStringList{"created (saved by Kestrane).xlsx:1A2B"});
        QVERIFY(f.books.opened.isEmpty());
        // The same ID again finds its row and must be reported as a repeat, not as a second
        // recording.
        f.Receive(1, 0, "1A 2B");
        QCOMPARE(f.ui.outcomes, (QList<Outcome>{Outcome::Recorded, Outcome::Repeat}));
        // With nothing open the workflow has to open a file itself, and it must pick the moved
        // name; the old one would split the records over two files.
        f.books.open.clear();
        f.Receive(1, 0, "1A 2C");
        QCOMPARE(f.books.opened, QStringList{"created (saved by Kestrane).xlsx"});
    }

    // The recording file exists, so the empty ID alone stops the work, and it does so before a
    // workbook is opened.
    void emptyCpuIdIsNotRecorded() {
        Fixture f;
        f.books.files["created.xlsx"];
        f.Receive(1, 0, "");
        QVERIFY(f.books.recorded.isEmpty());
        QVERIFY(f.books.opened.isEmpty());
        QCOMPARE(f.ui.status, Provisioning::EmptyCpuIdText);
        QCOMPARE(f.ui.outcomes, QList<Outcome>{Outcome::CpuIdEmpty});
    }

    void recordingRowThatCannotOpenItsFileStops() {
        Fixture f;
        f.books.files["created.xlsx"];
        f.books.failOpen = true;
        // FakeBooks sets no status when an open fails, so the test puts the text there first. The
        // check below shows that the workflow leaves it standing instead of covering it with its
        // own.
        f.ui.SetStatus("File Not Exists!"); // what a failed open leaves
        f.Receive(1, 0, "1A 2B");
        QCOMPARE(f.books.opened, QStringList{"created.xlsx"});
        QVERIFY(f.books.recorded.isEmpty());
        QCOMPARE(f.ui.status, QString("File Not Exists!"));
        QCOMPARE(f.ui.outcomes, QList<Outcome>{Outcome::BooksError});
    }

    // Exactly 64 hex digits, in either case, pass. The bad rows with one replaced character keep
    // the length at 64, so the character itself has to be what is refused.
    void onlyKeyTextsOf64HexDigitsReachTheDevice_data() {
        QTest::addColumn<QString>("keyText");
        QTest::addColumn<bool>("sent");
        QTest::newRow("uppercase") << CountingKeyText << true;
        QTest::newRow("lowercase") << CountingKeyText.toLower() << true;
        QTest::newRow("62 characters") << CountingKeyText.left(62) << false;
        // A whole key with one byte more: it must be refused, not cut to the first 32 bytes.
        QTest::newRow("66 characters") << CountingKeyText + "20" << false;
        QTest::newRow("a G") << "G" + CountingKeyText.mid(1) << false;
        // The blank takes the place of character 31. A parser that skips blanks would be left with
        // 63 digits.
        QTest::newRow("blank inside")
            << CountingKeyText.left(31) + " " + CountingKeyText.mid(32) << false;
        QTest::newRow("empty") << QString() << false;
        QTest::newRow("non-ASCII") << QString::fromUtf8("é") + CountingKeyText.mid(1) << false;
        // Unicode counts this character as a digit, so a test such as QChar::isDigit would let it
        // through; the rule is ASCII hex digits.
        QTest::newRow("fullwidth digit")
            << QString::fromUtf8("０") + CountingKeyText.mid(1) << false;
    }

    void onlyKeyTextsOf64HexDigitsReachTheDevice() {
        QFETCH(QString, keyText);
        QFETCH(bool, sent);
        Fixture f;
        f.KeyWorkbook(keyText);
        f.Receive(1, 0, "1A 2B");
        if (sent) {
            // The lowercase row expects the same frame, since the device gets the 32 bytes and not
            // the text.
            QCOMPARE(f.Writes(), QStringList{CountingKeyFrame});
            QVERIFY(f.timer2.isActive());
            QCOMPARE(f.ui.status, QString("Read CPU ID Successfully!"));
        } else {
            QCOMPARE(f.Writes(), QStringList());
            // A running timer would mean that a request is waiting to be resent; after a refused
            // key there must be none.
            QVERIFY(!f.timer2.isActive());
            QCOMPARE(f.ui.status, Provisioning::KeyFormatErrorText);
            QCOMPARE(f.ui.outcomes, QList<Outcome>{Outcome::KeyFormat});
        }
        // Looks through every status shown, not just the last, for the first 16 characters of the
        // key. An empty key text is left out because every string contains the empty string.
        for (const QString &text : f.ui.statuses)
            QVERIFY(!keyText.isEmpty() ? !text.contains(keyText.left(16)) : true);
    }

    void keyChainEndsInSuccessAlsoForLowercaseKeys_data() {
        QTest::addColumn<QString>("keyText");
        QTest::newRow("uppercase") << CountingKeyText;
        QTest::newRow("lowercase") << CountingKeyText.toLower();
    }

    // Walks the whole chain. The workbook's key may be lowercase while the read-back arrives as
    // bytes, so the comparison must not depend on the case of the text.
    void keyChainEndsInSuccessAlsoForLowercaseKeys() {
        QFETCH(QString, keyText);
        Fixture f;
        f.KeyWorkbook(keyText);
        // Asks for the CPU ID first: the key is looked up by the ID that the device answers with.
        f.flow.WriteKey();
        f.Receive(1, 0, "1A 2B");
        // An accepted key frame is not yet success. It sends the read-key request and marks the
        // read-back as awaited.
        f.Receive(3, 0, "");
        QCOMPARE(f.flow.AwaitingKeyReadBack, uint8_t(1));
        QCOMPARE(f.ui.status, QString("Read Key"));
        f.Receive(4, 0, CountingKeyText);
        QCOMPARE(f.Writes(), QStringList({ReadCpuId, CountingKeyFrame, ReadKeyFirst}));
        QCOMPARE(f.ui.status, QString("Write Key Successfully!"));
        QCOMPARE(f.ui.outcomes, QList<Outcome>{Outcome::KeyVerified});
        // Both are cleared at the end: a flag left set would let a later key reply be judged
        // again, and a running timer would resend the request.
        QCOMPARE(f.flow.AwaitingKeyReadBack, uint8_t(0));
        QVERIFY(!f.timer2.isActive());
    }

    void readBackOutcomes_data() {
        QTest::addColumn<QString>("expected");
        QTest::addColumn<QString>("readBack");
        QTest::addColumn<QString>("status");
        QTest::newRow("different key")
            << CountingKeyText << QString("FF ").repeated(32) << "Key Error!";
        // The three bytes equal the start of the expected key, so matching a prefix is not enough.
        QTest::newRow("shorter read-back") << CountingKeyText << "00 01 02"
                                           << "Key Error!";
        // Two empty texts are equal, yet this must be a mismatch; otherwise a missing key would
        // count as verified.
        QTest::newRow("empty expected, empty read-back") << ""
                                                         << ""
                                                         << "Key Error!";
    }

    void readBackOutcomes() {
        QFETCH(QString, expected);
        QFETCH(QString, readBack);
        Fixture f;
        // Set directly, without a lookup, so that the comparison can be tested against an expected
        // text no lookup would let through, such as the empty one.
        f.books.keyToVerify = expected;
        // Without this reply the read-back is not awaited, and the next one would be ignored.
        f.Receive(3, 0, "");
        f.Receive(4, 0, readBack);
        QTEST(f.ui.status, "status");
        QCOMPARE(f.ui.outcomes, QList<Outcome>{Outcome::KeyMismatch});
    }

    void keyFrameRefusedByTheDevice() {
        Fixture f;
        // Flag 1 is the device's refusal. The chain ends there: no read-key request is written and
        // no read-back is awaited.
        f.Receive(3, 1, "");
        QCOMPARE(f.ui.status, QString("Read Key Failed!"));
        QCOMPARE(f.ui.outcomes, QList<Outcome>{Outcome::KeyRefused});
        QCOMPARE(f.Writes(), QStringList());
        QCOMPARE(f.flow.AwaitingKeyReadBack, uint8_t(0));
    }

    // A read-back key while the CPU ID is asked for answers nothing out: the request's
    // resends go on.
    void readBackWhileNotAwaitedChangesNothing() {
        Fixture f;
        f.commands.ReadCpuId();
        f.ui.SetStatus("before");
        f.Receive(4, 0, CountingKeyText);
        QCOMPARE(f.ui.status, QString("before"));
        // The timer still belongs to the CPU ID request. Stopping it here would leave that request
        // without its resends.
        QVERIFY(f.timer2.isActive());
    }

    void unansweredKeyFrameRestartsTheChainWithCommand1() {
        Fixture f;
        f.KeyWorkbook(CountingKeyText);
        f.flow.WriteKey();
        f.Receive(1, 0, "1A 2B");
        // The timeout handler is called directly, so the test does not wait for the timer.
        f.commands.Timer2Timer(); // the device did not answer the key frame
        f.Receive(1, 0, "1A 2B");
        // The third write asks for the CPU ID instead of repeating the key frame, so the key is
        // looked up again for the device now on the line. If the operator had swapped devices, a
        // plain resend would give the new one the old key.
        QCOMPARE(f.Writes(),
                 QStringList({ReadCpuId, CountingKeyFrame, ReadCpuId, CountingKeyFrame}));
    }

    void keyFrameWithThePortClosedShowsTheBox() {
        Fixture f;
        f.KeyWorkbook(CountingKeyText);
        // The lookup still succeeds; the write is what fails. The timer must stay off, or the box
        // could come up again at each resend.
        f.link.portOpen = 0;
        f.Receive(1, 0, "1A 2B");
        QCOMPARE(f.Writes(), QStringList());
        QCOMPARE(f.ui.boxes.size(), 1);
        QCOMPARE(f.ui.boxes[0].text, QString("Please Open Port!"));
        QVERIFY(!f.timer2.isActive());
    }

    void noKeyForTheIdEndsWithWriteKeyFailed() {
        Fixture f;
        f.KeyWorkbook(CountingKeyText);
        // The workbook is open but has no row for 9999, which is reported apart from a missing
        // workbook or a badly formed key.
        f.Receive(1, 0, "99 99");
        QCOMPARE(f.ui.status, QString("Write Key Failed!"));
        QCOMPARE(f.ui.outcomes, QList<Outcome>{Outcome::NoKey});
        QCOMPARE(f.Writes(), QStringList());
    }

    void writeKeyWithoutKeyWorkbookSendsNothing() {
        Fixture f;
        // The key workbook is checked before the device is asked anything, so not even the CPU ID
        // request goes out.
        f.flow.WriteKey();
        QCOMPARE(f.ui.status, QString("Please Open Excel!"));
        QCOMPARE(f.ui.outcomes, QList<Outcome>{Outcome::BooksError});
        QCOMPARE(f.Writes(), QStringList());
    }

    // The conversion works in place and leaves characters that are not hex digits as they were:
    // '0' becomes 00, 'F' becomes 0F, 'g' stays 'g'. The caller can therefore still recognize a
    // bad character afterwards.
    void hexDigitsToNibbles() {
        char text[] = "09afAFgG\x80z";
        HexDigitsToNibbles(text, 10);
        // The length is given because the expected bytes start with a zero, which would end a
        // plain C string.
        QCOMPARE(QByteArray(text, 10), QByteArray("\x00\x09\x0a\x0f\x0a\x0fgG\x80z", 10));
    }

    // One rule for CPU ID texts from outside (imports) and one for key texts, whichever way
    // they come; a problem is named, never the text.
    void cpuIdTexts_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("problem"); // a part of it; empty when the text is an ID
        // 8 digits is the shortest ID accepted and 64 the longest; the rows with 6 and 66 digits
        // lie one byte outside these bounds.
        QTest::newRow("4 bytes") << "1A2B3C4D"
                                 << "";
        QTest::newRow("lowercase") << "1a2b3c4d"
                                   << "";
        QTest::newRow("32 bytes") << QString(64, 'F') << "";
        QTest::newRow("empty") << ""
                               << "no CPU ID";
        QTest::newRow("3 bytes") << "1A2B3C"
                                 << "6 hex digits: a device answers with 8 to 64";
        QTest::newRow("33 bytes") << QString(66, 'F') << "66 hex digits";
        QTest::newRow("odd") << "1A2B3C4D5"
                             << "not an even number";
        QTest::newRow("not hex") << "1A2B3C4G"
                                 << "not an even number of hex digits";
        QTest::newRow("spaced") << "1A 2B 3C 4D"
                                << "not an even number of hex digits";
        // Seven hex digits and a Cyrillic letter make an even length of 8, so the letter alone is
        // at fault.
        QTest::newRow("beyond Latin-1") << QString::fromUtf8("1A2B3C4\u0414") << "hex digits";
    }
    void cpuIdTexts() {
        QFETCH(QString, text);
        QFETCH(QString, problem);
        const QString found = CpuIdTextProblem(text);
        // Whether there is a problem is compared first. For a good ID the contains check below
        // passes with any text, as it looks for the empty string.
        QCOMPARE(found.isEmpty(), problem.isEmpty());
        QVERIFY2(found.contains(problem), qPrintable(found));
    }

    void keyTexts_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("key");
        QTest::newRow("64 digits") << CountingKeyText << true;
        QTest::newRow("lowercase") << CountingKeyText.toLower() << true;
        QTest::newRow("63 digits") << CountingKeyText.left(63) << false;
        QTest::newRow("65 digits") << CountingKeyText + "0" << false;
        QTest::newRow("spaced") << sim_frames::CountingKey << false;
        QTest::newRow("a letter") << CountingKeyText.left(63) + "G" << false;
        QTest::newRow("beyond Latin-1") << CountingKeyText.left(63) + QChar(0x0414) << false;
        // A lookup's not-found text must not pass for a key.
        QTest::newRow("the not-found text") << "0" << false;
    }
    void keyTexts() {
        QFETCH(QString, text);
        QFETCH(bool, key);
        QCOMPARE(IsKeyText(text), key);
        std::array<uint8_t, KeySize> bytes{};
        // The check and the conversion must agree on every row, or a text could be accepted and
        // then fail to convert.
        QCOMPARE(KeyTextToBytes(text, bytes), key);
        // 1F is the last byte of the counting key, so finding it shows that the conversion ran to
        // the end.
        if (key)
            QCOMPARE(bytes[31], uint8_t(0x1F));
    }

    // A key text let go after a write never changes another holder's text: a workbook's
    // cell the key came from must send the same key at the next try. The last holder's buffer
    // is overwritten; a literal (read-only) is only let go.
    void wipingAKeyTextLeavesOtherHoldersAlone() {
        const QString cell = QString(64, u'a');
        // The copy shares its buffer with cell, as QString copies do until one of them is written
        // to. Overwriting that buffer in place would destroy the text in cell too.
        QString sent = cell;
        WipeKeyText(sent);
        QVERIFY(sent.isEmpty());
        QCOMPARE(cell, QString(64, u'a'));

        QString own = QString(64, u'b');
        const QChar *buffer = own.constData();
        QString copy = own;
        WipeKeyText(copy); // shared: let go only
        QCOMPARE(own, QString(64, u'b'));
        // The same address shows that own kept its buffer. Its text was neither changed nor moved
        // to new memory when the copy was let go.
        QCOMPARE(own.constData(), buffer);
        // The copy is gone, so own is now the last holder.
        WipeKeyText(own);
        QVERIFY(own.isEmpty());

        // QStringLiteral keeps its characters in read-only memory, where an attempt to overwrite
        // them could crash.
        QString literal = QStringLiteral("0");
        WipeKeyText(literal);
        QVERIFY(literal.isEmpty());
    }
};

QTEST_GUILESS_MAIN(TestProvisioning)
#include "tst_provisioning.moc"
