// The station's command line without a device: exit codes, the progress line at any width,
// "did you mean", the result line's columns, what reaches a terminal, and the events' schema
// with the checker that holds the tests to it.

#include "custody/custody_error.h"
#include "ledger/ledger_error.h"
#include "seams/comm.h"
#include "station/cli/exit_codes.h"
#include "station/cli/near_names.h"
#include "station/cli/output.h"
#include "station/cli/printable.h"
#include "station/cli/progress_line.h"
#include "station/cli/result_codes.h"
#include "station/cli/thrown_code.h"
#include "tests/common/json_schema.h"
#include "tests/common/test_files.h"
#include "workbook/workbook_error.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <optional>
#include <stdexcept>

using namespace kestrane;
using namespace kestrane::station;

// QTest::addColumn and QFETCH pass values through Qt's meta-type system, which has to know these
// two types. The macro specialises a global template, so it stands outside every namespace and
// ahead of the first column that uses the type.
Q_DECLARE_METATYPE(kestrane::station::ResultCode)
Q_DECLARE_METATYPE(std::function<void()>)

namespace {

const QString ShortPort = QStringLiteral("/dev/ttyUSB%1");
const QString LongPort =
    QStringLiteral("/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A10K12%1-if00-port0");

// The percents double as identities for progressLine. Since 101 is prime, (i * 37) % 101 gives a
// different value from 0 to 100 for each i below 101: 0, 37, 74, 10, 47, 84 for the first six. A
// formula that repeats a value would let that test match an entry to another port.
std::vector<PortPercent> PortsAt(const QString &pattern, int count) {
    std::vector<PortPercent> ports;
    for (int i = 0; i < count; ++i)
        ports.push_back({pattern.arg(i), (i * 37) % 101});
    return ports;
}

// Loads the schema on first use and keeps it for the whole run. A failed load is not reported
// here; printedEventsFollowTheSchema looks at Error() before it relies on the schema.
const test::JsonSchema &Schema() {
    static const test::JsonSchema schema =
        test::JsonSchema::Load(QStringLiteral(KESTRANE_EVENT_SCHEMA));
    return schema;
}

// The 125 ms are there so that a time printed without its fraction, or with it cut short, no
// longer equals 09:30:00.125Z.
const QDateTime ReportedAt(QDate(2024, 5, 1), QTime(9, 30, 0, 125), Qt::UTC);

// A result as the station reports it, for the schema and the columns.
JobResult Reported(const QString &cpuId, const QString &code, const QString &message) {
    // The fields are filled by position, so their order has to follow JobResult. The code goes in
    // as a word and passes through ResultCodeOf, so a word the table does not know becomes a port
    // error here too. The 1234 comes out as 1234ms in the result lines.
    return {"/dev/ttyUSB1", "read-id", ResultCodeOf(code), message, cpuId,
            1234,           {},        Outcome::None,      {}};
}

} // namespace

// Each slot ending in _data fills a table, and QTest runs the slot of the same name once for every
// row of it; slots without a table run once. What the tests share is constant: the port patterns,
// the report time and the loaded schema.
class TestStationCliParts : public QObject {
    Q_OBJECT

private slots:
    void exitCodes_data() {
        QTest::addColumn<QString>("code");
        QTest::addColumn<int>("exit");
        QTest::newRow("ok") << "ok" << 0;
        QTest::newRow("port_error") << "port_error" << 3;
        QTest::newRow("timeout") << "timeout" << 4;
        QTest::newRow("duplicate") << "duplicate" << 5;
        QTest::newRow("no_key") << "no_key" << 6;
        QTest::newRow("key_format") << "key_format" << 6;
        QTest::newRow("key_mismatch") << "key_mismatch" << 7;
        QTest::newRow("device_refused") << "device_refused" << 7;
        QTest::newRow("upload_failed") << "upload_failed" << 8;
        QTest::newRow("workbook_error") << "workbook_error" << 9;
        QTest::newRow("log_error") << "log_error" << 11;
        QTest::newRow("interrupted") << "interrupted" << 12;
        // Never success for a word the table does not know.
        QTest::newRow("unknown") << "something_new" << 3;
    }
    // Goes from word to code to exit status, so a row fails when either step changes. Statuses 6
    // and 7 each stand for two codes, which is why a script that must tell those apart needs the
    // word.
    void exitCodes() {
        QFETCH(QString, code);
        QFETCH(int, exit);
        QCOMPARE(int(ExitCodeFor(ResultCodeOf(code))), exit);
    }

