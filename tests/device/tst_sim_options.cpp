// kestrane-sim's options, in process: each option lands in its own field, and a bad value is
// refused with words that name the option and what it needs.

#include "tools/sim/options.h"
#include "tools/sim/sim_error.h"

#include <QTest>

#include <functional>

using namespace kestrane::sim;

namespace {

using Check = std::function<bool(const SimOptions &)>;

// Hands the arguments over as UTF-8 strings, without a program name in front. A SimError from
// ParseOptions passes through to the caller.
SimOptions Parse(const QStringList &arguments) {
    std::vector<std::string> args;
    for (const QString &argument : arguments)
        args.push_back(argument.toStdString());
    return ParseOptions(args);
}

} // namespace

// Lets the test table store a Check in a QVariant, which addColumn and QFETCH rely on. The macro
// has to stand at global scope, outside the unnamed namespace.
Q_DECLARE_METATYPE(Check)

class TestSimOptions : public QObject {
    Q_OBJECT

private slots:
    void landsInItsField_data();
    void landsInItsField();
    void refusesABadValue_data();
    void refusesABadValue();
};

// Each row pairs arguments with a predicate, so fields of different types fit in one table. Where
// two options are easily confused, the predicate also checks that the neighbouring field kept its
// default.
void TestSimOptions::landsInItsField_data() {
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<Check>("check");
    using Ids = std::vector<std::vector<uint8_t>>;
    const auto row = [](const char *name, const QStringList &args, Check check) {
        QTest::newRow(name) << args << check;
    };
    row("no options: one device, answering and storing", {}, [](const SimOptions &o) {
        return o.cpuIds.size() == 1 && o.keyStatus == 0 && o.splitGapMs == 20 &&
               o.bootLoader == BootLoaderMode::OnStartByte && o.toTool.seed == 1;
    });
    // The first --cpu-id drops the default device and the second one is appended. Lowercase digits
    // and a colon between bytes are accepted.
    row("--cpu-id replaces the default, again adds one", {"--cpu-id", "0A0B", "--cpu-id", "0c:0d"},
        [](const SimOptions &o) {
            return o.cpuIds == Ids{{0x0A, 0x0B}, {0x0C, 0x0D}};
        });
    // A comma separates devices, while a blank only separates the bytes of one ID: "02,03 04"
    // gives {02} and {03, 04}.
    row("--devices after --cpu-id joins the run", {"--cpu-id", "01", "--devices", "02,03 04"},
        [](const SimOptions &o) {
            return o.cpuIds == Ids{{0x01}, {0x02}, {0x03, 0x04}};
        });
    // The expected list holds one empty ID. The device is there and has nothing to answer with,
    // which is not the same as having no device.
    row("--cpu-id \"\": a device without an ID", {"--cpu-id", ""},
        [](const SimOptions &o) { return o.cpuIds == Ids{{}}; });
    // The highest value that fits a byte; 256 is among the refused ones.
    row("--key-status", {"--key-status", "255"},
        [](const SimOptions &o) { return o.keyStatus == 255; });
    row("--wrong-read-key", {"--wrong-read-key"},
        [](const SimOptions &o) { return o.wrongReadKey; });
    row("--silent", {"--silent", "3"}, [](const SimOptions &o) { return o.silentRequests == 3; });
    // Only key frames go unanswered here, so the count for requests in general must stay zero.
    row("--silent-key-frames", {"--silent-key-frames", "2"},
        [](const SimOptions &o) { return o.silentKeyFrames == 2 && o.silentRequests == 0; });
    row("--corrupt-checksum", {"--corrupt-checksum", "4"},
        [](const SimOptions &o) { return o.corruptReplies == 4; });
    // The bound itself is allowed; 600001 is refused in the other table.
    row("--reply-ms at its bound", {"--reply-ms", "600000"},
        [](const SimOptions &o) { return o.replyMs == 600000; });
    // Zero is a valid gap and has to replace the default of 20 ms.
    row("--split-bytes and --split-gap", {"--split-bytes", "--split-gap", "0"},
        [](const SimOptions &o) { return o.splitBytes && o.splitGapMs == 0; });
    row("--noise", {"--noise"}, [](const SimOptions &o) { return o.noise && !o.answerNoise; });
    row("--stray-byte-every", {"--stray-byte-every", "7"},
        [](const SimOptions &o) { return o.strayByteEvery == 7; });
    row("--answer-noise", {"--answer-noise"},
        [](const SimOptions &o) { return o.answerNoise && !o.noise; });
    // One option, used twice, must reach two different directions. The whole number 5 is taken as
    // a byte index and goes into chosen; 1e-3 is taken as a rate and goes into flipRate.
    row("--line-fault each way",
        {"--line-fault", "to-tool:drop:5", "--line-fault", "to-device:flip:1e-3"},
        [](const SimOptions &o) {
            return o.toTool.chosen.size() == 1 && o.toTool.chosen[0].index == 5 &&
                   o.toDevice.chosen.empty() && o.toDevice.flipRate == 1e-3;
        });
    // One number gives two seeds, 41 and 42, so the two directions do not draw the same sequence
    // of faults.
    row("--fault-seed seeds each way apart", {"--fault-seed", "41"},
        [](const SimOptions &o) { return o.toDevice.seed == 41 && o.toTool.seed == 42; });
    row("--baud", {"--baud", "115200"}, [](const SimOptions &o) { return o.baud == 115200; });
    row("--record and --record-keys", {"--record", "frames.txt", "--record-keys"},
        [](const SimOptions &o) { return o.recordPath == "frames.txt" && o.recordKeys; });
    row("--link", {"--link", "ttyX"}, [](const SimOptions &o) { return o.linkPath == "ttyX"; });
    row("--quiet", {"--quiet"}, [](const SimOptions &o) { return o.quiet; });
    // Together with the next row and the first one this covers the three modes: at start, off, and
    // the default that waits for a start byte.
    row("--boot-loader", {"--boot-loader"},
        [](const SimOptions &o) { return o.bootLoader == BootLoaderMode::AtStart; });
    row("--no-boot-loader", {"--no-boot-loader"},
        [](const SimOptions &o) { return o.bootLoader == BootLoaderMode::Off; });
    row("--image-out", {"--image-out", "dir"},
        [](const SimOptions &o) { return o.receiver.outputPath == "dir"; });
    row("--c-after-ack later", {"--c-after-ack", "later"},
        [](const SimOptions &o) { return o.receiver.cAfterAck == CAfterAck::LaterWrite; });
    row("--c-after-ack none", {"--c-after-ack", "none"},
        [](const SimOptions &o) { return o.receiver.cAfterAck == CAfterAck::None; });
    row("--nak-first-eot", {"--nak-first-eot"},
        [](const SimOptions &o) { return o.receiver.nakFirstEot; });
    // The part before the colon is the block and the part after it the count; unequal numbers show
    // that they are not swapped.
    row("--nak-block", {"--nak-block", "2:3"},
        [](const SimOptions &o) { return o.receiver.nakBlock == 2 && o.receiver.nakCount == 3; });
    row("--drop-ack", {"--drop-ack", "5"},
        [](const SimOptions &o) { return o.receiver.dropAckBlock == 5; });
    row("--eot-silence", {"--eot-silence", "1000"},
        [](const SimOptions &o) { return o.receiver.eotSilenceMs == 1000; });
    row("--erase-ms at its bound", {"--erase-ms", "600000"},
        [](const SimOptions &o) { return o.receiver.eraseMs == 600000; });
    // Programming and erasing have separate delays, so setting one leaves the other at zero.
    row("--program-ms", {"--program-ms", "30"},
        [](const SimOptions &o) { return o.receiver.programMs == 30 && o.receiver.eraseMs == 0; });
    row("--go-away-after", {"--go-away-after", "9"},
        [](const SimOptions &o) { return o.receiver.goAwayAfterBlock == 9; });
}

