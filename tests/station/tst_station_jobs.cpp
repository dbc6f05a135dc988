// kestrane-station against the device simulator on pseudo-terminals: every job's outcomes
// with their codes and exit status, JSON Lines read back by a parser, the run log, the key
// kept out of everything printed, and several ports at once.

#include "tests/common/pty_pair.h"
#include "tests/common/sim_harness.h"
#include "tests/common/test_files.h"
#include "tests/station/station_run.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QMap>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>
#include <csignal>
#include <fcntl.h>
#include <map>
#include <memory>
#include <sys/ioctl.h>

using namespace kestrane::test;

namespace {

const QString DefaultId = QStringLiteral("1A2B3C4D5E6F708192A3B4C5");
// Mixed case on purpose: neither case may be printed.
const QString Key =
    QStringLiteral("5E1F0a9B3c7D2e8F4a6B1c0D9e2F7a3B5c8D4e6F0a1B9c2D7e3F5a8B6c4D0e19");

// Waits until the simulator has written the received image.
bool WaitForImage(SimProcess &sim) {
    const QDeadlineTimer deadline(SimWaitMs);
    while (!sim.Output().contains("image written") && !deadline.hasExpired())
        QTest::qWait(10);
    return sim.Output().contains("image written");
}

} // namespace

class TestStationJobs : public QObject {
    Q_OBJECT

    QTemporaryDir dir_;
    bool openpyxl_ = false;
    int serial_ = 0;

    QString Fresh(const QString &suffix) {
        return dir_.filePath(QStringLiteral("f%1%2").arg(++serial_).arg(suffix));
    }

private slots:
    void initTestCase() {
        QVERIFY(dir_.isValid());
        openpyxl_ = HaveOpenpyxl();
    }

    // One port, one job, each outcome: the result's code and text, and the exit status.
    void singlePort_data() {
        QTest::addColumn<QString>("job");
        QTest::addColumn<QStringList>("simOptions");
        QTest::addColumn<QString>("books"); // what workbook the row prepares
        QTest::addColumn<bool>("fastTimers");
        QTest::addColumn<QString>("code");
        QTest::addColumn<int>("exit");
        QTest::addColumn<QString>("message");

        const QStringList none;
        QTest::newRow("read-id ok")
            << "read-id" << none << "" << false << "ok" << 0 << "Read CPU ID Successfully!";
        QTest::newRow("read-id timeout") << "read-id" << QStringList{"--silent", "5"} << "" << true
                                         << "timeout" << 4 << "Response Timeout!";
        // %1: the port. The window's text, then why.
        QTest::newRow("read-id port_error")
            << "read-id" << none << "no-port" << false << "port_error" << 3
            << "Port Error! no such port %1; plug the adapter in, or choose a port this machine "
               "has";
        QTest::newRow("record create")
            << "record" << none << "create" << false << "ok" << 0 << "Read CPU ID Successfully!";
        QTest::newRow("record duplicate")
            << "record" << none << "recorded" << false << "duplicate" << 5 << "CPU ID Repeat!";
        QTest::newRow("record damaged")
            << "record" << none << "damaged" << false << "workbook_error" << 9 << "";
        QTest::newRow("record timeout") << "record" << QStringList{"--silent", "5"} << "create"
                                        << true << "timeout" << 4 << "Response Timeout!";
        QTest::newRow("write-key ok")
            << "write-key" << none << "keys" << false << "ok" << 0 << "Write Key Successfully!";
        QTest::newRow("write-key no_key")
            << "write-key" << QStringList{"--cpu-id", "0011223344556677"} << "keys" << false
            << "no_key" << 6 << "Write Key Failed!";
        QTest::newRow("write-key key_format")
            << "write-key" << none << "short key" << false << "key_format" << 6
            << "Key Format Error! The key must be 64 hex digits.";
        QTest::newRow("write-key key_mismatch")
            << "write-key" << QStringList{"--wrong-read-key"} << "keys" << false << "key_mismatch"
            << 7 << "Key Error!";
        QTest::newRow("write-key device_refused")
            << "write-key" << QStringList{"--key-status", "1"} << "keys" << false
            << "device_refused" << 7 << "Read Key Failed!";
        QTest::newRow("write-key timeout") << "write-key" << QStringList{"--silent", "5"} << "keys"
                                           << true << "timeout" << 4 << "Response Timeout!";
        QTest::newRow("upload ok")
            << "upload" << none << "image" << false << "ok" << 0 << "Upgrade Successfully!";
        QTest::newRow("upload no boot loader")
            << "upload" << QStringList{"--no-boot-loader"} << "image" << true << "upload_failed"
            << 8 << "Send Timeout!";
    }

