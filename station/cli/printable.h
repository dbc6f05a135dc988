#pragma once
// Text from the ledger, from devices and from the machine as it may reach a terminal: a
// control character there could erase the line before it, move the cursor or retitle the
// window, so every one is shown escaped instead. The one helper of every plain line printed.

#include <QString>

namespace kestrane::station {

// text with every control character escaped: "\r", "\n", "\t", "\e" (ESC), "\xHH" for the other
// C0 characters, DEL and the C1 characters (U+0080 to U+009F), "\u{HHHH}" for the characters
// that reorder or hide text (bidirectional overrides and isolates, zero-width ones, the line
// and paragraph separators). Everything else stays as it is. keepLineBreaks: "\n" stays a line
// break (a table of several lines).
QString Printable(const QString &text, bool keepLineBreaks = false);

} // namespace kestrane::station
