#pragma once
// Answers the application's message boxes in tests and records what they showed.

#include "message_box.h"

#include <QList>
#include <QString>

namespace kestrane::test {

struct ShownBox {
    QString text;
    QString caption;
    BoxIcon icon;
    BoxButtons buttons;
    bool owned; // shown with the main window as parent
};

class BoxRecorder {
public:
    explicit BoxRecorder(BoxAnswer answer = BoxAnswer::Ok) : answer(answer) {
        MessageBoxHandler() = [this](QWidget *parent, const QString &text, const QString &caption,
                                     BoxIcon icon, BoxButtons buttons) {
            boxes << ShownBox{text, caption, icon, buttons, parent != nullptr};
            return buttons == BoxButtons::Ok ? BoxAnswer::Ok : this->answer;
        };
    }
    ~BoxRecorder() { MessageBoxHandler() = nullptr; }
    BoxRecorder(const BoxRecorder &) = delete;
    BoxRecorder &operator=(const BoxRecorder &) = delete;

    QStringList Texts() const {
        QStringList texts;
        for (const ShownBox &box : boxes)
            texts << box.text;
        return texts;
    }

    BoxAnswer answer;
    QList<ShownBox> boxes;
};

} // namespace kestrane::test