    void singlePort() {
        QFETCH(QString, job);
        QFETCH(QStringList, simOptions);
        QFETCH(QString, books);
        QFETCH(bool, fastTimers);
        QFETCH(QString, code);
        QFETCH(int, exit);
        QFETCH(QString, message);

        const QString received = Fresh(".received");
        SimProcess sim(simOptions + QStringList{"--image-out", received});
        QVERIFY(!sim.Path().isEmpty());
        const QString port = books == "no-port" ? dir_.filePath("no-such-port") : sim.Path();
        QStringList args{job, "--port", port, "--json"};
        const QString workbook = Fresh(".xlsx");
        const QByteArray image = RandomImage(5000, 7);
        if (books == "create")
            args << "--workbook" << workbook << "--create";
        if (books == "damaged") {
            QVERIFY(WriteFile(workbook, "not a workbook"));
            args << "--workbook" << workbook;
        }
        if (books == "recorded" || books == "keys" || books == "short key") {
            if (!openpyxl_)
                QSKIP("Debian's python3-openpyxl is needed to make the workbook");
            const QString key = books == "short key" ? Key.left(63) : Key;
            QVERIFY(MakeKeyWorkbook(workbook, {DefaultId + "," + key}));
            args << (job == "record" ? "--workbook" : "--keys") << workbook;
        }
        if (books == "image") {
            const QString path = Fresh(".bin");
            QVERIFY(WriteFile(path, image));
            args << path;
        }

        const StationRun run = RunStation(args, fastTimers ? FastTimers : QStringList());
        QCOMPARE(run.exit, exit);
        std::vector<QJsonObject> lines = JsonLines(run.out);
        std::erase_if(lines, [](const QJsonObject &line) {
            return line.value("event").toString() == QLatin1String("progress");
        });
        QCOMPARE(lines.size(), size_t(3));
        QCOMPARE(lines.front().value("event").toString(), QString("start"));
        QCOMPARE(lines.back().value("event").toString(), QString("summary"));
        const QJsonObject result = Results(run.out).at(0);
        for (const char *field : {"port", "job", "ok", "code", "message", "duration_ms"})
            QVERIFY2(result.contains(field), field);
        QCOMPARE(result.value("port").toString(), port);
        QCOMPARE(result.value("job").toString(), job);
        QCOMPARE(result.value("code").toString(), code);
        QCOMPARE(result.value("ok").toBool(), code == "ok");
        if (message.contains("%1"))
            QCOMPARE(result.value("message").toString(), message.arg(port));
        else if (!message.isEmpty())
            QCOMPARE(result.value("message").toString(), message);
        else
            QVERIFY(result.value("message").toString().contains(QFileInfo(workbook).fileName()));
        if (job != "upload" && code != "port_error" && code != "timeout")
            QCOMPARE(result.value("cpu_id").toString(),
                     simOptions.contains("--cpu-id") ? simOptions.last() : DefaultId);
        if (job == "upload" && code == "ok") {
            QVERIFY(WaitForImage(sim));
            QCOMPARE(ReadFile(received), image);
        }
        if (job == "record" && code == "ok" && openpyxl_)
            QCOMPARE(WorkbookIds(workbook), QStringList{DefaultId});
    }

    void fastPaceUploads_data() {
        QTest::addColumn<QStringList>("simOptions");
        QTest::addColumn<bool>("fastTimers");
        QTest::addColumn<QString>("code");
        QTest::addColumn<int>("exit");
        QTest::addColumn<QString>("message");
        const QString ok = "Upgrade Successfully!";
        QTest::newRow("clean line") << QStringList{"--baud", "921600"} << false << "ok" << 0 << ok;
        QTest::newRow("noise, stray bytes, a late C, a block refused twice")
            << QStringList{"--baud", "921600",        "--answer-noise", "--stray-byte-every",
                           "2",      "--c-after-ack", "later",          "--nak-block",
                           "3:2"}
            << false << "ok" << 0 << ok;
        // Rows that need Timer1's ticks shorten it to 100 ms, on an unpaced line: a tick
        // shorter than a packet's time on the line would resend blocks that are on their way.
        QTest::newRow("ACK of block 2 lost")
            << QStringList{"--drop-ack", "2"} << true << "ok" << 0 << ok;
        QTest::newRow("first EOT refused")
            << QStringList{"--nak-first-eot"} << true << "ok" << 0 << ok;
        QTest::newRow("block 2 always refused")
            << QStringList{"--baud", "921600", "--nak-block", "2:1000"} << false << "upload_failed"
            << 8 << "Upgrade Error!";
        QTest::newRow("no boot loader")
            << QStringList{"--no-boot-loader"} << true << "upload_failed" << 8 << "Send Timeout!";
        QTest::newRow("device gone after block 3")
            << QStringList{"--go-away-after", "3"} << true << "port_error" << 3 << "";
    }

    // The fast pace ends every upload as the standard pace does: a success only with the image
    // whole on the device, a failure with the same code and text.
    void fastPaceUploads() {
        QFETCH(QStringList, simOptions);
        QFETCH(bool, fastTimers);
        QFETCH(QString, code);
        QFETCH(int, exit);
        QFETCH(QString, message);
        const QString received = Fresh(".received");
        const QString link = Fresh(".tty");
        SimProcess sim(simOptions + QStringList{"--image-out", received, "--link", link});
        QVERIFY(!sim.Path().isEmpty());
        const QByteArray image = RandomImage(30000, 5);
        const QString path = Fresh(".bin");
        QVERIFY(WriteFile(path, image));
        const qsizetype baudAt = simOptions.indexOf("--baud");
        const QString baud = baudAt < 0 ? "57600" : simOptions.at(baudAt + 1);
        const StationRun run = RunStation(
            {"upload", "--pace", "fast", "--baud", baud, "--port", link, "--json", path},
            fastTimers ? QStringList{"KESTRANE_STATION_TIMER_SCALE=0.1"} : QStringList());
        QCOMPARE(run.exit, exit);
        const std::vector<QJsonObject> results = Results(run.out);
        QCOMPARE(results.size(), size_t(1));
        QCOMPARE(results[0].value("code").toString(), code);
        if (!message.isEmpty())
            QCOMPARE(results[0].value("message").toString(), message);
        if (code == "ok") {
            QVERIFY2(WaitForImage(sim), qPrintable(sim.Output()));
            QCOMPARE(ReadFile(received), image);
        }
    }

    void eraseWait_data() {
        QTest::addColumn<QString>("pace");
        QTest::addColumn<QString>("eraseWait");
        QTest::addColumn<bool>("blockZeroAgain");
        for (const char *pace : {"standard", "fast"}) {
            QTest::addRow("waited long enough, %s pace", pace) << pace << "3" << false;
            QTest::addRow("waited too little, %s pace", pace) << pace << "0.3" << true;
        }
    }

    // --erase-wait: how long block 0 may go unanswered while the boot loader erases (1.5 s
    // here). Waited for too little, block 0 goes again; the boot loader answers every copy once
    // it is done, and the upload still ends whole.
    void eraseWait() {
        QFETCH(QString, pace);
        QFETCH(QString, eraseWait);
        QFETCH(bool, blockZeroAgain);
        const QString received = Fresh(".received");
        SimProcess sim({"--baud", "115200", "--erase-ms", "1500", "--image-out", received});
        QVERIFY(!sim.Path().isEmpty());
        const QByteArray image = RandomImage(12000, 3);
        const QString path = Fresh(".bin");
        QVERIFY(WriteFile(path, image));
        const StationRun run =
            RunStation({"upload", "--pace", pace, "--baud", "115200", "--erase-wait", eraseWait,
                        "--port", sim.Path(), "--json", path});
        QCOMPARE(run.exit, 0);
        QVERIFY2(WaitForImage(sim), qPrintable(sim.Output()));
        QCOMPARE(ReadFile(received), image);
        QCOMPARE(sim.Output().contains("block 0 received again"), blockZeroAgain);
    }