void TestSimOptions::landsInItsField() {
    QFETCH(QStringList, args);
    QFETCH(Check, check);
    QVERIFY(check(Parse(args)));
}

// The full message is compared, so a change of wording in ParseOptions has to be made here too.
// The arguments joined by blanks serve as the row's name.
void TestSimOptions::refusesABadValue_data() {
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QString>("error");
    const auto row = [](const QStringList &args, const char *error) {
        QTest::newRow(qPrintable(args.join(u' '))) << args << QString::fromUtf8(error);
    };
    row({"--bogus"}, "unknown option --bogus");
    row({"--help"}, "unknown option --help");
    // The option comes last, so there is no value to take. An empty value, as in the --baud row,
    // is a different error.
    row({"--go-away-after"}, "--go-away-after needs a value");
    row({"--silent", "many"}, "--silent needs a number in range, not \"many\"");
    row({"--split-gap", "-3"}, "--split-gap needs a count of 0 or more, not \"-3\"");
    row({"--key-status", "256"}, "--key-status needs a number in range, not \"256\"");
    row({"--fault-seed", "-1"}, "--fault-seed needs a number in range, not \"-1\"");
    row({"--baud", ""}, "--baud needs a number in range, not \"\"");
    row({"--cpu-id", "123"}, "odd number of hex digits: \"123\"");
    // An empty entry in a list is refused, although --cpu-id "" is accepted as a device without an
    // ID.
    row({"--devices", "0A0B,,0C0D"}, "--devices has an empty entry in \"0A0B,,0C0D\"");
    row({"--devices", "0A0B,0C0G"}, "not a hex byte string: \"0C0G\"");
    row({"--c-after-ack", "sometimes"},
        "--c-after-ack needs same, later or none, not \"sometimes\"");
    row({"--nak-block", "3"}, "--nak-block needs BLOCK:COUNT, not \"3\"");
    // The two halves are checked separately, so the message quotes just "-1" and not the whole
    // value.
    row({"--nak-block", "-1:2"}, "--nak-block needs a count of 0 or more, not \"-1\"");
    row({"--erase-ms", "600001"}, "--erase-ms needs at most 600000 ms, not \"600001\"");
    row({"--reply-ms", "600001"}, "--reply-ms needs at most 600000 ms, not \"600001\"");
    row({"--program-ms", "-1"}, "--program-ms needs a count of 0 or more, not \"-1\"");
    // 2.5 is neither a whole byte index nor an acceptable rate, and the message quotes the
    // complete value.
    row({"--line-fault", "to-tool:drop:2.5"},
        "--line-fault needs to-tool or to-device, then double, drop or flip, then a byte index "
        "or a rate, as to-tool:double:1e-3; not \"to-tool:drop:2.5\"");
}

void TestSimOptions::refusesABadValue() {
    QFETCH(QStringList, args);
    QFETCH(QString, error);
    // Reaching QFAIL means that nothing was thrown. Only SimError is caught, so an exception of
    // another type does not pass for a refusal.
    try {
        Parse(args);
        QFAIL("the options were taken");
    } catch (const SimError &refused) {
        QCOMPARE(QString::fromUtf8(refused.what()), error);
    }
}

QTEST_GUILESS_MAIN(TestSimOptions)
#include "tst_sim_options.moc"
