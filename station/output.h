#pragma once
// What the station tells its caller on standard output: one line per result for people, or
// JSON Lines (one compact object per event) for scripts. Progress bars only for people at a
// terminal; progress events only in JSON.

#include "job_result.h"

#include <QJsonObject>
#include <QMap>
#include <QString>

#include <cstdio>

namespace kestrane::station {

// The JSON object of a result, as output and log carry it (without time and fingerprint).
QJsonObject ResultObject(const JobResult &result, const QString &station);

// Names a word of the command line that was not expected, by its position (the job's name is
// 1). The word itself is shown only when it cannot carry a secret: one that looks like a
// connection text (key=value, a URI, user@host) or mentions a password is never echoed.
QString UnexpectedArgument(const QString &what, const QString &argument, int position);

class Output {
public:
    Output(bool json, const QString &station, FILE *out = stdout);

    void Start(const QString &port, const QString &job);
    void Progress(const QString &port, const QString &job, quint32 sent, quint32 total);
    void Result(const JobResult &result);
    void Summary(const QString &job, int done, int failed, qint64 durationMs);

    // An error of the whole run (bad options, a log that cannot be written), on standard
    // error: a JSON object with code and message under --json, a line otherwise.
    static void RunError(bool json, const QString &code, const QString &message);
    // Something the operator must know that is not an error of the run, on standard error:
    // {"event":"notice","message":...} under --json, a line otherwise.
    static void Notice(bool json, const QString &message);

private:
    static void ToStandardError(bool json, const QJsonObject &event);
    void Line(const QByteArray &line);
    void JsonLine(const QJsonObject &object);
    void DrawBars();
    void ClearBars();

    const bool json_;
    const QString station_;
    FILE *const out_;
    const bool terminal_;
    QMap<QString, int> percent_; // ports with an upload under way, for the bars
    bool barsShown_ = false;
};

} // namespace kestrane::station