    void humanLine_data() {
        QTest::addColumn<bool>("portThere");
        QTest::addColumn<QString>("code");
        QTest::addColumn<QString>("cpuId");
        QTest::addColumn<QString>("message");
        QTest::newRow("a CPU ID") << true << "ok" << DefaultId << "Read CPU ID Successfully!";
        // %1: the port.
        QTest::newRow("no CPU ID") << false << "port_error"
                                   << "-"
                                   << "Port Error! no such port %1; plug the adapter in, or "
                                      "choose a port this machine has";
    }

    // For people and awk: one line per result, port, job, code, CPU ID ("-" for none),
    // duration and the window's text, one space apart, the same fields in every line.
    void humanLine() {
        QFETCH(bool, portThere);
        QFETCH(QString, code);
        QFETCH(QString, cpuId);
        QFETCH(QString, message);
        SimProcess sim({});
        QVERIFY(!sim.Path().isEmpty());
        const QString port = portThere ? sim.Path() : dir_.filePath("no-such-port");
        const StationRun run = RunStation({"read-id", "-p", port, "-b", "57600"});
        QCOMPARE(run.exit, portThere ? 0 : 3);
        const QString out = QString::fromUtf8(run.out);
        QVERIFY2(out.endsWith('\n') && out.count('\n') == 1, qPrintable(out));
        const QStringList fields = out.trimmed().split(u' ');
        QVERIFY2(fields.size() >= 6, qPrintable(out));
        QCOMPARE(fields.mid(0, 4), (QStringList{port, "read-id", code, cpuId}));
        QVERIFY2(QRegularExpression("^\\d+ms$").match(fields[4]).hasMatch(), qPrintable(out));
        QCOMPARE(fields.mid(5).join(u' '), message.contains("%1") ? message.arg(port) : message);
    }

    // At a terminal of 40 columns, four uploads on ports with long names: every redraw of the
    // progress line fits the terminal (a wrapped one would scroll at each redraw), and each
    // result is a line of its own.
    void progressFitsTheTerminal() {
        PtyPair terminal;
        QVERIFY(terminal.IsValid());
        QVERIFY(terminal.SetColumns(40));
        const QString path = Fresh(".bin");
        QVERIFY(WriteFile(path, RandomImage(20000, 29)));
        std::vector<std::unique_ptr<SimProcess>> sims;
        QStringList args{"upload", "--baud", "115200", path};
        for (int i = 0; i < 4; ++i) {
            const QString link = dir_.filePath(
                QStringLiteral("usb-FTDI_FT232R_USB_UART_A10K12%1-if00-port0").arg(i));
            sims.push_back(std::make_unique<SimProcess>(QStringList{
                "--baud", "115200", "--link", link, "--image-out", Fresh(".received")}));
            QVERIFY(!sims.back()->Path().isEmpty());
            args << "--port" << link;
        }
        const int fd = ::open(QFile::encodeName(terminal.SlavePath()).constData(),
                              O_RDWR | O_NOCTTY | O_CLOEXEC);
        QVERIFY(fd >= 0);
        Station station(args, {}, fd);
        ::close(fd);
        QByteArray screen;
        while (!station.waitForFinished(50))
            screen += terminal.Read(1 << 16, 50);
        screen += terminal.Read(1 << 16, 200);
        QCOMPARE(station.exitCode(), 0);
        // Draws end where the next is cleared ("\r\e[K"), results at their line end.
        const QString text = QString::fromUtf8(screen);
        QStringList draws;
        int results = 0;
        qsizetype from = 0;
        const QRegularExpression end(QStringLiteral("\r\\x1b\\[K|\n"));
        for (auto it = end.globalMatch(text); it.hasNext();) {
            const QRegularExpressionMatch match = it.next();
            const QString piece = text.mid(from, match.capturedStart() - from);
            from = match.capturedEnd();
            if (match.captured() == QLatin1String("\n"))
                results += piece.contains(" upload ok - ") ? 1 : 0;
            else if (!piece.isEmpty())
                draws << piece;
        }
        QCOMPARE(results, 4);
        QVERIFY2(!draws.isEmpty(), screen.constData());
        for (const QString &draw : draws)
            QVERIFY2(draw.size() < 40 && draw.contains('%'), qPrintable(draw));
    }

    void usageErrors_data() {
        QTest::addColumn<QStringList>("args");
        QTest::newRow("no port") << QStringList{"read-id", "--json"};
        QTest::newRow("unknown option")
            << QStringList{"read-id", "--port", "x", "--json", "--nope"};
        QTest::newRow("record without workbook") << QStringList{"record", "--port", "x", "--json"};
        QTest::newRow("write-key without keys")
            << QStringList{"write-key", "--port", "x", "--json"};
        QTest::newRow("upload without file") << QStringList{"upload", "--port", "x", "--json"};
        QTest::newRow("bad baud") << QStringList{"read-id", "--port", "x",
                                                 "--baud",  "fast",   "--json"};
        QTest::newRow("unknown job") << QStringList{"erase", "--json"};
        QTest::newRow("unknown pace")
            << QStringList{"upload", "--port", "x", "--pace", "turbo", "--json", "fw.bin"};
        QTest::newRow("pace of another job")
            << QStringList{"read-id", "--port", "x", "--pace", "fast", "--json"};
        for (const char *wait : {"soon", "-1", "601", "nan"})
            QTest::addRow("erase wait %s", wait)
                << QStringList{"upload", "--port", "x", "--erase-wait", wait, "--json", "fw.bin"};
        QTest::newRow("erase wait of another job")
            << QStringList{"read-id", "--port", "x", "--erase-wait", "3", "--json"};
    }
    void usageErrorsNeverEchoASecret_data() {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<int>("word"); // the position the message names
        QTest::newRow("key=value text split by the shell")
            << QStringList{"record",  "--port",           "x",     "--ledger",
                           "host=db", "password=hunter2", "--json"}
            << 6;
        QTest::newRow("a stray URI")
            << QStringList{"read-id", "--port", "x", "postgresql://line:hunter2@db/k", "--json"}
            << 4;
        QTest::newRow("as the job") << QStringList{"password=hunter2", "--json"} << 1;
        QTest::newRow("a ledger job's stray argument")
            << QStringList{"ledger", "report", "--ledger", "host=db", "password=hunter2", "--json"}
            << 5;
    }