    // Every code's word and exit status, and the word back to the code: scripts branch on both.
    void vocabulary_data() {
        QTest::addColumn<ResultCode>("code");
        QTest::addColumn<QString>("word");
        QTest::addColumn<int>("exit");
        using enum ResultCode;
        QTest::newRow("ok") << Ok << "ok" << 0;
        QTest::newRow("port_error") << PortError << "port_error" << 3;
        QTest::newRow("timeout") << Timeout << "timeout" << 4;
        QTest::newRow("duplicate") << Duplicate << "duplicate" << 5;
        QTest::newRow("no_key") << NoKey << "no_key" << 6;
        QTest::newRow("key_format") << KeyFormat << "key_format" << 6;
        QTest::newRow("key_mismatch") << KeyMismatch << "key_mismatch" << 7;
        QTest::newRow("device_refused") << DeviceRefused << "device_refused" << 7;
        QTest::newRow("upload_failed") << UploadFailed << "upload_failed" << 8;
        QTest::newRow("workbook_error") << WorkbookError << "workbook_error" << 9;
        QTest::newRow("ledger_error") << LedgerError << "ledger_error" << 10;
        QTest::newRow("log_error") << LogError << "log_error" << 11;
        QTest::newRow("interrupted") << Interrupted << "interrupted" << 12;
        QTest::newRow("output_error") << OutputError << "output_error" << 14;
        QTest::newRow("key_refused") << KeyRefused << "key_refused" << 15;
        QTest::newRow("kek_error") << KekError << "kek_error" << 16;
        QTest::newRow("usage") << Usage << "usage" << 2;
        QTest::newRow("blocked") << Blocked << "blocked" << 13;
        QTest::newRow("listen_error") << ListenError << "listen_error" << 17;
    }
    void vocabulary() {
        QFETCH(ResultCode, code);
        QFETCH(QString, word);
        QFETCH(int, exit);
        QCOMPARE(Word(code), word);
        QCOMPARE(int(ExitCodeFor(code)), exit);
        // The way back from word to code is checked as well, because Reported depends on it: the
        // JSON object below is built from the word, not from the enumerator.
        QCOMPARE(ResultCodeOf(word), code);
        const JobResult result = Reported("1A2B", word, "message");
        QCOMPARE(ResultObject(result, "line-1", {}).value("code").toString(), word);
        QCOMPARE(ResultObject(result, "line-1", {}).value("ok").toBool(), code == ResultCode::Ok);
    }

    // Each entry of the table once, its word its own; a word the table does not know, or
    // spelled otherwise, is a port error and never success.
    void vocabularyHasNoStrayWord() {
        QSet<QString> words;
        for (const ResultCodeEntry &entry : ResultCodeTable()) {
            // The round trip catches two entries that share a word, since a word can lead back to
            // just one code. The set below then names the repeated word in its failure message.
            QCOMPARE(ResultCodeOf(Word(entry.code)), entry.code);
            QVERIFY2(!words.contains(entry.word), entry.word);
            words.insert(entry.word);
            // At least eleven characters, so an empty or one-word stub of a meaning fails.
            QVERIFY2(QString::fromLatin1(entry.meaning).size() > 10, entry.word);
        }
        // The near misses pin the lookup as exact: no folding of case, no trimming of blanks, no
        // matching by prefix. Each of them ends as exit status 3.
        for (const QString &stray :
             QStringList{"", "OK", "Ok", "ok ", "something_new", "timeouts"}) {
            QCOMPARE(ResultCodeOf(stray), ResultCode::PortError);
            QCOMPARE(int(ExitCodeFor(ResultCodeOf(stray))), int(ExitPortError));
        }
    }

