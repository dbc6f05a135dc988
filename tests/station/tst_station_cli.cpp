// kestrane-station's command line itself: the help and the exit statuses it lists, one form
// of usage error for every job, and a standard output that its reader closed mid-run.

#include "tests/common/sim_harness.h"
#include "tests/common/test_files.h"
#include "tests/station/station_run.h"

#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include <fcntl.h>
#include <poll.h>

using namespace kestrane::test;

namespace {

const QStringList Jobs{"ports",
                       "doctor",
                       "read-id",
                       "record",
                       "write-key",
                       "upload",
                       "ledger init",
                       "ledger import-ids",
                       "ledger import-keys",
                       "ledger export",
                       "ledger report",
                       "ledger dashboard"};

// Both ends of a pipe, closed when the object goes.
struct Pipe {
    int fds[2] = {-1, -1};
    Pipe() { [[maybe_unused]] const int ok = ::pipe2(fds, O_CLOEXEC); }
    ~Pipe() {
        CloseRead();
        CloseWrite();
    }
    void CloseRead() { Close(fds[0]); }
    void CloseWrite() { Close(fds[1]); }
    static void Close(int &fd) {
        if (fd >= 0)
            ::close(fd);
        fd = -1;
    }
    // Reads until a whole line holding marker has come, or SimWaitMs have passed.
    QByteArray ReadPast(const QByteArray &marker) const {
        QByteArray bytes;
        const QDeadlineTimer deadline(SimWaitMs);
        while (!(bytes.contains(marker) && bytes.endsWith('\n')) && !deadline.hasExpired()) {
            pollfd pfd{fds[0], POLLIN, 0};
            if (::poll(&pfd, 1, int(deadline.remainingTime())) <= 0)
                continue;
            char buffer[256];
            const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
            if (n <= 0)
                break;
            bytes.append(buffer, n);
        }
        return bytes;
    }
};

} // namespace

class TestStationCli : public QObject {
    Q_OBJECT

    QTemporaryDir dir_;

private slots:
    // Restated from the exit-code table of docs/station.md: scripts branch on these numbers and
    // words.
    void helpListsEveryExitStatus_data() {
        QTest::addColumn<int>("exit");
        QTest::addColumn<QString>("codes");
        QTest::newRow("0") << 0 << "ok:";
        QTest::newRow("1") << 1 << "several ports";
        QTest::newRow("2") << 2 << "usage:";
        QTest::newRow("3") << 3 << "port_error:";
        QTest::newRow("4") << 4 << "timeout:";
        QTest::newRow("5") << 5 << "duplicate:";
        QTest::newRow("6") << 6 << "no_key or key_format:";
        QTest::newRow("7") << 7 << "key_mismatch or device_refused:";
        QTest::newRow("8") << 8 << "upload_failed:";
        QTest::newRow("9") << 9 << "workbook_error:";
        QTest::newRow("10") << 10 << "ledger_error:";
        QTest::newRow("11") << 11 << "log_error:";
        QTest::newRow("12") << 12 << "interrupted:";
        QTest::newRow("13") << 13 << "blocked:";
        QTest::newRow("14") << 14 << "output_error:";
        QTest::newRow("15") << 15 << "key_refused:";
        QTest::newRow("16") << 16 << "kek_error:";
        QTest::newRow("17") << 17 << "listen_error:";
    }
    void helpListsEveryExitStatus() {
        QFETCH(int, exit);
        QFETCH(QString, codes);
        const StationRun run = RunStation({"--help"});
        QCOMPARE(run.exit, 0);
        const QRegularExpression line(
            QStringLiteral("\n *%1  %2 ?\\S").arg(exit).arg(QRegularExpression::escape(codes)));
        QVERIFY2(QString::fromUtf8(run.out).contains(line), run.out.constData());
    }

    void everyJobHasItsHelp_data() {
        QTest::addColumn<QStringList>("job");
        for (const QString &job : Jobs)
            QTest::addRow("%s", qPrintable(job)) << job.split(u' ');
    }

