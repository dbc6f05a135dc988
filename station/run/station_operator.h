#pragma once
// The operator of a station is a script: status texts and boxes become the material of job
// outcomes instead of being shown. A box that tells is answered OK; a question is answered
// No: the station never replaces what it did not make.

#include "seams/operator.h"

#include <QString>

#include <functional>

namespace kestrane::station {

class StationOperator : public OperatorUi {
public:
    // Called with every new status text, after it became Status().
    std::function<void(const QString &text)> OnStatus;

    void SetStatus(const QString &text) override;
    QString Status() const override { return status_; }
    BoxAnswer AppMessageBox(const QString &text, const QString &caption, BoxIcon icon,
                            BoxButtons buttons) override;
    BoxAnswer PlainMessageBox(const QString &text, const QString &caption, BoxIcon icon,
                              BoxButtons buttons) override;
    void SetWindowCaption(const QString &) override {}
    // Called when an engine's operation ended.
    std::function<void(Outcome outcome)> OnEnded;
    void Ended(Outcome outcome) override {
        if (OnEnded)
            OnEnded(outcome);
    }

    // The text of the last box an engine raised; empty when none was.
    const QString &LastBox() const { return lastBox_; }
    void Clear();

private:
    BoxAnswer Answer(const QString &text, BoxButtons buttons);

    QString status_;
    QString lastBox_;
};

// An operator that passes everything on to the one set last: the shared workbook engines
// report to whichever port is using them at the moment.
class RoutedOperator : public OperatorUi {
public:
    explicit RoutedOperator(OperatorUi &fallback) : fallback_(fallback), target_(&fallback) {}
    void Route(OperatorUi *target) { target_ = target ? target : &fallback_; }

    void SetStatus(const QString &text) override { target_->SetStatus(text); }
    QString Status() const override { return target_->Status(); }
    BoxAnswer AppMessageBox(const QString &text, const QString &caption, BoxIcon icon,
                            BoxButtons buttons) override {
        return target_->AppMessageBox(text, caption, icon, buttons);
    }
    BoxAnswer PlainMessageBox(const QString &text, const QString &caption, BoxIcon icon,
                              BoxButtons buttons) override {
        return target_->PlainMessageBox(text, caption, icon, buttons);
    }
    void SetWindowCaption(const QString &caption) override { target_->SetWindowCaption(caption); }
    void Ended(Outcome outcome) override { target_->Ended(outcome); }

private:
    OperatorUi &fallback_;
    OperatorUi *target_;
};

} // namespace kestrane::station
