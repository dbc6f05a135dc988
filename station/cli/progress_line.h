#pragma once
// The one line of upload progress that a station at a terminal redraws in place: every port
// with an upload under way, shrunk to fit the terminal's width so that the line never wraps
// (a wrapped line would scroll at every redraw).

#include <QString>

#include <vector>

namespace kestrane::station {

struct PortPercent {
    QString port;
    int percent = 0; // clamped to 0..100 when drawn
};

// The widest bars a port gets; narrower ones as ports grow.
inline constexpr int BarWidth = 20;

// The line for ports (in the order given) on a terminal of width columns, without a line end.
// In order of preference: every port with a bar ("ttyUSB0 [####------] 42%"), bars as narrow
// as MinBarWidth, then "ttyUSB0 42%" with the port's last path part (cut from the front when
// long), then as many of those as fit and "+N more". Its length never reaches width, so the
// cursor stays on the line; a port name counts one column per character.
QString ProgressLine(const std::vector<PortPercent> &ports, int width);

// The width of the terminal on fd: the terminal's own word (TIOCGWINSZ), else COLUMNS, else 80.
int TerminalWidth(int fd);

} // namespace kestrane::station