    // Every job of the top-level help has its own help, which lists its exit statuses and
    // every option the job list shows it with.
    void everyJobHasItsHelp() {
        QFETCH(QStringList, job);
        const QString top = QString::fromUtf8(RunStation({"--help"}).out);
        const qsizetype at = top.indexOf("\n  " + job.join(u' ') + u' ');
        QVERIFY(at >= 0);
        const StationRun run = RunStation(job + QStringList{"--help"});
        QCOMPARE(run.exit, 0);
        QVERIFY2(run.out.startsWith("Usage: kestrane-station " + job.join(u' ').toUtf8()),
                 run.out.constData());
        QVERIFY(run.out.contains("\nExit status:\n   0  ok:"));
        QVERIFY(run.out.contains("\n   2  usage:"));
        // The job's line in the list, and the line of what it needs below it.
        const QStringList listed = top.mid(at + 1).section(u'\n', 0, 1).split(u'\n');
        const QString synopsis = listed.value(1).startsWith(QString(22, u' ')) ? listed[1] : "";
        const QString help = QString::fromUtf8(run.out);
        const QString options =
            help.section(QStringLiteral("\nOptions:\n"), 1).section("\n\n", 0, 0);
        for (const QRegularExpressionMatch &name :
             QRegularExpression(QStringLiteral("--[a-z-]+")).globalMatch(synopsis))
            QVERIFY2(options.contains(QRegularExpression("(^|, |  )" + name.captured() + "( |$)",
                                                         QRegularExpression::MultilineOption)),
                     qPrintable(name.captured() + " of " + synopsis + "\n" + help));
    }

    void usageErrorHasOneForm_data() {
        QTest::addColumn<QStringList>("job");
        QTest::addColumn<bool>("json");
        QTest::addColumn<QString>("option");
        // --help-all is Qt's, which the station does not offer: refused like any unknown
        // option, never accepted and then ignored while the job runs.
        for (const QString &job : Jobs)
            for (const bool json : {false, true})
                for (const char *option : {"--no-such-option", "--help-all"})
                    QTest::addRow("%s %s%s", qPrintable(job), option, json ? ", JSON" : "")
                        << job.split(u' ') << json << QString(option);
    }

    // An option no job knows: the same form for every job, exit 2, nothing on standard output.
    void usageErrorHasOneForm() {
        QFETCH(QStringList, job);
        QFETCH(bool, json);
        QFETCH(QString, option);
        const QString name = job.join(u' ');
        QStringList args = job + QStringList{option};
        if (json)
            args << "--json";
        const StationRun run = RunStation(args);
        QCOMPARE(run.exit, 2);
        QCOMPARE(run.out, QByteArray());
        if (json) {
            const std::vector<QJsonObject> errors = JsonLines(run.err);
            QCOMPARE(errors.size(), size_t(1));
            QCOMPARE(errors[0].value("event").toString(), QString("error"));
            QCOMPARE(errors[0].value("code").toString(), QString("usage"));
            QCOMPARE(errors[0].value("job").toString(), name);
            QVERIFY(errors[0].value("message").toString().contains(option.mid(2)));
            return;
        }
        const QStringList lines = QString::fromUtf8(run.err).split(u'\n');
        QCOMPARE(lines.size(), 3);
        QVERIFY2(lines[0].startsWith("kestrane-station " + name + ": ") &&
                     lines[0].contains(option.mid(2)),
                 run.err.constData());
        QCOMPARE(lines[1], "Try 'kestrane-station " + name + " --help'.");
        QCOMPARE(lines[2], QString());
    }

    void didYouMean_data() {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<QString>("message"); // the whole of it, or a part after "..."
        QTest::newRow("a job") << QStringList{"recrod", "--port", "x"}
                               << "unknown job recrod (word 1 of the command line); did you "
                                  "mean record?";
        QTest::newRow("a prefix") << QStringList{"wri"} << "...; did you mean write-key?";
        QTest::newRow("a ledger action")
            << QStringList{"ledger", "inti", "--ledger", "x"}
            << "unknown ledger action inti (word 2 of the command line); did you mean init?";
        QTest::newRow("an option of the job") << QStringList{"record", "--prot", "x"}
                                              << "Unknown option 'prot'; did you mean --port?";
        QTest::newRow("an option of another job")
            << QStringList{"upload", "--workbok", "x"} << "Unknown option 'workbok'.";
        QTest::newRow("nothing near")
            << QStringList{"frobnicate"} << "unknown job frobnicate (word 1 of the command line)";
        QTest::newRow("a word that may hold a password")
            << QStringList{"record=hunter2"}
            << "unknown job (word 1 of the command line) not shown: it may hold a password; "
               "give a connection text whole as one --ledger value";
    }

    // A mistyped job, ledger action or option: the usage error names what was probably meant
    // (only among what that job takes), never guessing at a word that may be a secret.
    void didYouMean() {
        QFETCH(QStringList, args);
        QFETCH(QString, message);
        const StationRun run = RunStation(args + QStringList{"--json"});
        QCOMPARE(run.exit, 2);
        const std::vector<QJsonObject> errors = JsonLines(run.err);
        QCOMPARE(errors.size(), size_t(1));
        const QString said = errors[0].value("message").toString();
        if (message.startsWith("..."))
            QVERIFY2(said.endsWith(message.mid(3)), qPrintable(said));
        else
            QCOMPARE(said, message);
    }