    // A word that may be a connection text or hold a password is never echoed: the message
    // names its position instead.
    void usageErrorsNeverEchoASecret() {
        QFETCH(QStringList, args);
        QFETCH(int, word);
        const StationRun run = RunStation(args);
        QCOMPARE(run.exit, 2);
        QVERIFY(!run.out.contains("hunter2"));
        QVERIFY2(!run.err.contains("hunter2"), run.err.constData());
        const std::vector<QJsonObject> errors = JsonLines(run.err);
        QCOMPARE(errors.size(), size_t(1));
        QVERIFY2(errors[0].value("message").toString().contains(QString("word %1 ").arg(word)),
                 run.err.constData());
    }

    // libpq's messages span lines and carry tabs; results, errors and the log get one line.
    void ledgerMessagesAreOneLine() {
        SimProcess sim({});
        QVERIFY(!sim.Path().isEmpty());
        const QString uri = "postgresql:///kestrane?host=" + dir_.filePath("no-server");
        const StationRun run =
            RunStation({"record", "--port", sim.Path(), "--ledger", uri, "--json"});
        QCOMPARE(run.exit, 10);
        const std::vector<QJsonObject> results = Results(run.out);
        QCOMPARE(results.size(), size_t(1));
        QCOMPARE(results[0].value("code").toString(), QString("ledger_error"));
        const QString message = results[0].value("message").toString();
        QVERIFY2(message.contains("Is the server running"), qPrintable(message));
        QVERIFY2(!message.contains('\n') && !message.contains('\t') && !message.contains("  "),
                 qPrintable(message));
    }

    // A file a job must read that is not there stops it before any port, naming the file.
    void missingFilesNameTheFile_data() {
        QTest::addColumn<QStringList>("args"); // %1: a path that does not exist
        QTest::addColumn<QString>("message");
        QTest::newRow("workbook") << QStringList{"record", "--workbook", "%1"}
                                  << "the workbook %1 does not exist (--create makes it)";
        QTest::newRow("key workbook")
            << QStringList{"write-key", "--keys", "%1"} << "the key workbook %1 does not exist";
        QTest::newRow("firmware") << QStringList{"upload", "%1"}
                                  << "the firmware file %1 does not exist";
        QTest::newRow("firmware, a folder")
            << QStringList{"upload", "."} << "the firmware file . is a folder";
        QTest::newRow("key workbook, a folder")
            << QStringList{"write-key", "--keys", "."} << "the key workbook . is a folder";
    }

    void missingFilesNameTheFile() {
        QFETCH(QStringList, args);
        QFETCH(QString, message);
        SimProcess sim({"--record", Fresh(".frames")});
        QVERIFY(!sim.Path().isEmpty());
        const QString missing = Fresh(".xlsx");
        args.replaceInStrings("%1", missing);
        const StationRun run = RunStation(args + QStringList{"--port", sim.Path(), "--json"});
        QCOMPARE(run.exit, 2);
        QVERIFY(run.out.isEmpty());
        const std::vector<QJsonObject> errors = JsonLines(run.err);
        QCOMPARE(errors.size(), size_t(1));
        QCOMPARE(errors[0].value("code").toString(), QString("usage"));
        QCOMPARE(errors[0].value("message").toString(),
                 message.contains("%1") ? message.arg(missing) : message);
        QVERIFY(!QFileInfo::exists(missing));
    }

    // A usage error is exit 2 and one JSON object on standard error; nothing runs.
    void usageErrors() {
        QFETCH(QStringList, args);
        const StationRun run = RunStation(args);
        QCOMPARE(run.exit, 2);
        QVERIFY(run.out.isEmpty());
        const std::vector<QJsonObject> errors = JsonLines(run.err);
        QCOMPARE(errors.size(), size_t(1));
        QCOMPARE(errors[0].value("event").toString(), QString("error"));
        QCOMPARE(errors[0].value("code").toString(), QString("usage"));
        QVERIFY(!errors[0].value("message").toString().isEmpty());
    }

    // The log gains one line per result (appended across runs) with UTC time, station, port.
    void logLines() {
        SimProcess sim({});
        QVERIFY(!sim.Path().isEmpty());
        const QString log = Fresh(".log");
        QCOMPARE(
            RunStation({"read-id", "--port", sim.Path(), "--log", log, "--station", "line-3"}).exit,
            0);
        const StationRun json = RunStation(
            {"read-id", "--port", sim.Path(), "--log", log, "--station", "line-3", "--json"});
        QCOMPARE(json.exit, 0);
        const std::vector<QJsonObject> lines = JsonLines(ReadFile(log));
        QCOMPARE(lines.size(), size_t(2));
        // Standard output's result carries the log's time, so that the two can be matched.
        QCOMPARE(Results(json.out).at(0).value("time"), lines[1].value("time"));
        for (const QJsonObject &line : lines) {
            const QDateTime time =
                QDateTime::fromString(line.value("time").toString(), Qt::ISODateWithMs);
            QVERIFY(time.isValid());
            QCOMPARE(time.timeSpec(), Qt::UTC);
            QVERIFY(qAbs(time.secsTo(QDateTime::currentDateTimeUtc())) < 600);
            QCOMPARE(line.value("station").toString(), QString("line-3"));
            QCOMPARE(line.value("port").toString(), sim.Path());
            QCOMPARE(line.value("code").toString(), QString("ok"));
            QCOMPARE(line.value("cpu_id").toString(), DefaultId);
        }
    }