    // What a job threw, by its type (and a ledger error's kind), is the code it ends with;
    // an exception of no known type is left to the caller, which knows what it ran.
    void thrownErrors_data() {
        QTest::addColumn<std::function<void()>>("thrower");
        QTest::addColumn<int>("code"); // -1: no code of its own
        using enum ResultCode;
        using LedgerKind = ledger::LedgerError::Kind;
        // The kind is captured by value, because the returned function is stored in the table and
        // runs after this data slot has returned. The exception type is written with its
        // namespace, since the using enum above makes plain LedgerError the result code.
        const auto ledgerError = [](LedgerKind kind) {
            return std::function<void()>([kind] { throw ledger::LedgerError("ledger", kind); });
        };
        QTest::newRow("port") << std::function<void()>([] { throw CommError("gone"); })
                              << int(PortError);
        QTest::newRow("bit rate") << std::function<void()>([] {
            throw BaudRateError("no such rate", 7);
        }) << int(PortError);
        QTest::newRow("ledger unreachable")
            << ledgerError(LedgerKind::Unreachable) << int(LedgerError);
        QTest::newRow("ledger schema") << ledgerError(LedgerKind::Schema) << int(LedgerError);
        QTest::newRow("ledger refused") << ledgerError(LedgerKind::Refused) << int(LedgerError);
        // A ledger error does not always end as ledger_error: these two kinds have codes of their
        // own, so the exit status is 15 or 16 instead of 10.
        QTest::newRow("key not released") << ledgerError(LedgerKind::KeyRefused) << int(KeyRefused);
        QTest::newRow("ledger's keys not ours") << ledgerError(LedgerKind::Kek) << int(KekError);
        QTest::newRow("token") << std::function<void()>([] {
            throw custody::CustodyError("pin", custody::CustodyError::Kind::PinIncorrect);
        }) << int(KekError);
        QTest::newRow("not wrapped") << std::function<void()>([] {
            throw custody::CustodyError("blob", custody::CustodyError::Kind::NotWrapped);
        }) << int(KekError);
        // Without the namespace, WorkbookError would name the enumerator brought in by using enum
        // and not the exception type.
        QTest::newRow("workbook") << std::function<void()>([] {
            throw kestrane::WorkbookError("ids.xlsx", "locked");
        }) << int(WorkbookError);
        QTest::newRow("workbook writer")
            << std::function<void()>([] { throw WriterStartError("ids.xlsx", "no scratch file"); })
            << int(WorkbookError);
        QTest::newRow("anything else")
            << std::function<void()>([] { throw std::runtime_error("what"); }) << -1;
    }
    void thrownErrors() {
        QFETCH(std::function<void()>, thrower);
        QFETCH(int, code);
        try {
            thrower();
            // Reached only if the thrower returns normally; without it such a row would pass with
            // nothing checked.
            QFAIL("nothing was thrown");
        } catch (const std::exception &error) {
            // The exception is caught by reference, so it keeps the type it was thrown with, which
            // ThrownCode needs to tell one from another.
            const std::optional<ResultCode> thrown = ThrownCode(error);
            // Comes before the cast below: a mismatch ends the test here, so the cast sees only
            // codes of zero or more and never the -1 of "anything else".
            QCOMPARE(thrown.has_value(), code >= 0);
            if (thrown)
                QCOMPARE(*thrown, ResultCode(code));
        }
    }

    // The events' schema lists the words of the table, each where the table says it is carried:
    // a code added to one and not the other fails here.
    void schemaEnumerationsAreTheTable_data() {
        QTest::addColumn<QStringList>("path"); // to the enumeration, from the schema's $defs
        QTest::addColumn<int>("carriedBy");
        QTest::newRow("result") << QStringList{"result_code", "enum"} << int(InResult);
        QTest::newRow("error") << QStringList{"error", "properties", "code", "enum"}
                               << int(InError);
        QTest::newRow("doctor") << QStringList{"summary_doctor", "properties", "code", "enum"}
                                << int(InDoctor);
    }
    void schemaEnumerationsAreTheTable() {
        QFETCH(QStringList, path);
        QFETCH(int, carriedBy);
        QJsonValue at =
            QJsonDocument::fromJson(test::ReadFile(KESTRANE_EVENT_SCHEMA)).object().value("$defs");
        // A key that does not exist gives an undefined value, and toObject() turns that into an
        // empty object. A wrong path therefore ends in an empty list and shows up in the final
        // comparison, not as a crash.
        for (const QString &key : path)
            at = at.toObject().value(key);
        QStringList listed;
        for (const QJsonValue &word : at.toArray())
            listed << word.toString();
        QStringList table;
        // carriedBy is a set of bits, so one code may belong to several of the three enumerations.
        // The mask picks those of the row under test.
        for (const ResultCodeEntry &entry : ResultCodeTable())
            if (entry.carriedBy & unsigned(carriedBy))
                table << Word(entry.code);
        // Sorting makes the order of schema and table irrelevant, while a word listed twice on one
        // side still makes the two differ. Joined into one string, both full lists appear in the
        // failure message.
        listed.sort();
        table.sort();
        QCOMPARE(listed.join(u' '), table.join(u' '));
    }