    // The short options: -p for --port, -b for --baud, also in the help.
    void shortOptions() {
        const StationRun help = RunStation({"upload", "--help"});
        QVERIFY2(help.out.contains("\n  -p, --port <P>") && help.out.contains("\n  -b, --baud <N>"),
                 help.out.constData());
        const StationRun run = RunStation({"read-id", "-p", dir_.filePath("none"), "-b", "0"});
        QCOMPARE(run.exit, 2);
        QVERIFY2(run.err.contains("--baud needs a positive number"), run.err.constData());
    }

    void fixtureSlots_data() {
        QTest::addColumn<QStringList>("args");    // after read-id; %1: a folder of no ports
        QTest::addColumn<QByteArray>("slotFile"); // %1/fixture.slots, written when not empty
        // Good input: each result's "PORT SLOT" ("-" for none), in the order of the results'
        // ports; bad input: what the usage error says (a part of it).
        QTest::addColumn<QStringList>("results");
        QTest::addColumn<QString>("usage");
        const QString name32 = "A.b_c-9" + QString(25, u'x');
        const QByteArray none;
        QTest::newRow("--slot") << QStringList{"--slot", "left=%1/a"} << none
                                << QStringList{"%1/a left"} << "";
        QTest::newRow("blanks around name and path")
            << QStringList{"--slot", " left =  %1/a "} << none << QStringList{"%1/a left"} << "";
        QTest::newRow("a name of 32, every kind of character")
            << QStringList{"--slot", name32 + "=%1/a"} << none << QStringList{"%1/a " + name32}
            << "";
        QTest::newRow("a slot file, comments, blank lines, CR LF")
            << QStringList{"--slots", "%1/fixture.slots"}
            << QByteArray("# fixture 3\n\n  right = %1/b\r\n   # left=%1/x\n\t\nleft=%1/a\n")
            << QStringList{"%1/a left", "%1/b right"} << "";
        QTest::newRow("a --port of a slot's path is that slot")
            << QStringList{"--slot", "left=%1/a", "--port", "%1/b", "--port", "%1/a"} << none
            << QStringList{"%1/a left", "%1/b -"} << "";
        QTest::newRow("a slot file and --slot")
            << QStringList{"--slots", "%1/fixture.slots", "--slot", "mid=%1/c"}
            << QByteArray("left=%1/a\n") << QStringList{"%1/a left", "%1/c mid"} << "";

        QTest::newRow("no =") << QStringList{"--slot", "%1/a"} << none << QStringList()
                              << "--slot %1/a: no \"=\" between the slot's name and its port";
        QTest::newRow("no name") << QStringList{"--slot", " =%1/a"} << none << QStringList()
                                 << "--slot  =%1/a: no slot name before \"=\"";
        QTest::newRow("a blank in the name")
            << QStringList{"--slot", "left slot=%1/a"} << none << QStringList()
            << "the slot name \"left slot\" is not 1 to 32 of the characters";
        QTest::newRow("a name of 33") << QStringList{"--slot", name32 + "y=%1/a"} << none
                                      << QStringList() << "is not 1 to 32 of the characters";
        QTest::newRow("a letter beyond ASCII")
            << QStringList{"--slot", "links-\u00fc=%1/a"} << none << QStringList()
            << "is not 1 to 32 of the characters";
        QTest::newRow("no path") << QStringList{"--slot", "left= "} << none << QStringList()
                                 << "--slot left= : slot left has no port after \"=\"";
        QTest::newRow("a name twice")
            << QStringList{"--slot", "left=%1/a", "--slot", "left=%1/b"} << none << QStringList()
            << "--slot left=%1/b: slot left is given twice (also at --slot left=%1/a)";
        QTest::newRow("a path under two names")
            << QStringList{"--slot", "left=%1/a", "--slot", "right=%1/a"} << none << QStringList()
            << "--slot right=%1/a: the port %1/a is given to two slots, right and left (at "
               "--slot left=%1/a)";
        QTest::newRow("a bad line of the slot file")
            << QStringList{"--slots", "%1/fixture.slots"}
            << QByteArray("# fixture 3\n\nleft=%1/a\nright %1/b\n") << QStringList()
            << "the slot file %1/fixture.slots, line 4: no \"=\"";
        QTest::newRow("a name of the file again on the command line")
            << QStringList{"--slots", "%1/fixture.slots", "--slot", "left=%1/b"}
            << QByteArray("left=%1/a\n") << QStringList()
            << "--slot left=%1/b: slot left is given twice (also at the slot file "
               "%1/fixture.slots, line 1)";
        QTest::newRow("no slot file")
            << QStringList{"--slots", "%1/none.slots"} << none << QStringList()
            << "the slot file %1/none.slots does not exist";
        QTest::newRow("a folder for the slot file")
            << QStringList{"--slots", "%1"} << none << QStringList()
            << "the slot file %1 is a folder";
        QTest::newRow("a slot file of comments only")
            << QStringList{"--slots", "%1/fixture.slots"} << QByteArray("# none yet\n")
            << QStringList() << "give at least one --port or --slot";
    }

