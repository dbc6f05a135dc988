#pragma once
// Message boxes and the standard exception display. Every box of the application goes
// through one replaceable handler, so tests answer boxes instead of blocking on them.

#include "seams/operator.h"

#include <QString>
#include <QWidget>
#include <exception>
#include <functional>

namespace kestrane {

using MessageBoxFn =
    std::function<BoxAnswer(QWidget *parent, const QString &text, const QString &caption,
                            BoxIcon icon, BoxButtons buttons)>;

// The handler in use; empty means a real modal QMessageBox.
MessageBoxFn &MessageBoxHandler();

BoxAnswer ShowMessageBox(QWidget *parent, const QString &text, const QString &caption, BoxIcon icon,
                         BoxButtons buttons);

// Title of the application, which captions the standard exception display.
QString ApplicationTitle();

// The standard exception display: the error's message in a box titled with the
// application's title.
void ShowException(QWidget *parent, const std::exception_ptr &error);

// Runs an event handler; whatever escapes it is shown and the program goes on.
template <typename Handler> void Guarded(QWidget *parent, Handler &&handler) {
    try {
        handler();
    } catch (...) {
        ShowException(parent, std::current_exception());
    }
}

} // namespace kestrane
