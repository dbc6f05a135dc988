/*
 * Shows each box through the installed handler or, when that is empty, through a modal
 * QMessageBox, and reduces the result to a BoxAnswer. ShowException turns a caught error into text
 * and takes the same route, so a handler sees error boxes too.
 */
#include "app/message_box.h"

#include <QMessageBox>
#include <stdexcept>

namespace kestrane {

MessageBoxFn &MessageBoxHandler() {
    // One shared instance, returned by reference so that a caller can install a handler by
    // assignment.
    static MessageBoxFn handler;
    return handler;
}

namespace {
QMessageBox::Icon ToQt(BoxIcon icon) {
    switch (icon) {
    case BoxIcon::Error:
        return QMessageBox::Critical;
    case BoxIcon::Question:
        return QMessageBox::Question;
    case BoxIcon::Warning:
        return QMessageBox::Warning;
    case BoxIcon::Information:
        break;
    }
    return QMessageBox::Information;
}
} // namespace

BoxAnswer ShowMessageBox(QWidget *parent, const QString &text, const QString &caption, BoxIcon icon,
                         BoxButtons buttons) {
    if (MessageBoxHandler())
        return MessageBoxHandler()(parent, text, caption, icon, buttons);
    const auto qtButtons = buttons == BoxButtons::YesNo
                               ? QMessageBox::Yes | QMessageBox::No
                               : QMessageBox::StandardButtons(QMessageBox::Ok);
    QMessageBox box(ToQt(icon), caption, text, qtButtons, parent);
    // Box texts carry file names, paths and typed values: never interpret them as markup.
    box.setTextFormat(Qt::PlainText);
    const int answer = box.exec();
    // An OK box gives Ok however it was closed.
    if (buttons == BoxButtons::Ok)
        return BoxAnswer::Ok;
    // Everything but Yes counts as No, so dismissing the question with Escape never confirms it.
    return answer == QMessageBox::Yes ? BoxAnswer::Yes : BoxAnswer::No;
}

QString ApplicationTitle() {
    return QStringLiteral("Kestrane");
}

void ShowException(QWidget *parent, const std::exception_ptr &error) {
    QString message;
    try {
        std::rethrow_exception(error);
    } catch (const std::exception &e) {
        // Read as UTF-8, which matches the toStdString() in PlatformError.
        message = QString::fromStdString(e.what());
    } catch (...) {
        // Anything that is not an exception object is shown with an empty message.
    }
    ShowMessageBox(parent, message, ApplicationTitle(), BoxIcon::Error, BoxButtons::Ok);
}

} // namespace kestrane