    // Two ports, one of them a fixture slot reached by a by-path link: its result carries the
    // slot on standard output and in the log, the other's carries none, and the port is the
    // link as given. An adapter replaced behind the link keeps the slot; the plain line keeps
    // its six fields.
    void slotOnResults() {
        QVERIFY(QDir().mkpath(dir_.filePath("by-path")));
        const QString link = dir_.filePath("by-path/pci-0000:00:14.0-usb-0:2.1:1.0-port0");
        const QString slotFile = Fresh(".slots");
        QVERIFY(WriteFile(slotFile, "# fixture 3\nleft = " + QFile::encodeName(link) + "\n"));
        const QStringList ids{"3C00000000000000000000A3", "1A00000000000000000000B4"};
        auto slotted =
            std::make_unique<SimProcess>(QStringList{"--cpu-id", ids[0], "--link", link});
        SimProcess other({"--cpu-id", ids[1]});
        QVERIFY(!slotted->Path().isEmpty() && !other.Path().isEmpty());
        const QString log = Fresh(".log");
        const QStringList args{"read-id",    "--slots", slotFile, "--port",
                               other.Path(), "--log",   log};
        // Each result's CPU ID and slot ("-" for none), by port.
        const auto slotsOf = [](const std::vector<QJsonObject> &lines) {
            QMap<QString, QString> seen;
            for (const QJsonObject &line : lines)
                if (line.value("event").toString() == "result")
                    seen.insert(line.value("port").toString(),
                                line.value("cpu_id").toString() + " " +
                                    line.value("slot").toString("-"));
            return seen;
        };
        const StationRun run = RunStation(args + QStringList{"--json"});
        QCOMPARE(run.exit, 0);
        const QMap<QString, QString> expected{{link, ids[0] + " left"},
                                              {other.Path(), ids[1] + " -"}};
        QCOMPARE(slotsOf(JsonLines(run.out)), expected);
        QCOMPARE(slotsOf(JsonLines(ReadFile(log))), expected);

        // Another adapter in the same socket: the link now leads to another terminal.
        slotted.reset();
        slotted = std::make_unique<SimProcess>(QStringList{"--cpu-id", DefaultId, "--link", link});
        QVERIFY(!slotted->Path().isEmpty());
        const StationRun again = RunStation(args + QStringList{"--json"});
        QCOMPARE(again.exit, 0);
        QCOMPARE(
            slotsOf(JsonLines(again.out)),
            (QMap<QString, QString>{{link, DefaultId + " left"}, {other.Path(), ids[1] + " -"}}));

        const StationRun plain = RunStation(args);
        QCOMPARE(plain.exit, 0);
        QStringList lines = QString::fromUtf8(plain.out).split(u'\n', Qt::SkipEmptyParts);
        // Two results, then the summary of several ports.
        QCOMPARE(lines.size(), 3);
        QVERIFY2(lines.takeLast().startsWith("read-id: 2 done"), plain.out.constData());
        const QRegularExpression sixFields(
            "^(\\S+) read-id ok [0-9A-F]+ \\d+ms Read CPU ID Successfully!$");
        QStringList ports;
        for (const QString &line : lines) {
            const QRegularExpressionMatch match = sixFields.match(line);
            QVERIFY2(match.hasMatch(), qPrintable(line));
            ports << match.captured(1);
        }
        ports.sort();
        QCOMPARE(ports, expected.keys());
    }

    // A log that cannot be written stops the station before any job: exit 11.
    void unwritableLog() {
        SimProcess sim({"--record", Fresh(".frames")});
        QVERIFY(!sim.Path().isEmpty());
        const StationRun run = RunStation(
            {"read-id", "--port", sim.Path(), "--json", "--log", dir_.filePath("no/such/dir.log")});
        QCOMPARE(run.exit, 11);
        const std::vector<QJsonObject> errors = JsonLines(run.err);
        QCOMPARE(errors.size(), size_t(1));
        QCOMPARE(errors[0].value("code").toString(), QString("log_error"));
        QVERIFY(Results(run.out).empty());
    }

    // A log that opens but cannot take the result (a full disk) stops the station: exit 11,
    // with the result still reported on standard output.
    void logWriteFails() {
        if (!QFileInfo::exists("/dev/full"))
            QSKIP("/dev/full is needed to play a full disk");
        SimProcess sim({});
        QVERIFY(!sim.Path().isEmpty());
        const StationRun run =
            RunStation({"read-id", "--port", sim.Path(), "--json", "--log", "/dev/full"});
        QCOMPARE(run.exit, 11);
        QCOMPARE(Results(run.out).size(), size_t(1));
        const std::vector<QJsonObject> errors = JsonLines(run.err);
        QCOMPARE(errors.size(), size_t(1));
        QCOMPARE(errors[0].value("code").toString(), QString("log_error"));
    }

    // A key goes to a device only once its write is in the log: with a log that takes nothing,
    // the device never sees the key frame, and the station stops with exit 11.
    void keyNotSentWithoutItsTrace() {
        if (!QFileInfo::exists("/dev/full"))
            QSKIP("/dev/full is needed to play a full disk");
        if (!openpyxl_)
            QSKIP("Debian's python3-openpyxl is needed to make the workbook");
        const QString keys = Fresh(".xlsx");
        QVERIFY(MakeKeyWorkbook(keys, {DefaultId + "," + Key}));
        SimProcess sim({});
        QVERIFY(!sim.Path().isEmpty());
        const StationRun run = RunStation(
            {"write-key", "--port", sim.Path(), "--keys", keys, "--json", "--log", "/dev/full"});
        QCOMPARE(run.exit, 11);
        const std::vector<QJsonObject> results = Results(run.out);
        QCOMPARE(results.size(), size_t(1));
        QCOMPARE(results[0].value("code").toString(), QString("log_error"));
        QTest::qWait(200);
        QVERIFY2(sim.Output().contains("command 1") && !sim.Output().contains("command 3"),
                 qPrintable(sim.Output()));
    }

