#include "station/cli/progress_line.h"

#include <QStringList>

#include <algorithm>
#include <sys/ioctl.h>
#include <unistd.h>

namespace kestrane::station {

namespace {

constexpr int MinBarWidth = 5;
// The shortest a port's name is cut to in the compact form: enough for "USB12" or "0-port0".
constexpr int MinNameWidth = 6;
const QString Gap = QStringLiteral("  ");
const QString Cut = QStringLiteral("..");

int Clamped(int percent) {
    return std::clamp(percent, 0, 100);
}

QString Bar(const PortPercent &port, int barWidth) {
    const int filled = Clamped(port.percent) * barWidth / 100;
    return QStringLiteral("%1 [%2%3] %4%")
        .arg(port.port, QString(filled, u'#'), QString(barWidth - filled, u'-'))
        .arg(Clamped(port.percent), 3);
}

// The part of a port's path people tell ports apart by: "ttyUSB0" of "/dev/ttyUSB0".
QString ShortName(const QString &port) {
    const QString last = port.section(u'/', -1);
    return last.isEmpty() ? port : last;
}

// The ending every name shares from a '-' or '_' on ("-if00-port0" of by-id names): it tells
// no port apart, so a cut name goes without it.
qsizetype SharedEnding(const QStringList &names) {
    if (names.size() < 2)
        return 0;
    qsizetype shared = 0;
    qsizetype ending = 0;
    const QString &first = names.first();
    while (shared < first.size()) {
        const QChar c = first[first.size() - 1 - shared];
        if (!std::all_of(names.begin(), names.end(), [&](const QString &name) {
                return name.size() > shared + 1 && name[name.size() - 1 - shared] == c;
            }))
            break;
        ++shared;
        if (c == u'-' || c == u'_')
            ending = shared;
    }
    return ending;
}

// name cut from the front to at most width characters (its shared ending dropped first): the
// end tells by-id paths apart.
QString Fitted(const QString &name, qsizetype ending, int width) {
    if (name.size() <= width)
        return name;
    const QString kept = name.chopped(ending);
    if (kept.size() <= width)
        return kept;
    return Cut + kept.right(std::max(0, width - int(Cut.size())));
}

struct Compact {
    QStringList names; // short names, in the order of the ports
    qsizetype ending = 0;

    // The first count ports as "name percent%", and how many were left out.
    QString Line(const std::vector<PortPercent> &ports, size_t count, int nameWidth) const {
        QStringList parts;
        for (size_t i = 0; i < count; ++i)
            parts << QStringLiteral("%1 %2%")
                         .arg(Fitted(names[qsizetype(i)], ending, nameWidth))
                         .arg(Clamped(ports[i].percent));
        if (count < ports.size())
            parts << QStringLiteral("+%1 more").arg(ports.size() - count);
        return parts.join(Gap);
    }
};

// Every port as a bar of barWidth.
QString Bars(const std::vector<PortPercent> &ports, int barWidth) {
    QStringList parts;
    for (const PortPercent &port : ports)
        parts << Bar(port, barWidth);
    return parts.join(Gap);
}

} // namespace

QString ProgressLine(const std::vector<PortPercent> &ports, int width) {
    if (ports.empty())
        return {};
    // One column stays free: a line that fills the last column leaves the cursor past it.
    const qsizetype room = std::max(0, width - 1);
    for (int barWidth = BarWidth; barWidth >= MinBarWidth; --barWidth)
        if (const QString line = Bars(ports, barWidth); line.size() <= room)
            return line;
    Compact compact;
    qsizetype longest = 0;
    for (const PortPercent &port : ports) {
        compact.names << ShortName(port.port);
        longest = std::max(longest, compact.names.last().size());
    }
    compact.ending = SharedEnding(compact.names);
    for (int nameWidth = int(longest); nameWidth >= MinNameWidth; --nameWidth)
        if (const QString line = compact.Line(ports, ports.size(), nameWidth); line.size() <= room)
            return line;
    // As many ports as fit, and of those as much of their names.
    for (size_t count = ports.size() - 1; count > 0; --count)
        for (int nameWidth = int(longest); nameWidth >= MinNameWidth; --nameWidth)
            if (const QString line = compact.Line(ports, count, nameWidth); line.size() <= room)
                return line;
    // A terminal too narrow for even one port: what fits of the count.
    return compact.Line(ports, 0, MinNameWidth).left(room);
}

int TerminalWidth(int fd) {
    winsize size{};
    if (::ioctl(fd, TIOCGWINSZ, &size) == 0 && size.ws_col > 0)
        return size.ws_col;
    bool ok = false;
    const int columns = qEnvironmentVariableIntValue("COLUMNS", &ok);
    return ok && columns > 0 ? columns : 80;
}

} // namespace kestrane::station