    void progressLine_data() {
        QTest::addColumn<QString>("pattern");
        QTest::addColumn<int>("ports");
        QTest::addColumn<int>("width");
        // Three widths, eight port counts and two name patterns make 48 rows, which take the line
        // from a single port with ample room to sixteen long names on 40 columns.
        for (const int width : {40, 80, 200})
            for (const int ports : {1, 2, 3, 4, 6, 8, 12, 16})
                for (const auto &[name, pattern] :
                     {std::pair{"short", ShortPort}, std::pair{"long", LongPort}})
                    QTest::addRow("%d %s ports, %d columns", ports, name, width)
                        << pattern << ports << width;
    }

    // At any width and number of ports the line stays short of the terminal's last column
    // (a wrapped line scrolls at every redraw), and no port goes missing: each is shown with
    // its percent or counted in "+N more".
    void progressLine() {
        QFETCH(QString, pattern);
        QFETCH(int, ports);
        QFETCH(int, width);
        const std::vector<PortPercent> given = PortsAt(pattern, ports);
        const QString line = ProgressLine(given, width);
        // Strictly less: on 80 columns the line has at most 79 characters.
        QVERIFY2(line.size() < width, qPrintable(line));
        // Each entry: a part of its port's name (cut ones start with "..") and its percent,
        // which tells the port (every port of the table has its own).
        int shown = 0;
        // An entry starts at the beginning of the line or after two blanks, and has a name without
        // blanks, an optional bar and a percent. More than one blank may stand before the number,
        // because the form with bars pads it: "/dev/ttyUSB1 [#----]  37%" gives the name
        // /dev/ttyUSB1 and 37. The "+14 more" tail has no percent sign and so is not taken for a
        // port.
        const QRegularExpression entry(QStringLiteral("(?:^|  )(\\S+)(?: \\[[#-]+\\])? +(\\d+)%"));
        for (auto it = entry.globalMatch(line); it.hasNext();) {
            const QRegularExpressionMatch match = it.next();
            const QString name = match.captured(1).remove(QRegularExpression("^\\.\\."));
            // The port is looked up by its percent, and its full name must then contain the part
            // shown: "..UART_A10K121 37%" leads to the port with index 1, whose name holds
            // UART_A10K121. This also catches a percent printed beside another port's name.
            const auto port = std::find_if(given.begin(), given.end(), [&](const auto &p) {
                return p.percent == match.captured(2).toInt();
            });
            // The comparison with end() has to come first, since port is dereferenced right after
            // it.
            QVERIFY2(port != given.end() && port->port.contains(name), qPrintable(line));
            ++shown;
        }
        const QRegularExpressionMatch more =
            QRegularExpression(QStringLiteral("\\+(\\d+) more$")).match(line);
        // Ports shown and ports counted must add up to those given: with 16 short names on 40
        // columns, 2 entries and "+14 more".
        QCOMPARE(shown + (more.hasMatch() ? more.captured(1).toInt() : 0), ports);
        // At 40 columns and up there is room for at least one port, so a bare count fails. The
        // terminal too narrow for that has its own row in progressLineForms.
        QVERIFY2(shown > 0, qPrintable(line));
    }