    void interrupted_data() {
        QTest::addColumn<int>("signal");
        QTest::newRow("SIGINT") << int(SIGINT);
        QTest::newRow("SIGTERM") << int(SIGTERM);
    }
    // A signal mid-upload ends the run cleanly: the upload stops with its result, a summary
    // follows, the port is released and the exit status is 12.
    void interrupted() {
        QFETCH(int, signal);
        const QString path = Fresh(".bin");
        QVERIFY(WriteFile(path, RandomImage(200000, 17)));
        // Paced: the upload takes half a minute, the signal comes after the first progress.
        SimProcess sim({"--image-out", Fresh(".received"), "--baud", "57600"});
        QVERIFY(!sim.Path().isEmpty());
        Station station({"upload", "--port", sim.Path(), "--json", path});
        const QDeadlineTimer deadline(SimWaitMs);
        QByteArray seen;
        while (!seen.contains("\"progress\"") && !deadline.hasExpired()) {
            station.waitForReadyRead(100);
            seen += station.readAllStandardOutput();
        }
        QVERIFY(seen.contains("\"progress\""));
        QElapsedTimer clock;
        clock.start();
        station.Signal(signal);
        StationRun run = station.Finish(SimWaitMs);
        run.out.prepend(seen);
        QCOMPARE(run.exit, 12);
        QVERIFY(clock.elapsed() < 5000);
        const std::vector<QJsonObject> results = Results(run.out);
        QCOMPARE(results.size(), size_t(1));
        QCOMPARE(results[0].value("code").toString(), QString("interrupted"));
        QCOMPARE(JsonLines(run.out).back().value("event").toString(), QString("summary"));
        // Released, no lock left behind: the next job opens the port (the device, still in its
        // boot loader, may not answer).
        const int next = RunStation({"read-id", "--port", sim.Path()}, FastTimers).exit;
        QVERIFY2(next == 0 || next == 4, qPrintable(QString::number(next)));
    }

    // Unattended: a run of three devices switched by the simulator; each recorded once, also
    // when the first comes back; SIGINT ends the run with a summary and exit 0.
    void loopRecordsEachDeviceOnce() {
        const QStringList ids{"3C00000000000000000000A3", "1A00000000000000000000B4",
                              "2B00000000000000000000C5"};
        SimProcess sim({"--devices", ids.join(',')});
        QVERIFY(!sim.Path().isEmpty());
        const QString workbook = Fresh(".xlsx");
        Station station({"record", "--loop", "--json", "--port", sim.Path(), "--workbook", workbook,
                         "--create"});
        QByteArray out;
        const auto resultsSoFar = [&] {
            station.waitForReadyRead(50);
            out += station.readAllStandardOutput();
            return int(out.count("\"event\":\"result\""));
        };
        for (int done = 1; done <= 3; ++done) {
            const QDeadlineTimer deadline(SimWaitMs);
            while (resultsSoFar() < done && !deadline.hasExpired()) {
            }
            QCOMPARE(resultsSoFar(), done);
            // The next device; after the last, the first again.
            ::kill(pid_t(sim.Process().processId()), SIGUSR1);
        }
        // Two and a half polls with the first device back on the line: nothing done twice.
        const QDeadlineTimer quiet(2500);
        while (!quiet.hasExpired())
            QCOMPARE(resultsSoFar(), 3);
        StationRun run = station.Interrupt(out, SimWaitMs);
        QCOMPARE(run.exit, 0);
        QStringList recorded;
        for (const QJsonObject &result : Results(run.out)) {
            QCOMPARE(result.value("code").toString(), QString("ok"));
            recorded << result.value("cpu_id").toString();
        }
        QCOMPARE(recorded, ids);
        const QJsonObject summary = JsonLines(run.out).back();
        QCOMPARE(summary.value("event").toString(), QString("summary"));
        QCOMPARE(summary.value("done").toInt(), 3);
        QCOMPARE(summary.value("failed").toInt(), 0);
        QVERIFY(summary.contains("per_hour"));
        if (openpyxl_) {
            QStringList sorted = ids;
            sorted.sort();
            QCOMPARE(WorkbookIds(workbook), sorted);
        }
    }

    // One CPU ID on two ports of one loop (a device moved, or a copy of its ID): each port
    // gives its result, the second a repeat, instead of one port staying silent.
    void loopSameDeviceOnTwoPorts() {
        SimProcess first({"--cpu-id", "5A00000000000000000000D6"});
        SimProcess second({"--cpu-id", "5A00000000000000000000D6"});
        QVERIFY(!first.Path().isEmpty() && !second.Path().isEmpty());
        const QString workbook = Fresh(".xlsx");
        Station station({"record", "--loop", "--json", "--port", first.Path(), "--port",
                         second.Path(), "--workbook", workbook, "--create"});
        QByteArray out;
        QVERIFY(WaitForResults(station, out, 2));
        StationRun run = station.Interrupt(out, SimWaitMs);
        QStringList codes;
        QStringList ports;
        for (const QJsonObject &result : Results(run.out)) {
            codes << result.value("code").toString();
            ports << result.value("port").toString();
        }
        codes.sort();
        QCOMPARE(codes, QStringList({"duplicate", "ok"}));
        QCOMPARE(QSet<QString>(ports.begin(), ports.end()).size(), 2);
    }

    // Unattended upload: the device answers in its application, gets the start byte and the
    // image once; left on the port afterwards, it is not uploaded to again.
    void loopUploadsToEachDeviceOnce() {
        const QString path = Fresh(".bin");
        const QByteArray image = RandomImage(20000, 23);
        QVERIFY(WriteFile(path, image));
        const QString received = Fresh(".received");
        SimProcess sim({"--image-out", received});
        QVERIFY(!sim.Path().isEmpty());
        Station station({"upload", "--loop", "--json", "--port", sim.Path(), path});
        QByteArray out;
        const auto resultsSoFar = [&] {
            station.waitForReadyRead(50);
            out += station.readAllStandardOutput();
            return int(out.count("\"event\":\"result\""));
        };
        const QDeadlineTimer deadline(SimWaitMs);
        while (resultsSoFar() < 1 && !deadline.hasExpired()) {
        }
        QCOMPARE(resultsSoFar(), 1);
        QVERIFY(WaitForImage(sim));
        QCOMPARE(ReadFile(received), image);
        // Two and a half polls with the same device on the line: no second upload.
        const QDeadlineTimer quiet(2500);
        while (!quiet.hasExpired())
            QCOMPARE(resultsSoFar(), 1);
        StationRun run = station.Interrupt(out, SimWaitMs);
        QCOMPARE(run.exit, 0);
        const std::vector<QJsonObject> results = Results(run.out);
        QCOMPARE(results.size(), size_t(1));
        QCOMPARE(results[0].value("code").toString(), QString("ok"));
        QCOMPARE(results[0].value("cpu_id").toString(), DefaultId);
        QCOMPARE(sim.Output().count("block 0:"), 1);
    }

