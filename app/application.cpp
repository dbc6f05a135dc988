/*
 * Keeps window and event loop in one try block, so the window is destroyed before an error box
 * appears.
 */
#include "app/application.h"

#include "app/Main.h"
#include "app/message_box.h"

namespace kestrane {

int RunKestrane(QApplication &app, const QString &settingsPath) {
    try {
        TKestrane_Encypt window(nullptr, settingsPath);
        window.show();
        app.exec();
    } catch (...) {
        ShowException(nullptr, std::current_exception());
    }
    return 0;
}

} // namespace kestrane
