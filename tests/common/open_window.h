#pragma once
// The main window (offscreen) with its port open, for tests that drive its timers themselves.

#include "app/Main.h"

#include <QString>
#include <QTest>

#include <memory>

namespace kestrane::test {

// Timers tick only when the test calls their handlers.
inline constexpr int NeverMs = 24 * 3600 * 1000;

// A window reading and writing its settings at settingsPath, shown, with port typed in and
// "Open Port" pressed. Timer2 has an interval of a day, and the upload waits a day for every
// answer (Timer1 is armed for that).
inline std::unique_ptr<TKestrane_Encypt> OpenWindow(const QString &settingsPath,
                                                    const QString &port) {
    auto window = std::make_unique<TKestrane_Encypt>(nullptr, settingsPath);
    window->Timer2.setInterval(NeverMs);
    window->show();
    window->COM_Choice->setEditText(port);
    QTest::mouseClick(window->COM_Button, Qt::LeftButton);
    window->Upload.SetWaits({NeverMs, NeverMs});
    return window;
}

} // namespace kestrane::test