    // A port that goes away (the adapter unplugged) is waited for and taken up again.
    void loopWaitsForPort() {
        const QString link = dir_.filePath("ttyLoop");
        auto first = std::make_unique<SimProcess>(
            QStringList{"--link", link, "--cpu-id", "3C00000000000000000000A3"});
        QVERIFY(!first->Path().isEmpty());
        Station station({"read-id", "--loop", "--json", "--port", link});
        QByteArray out;
        QVERIFY(WaitForResults(station, out, 1));
        // The link first: the terminal's number may soon belong to another suite's simulator.
        QFile::remove(link);
        first.reset();
        QTest::qWait(1500); // a poll or two with no port
        SimProcess second({"--link", link, "--cpu-id", "1A00000000000000000000B4"});
        QVERIFY(!second.Path().isEmpty());
        QVERIFY(WaitForResults(station, out, 2));
        station.Signal(SIGTERM);
        StationRun run = station.Finish(SimWaitMs);
        run.out.prepend(out);
        QCOMPARE(run.exit, 0);
        QStringList ids;
        for (const QJsonObject &result : Results(run.out))
            ids << result.value("cpu_id").toString();
        QCOMPARE(ids, (QStringList{"3C00000000000000000000A3", "1A00000000000000000000B4"}));
        // Said once while it is away (not at every poll), and once when it is back.
        const QString err = QString::fromUtf8(run.err);
        QCOMPARE(err.count("waiting for it"), 1);
        QVERIFY2(err.contains(QStringLiteral("%1: Port Error! no such port %1").arg(link)),
                 qPrintable(err));
        QCOMPARE(err.count(link + ": the port can be opened now"), 1);
    }