    void progressLineForms_data() {
        QTest::addColumn<QString>("pattern");
        QTest::addColumn<int>("ports");
        QTest::addColumn<int>("width");
        QTest::addColumn<QString>("line");
        QTest::newRow("one port, full bar")
            << ShortPort << 1 << 80 << "/dev/ttyUSB0 [--------------------]   0%";
        // Each entry takes 25 characters, so three with two separators of two blanks make 79, the
        // most that 80 columns allow; one more cell per bar would make 82. The filled part is
        // rounded down: 37% of 5 cells is 1.85 and shows one, 74% is 3.7 and shows three.
        QTest::newRow("three ports on 80 columns: narrower bars")
            << ShortPort << 3 << 80
            << "/dev/ttyUSB0 [-----]   0%  /dev/ttyUSB1 [#----]  37%  /dev/ttyUSB2 [###--]  74%";
        // Dropping /dev/ saves 30 characters over six ports and brings the line to 75; with it the
        // line would be 105 even without bars.
        QTest::newRow("bars do not fit: name and percent")
            << ShortPort << 6 << 80
            << "ttyUSB0 0%  ttyUSB1 37%  ttyUSB2 74%  ttyUSB3 10%  "
               "ttyUSB4 47%  ttyUSB5 84%";
        // The line is 57 characters long. One more letter per name would make 60, which is no
        // longer short of the width. The shared ending -if00-port0 goes too, so that the digit
        // that tells the ports apart stays visible.
        QTest::newRow("long names cut from the front")
            << LongPort << 3 << 60 << "..UART_A10K120 0%  ..UART_A10K121 37%  ..UART_A10K122 74%";
        // Two entries and the count take 33 characters; a third entry would bring the line to 46.
        QTest::newRow("the rest counted")
            << ShortPort << 16 << 40 << "ttyUSB0 0%  ttyUSB1 37%  +14 more";
        // "+4 more" is 7 characters, just under the width of 8, so the count alone remains.
        QTest::newRow("a terminal too narrow for one port") << ShortPort << 4 << 8 << "+4 more";
    }

    // Which form the line takes as ports grow, each once.
    void progressLineForms() {
        QFETCH(QString, pattern);
        QFETCH(int, ports);
        QFETCH(int, width);
        QTEST(ProgressLine(PortsAt(pattern, ports), width), "line");
    }

    void nearNames_data() {
        QTest::addColumn<QString>("word");
        QTest::addColumn<QStringList>("names");
        QTest::addColumn<QString>("suggestion");
        const QStringList jobs{"ports",     "doctor", "read-id", "record",
                               "write-key", "upload", "ledger"};
        const QStringList actions{"init", "import-ids", "import-keys", "export", "report"};
        QTest::newRow("two letters swapped") << "recrod" << jobs << "did you mean record?";
        QTest::newRow("a letter left out") << "uplod" << jobs << "did you mean upload?";
        // Swapping i and r back is one edit and putting in the missing e is the second.
        QTest::newRow("two edits") << "wirte-ky" << jobs << "did you mean write-key?";
        QTest::newRow("capitals") << "DOCTOR" << jobs << "did you mean doctor?";
        // "re" is many edits away from read-id, so beginning like a name is enough for a
        // suggestion by itself. Several matches are joined in the order of the list.
        QTest::newRow("a prefix of two") << "re" << jobs << "did you mean read-id or record?";
        QTest::newRow("an action") << "inti" << actions << "did you mean init?";
        QTest::newRow("a prefix of two actions")
            << "import" << actions << "did you mean import-ids or import-keys?";
        // import-ids is only two edits away, within the distance accepted above, but import-keys
        // is one edit away and so is named alone.
        QTest::newRow("only the nearest") << "import-kes" << actions << "did you mean import-keys?";
        QTest::newRow("three edits away") << "recxyzd" << jobs << "";
        QTest::newRow("nothing like it") << "frobnicate" << jobs << "";
        // An empty word is the beginning of every name, so it has to be kept from matching as a
        // prefix.
        QTest::newRow("empty") << "" << jobs << "";
    }
    void nearNames() {
        QFETCH(QString, word);
        QFETCH(QStringList, names);
        QTEST(DidYouMean(word, names), "suggestion");
    }

