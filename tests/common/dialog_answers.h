#pragma once
// Answers the window's file dialogs in tests: each dialog gets the path given for its
// object name; a dialog without an answer is cancelled.

#include "app/file_dialog.h"

#include <QHash>
#include <QStringList>

namespace kestrane::test {

class DialogAnswers {
public:
    DialogAnswers() {
        FileDialog::TestResponder() = [this](const FileDialog &dialog) -> std::optional<QString> {
            asked << dialog.objectName;
            if (!answers.contains(dialog.objectName))
                return std::nullopt;
            return answers.value(dialog.objectName);
        };
    }
    ~DialogAnswers() { FileDialog::TestResponder() = nullptr; }
    DialogAnswers(const DialogAnswers &) = delete;
    DialogAnswers &operator=(const DialogAnswers &) = delete;

    QHash<QString, QString> answers;
    QStringList asked;
};

} // namespace kestrane::test
