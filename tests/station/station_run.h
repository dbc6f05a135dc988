#pragma once
// kestrane-station run by a test (station_process.h) and what it printed, and workbooks
// read and written by another program (openpyxl) for a view of the files that is not ours.

#include "tests/common/sim_harness.h"
#include "tests/station/station_process.h"

#include <QDeadlineTimer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QString>
#include <QStringList>

#include <vector>

namespace kestrane::test {

// Timer1 and Timer2 at a hundredth of their periods: a silent device times out at once.
inline const QStringList FastTimers{QStringLiteral("KESTRANE_STATION_TIMER_SCALE=0.01")};

// Reads what a running station prints onto out until out holds count result events, or
// SimWaitMs have passed; true when it holds exactly count.
inline bool WaitForResults(QProcess &station, QByteArray &out, int count) {
    const QDeadlineTimer deadline(SimWaitMs);
    while (out.count("\"event\":\"result\"") < count && !deadline.hasExpired()) {
        station.waitForReadyRead(50);
        out += station.readAllStandardOutput();
    }
    return out.count("\"event\":\"result\"") == count;
}

// Every line of out as a JSON object, held to the events' schema (EventLines).
inline std::vector<QJsonObject> JsonLines(const QByteArray &out) {
    const QList<QJsonObject> lines = EventLines(out);
    return {lines.begin(), lines.end()};
}

// The result events of a JSON run, by port.
inline std::vector<QJsonObject> Results(const QByteArray &out) {
    std::vector<QJsonObject> results;
    for (const QJsonObject &object : JsonLines(out))
        if (object.value("event").toString() == QLatin1String("result"))
            results.push_back(object);
    return results;
}

// Runs a Python snippet with Debian's interpreter (openpyxl); its standard output, or a null
// array when it failed.
inline QByteArray RunPython(const QString &script, const QStringList &args = {}) {
    QProcess python;
    python.start(QStringLiteral("/usr/bin/python3"), QStringList{"-c", script} + args);
    if (!python.waitForFinished(60000) || python.exitCode() != 0) {
        qWarning("python failed: %s", python.readAllStandardError().constData());
        return {};
    }
    return python.readAllStandardOutput();
}

inline bool HaveOpenpyxl() {
    return !RunPython(QStringLiteral("import openpyxl; print(1)")).isEmpty();
}

// Column A below the header, as openpyxl reads it.
inline QStringList WorkbookIds(const QString &path) {
    const QByteArray out = RunPython(
        QStringLiteral("import openpyxl,sys\n"
                       "ws = openpyxl.load_workbook(sys.argv[1]).active\n"
                       "for row in ws.iter_rows(min_row=2, max_col=1, values_only=True):\n"
                       "    print(row[0])\n"),
        {path});
    return QString::fromUtf8(out).split(u'\n', Qt::SkipEmptyParts);
}

// A key workbook made by openpyxl: the header, then one row per "ID,KEY" pair (sorted by the
// caller).
inline bool MakeKeyWorkbook(const QString &path, const QStringList &rows) {
    const QByteArray out = RunPython(QStringLiteral("import openpyxl,sys\n"
                                                    "wb = openpyxl.Workbook(); ws = wb.active\n"
                                                    "ws.append(['CPU ID', 'Key Value'])\n"
                                                    "for pair in sys.argv[2:]:\n"
                                                    "    ws.append(pair.split(','))\n"
                                                    "wb.save(sys.argv[1]); print('ok')\n"),
                                     QStringList{path} + rows);
    return out.startsWith("ok");
}

} // namespace kestrane::test