    // A word that may hold a password is neither echoed nor guessed at, however near a job's
    // name it is; any other gets the guess after the word.
    void unexpectedArgumentGuessesSafely() {
        const QStringList jobs{"record", "read-id"};
        // The part before the equals sign is exactly a job's name, the strongest temptation to
        // guess. The message must still hold neither the value nor a suggestion.
        const QString secret = UnexpectedArgument("unknown job", "record=hunter2", 1, jobs);
        QVERIFY2(!secret.contains("hunter2") && !secret.contains("did you mean"),
                 qPrintable(secret));
        QCOMPARE(UnexpectedArgument("unknown job", "recrod", 1, jobs),
                 QString("unknown job recrod (word 1 of the command line); did you mean record?"));
    }

    void resultLine_data() {
        QTest::addColumn<QString>("cpuId");
        QTest::addColumn<QString>("code");
        QTest::addColumn<QString>("message");
        QTest::addColumn<QString>("line");
        QTest::newRow("with CPU ID")
            << "1A2B"
            << "ok"
            << "Read CPU ID Successfully!"
            << "/dev/ttyUSB1 read-id ok 1A2B 1234ms Read CPU ID Successfully!";
        // An empty CPU ID is printed as "-". Left empty, it would leave two blanks in a row, which
        // awk reads as one separator, and the duration would move into the fourth column.
        QTest::newRow("no CPU ID") << ""
                                   << "port_error"
                                   << "Port Error!"
                                   << "/dev/ttyUSB1 read-id port_error - 1234ms Port Error!";
        QTest::newRow("no message") << ""
                                    << "timeout"
                                    << ""
                                    << "/dev/ttyUSB1 read-id timeout - 1234ms -";
    }

    // Always six fields in one order, the message last: `cut -d' ' -f1-5` and awk's $1..$5
    // are the same columns on every line.
    void resultLine() {
        QFETCH(QString, cpuId);
        QFETCH(QString, code);
        QFETCH(QString, message);
        QTEST(ResultLine(Reported(cpuId, code, message)), "line");
    }

    void timeText_data() {
        QTest::addColumn<QDateTime>("time");
        QTest::addColumn<QString>("text");
        QTest::newRow("UTC") << QDateTime(QDate(2024, 5, 1), QTime(9, 30, 0, 125), Qt::UTC)
                             << "2024-05-01T09:30:00.125Z";
        // The milliseconds are printed even when they are zero, so every time has the same length.
        QTest::newRow("whole second") << QDateTime(QDate(2024, 12, 31), QTime(23, 59, 59), Qt::UTC)
                                      << "2024-12-31T23:59:59.000Z";
        // Half past midnight at an offset of 7200 seconds is 22:30 UTC on the day before, so the
        // date has to change along with the hour. The 5 ms are padded to 005.
        QTest::newRow("two hours east")
            << QDateTime(QDate(2024, 5, 1), QTime(0, 30, 0, 5), Qt::OffsetFromUTC, 7200)
            << "2024-04-30T22:30:00.005Z";
    }
    void timeText() {
        QFETCH(QDateTime, time);
        QTEST(TimeText(time), "text");
    }

