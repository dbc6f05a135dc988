#pragma once
// The progress window of an upload (unit Bar_set): the image's path and size and a bar
// from 0 to 100. A modeless tool window that stays on top and frees itself when closed.

#include "seams/progress_view.h"

#include <QPointer>
#include <QWidget>

#include <cstdint>

class QLabel;
class QLineEdit;
class QProgressBar;

namespace kestrane {

class TBarSet : public QWidget {
    Q_OBJECT
public:
    // showing is the flag that tells whether this window is up; the close handler clears
    // it, so it must outlive the window.
    TBarSet(uint8_t &showing, QWidget *mainWindow);

    // Moves the bar; values past the range show at its end.
    void SetPosition(int percent);

    QProgressBar *AdvProgressBar;
    QLabel *Label2;
    QLineEdit *Size_Edit;
    QLabel *Label1;
    QLineEdit *Name_Edit;

protected:
    void closeEvent(QCloseEvent *event) override;

private:
    void FormClose();

    uint8_t &showing_;
};

// The window as the upload engine drives it: at most one at a time, created on demand.
class BarSetView : public ProgressView {
public:
    // The window is centred on mainWindow (may be null) and closes with it.
    explicit BarSetView(QWidget *mainWindow = nullptr);
    ~BarSetView() override;
    BarSetView(const BarSetView &) = delete;
    BarSetView &operator=(const BarSetView &) = delete;

    void ShowProgress(const QString &path, uint32_t imageSize) override;
    bool BarSetShowing() const override { return showing_ == 1; }
    void SetBarPosition(int percent) override;
    void CloseProgress() override;

    // The window created last; cleared when it is destroyed, valid while BarSetShowing().
    QPointer<TBarSet> BarSet;

private:
    QWidget *mainWindow_;
    uint8_t showing_ = 0;
};

} // namespace kestrane
