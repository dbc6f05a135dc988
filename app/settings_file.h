#pragma once
// vsetting.ini: line 1 holds the port ("com=" + port text), line 2 the baud rate
// ("baud=" + digits). Values are taken by character position, keys are never compared,
// and lines after line 2 belong to whoever wrote them and are kept on every rewrite; one of
// them may choose the upload's pace.

#include <QByteArray>
#include <QList>
#include <QString>

#include <optional>

namespace kestrane {

// The file's lines as the bytes they were: a line written by another program in another
// encoding (a code page 936 comment, Latin-1) survives every rewrite unchanged.
using SettingsLines = QList<QByteArray>;

class SettingsFile {
public:
    static constexpr auto FileName = "vsetting.ini";

    // Beside the executable when that folder is writable, else in the per-user
    // configuration folder (an installed copy).
    static QString DefaultPath();

    // Lines end at CR, LF or CR LF; a NUL ends the text. Throws PlatformError
    // "Cannot open file <path>" when the file cannot be read.
    static SettingsLines Load(const QString &path);
    // Writes every line followed by CR LF, atomically (temporary file, then rename), so an
    // interrupted write never leaves a file that stops the next start. Throws PlatformError
    // "Cannot create file <path>".
    static void Save(const QString &path, const SettingsLines &lines);

    // Line index with the list's bounds checked: "List index out of bounds (<index>)".
    // The text is the line decoded in the local 8-bit encoding; setting a line encodes it.
    static QString Line(const SettingsLines &lines, int index);
    static void SetLine(SettingsLines &lines, int index, const QString &text);

    // The value of line 1 (port text) and line 2 (baud text): everything from the 5th,
    // respectively 6th character on; empty when the line is shorter.
    static QString PortValue(const SettingsLines &lines) { return Line(lines, 1).mid(4); }
    static QString BaudValue(const SettingsLines &lines) { return Line(lines, 2).mid(5); }
    // A line "upload=fast" after line 2 (blanks around it and letter case aside) chooses the
    // upload's fast pace.
    static bool FastUpload(const SettingsLines &lines);
    // A line "erase_wait=S" after line 2 (blanks and letter case aside): how long, in seconds
    // (a fraction allowed, at most MaxEraseWaitS), the boot loader may take to answer block 0.
    // The last such line counts; nothing when there is none or its value is not such a number.
    static std::optional<int> EraseWaitMs(const SettingsLines &lines);
    static constexpr int MaxEraseWaitS = 600;
};

} // namespace kestrane