    // Every event the printer writes to standard output follows the schema, for device jobs
    // and for jobs without ports.
    void printedEventsFollowTheSchema() {
        // Checked first, so that a schema that did not load is reported as such and not as a fault
        // in each event.
        QVERIFY2(Schema().Error().isEmpty(), qPrintable(Schema().Error()));
        FILE *file = std::tmpfile();
        QVERIFY(file);
        {
            // Both printers go out of scope before the file is read back. The FILE stays with the
            // test, which rewinds and closes it below.
            Output out(true, "line-1", file);
            out.Start("/dev/ttyUSB1", "upload");
            out.Progress("/dev/ttyUSB1", "upload", 512, 2048);
            out.Result(Reported("", "upload_failed", "Send Timeout!"), ReportedAt);
            out.Result(Reported("1A2B", "ok", "Read CPU ID Successfully!"), ReportedAt);
            JobResult slotted = Reported("1A2B", "ok", "Read CPU ID Successfully!");
            // Uses a dot, an underscore and a dash at once, so the schema's pattern for slot names
            // has to accept all three.
            slotted.slot = "A.b_c-9";
            out.Result(slotted, ReportedAt);
            out.Summary("upload", 1, 1, 5000);
            // An empty station name and an empty port stand for a job that runs without ports; the
            // schema has to accept the event that comes out.
            Output portless(true, QString(), file);
            portless.Start({}, "ledger report");
        }
        // C requires a repositioning between writing to a stream and reading from it, and the
        // reading has to start at the first event anyway.
        std::rewind(file);
        QByteArray printed;
        char buffer[4096];
        while (const size_t n = std::fread(buffer, 1, sizeof buffer, file))
            printed.append(buffer, qsizetype(n));
        std::fclose(file);
        // The line end after the last event is trimmed off, or split would yield an empty eighth
        // piece. The seven are two starts, one progress, three results and one summary.
        const QList<QByteArray> lines = printed.trimmed().split('\n');
        QCOMPARE(lines.size(), 7);
        QStringList slotNames; // of the results: a port without a slot has no field at all
        for (const QByteArray &line : lines) {
            const QJsonObject event = QJsonDocument::fromJson(line).object();
            // A line that is not a JSON object parses to an empty one, so this also catches stray
            // text among the events.
            QVERIFY2(!event.isEmpty(), line.constData());
            const QStringList problems = Schema().Check(event);
            QVERIFY2(problems.isEmpty(), qPrintable(line + ": " + problems.join("; ")));
            if (event.value("event") == "start")
                QCOMPARE(event.value("schema").toInt(), 1);
            if (event.value("event") != "result")
                continue;
            QCOMPARE(event.value("time").toString(), QString("2024-05-01T09:30:00.125Z"));
            // The word "none" keeps a missing field apart from one that is present but empty,
            // which toString() alone would not.
            slotNames << (event.contains("slot") ? event.value("slot").toString() : "none");
        }
        QCOMPARE(slotNames, (QStringList{"none", "none", "A.b_c-9"}));
    }

    void brokenEventsFailTheSchema_data() {
        QTest::addColumn<QByteArray>("event");
        QTest::addColumn<QString>("problem");
        // A valid result that most rows alter in one place, so the problem found belongs to that
        // change. An empty problem means the event has to pass.
        const QByteArray result = R"({"event":"result","station":"s","port":"p","job":"read-id",)"
                                  R"("ok":true,"code":"ok","message":"m","cpu_id":"1A2B",)"
                                  R"("duration_ms":5,"time":"2024-05-01T09:30:00.125Z"})";
        QTest::newRow("whole") << result << "";
        QTest::newRow("a field missing")
            << QByteArray(result).replace(R"("duration_ms":5,)", "") << "/: duration_ms is missing";
        QTest::newRow("a number as text")
            << QByteArray(result).replace(R"("duration_ms":5)", R"("duration_ms":"5")")
            << "/duration_ms: \"5\" is not of type \"integer\"";
        QTest::newRow("a fraction for an integer")
            << QByteArray(result).replace(R"("duration_ms":5)", R"("duration_ms":5.5)")
            << "is not of type \"integer\"";
        QTest::newRow("a field the schema does not know")
            << QByteArray(result).replace(R"("ok":true)", R"("ok":true,"key":"00")")
            << "/key: no such field";
        QTest::newRow("a code no table has")
            << QByteArray(result).replace(R"("code":"ok")", R"("code":"fine")")
            << "/code: \"fine\" is none of";
        // This is the same instant as 09:30 UTC, so it is refused for its form alone: events carry
        // UTC times ending in Z.
        QTest::newRow("a local time")
            << QByteArray(result).replace("09:30:00.125Z", "11:30:00.125+02:00")
            << "/time: \"2024-05-01T11:30:00.125+02:00\" does not match";
        QTest::newRow("a slot") << QByteArray(result).replace(R"("port":"p",)",
                                                              R"("port":"p","slot":"bench-1",)")
                                << "";
        QTest::newRow("a slot name with a blank")
            << QByteArray(result).replace(R"("port":"p",)", R"("port":"p","slot":"bench 1",)")
            << "/slot: \"bench 1\" does not match";
        QTest::newRow("a lowercase CPU ID")
            << QByteArray(result).replace("1A2B", "1a2b") << "/cpu_id: \"1a2b\" does not match";
        QTest::newRow("an event nobody emits")
            << QByteArray(R"({"event":"hello"})") << "no such event \"hello\"";
        QTest::newRow("another schema version")
            << QByteArray(R"({"event":"start","schema":2,"job":"ports"})") << "/schema: 2 is not 1";
        QTest::newRow("a summary of no kind")
            << QByteArray(R"({"event":"summary","devices":3})") << "unverified is missing";
        QTest::newRow("a port's holder without pid")
            << QByteArray(
                   R"({"event":"port","job":"ports","port":"ttyUSB0","device":"/dev/ttyUSB0",)"
                   R"("by_id":[],"by_path":[],"driver":"","usb_id":"","serial":"",)"
                   R"("manufacturer":"","product":"","may_open":false,"access":"held",)"
                   R"("group":"","holders":[{"command":"minicom"}]})")
            << "/holders/0: pid is missing";
    }

