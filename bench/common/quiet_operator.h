#pragma once
// An operator nobody watches: the benchmarks read outcomes from the status line and answer
// every box at once.

#include "operator.h"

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

} // namespace kestrane::bench
