#pragma once
// A progress window that records what it was told.

#include "seams/progress_view.h"

#include <QList>
#include <QString>

#include <cstdint>

namespace kestrane::test {

// Shown at most once at a time, as the real window; positions holds 0 for every showing and
// then each position set while it shows.
class RecordingProgress : public ProgressView {
public:
    void ShowProgress(const QString &path, uint32_t imageSize) override {
        if (showing)
            return;
        showing = true;
        ++windows;
        shownPath = path;
        shownSize = imageSize;
        positions << 0;
    }
    bool BarSetShowing() const override { return showing; }
    void SetBarPosition(int percent) override {
        if (showing)
            positions << percent;
    }
    void CloseProgress() override {
        if (showing)
            ++closes;
        showing = false;
    }

    bool showing = false;
    int windows = 0;
    int closes = 0;
    QString shownPath;
    uint32_t shownSize = 0;
    QList<int> positions;
};

} // namespace kestrane::test
