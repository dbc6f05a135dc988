/*
 * Writes a station's events as JSON lines or as text for people. The public methods shape an event
 * and pass it to Line, which takes the progress bars off the terminal, writes and flushes, then
 * draws them again. The bars live in percent_: Progress sets a port's entry and Result removes it.
 * Errors and notices of the whole run go to standard error through static methods that need no
 * Output object.
 */
#include "output.h"

#include <QJsonDocument>

#include <unistd.h>

namespace kestrane::station {

namespace {

// Characters between a bar's brackets; each stands for 5 percent.
constexpr int BarWidth = 20;

} // namespace

QString UnexpectedArgument(const QString &what, const QString &argument, int position) {
    // Errs on the side of hiding: a harmless word such as baud=9600 is withheld too, and the
    // position still lets the user find it.
    const bool secret = argument.contains(u'=') || argument.contains(QStringLiteral("://")) ||
                        argument.contains(u'@') ||
                        argument.contains(QStringLiteral("password"), Qt::CaseInsensitive);
    if (secret)
        return QStringLiteral("%1 (word %2 of the command line) not shown: it may hold a "
                              "password; give a connection text whole as one --ledger value")
            .arg(what)
            .arg(position);
    return QStringLiteral("%1 %2 (word %3 of the command line)").arg(what, argument).arg(position);
}

QJsonObject ResultObject(const JobResult &result, const QString &station) {
    QJsonObject object{{"event", "result"},         {"station", station},
                       {"port", result.port},       {"job", result.job},
                       {"ok", result.Ok()},         {"code", result.code},
                       {"message", result.message}, {"duration_ms", result.durationMs}};
    // The key is absent when the job ended before a CPU ID was read.
    if (!result.cpuId.isEmpty())
        object.insert("cpu_id", result.cpuId);
    return object;
}

Output::Output(bool json, const QString &station, FILE *out)
    : json_(json), station_(station), out_(out), terminal_(isatty(fileno(out)) == 1) {}

// The order matters: text written over a standing bar would mix with it. The flush lets a program
// reading through a pipe see each line at once.
void Output::Line(const QByteArray &line) {
    ClearBars();
    std::fwrite(line.constData(), 1, size_t(line.size()), out_);
    std::fputc('\n', out_);
    std::fflush(out_);
    DrawBars();
}

void Output::JsonLine(const QJsonObject &object) {
    Line(QJsonDocument(object).toJson(QJsonDocument::Compact));
}

void Output::Start(const QString &port, const QString &job) {
    if (json_)
        JsonLine({{"event", "start"}, {"station", station_}, {"port", port}, {"job", job}});
}

void Output::Progress(const QString &port, const QString &job, quint32 sent, quint32 total) {
    // Widened before multiplying: in 32 bits, sent * 100 would overflow from about 43 million
    // bytes on. An empty total counts as 0 percent.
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

void Output::Result(const JobResult &result) {
    // Must come before Line, whose redraw would otherwise bring back the finished port's bar.
    percent_.remove(result.port);
    if (json_) {
        JsonLine(ResultObject(result, station_));
        return;
    }
    QString line =
        result.port + QStringLiteral("  ") + result.job + QStringLiteral("  ") + result.code;
    if (!result.cpuId.isEmpty())
        line += QStringLiteral("  ") + result.cpuId;
    line += QStringLiteral("  %1 (%2 ms)").arg(result.message).arg(result.durationMs);
    Line(line.toUtf8());
}

void Output::Summary(const QString &job, int done, int failed, qint64 durationMs) {
    // Failed devices count towards the rate: 45 done and 5 failed in 1800000 ms make 100 per hour.
    // A run of no duration gives 0 instead of a division by zero.
    const double perHour = durationMs > 0 ? (done + failed) * 3600000.0 / durationMs : 0;
    if (json_) {
        JsonLine({{"event", "summary"},
                  {"station", station_},
                  {"job", job},
                  {"done", done},
                  {"failed", failed},
                  {"per_hour", qRound(perHour)},
                  {"duration_ms", durationMs}});
        return;
    }
    Line(QStringLiteral("%1: %2 done, %3 failed, %4 per hour (%5 ms)")
             .arg(job)
             .arg(done)
             .arg(failed)
             .arg(qRound(perHour))
             .arg(durationMs)
             .toUtf8());
}

void Output::RunError(bool json, const QString &code, const QString &message) {
    ToStandardError(json, QJsonObject{{"event", "error"}, {"code", code}, {"message", message}});
}

void Output::Notice(bool json, const QString &message) {
    ToStandardError(json, QJsonObject{{"event", "notice"}, {"message", message}});
}

// The text form prints only the message; an error's code appears under JSON alone.
void Output::ToStandardError(bool json, const QJsonObject &event) {
    const QByteArray line =
        json ? QJsonDocument(event).toJson(QJsonDocument::Compact)
             : ("kestrane-station: " + event.value("message").toString()).toUtf8();
    std::fwrite(line.constData(), 1, size_t(line.size()), stderr);
    std::fputc('\n', stderr);
    std::fflush(stderr);
}

// One line of bars, one per port with an upload under way, redrawn in place.
void Output::DrawBars() {
    if (json_ || !terminal_ || percent_.isEmpty())
        return;
    QString line;
    for (auto it = percent_.cbegin(); it != percent_.cend(); ++it) {
        // At 45 percent, 9 of the 20 characters are filled. Clamping keeps both repeat counts from
        // going negative.
        const int filled = std::clamp(it.value(), 0, 100) * BarWidth / 100;
        line += QStringLiteral("%1 [%2%3] %4%  ")
                    .arg(it.key(), QString(filled, u'#'), QString(BarWidth - filled, u'-'))
                    .arg(it.value(), 3);
    }
    const QByteArray bytes = line.toUtf8();
    // No newline follows: the cursor must stay on this line for ClearBars to erase it.
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), out_);
    std::fflush(out_);
    barsShown_ = true;
}

void Output::ClearBars() {
    if (!barsShown_)
        return;
    // Returns to the line's start and erases to its end. The flush is left to the write that
    // follows.
    std::fputs("\r\033[K", out_);
    barsShown_ = false;
}

} // namespace kestrane::station
