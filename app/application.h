#pragma once
#include <QApplication>
#include <QString>

namespace kestrane {

// Creates the main window and runs the event loop until it closes. An error during
// start-up is shown by the standard exception display and no window appears.
// Always returns 0, the program's exit code.
int RunKestrane(QApplication &app, const QString &settingsPath = QString());

} // namespace kestrane
