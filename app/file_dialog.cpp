/*
 * Asks the test responder for a path if one is set, otherwise Qt's own dialog, and stores only a
 * confirmed answer.
 */
#include "app/file_dialog.h"

#include <QFileDialog>

namespace kestrane {

FileDialog::Responder &FileDialog::TestResponder() {
    static Responder responder;
    return responder;
}

bool FileDialog::Execute(QWidget *parent) {
    std::optional<QString> chosen;
    if (TestResponder()) {
        chosen = TestResponder()(*this);
    } else {
        // The application asks about overwriting itself, so the dialog must not.
        const QString path =
            kind_ == Kind::Save
                ? QFileDialog::getSaveFileName(parent, QString(), FileName, Filter, nullptr,
                                               QFileDialog::DontConfirmOverwrite)
                : QFileDialog::getOpenFileName(parent, QString(), FileName, Filter);
        // Qt returns an empty path on a cancel; chosen then stays unset and FileName keeps the
        // earlier file.
        if (!path.isEmpty())
            chosen = path;
    }
    if (!chosen)
        return false;
    FileName = *chosen;
    return true;
}

} // namespace kestrane
