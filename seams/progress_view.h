#pragma once
// The progress window as the upload engine sees it. The window (TBarSet) implements it in
// the widget target; tests implement it with a recorder.

#include <QString>

#include <cstdint>

namespace kestrane {

class ProgressView {
public:
    virtual ~ProgressView() = default;
    // Creates and shows the window with the image's path, its size and the bar at 0, unless
    // one is showing already; a showing window is left as it is, fields included.
    virtual void ShowProgress(const QString &path, uint32_t imageSize) = 0;
    // True from ShowProgress until the window has closed, by the operator or by CloseProgress.
    virtual bool BarSetShowing() const = 0;
    // Moves the bar of a showing window; percent is 0 to 100. No effect when none is showing.
    virtual void SetBarPosition(int percent) = 0;
    // Closes a showing window (its close handler runs); no effect when none is showing.
    virtual void CloseProgress() = 0;
};

} // namespace kestrane
