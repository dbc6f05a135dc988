/*
 * Holds the shared MessageBoxHandler() for the recorder's lifetime, so a box returns its answer at
 * once and its details land in boxes for the test to read.
 */
#pragma once
// Answers the application's message boxes in tests and records what they showed.

#include "app/message_box.h"
#include "tests/common/recorded_box.h"

#include <QList>
#include <QString>
#include <QStringList>

namespace kestrane::test {

class BoxRecorder {
public:
    explicit BoxRecorder(BoxAnswer answer = BoxAnswer::Ok) : answer(answer) {
        MessageBoxHandler() = [this](QWidget *parent, const QString &text, const QString &caption,
                                     BoxIcon icon, BoxButtons buttons) {
            boxes << RecordedBox{text, caption, icon, buttons, false, parent != nullptr};
            // A box with just an Ok button gets Ok, whatever answer was chosen.
            return buttons == BoxButtons::Ok ? BoxAnswer::Ok : this->answer;
        };
    }
    ~BoxRecorder() { MessageBoxHandler() = nullptr; }
    // The handler keeps this pointer, so the recorder must stay where it was made.
    BoxRecorder(const BoxRecorder &) = delete;
    BoxRecorder &operator=(const BoxRecorder &) = delete;

    QStringList Texts() const {
        QStringList texts;
        for (const RecordedBox &box : boxes)
            texts << box.text;
        return texts;
    }

    BoxAnswer answer;
    QList<RecordedBox> boxes;
};

} // namespace kestrane::test
