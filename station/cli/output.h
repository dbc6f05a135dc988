#pragma once
// The one printer of kestrane-station: what every job tells its caller on standard output,
// one line per event for people or JSON Lines (one compact object per event) for scripts,
// and the run's errors and notices on standard error. Progress bars only for people at a
// terminal; progress events only in JSON.

#include "station/cli/job_result.h"

#include <QDateTime>
#include <QJsonObject>
#include <QMap>
#include <QString>

#include <cstdio>
#include <functional>

namespace kestrane::station {

// The version of the events' JSON (docs/station-events.schema.json) that every start event
// carries: raised when a field changes meaning or goes, not when one is added.
inline constexpr int EventSchemaVersion = 1;

// The one form of a time in the station's JSON: UTC, ISO 8601 with milliseconds and "Z"
// ("2024-05-01T09:30:00.125Z").
QString TimeText(const QDateTime &time);

// The JSON object of a result, as output and log carry it (without the key's fingerprint):
// with time, when it was reported, unless that is invalid.
QJsonObject ResultObject(const JobResult &result, const QString &station, const QDateTime &time);

// A result for people and for awk or cut: port, job, code, CPU ID, duration in ms and the
// message, one space apart, "-" for a field without a value; the message, the one field with
// blanks in it, last.
QString ResultLine(const JobResult &result);

// Names a word of the command line that was not expected, by its position (the job's name is
// 1), with the known word it was probably meant to be. The word itself is shown only when it
// cannot carry a secret: one that looks like a connection text (key=value, a URI, user@host)
// or mentions a password is never echoed, nor is a guess at it made.
QString UnexpectedArgument(const QString &what, const QString &argument, int position,
                           const QStringList &known = {});

// The one form of a usage error, on standard error: {"event":"error","code":"usage","job":...,
// "message":...} under --json, else the message and where the job's help is. job: the job's
// name, empty when the job is not known. Returns ExitUsage.
int UsageError(bool json, const QString &job, const QString &message);

class Output {
public:
    Output(bool json, const QString &station, FILE *out = stdout);

    bool Json() const { return json_; }

    // An event of any job: the object under --json, the line for people (nothing when empty).
    void Event(const QJsonObject &object, const QString &line);
    // Text as it is, whatever the mode: help, and the tables people read.
    void Text(const QString &text);

    // Under --json: a device job starting on port, or (port empty) another job starting.
    void Start(const QString &port, const QString &job);
    void Progress(const QString &port, const QString &job, quint32 sent, quint32 total);
    // time: when the result was reported, the same as in the log.
    void Result(const JobResult &result, const QDateTime &time);
    void Summary(const QString &job, int done, int failed, qint64 durationMs);

    // An error of the whole run (a log that cannot be written, a ledger out of reach), on
    // standard error: a JSON object with code and message under --json, a line otherwise.
    void RunError(ResultCode code, const QString &message) const;
    // Something the operator must know that is not an error of the run, on standard error:
    // {"event":"notice","message":...} under --json, a line otherwise.
    void Notice(const QString &message) const;

    // True once standard output could not take a line (its reader closed it, a full disk):
    // nothing more goes there, and FailedText() says why.
    bool Failed() const { return !failure_.isEmpty(); }
    const QString &FailedText() const { return failure_; }
    // Called once, from the write that failed.
    std::function<void()> OnFailed;

private:
    bool Write(const QByteArray &bytes);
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
    QString failure_;
};

} // namespace kestrane::station
