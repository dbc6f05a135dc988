#pragma once
// The operator and the progress window of an upload that nobody watches: the benchmarks
// drive the engine without widgets and read its outcome from the status line.

#include "operator.h"
#include "progress_view.h"

#include <functional>

namespace kestrane::bench {

class QuietOperator : public OperatorUi {
public:
    void SetStatus(const QString &text) override {
        status = text;
        if (onStatus)
            onStatus(text);
    }
    QString Status() const override { return status; }
    BoxAnswer AppMessageBox(const QString &, const QString &, BoxIcon, BoxButtons) override {
        return BoxAnswer::Ok;
    }
    BoxAnswer PlainMessageBox(const QString &, const QString &, BoxIcon, BoxButtons) override {
        return BoxAnswer::Ok;
    }
    void SetWindowCaption(const QString &) override {}

    QString status;
    // Called with every new status text.
    std::function<void(const QString &)> onStatus;
};

class NoProgress : public ProgressView {
public:
    void ShowProgress(const QString &, uint32_t) override {}
    bool BarSetShowing() const override { return false; }
    void SetBarPosition(int) override {}
    void CloseProgress() override {}
};

} // namespace kestrane::bench