    // The checker the station tests read every JSON line through finds what is wrong and says
    // where; a whole event passes.
    void brokenEventsFailTheSchema() {
        QFETCH(QByteArray, event);
        QFETCH(QString, problem);
        const QJsonDocument document = QJsonDocument::fromJson(event);
        // Guards the rows themselves: a replacement that broke the JSON would otherwise hand the
        // checker an empty object.
        QVERIFY(document.isObject());
        const QStringList problems = Schema().Check(document.object());
        if (problem.isEmpty()) {
            QVERIFY2(problems.isEmpty(), qPrintable(problems.join("; ")));
            return;
        }
        // Looks for the expected text among all the problems joined together, so a row may give
        // just part of a message and further problems do not matter.
        QVERIFY2(problems.join("; ").contains(problem), qPrintable(problems.join("; ")));
    }

    // A keyword the checker does not know is a problem, not a pass: a schema that grew one
    // would otherwise check less than it says.
    void unknownKeywordIsAProblem() {
        QTemporaryDir dir;
        const QString path = dir.filePath("schema.json");
        // The object checked below has one member and so meets minProperties; the only thing left
        // to complain about is the keyword itself.
        QVERIFY(test::WriteFile(path, R"({"type":"object","minProperties":1})"));
        const QStringList problems = test::JsonSchema::Load(path).Check(QJsonObject{{"a", 1}});
        QVERIFY2(problems.join("; ").contains("minProperties is not supported"),
                 qPrintable(problems.join("; ")));
        // A schema file that does not exist must not let events through: Load returns normally and
        // Check then reports a problem even for an empty object.
        QVERIFY(!test::JsonSchema::Load(dir.filePath("none.json")).Check(QJsonObject{}).isEmpty());
    }

    // What reaches a terminal: control characters escaped, every other text as it is.
    void printable_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("keepLineBreaks");
        QTest::addColumn<QString>("shown");
        QTest::newRow("plain") << "ttyUSB1 ok" << false << "ttyUSB1 ok";
        QTest::newRow("not Latin") << u"读取成功 é"_qs << false << u"读取成功 é"_qs;
        QTest::newRow("erase the line") << "ttyUSB1\r\033[2K" << false << "ttyUSB1\\r\\e[2K";
        // Escaping the leading ESC is what stops the terminal from acting on the sequence. BEL has
        // no letter form here and comes out as \x07.
        QTest::newRow("window title") << "\033]0;owned\a" << false << "\\e]0;owned\\x07";
        QTest::newRow("line break, tab") << "a\nb\tc" << false << "a\\nb\\tc";
        // Keeping line breaks spares only \n. A carriage return is still escaped, since it would
        // let later text overwrite the start of the line.
        QTest::newRow("line break kept") << "a\nb\r" << true << "a\nb\\r";
        // The _qs literal knows its length, so the NUL in the middle stays part of the text; a
        // plain C string would end there.
        QTest::newRow("NUL, DEL, C1") << u"a\0b\x7f\x9b"_qs << false << "a\\x00b\\x7f\\x9b";
        QTest::newRow("right-to-left override") << u"a\u202Eb"_qs << false << "a\\u{202e}b";
    }
    void printable() {
        QFETCH(QString, text);
        QFETCH(bool, keepLineBreaks);
        QFETCH(QString, shown);
        QCOMPARE(Printable(text, keepLineBreaks), shown);
    }
};

// Runs the tests under QCoreApplication, so no display is needed. The .moc file is included below
// because a class with Q_OBJECT is defined in this source file and not in a header.
QTEST_GUILESS_MAIN(TestStationCliParts)
#include "tst_station_cli_parts.moc"
