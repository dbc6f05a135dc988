#pragma once
// A long-lived file dialog that remembers the file last chosen: the window's dialogs
// are also the memory of which file plays which role.

#include <QString>
#include <QWidget>
#include <functional>
#include <optional>

namespace kestrane {

class FileDialog {
public:
    enum class Kind { Open, Save };

    FileDialog(Kind kind, QString filter) : kind_(kind), Filter(std::move(filter)) {}

    // Shows the dialog; on confirmation FileName takes the chosen path and the result is
    // true. A cancel changes nothing.
    bool Execute(QWidget *parent);
    Kind kind() const { return kind_; }

    // Replaces the real dialog (tests): returns the path chosen, or nothing for a cancel.
    using Responder = std::function<std::optional<QString>(const FileDialog &dialog)>;
    static Responder &TestResponder();

private:
    Kind kind_;

public:
    QString Filter;
    QString FileName;
    QString objectName; // which dialog this is, for tests and diagnostics
};

} // namespace kestrane