    // Slots name the ports of a run: each adds its port as --port would, once, and its results
    // carry its name; bad input is a usage error that says what and where, and nothing runs.
    void fixtureSlots() {
        QFETCH(QStringList, args);
        QFETCH(QByteArray, slotFile);
        QFETCH(QStringList, results);
        QFETCH(QString, usage);
        const QTemporaryDir folder;
        QVERIFY(folder.isValid());
        if (!slotFile.isEmpty())
            QVERIFY(WriteFile(folder.filePath("fixture.slots"),
                              slotFile.replace("%1", QFile::encodeName(folder.path()))));
        args.replaceInStrings("%1", folder.path());
        const StationRun run = RunStation(QStringList{"read-id", "--json"} + args);
        if (!usage.isEmpty()) {
            QCOMPARE(run.exit, 2);
            QCOMPARE(run.out, QByteArray());
            const std::vector<QJsonObject> errors = JsonLines(run.err);
            QCOMPARE(errors.size(), size_t(1));
            QCOMPARE(errors[0].value("code").toString(), QString("usage"));
            const QString message = errors[0].value("message").toString();
            QVERIFY2(message.contains(usage.replace("%1", folder.path())), qPrintable(message));
            return;
        }
        // No such ports: each ends at once with port_error, which is all this needs.
        QCOMPARE(run.exit, results.size() == 1 ? 3 : 1);
        QStringList seen;
        for (const QJsonObject &result : Results(run.out))
            seen << result.value("port").toString() + " " + result.value("slot").toString("-");
        seen.sort();
        QCOMPARE(seen, results.replaceInStrings("%1", folder.path()));
    }

    void closedOutput_data() {
        QTest::addColumn<bool>("json");
        QTest::newRow("for people") << false;
        QTest::newRow("JSON Lines") << true;
    }

    // A supervisor that reads the first line and closes the pipe: the station does not die of
    // SIGPIPE; the device on the port when it happened still gets its job, every result is in
    // the log whole, the log says standard output was lost, and the exit status is 14.
    void closedOutput() {
        QFETCH(bool, json);
        const QStringList ids{"3C00000000000000000000A3", "1A00000000000000000000B4"};
        SimProcess sim({"--devices", ids.join(u',')});
        QVERIFY(!sim.Path().isEmpty());
        const QString log = dir_.filePath(json ? "json.log" : "people.log");
        QStringList args{"read-id", "--loop", "--port", sim.Path(), "--log", log};
        if (json)
            args << "--json";
        Pipe pipe;
        QVERIFY(pipe.fds[0] >= 0);
        Station station(args, {}, pipe.fds[1]);
        QVERIFY(station.waitForStarted(SimWaitMs));
        pipe.CloseWrite();
        QVERIFY(pipe.ReadPast(json ? "\"event\":\"result\"" : " read-id ok ")
                    .contains(ids[0].toLatin1()));
        pipe.CloseRead();
        // The next device: its first line finds the pipe closed.
        ::kill(pid_t(sim.Process().processId()), SIGUSR1);
        const StationRun run = station.Finish(SimWaitMs);
        QCOMPARE(station.exitStatus(), QProcess::NormalExit);
        QCOMPARE(run.exit, 14);
        QVERIFY2(run.err.contains("its reader closed it"), run.err.constData());

        const QByteArray text = ReadFile(log);
        QVERIFY(text.endsWith('\n'));
        const std::vector<QJsonObject> lines = JsonLines(text);
        QCOMPARE(lines.size(), size_t(3));
        QStringList results;
        QStringList errors;
        for (const QJsonObject &line : lines) {
            if (line.value("event").toString() == "result")
                results << line.value("cpu_id").toString() + " " + line.value("code").toString();
            if (line.value("event").toString() == "error")
                errors << line.value("code").toString();
        }
        QCOMPARE(results, (QStringList{ids[0] + " ok", ids[1] + " ok"}));
        QCOMPARE(errors, QStringList{"output_error"});
    }
};

QTEST_GUILESS_MAIN(TestStationCli)
#include "tst_station_cli.moc"
