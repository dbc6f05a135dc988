#pragma once
// The narrow road by which the workflows reach the operator: the status line,
// the two kinds of message box and the window caption. The main window implements
// it; tests implement it with a recorder that answers boxes.

#include "seams/outcome.h"

#include <QString>

namespace kestrane {

enum class BoxIcon { Error, Question, Information, Warning };
enum class BoxButtons { Ok, YesNo };
enum class BoxAnswer { Ok, Yes, No };

class OperatorUi {
public:
    virtual ~OperatorUi() = default;
    // Replaces the caption of the status line Label_Stat.
    virtual void SetStatus(const QString &text) = 0;
    virtual QString Status() const = 0;
    // The application's modal box, owned by the main window.
    virtual BoxAnswer AppMessageBox(const QString &text, const QString &caption, BoxIcon icon,
                                    BoxButtons buttons) = 0;
    // A modal box without owner window.
    virtual BoxAnswer PlainMessageBox(const QString &text, const QString &caption, BoxIcon icon,
                                      BoxButtons buttons) = 0;
    virtual void SetWindowCaption(const QString &caption) = 0;
    // An operation ended (after its status text was set). The window shows the text alone.
    virtual void Ended(Outcome outcome) { (void)outcome; }
};

} // namespace kestrane
