/*
 * Shows upload progress in a small fixed-size window and lets the upload engine drive it through a
 * view that outlives each window. The view owns the flag byte showing_, and the window holds a
 * reference to it: opening sets it to 1, the close event sets it back to 0. Position updates and
 * closing pass through only while that flag is 1 and the guarded pointer still has a window.
 */
#include "upgrade/ui/bar_set.h"

#include "upgrade/upgrade_image.h"

#include <QCloseEvent>
#include <QFontDatabase>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>

#include <algorithm>

namespace kestrane {

namespace {

constexpr int ClientWidth = 374;
constexpr int ClientHeight = 101;
constexpr int FormFontPx = 11;
constexpr int LabelFontPx = 13;
constexpr int BarFontPx = 13;

// Lime fading into a pale green, the bar's colours up to 100 percent.
const char *const BarStyle = "QProgressBar { border: 1px solid #808080; background: #ffffff; "
                             "text-align: center; }"
                             "QProgressBar::chunk { background: qlineargradient(x1:0, y1:0, "
                             "x2:0, y2:1, stop:0 #00ff00, stop:1 #e1ffe1); }";

// Sized in pixels, not points, so that the text keeps fitting the fixed pixel geometry whatever
// the font DPI.
QFont SansFont(int pixelSize) {
    QFont font = QFontDatabase::systemFont(QFontDatabase::GeneralFont);
    font.setPixelSize(pixelSize);
    return font;
}

QLabel *MakeLabel(QWidget *parent, const char *name, const QString &caption, const QRect &place) {
    auto *label = new QLabel(caption, parent);
    label->setObjectName(QLatin1String(name));
    label->setGeometry(place);
    label->setAlignment(Qt::AlignCenter);
    label->setTextFormat(Qt::PlainText);
    label->setFont(SansFont(LabelFontPx));
    return label;
}

QLineEdit *MakeField(QWidget *parent, const char *name, const QRect &place) {
    auto *field = new QLineEdit(parent);
    field->setObjectName(QLatin1String(name));
    field->setGeometry(place);
    field->setReadOnly(true);
    field->setFocusPolicy(Qt::NoFocus);
    return field;
}

} // namespace

TBarSet::TBarSet(uint8_t &showing, QWidget *mainWindow)
    : QWidget(mainWindow, Qt::Tool | Qt::WindowStaysOnTopHint), showing_(showing) {
    setObjectName(QStringLiteral("BarSet"));
    setWindowTitle(QStringLiteral("请先确保机器已进入IAP模式!"));
    // Deletion comes after the close event has been handled, so for a while BarSet can point to a
    // window whose flag is already 0.
    setAttribute(Qt::WA_DeleteOnClose);
    setFixedSize(ClientWidth, ClientHeight);
    setFont(SansFont(FormFontPx));

    AdvProgressBar = new QProgressBar(this);
    AdvProgressBar->setObjectName(QStringLiteral("AdvProgressBar"));
    AdvProgressBar->setGeometry(16, 56, 345, 25);
    AdvProgressBar->setRange(0, 100);
    // A new QProgressBar starts below its minimum and shows no percentage; an explicit 0 makes it
    // read 0%.
    AdvProgressBar->setValue(0);
    QFont barFont(QStringLiteral("Verdana"));
    barFont.setPixelSize(BarFontPx);
    AdvProgressBar->setFont(barFont);
    AdvProgressBar->setStyleSheet(QLatin1String(BarStyle));

    Label2 = MakeLabel(this, "Label2", QStringLiteral("文件大小："), QRect(224, 16, 81, 17));
    Size_Edit = MakeField(this, "Size_Edit", QRect(296, 16, 65, 21));
    Label1 = MakeLabel(this, "Label1", QStringLiteral("文件名："), QRect(16, 16, 65, 17));
    Name_Edit = MakeField(this, "Name_Edit", QRect(72, 16, 137, 21));
}

// With the range 0 to 100, 130 shows as 100 and -5 as 0.
void TBarSet::SetPosition(int percent) {
    // QProgressBar ignores values outside its range instead of showing them at the end.
    AdvProgressBar->setValue(
        std::clamp(percent, AdvProgressBar->minimum(), AdvProgressBar->maximum()));
}

void TBarSet::closeEvent(QCloseEvent *event) {
    FormClose();
    event->accept();
}

void TBarSet::FormClose() {
    SetPosition(0);
    showing_ = 0;
}

BarSetView::BarSetView(QWidget *mainWindow) : mainWindow_(mainWindow) {}

BarSetView::~BarSetView() {
    // A window still up refers to showing_, which dies with this view.
    delete BarSet.data();
}

// The engine calls this with every packet, so it does nothing while a window is up. If the
// operator closed the window, the next packet opens a new one.
void BarSetView::ShowProgress(const QString &path, uint32_t imageSize) {
    if (BarSet && showing_ == 1)
        return;
    BarSet = new TBarSet(showing_, mainWindow_);
    showing_ = 1;
    BarSet->SetPosition(0);
    // Lines up both centres: a main window of 800x600 at (100, 100) has its centre at (499, 399),
    // this one at (186, 50), giving (313, 349).
    if (mainWindow_)
        BarSet->move(mainWindow_->geometry().center() - BarSet->rect().center());
    BarSet->show();
    BarSet->Size_Edit->setText(SizeInKilobytesText(imageSize));
    BarSet->Name_Edit->setText(path);
}

void BarSetView::SetBarPosition(int percent) {
    if (BarSet && showing_ == 1)
        BarSet->SetPosition(percent);
}

// The close event runs inside close(), so showing_ is 0 on return.
void BarSetView::CloseProgress() {
    if (BarSet && showing_ == 1)
        BarSet->close();
}

} // namespace kestrane
