#pragma once
// kestrane-station started by a test and owned by it: the one helper every station test
// starts stations with. A station still running when its object goes (a check failed
// halfway) is killed and waited for. What it prints as JSON is read through EventLines, which
// holds every line to the events' schema.

#include "tests/common/json_schema.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QList>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>
#include <unistd.h>

namespace kestrane::test {

struct StationRun {
    int exit = -1; // -1: it did not end by itself (killed at the deadline, or by a signal)
    QByteArray out;
    QByteArray err;
};

// The data folder of the stations a test process starts (a station keeps its ledger's
// unsettled records there): a private one, never the user's.
inline QString StationDataHome() {
    static const QTemporaryDir dir;
    return dir.path();
}

class Station : public QProcess {
public:
    // env: NAME=VALUE entries on top of the test's environment. stdoutFd: a descriptor the
    // station's standard output goes to instead of this object (the write end of a pipe the
    // test reads itself); the caller closes its own copy once the station runs.
    explicit Station(const QStringList &args, const QStringList &env = {}, int stdoutFd = -1) {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("XDG_DATA_HOME"), StationDataHome());
        for (const QString &entry : env)
            environment.insert(entry.section(u'=', 0, 0), entry.section(u'=', 1));
        setProcessEnvironment(environment);
        if (stdoutFd >= 0)
            setChildProcessModifier([stdoutFd] { ::dup2(stdoutFd, STDOUT_FILENO); });
        start(QStringLiteral(KESTRANE_STATION_PROGRAM), args);
    }
    ~Station() override {
        if (state() == QProcess::NotRunning)
            return;
        kill();
        waitForFinished(-1);
    }
    Station(const Station &) = delete;
    Station &operator=(const Station &) = delete;

    void Signal(int signal) { ::kill(pid_t(processId()), signal); }

    // Waits for the end, killing the station at the deadline; its exit status and the rest of
    // what it printed.
    StationRun Finish(int timeoutMs = 120000) {
        StationRun run;
        if (waitForFinished(timeoutMs) && exitStatus() == QProcess::NormalExit)
            run.exit = exitCode();
        if (state() != QProcess::NotRunning) {
            kill();
            waitForFinished(-1);
        }
        run.out = readAllStandardOutput();
        run.err = readAllStandardError();
        return run;
    }

    // Ends a loop with SIGINT and waits for its end (see Finish); seen: what the test has read
    // of its standard output so far, put before the rest.
    StationRun Interrupt(const QByteArray &seen, int timeoutMs = 120000) {
        Signal(SIGINT);
        StationRun run = Finish(timeoutMs);
        run.out.prepend(seen);
        return run;
    }
};

// The schema of the station's events in this tree (docs/station-events.schema.json).
inline const JsonSchema &StationEvents() {
    static const JsonSchema schema = JsonSchema::Load(QStringLiteral(KESTRANE_EVENT_SCHEMA));
    return schema;
}

// Every line of output (standard output, standard error or a log) as a JSON object, each
// checked against the events' schema. A line that is no JSON object, or one the schema does not
// allow, fails the calling test; with a line that is no object, no lines come back at all.
inline QList<QJsonObject> EventLines(const QByteArray &output) {
    QList<QJsonObject> objects;
    for (const QByteArray &line : output.split('\n')) {
        if (line.isEmpty())
            continue;
        QJsonParseError error{};
        const QJsonDocument document = QJsonDocument::fromJson(line, &error);
        if (error.error != QJsonParseError::NoError || !document.isObject()) {
            QTest::qFail(
                qPrintable(QStringLiteral("not a JSON object: ") + QString::fromUtf8(line)),
                __FILE__, __LINE__);
            return {};
        }
        if (const QStringList problems = StationEvents().Check(document.object());
            !problems.isEmpty())
            QTest::qFail(
                qPrintable(QStringLiteral("%1\nbreaks the events' schema: %2")
                               .arg(QString::fromUtf8(line), problems.join(QStringLiteral("; ")))),
                __FILE__, __LINE__);
        objects << document.object();
    }
    return objects;
}

// Runs a station to its end.
inline StationRun RunStation(const QStringList &args, const QStringList &env = {}) {
    return Station(args, env).Finish();
}

} // namespace kestrane::test