    // SIGTERM while the answers of many devices wait unread in their ports: every device that
    // answered gets its result (or an interrupted one naming it) before the program ends. The
    // moment is made, not waited for: the simulators answer a while after each request, the
    // station is held (SIGSTOP) once every device has its request, and the signal goes when
    // every answer sits in its port; then the station goes on. Held past its next poll, the
    // station finds the poll's timer due as well as the signal.
    void sigtermTakesTheAnswersThePortsHold_data() {
        QTest::addColumn<int>("replyMs");
        QTest::newRow("the signal before the next poll") << 400;
        QTest::newRow("held past the next poll") << 1300;
    }
    void sigtermTakesTheAnswersThePortsHold() {
        QFETCH(int, replyMs);
        constexpr int Ports = 16;
        constexpr int ReplyBytes = 21; // the answer to a read of a 12-byte CPU ID
        std::vector<std::unique_ptr<SimProcess>> sims;
        // The test's own handle on each terminal, to see what waits there; it reads nothing.
        std::vector<int> watched;
        const auto closeWatched = qScopeGuard([&] {
            for (const int fd : watched)
                ::close(fd);
        });
        QStringList args{"read-id", "--loop", "--json"};
        QMap<QString, QString> idOf; // by port
        for (int i = 0; i < Ports; ++i) {
            const QString id =
                QStringLiteral("5A00000000000000000000%1").arg(i, 2, 16, QChar(u'0')).toUpper();
            sims.push_back(std::make_unique<SimProcess>(
                QStringList{"--cpu-id", id, "--reply-ms", QString::number(replyMs)}));
            const QString path = sims.back()->Path();
            QVERIFY(!path.isEmpty());
            watched.push_back(::open(path.toLocal8Bit().constData(),
                                     O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
            QVERIFY(watched.back() >= 0);
            args << "--port" << path;
            idOf.insert(path, id);
        }
        Station station(args);
        const auto everySim = [&](const QString &said) {
            return std::all_of(sims.begin(), sims.end(),
                               [&](const auto &sim) { return sim->Output().contains(said); });
        };
        QTRY_VERIFY_WITH_TIMEOUT(everySim("command 1"), SimWaitMs);
        station.Signal(SIGSTOP);
        const auto everyAnswerWaits = [&] {
            return std::all_of(watched.begin(), watched.end(), [](int fd) {
                int waiting = 0;
                return ::ioctl(fd, FIONREAD, &waiting) == 0 && waiting >= ReplyBytes;
            });
        };
        QTRY_VERIFY2_WITH_TIMEOUT(everyAnswerWaits(),
                                  "an answer was read before the station was held", SimWaitMs);
        station.Signal(SIGTERM);
        station.Signal(SIGCONT);
        const StationRun run = station.Finish(SimWaitMs);
        QMap<QString, QString> said; // by port: the code of its result
        for (const QJsonObject &result : Results(run.out)) {
            const QString port = result.value("port").toString();
            QVERIFY2(!said.contains(port), qPrintable(port + " has two results"));
            QCOMPARE(result.value("cpu_id").toString(), idOf.value(port));
            said.insert(port, result.value("code").toString());
        }
        QCOMPARE(said.keys(), idOf.keys());
        for (const QString &code : said)
            QVERIFY2(code == "ok" || code == "interrupted", qPrintable(code));
        QCOMPARE(JsonLines(run.out).back().value("event").toString(), QString("summary"));
    }

    // The key written never shows in standard output, standard error or the log, in either
    // letter case, for people or scripts; the log holds its fingerprint.
    void keyNeverShown() {
        if (!openpyxl_)
            QSKIP("Debian's python3-openpyxl is needed to make the key workbook");
        const QString keys = Fresh(".xlsx");
        QVERIFY(MakeKeyWorkbook(keys, {DefaultId + "," + Key}));
        const QString log = Fresh(".log");
        QByteArray everything;
        for (const bool json : {false, true}) {
            SimProcess sim({});
            QVERIFY(!sim.Path().isEmpty());
            QStringList args{"write-key", "--port", sim.Path(), "--keys", keys, "--log", log};
            if (json)
                args << "--json";
            const StationRun run = RunStation(args);
            QCOMPARE(run.exit, 0);
            everything += run.out + run.err;
        }
        everything += ReadFile(log);
        for (const QString &text : {Key.toUpper(), Key.toLower()})
            QVERIFY2(!everything.contains(text.toLatin1()), "the key was printed");
        // Not even half of it.
        QVERIFY(!everything.toUpper().contains(Key.toUpper().left(32).toLatin1()));
        const QByteArray digest = QCryptographicHash::hash(QByteArray::fromHex(Key.toLatin1()),
                                                           QCryptographicHash::Sha256);
        for (const QJsonObject &line : JsonLines(ReadFile(log)))
            QCOMPARE(line.value("key_fingerprint").toString(),
                     QString::fromLatin1(digest.toHex().left(16)));
    }

    // Three ports record into one workbook at once: every ID there, sorted, as another
    // program reads it.
    void parallelRecord() {
        if (!openpyxl_)
            QSKIP("Debian's python3-openpyxl is needed to read the workbook back");
        const QStringList ids{"3C00000000000000000000A3", "1A00000000000000000000B4",
                              "2B00000000000000000000C5"};
        std::vector<std::unique_ptr<SimProcess>> sims;
        QStringList args{"record", "--json", "--workbook", Fresh(".xlsx"), "--create"};
        const QString workbook = args.at(3);
        for (const QString &id : ids) {
            sims.push_back(std::make_unique<SimProcess>(QStringList{"--cpu-id", id}));
            QVERIFY(!sims.back()->Path().isEmpty());
            args << "--port" << sims.back()->Path();
        }
        const StationRun run = RunStation(args);
        QCOMPARE(run.exit, 0);
        const std::vector<QJsonObject> results = Results(run.out);
        QCOMPARE(results.size(), size_t(3));
        for (const QJsonObject &result : results)
            QCOMPARE(result.value("code").toString(), QString("ok"));
        QStringList sorted = ids;
        sorted.sort();
        QCOMPARE(WorkbookIds(workbook), sorted);
    }

    void parallelUpload_data() {
        QTest::addColumn<QString>("pace");
        QTest::newRow("standard pace") << "standard";
        QTest::newRow("fast pace") << "fast";
    }

    // Three uploads at once arrive byte for byte; progress comes per port, a few a second.
    void parallelUpload() {
        QFETCH(QString, pace);
        const QByteArray image = RandomImage(60000, 11);
        const QString path = Fresh(".bin");
        QVERIFY(WriteFile(path, image));
        std::vector<std::unique_ptr<SimProcess>> sims;
        QStringList received;
        QStringList args{"upload", "--json", "--pace", pace, "--baud", "460800", path};
        for (int i = 0; i < 3; ++i) {
            received << Fresh(".received");
            sims.push_back(std::make_unique<SimProcess>(
                QStringList{"--image-out", received.last(), "--baud", "460800"}));
            QVERIFY(!sims.back()->Path().isEmpty());
            args << "--port" << sims.back()->Path();
        }
        const StationRun run = RunStation(args);
        QCOMPARE(run.exit, 0);
        for (int i = 0; i < 3; ++i) {
            QVERIFY(WaitForImage(*sims[i]));
            QCOMPARE(ReadFile(received[i]), image);
        }
        std::map<QString, std::vector<QJsonObject>> progress;
        for (const QJsonObject &line : JsonLines(run.out))
            if (line.value("event").toString() == "progress")
                progress[line.value("port").toString()].push_back(line);
        const std::vector<QJsonObject> results = Results(run.out);
        QCOMPARE(results.size(), size_t(3));
        for (const QJsonObject &result : results) {
            QCOMPARE(result.value("code").toString(), QString("ok"));
            const auto &events = progress[result.value("port").toString()];
            QVERIFY(!events.empty());
            // At most one every 250 ms, and the last one complete.
            QVERIFY2(qint64(events.size()) <= result.value("duration_ms").toInteger() / 250 + 2,
                     qPrintable(QString::number(events.size())));
            QCOMPARE(events.back().value("bytes_sent").toInteger(), image.size());
            QCOMPARE(events.back().value("total").toInteger(), image.size());
            QCOMPARE(events.back().value("percent").toInt(), 100);
        }
    }

    // One simulator goes away mid-upload (an unplugged adapter): that port ends with
    // port_error, the others finish, and the exit status is 1.
    void portLostMidJob() {
        const QByteArray image = RandomImage(40000, 13);
        const QString path = Fresh(".bin");
        QVERIFY(WriteFile(path, image));
        std::vector<std::unique_ptr<SimProcess>> sims;
        QStringList received;
        QStringList args{"upload", "--json", path};
        for (int i = 0; i < 3; ++i) {
            received << Fresh(".received");
            QStringList options{"--image-out", received.last()};
            // The one that goes away is reached by a link that goes with it: its terminal's
            // number may soon belong to a simulator of another suite.
            if (i == 1)
                options << "--go-away-after"
                        << "10"
                        << "--link" << dir_.filePath("ttyGone");
            sims.push_back(std::make_unique<SimProcess>(options));
            QVERIFY(!sims.back()->Path().isEmpty());
            args << "--port" << (i == 1 ? dir_.filePath("ttyGone") : sims.back()->Path());
        }
        const StationRun run = RunStation(args);
        QCOMPARE(run.exit, 1);
        std::map<QString, QString> codes;
        for (const QJsonObject &result : Results(run.out))
            codes[result.value("port").toString()] = result.value("code").toString();
        QCOMPARE(codes[sims[0]->Path()], QString("ok"));
        QCOMPARE(codes[dir_.filePath("ttyGone")], QString("port_error"));
        QCOMPARE(codes[sims[2]->Path()], QString("ok"));
        for (int i : {0, 2}) {
            QVERIFY(WaitForImage(*sims[i]));
            QCOMPARE(ReadFile(received[i]), image);
        }
        const QJsonObject summary = JsonLines(run.out).back();
        QCOMPARE(summary.value("done").toInt(), 2);
        QCOMPARE(summary.value("failed").toInt(), 1);
    }
};

QTEST_GUILESS_MAIN(TestStationJobs)
#include "tst_station_jobs.moc"
