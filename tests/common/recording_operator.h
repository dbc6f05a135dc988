#pragma once
// An operator that records the status line, the window caption and every box, and answers each
// box with answer.

#include "seams/operator.h"
#include "tests/common/recorded_box.h"

#include <QList>
#include <QString>
#include <QStringList>

#include <functional>

namespace kestrane::test {

// Keeps every status text in statuses and every box in boxes. whileBoxOpen runs inside a box,
// as timer ticks and received chunks do under a modal box; onStatus with every status text.
class RecordingOperator : public OperatorUi {
public:
    void SetStatus(const QString &text) override {
        status = text;
        statuses << text;
        if (onStatus)
            onStatus(text);
    }
    QString Status() const override { return status; }
    BoxAnswer AppMessageBox(const QString &text, const QString &caption, BoxIcon icon,
                            BoxButtons buttons) override {
        return Box({text, caption, icon, buttons, false});
    }
    BoxAnswer PlainMessageBox(const QString &text, const QString &caption, BoxIcon icon,
                              BoxButtons buttons) override {
        return Box({text, caption, icon, buttons, true});
    }
    void SetWindowCaption(const QString &text) override { caption = text; }
    void Ended(Outcome outcome) override { outcomes << outcome; }

    QString status;
    QStringList statuses;
    QList<Outcome> outcomes; // every operation's end, in order
    QString caption;
    QList<RecordedBox> boxes;
    BoxAnswer answer = BoxAnswer::Ok;
    std::function<void()> whileBoxOpen;
    std::function<void(const QString &)> onStatus;

private:
    BoxAnswer Box(RecordedBox box) {
        boxes << std::move(box);
        if (whileBoxOpen)
            whileBoxOpen();
        return answer;
    }
};

} // namespace kestrane::test
