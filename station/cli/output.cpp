/*
 * Prints a run's events as compact JSON or as plain lines, and keeps the progress bars from mixing
 * with them. Standard output goes through Write, which flushes each time and, after its first
 * failure, refuses everything that follows. Line takes the bars off the terminal, writes, and
 * draws them again from percent_, which Progress fills and Result empties port by port. Errors and
 * notices go to standard error instead, so they still come out when standard output has failed.
 */
#include "station/cli/output.h"

#include "station/cli/exit_codes.h"
#include "station/cli/near_names.h"
#include "station/cli/printable.h"
#include "station/cli/progress_line.h"

#include <QJsonDocument>

#include <cerrno>
#include <cstring>
#include <unistd.h>

namespace kestrane::station {

namespace {

const QString Program = QStringLiteral("kestrane-station");

// One line on standard error; a standard error nobody reads any more is left at that.
void ToStandardError(const QByteArray &line) {
    std::fwrite(line.constData(), 1, size_t(line.size()), stderr);
    std::fputc('\n', stderr);
    std::fflush(stderr);
}

void ErrorEvent(bool json, const QJsonObject &event, const QString &line) {
    ToStandardError(json ? QJsonDocument(event).toJson(QJsonDocument::Compact) : line.toUtf8());
}

} // namespace

QString UnexpectedArgument(const QString &what, const QString &argument, int position,
                           const QStringList &known) {
    // An unquoted connection text arrives as several words, such as "host=db" and "user=x", each
    // caught here by its '='. That is why the message asks for the text whole, and gives only the
    // position.
    const bool secret = argument.contains(u'=') || argument.contains(QStringLiteral("://")) ||
                        argument.contains(u'@') ||
                        argument.contains(QStringLiteral("password"), Qt::CaseInsensitive);
    if (secret)
        return QStringLiteral("%1 (word %2 of the command line) not shown: it may hold a "
                              "password; give a connection text whole as one --ledger value")
            .arg(what)
            .arg(position);
    const QString said =
        QStringLiteral("%1 %2 (word %3 of the command line)").arg(what, argument).arg(position);
    const QString suggestion = DidYouMean(argument, known);
    return suggestion.isEmpty() ? said : said + QStringLiteral("; ") + suggestion;
}

int UsageError(bool json, const QString &job, const QString &message) {
    QJsonObject event{{"event", "error"}, {"code", Word(ResultCode::Usage)}, {"message", message}};
    if (!job.isEmpty())
        event.insert("job", job);
    const QString command = job.isEmpty() ? Program : Program + u' ' + job;
    // Printable escapes line breaks within the message, so the break before "Try" is the only one
    // in the plain form.
    ErrorEvent(json, event,
               QStringLiteral("%1: %2\nTry '%1 --help'.").arg(command, Printable(message)));
    return ExitUsage;
}

QString TimeText(const QDateTime &time) {
    return time.toUTC().toString(Qt::ISODateWithMs);
}

QJsonObject ResultObject(const JobResult &result, const QString &station, const QDateTime &time) {
    QJsonObject object{{"event", "result"},         {"station", station},
                       {"port", result.port},       {"job", result.job},
                       {"ok", result.Ok()},         {"code", Word(result.code)},
                       {"message", result.message}, {"duration_ms", result.durationMs}};
    // A job can end before these are known, so readers must take cpu_id and slot as optional.
    if (!result.cpuId.isEmpty())
        object.insert("cpu_id", result.cpuId);
    if (!result.slot.isEmpty())
        object.insert("slot", result.slot);
    if (time.isValid())
        object.insert("time", TimeText(time));
    return object;
}

QString ResultLine(const JobResult &result) {
    // The dash keeps the columns in place: with no CPU ID, the fourth field is "-" and the
    // duration stays fifth.
    const auto field = [](const QString &text) {
        return text.isEmpty() ? QStringLiteral("-") : text;
    };
    return QStringList{field(result.port),
                       field(result.job),
                       field(Word(result.code)),
                       field(result.cpuId),
                       QStringLiteral("%1ms").arg(result.durationMs),
                       field(result.message)}
        .join(u' ');
}

// Whether out is a terminal is asked once, here, so out must already be an open stream.
Output::Output(bool json, const QString &station, FILE *out)
    : json_(json), station_(station), out_(out), terminal_(isatty(fileno(out)) == 1) {}

bool Output::Write(const QByteArray &bytes) {
    // failure_ is never cleared, so one failure is final for this object.
    if (Failed())
        return false;
    // SIGPIPE is ignored (main): a reader that went away shows here as EPIPE.
    errno = 0;
    // The flush belongs to the test: a short line may fit in the stream's buffer, and a closed
    // reader or full disk would show only at a later write.
    const bool written =
        std::fwrite(bytes.constData(), 1, size_t(bytes.size()), out_) == size_t(bytes.size()) &&
        std::fflush(out_) == 0;
    if (written)
        return true;
    // Saved before building the text, since later calls may change errno.
    const int error = errno;
    failure_ = QStringLiteral("standard output cannot be written: %1")
                   .arg(error == EPIPE ? QStringLiteral("its reader closed it")
                        : error != 0   ? QString::fromLocal8Bit(std::strerror(error))
                                       : QStringLiteral("write error"));
    // Nothing more may reach the stream, not even what its buffer still holds.
    std::clearerr(out_);
    // failure_ is set by now, so a callback that prints through this object gets false back from
    // Write and does not end up here again.
    if (OnFailed)
        OnFailed();
    return false;
}

// The bars are redrawn below the new line only if it was written.
void Output::Line(const QByteArray &line) {
    ClearBars();
    if (Write(line + '\n'))
        DrawBars();
}

void Output::JsonLine(const QJsonObject &object) {
    Line(QJsonDocument(object).toJson(QJsonDocument::Compact));
}

// Only the plain line is passed through Printable; the JSON form carries its strings unchanged.
void Output::Event(const QJsonObject &object, const QString &line) {
    if (json_)
        JsonLine(object);
    else if (!line.isEmpty())
        Line(Printable(line).toUtf8());
}

// Adds no line end of its own, so the caller's text must bring it.
void Output::Text(const QString &text) {
    Write(Printable(text, true).toUtf8());
}

void Output::Start(const QString &port, const QString &job) {
    if (!json_)
        return;
    QJsonObject object{{"event", "start"}, {"schema", EventSchemaVersion}, {"job", job}};
    if (!station_.isEmpty())
        object.insert("station", station_);
    if (!port.isEmpty())
        object.insert("port", port);
    JsonLine(object);
}

void Output::Progress(const QString &port, const QString &job, quint32 sent, quint32 total) {
    // Widened to 64 bits before multiplying: 50,000,000 * 100 does not fit in 32 bits. With a
    // total of 200,000,000 this gives 25; a total of 0 gives 0 and avoids the division.
    const int percent = total == 0 ? 0 : int(quint64(sent) * 100 / total);
    if (json_) {
        JsonLine({{"event", "progress"},
                  {"station", station_},
                  {"port", port},
                  {"job", job},
                  {"bytes_sent", qint64(sent)},
                  {"total", qint64(total)},
                  {"percent", percent}});
        return;
    }
    if (!terminal_)
        return;
    percent_[port] = percent;
    ClearBars();
    DrawBars();
}

void Output::Result(const JobResult &result, const QDateTime &time) {
    // Removed before the event is printed, because Line redraws the bars straight after and would
    // show the finished port again.
    percent_.remove(result.port);
    Event(ResultObject(result, station_, time), ResultLine(result));
}

void Output::Summary(const QString &job, int done, int failed, qint64 durationMs) {
    // Failed devices count towards the rate: 18 done and 2 failed in 600,000 ms make 120 per hour.
    // A duration of 0 gives 0 instead of a division by zero.
    const double perHour = durationMs > 0 ? (done + failed) * 3600000.0 / durationMs : 0;
    Event({{"event", "summary"},
           {"station", station_},
           {"job", job},
           {"done", done},
           {"failed", failed},
           {"per_hour", qRound(perHour)},
           {"duration_ms", durationMs}},
          QStringLiteral("%1: %2 done, %3 failed, %4 per hour (%5 ms)")
              .arg(job)
              .arg(done)
              .arg(failed)
              .arg(qRound(perHour))
              .arg(durationMs));
}

void Output::RunError(ResultCode code, const QString &message) const {
    ErrorEvent(json_, QJsonObject{{"event", "error"}, {"code", Word(code)}, {"message", message}},
               Program + QStringLiteral(": ") + Printable(message));
}

void Output::Notice(const QString &message) const {
    ErrorEvent(json_, QJsonObject{{"event", "notice"}, {"message", message}},
               Program + QStringLiteral(": ") + Printable(message));
}

// One line for every port with an upload under way, redrawn in place. The width is asked at
// every draw, so a resized terminal gets its fit at the next progress.
void Output::DrawBars() {
    if (json_ || !terminal_ || percent_.isEmpty())
        return;
    std::vector<PortPercent> ports;
    // QMap iterates in key order, so a port's bar keeps its place among the others whichever port
    // reported last.
    for (auto it = percent_.cbegin(); it != percent_.cend(); ++it)
        ports.push_back({it.key(), it.value()});
    barsShown_ = Write(ProgressLine(ports, TerminalWidth(fileno(out_))).toUtf8());
}

void Output::ClearBars() {
    if (!barsShown_)
        return;
    // Reset before the write, so the erase is sent once for each drawing, whether or not it
    // succeeds.
    barsShown_ = false;
    // Back to the first column, then erase to the end of the line. This is enough because
    // ProgressLine keeps the bars shorter than the terminal's width.
    Write("\r\033[K");
}

} // namespace kestrane::station
