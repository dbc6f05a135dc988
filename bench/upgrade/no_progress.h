#pragma once
// The progress window of an upload that nobody watches: the benchmarks drive the engine
// without widgets.

#include "progress_view.h"
#include "quiet_operator.h"

namespace kestrane::bench {

class NoProgress : public ProgressView {
public:
    void ShowProgress(const QString &, uint32_t) override {}
    bool BarSetShowing() const override { return false; }
    void SetBarPosition(int) override {}
    void CloseProgress() override {}
};

} // namespace kestrane::bench
