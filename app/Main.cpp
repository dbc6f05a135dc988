/*
 * Builds the operator's window at fixed pixel positions and turns its clicks into calls on the
 * workbook, dialog and link objects it owns. The constructor has to create the controls before it
 * wires, sizes or fills them, and it reads the settings after that. A click passes through Guarded
 * to its handler, which works on Connection or hands over to Link; the OperatorUi overrides at the
 * end serve status texts and message boxes. The file names kept in the dialogs are shared state:
 * Choice reads them through callbacks, so choosing a file also affects which role a workbook has.
 */
#include "app/Main.h"

#include "app/message_box.h"
#include "app/platform_error.h"
#include "app/settings_file.h"
#include "serial/port_inventory.h"
#include "serial/port_names.h"

#include <QCloseEvent>
#include <QFileInfo>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QLineEdit>
#include <QScreen>

namespace kestrane {

namespace {

const QString WindowTitle = QStringLiteral("Kestrane Encryption Software");
const QString ExcelFilter = QStringLiteral("Excel文件 (*.xlsx *.xls);;所有文件 (*)");
const QString BinFilter = QStringLiteral("bin文件 (*.bin);;所有文件 (*)");

// The system's sans font at the pixel height the layout was drawn for.
QFont UiFont(int pixelHeight, bool bold = false) {
    QFont font = QFontDatabase::systemFont(QFontDatabase::GeneralFont);
    font.setPixelSize(pixelHeight);
    font.setBold(bold);
    return font;
}

QPushButton *MakeButton(QWidget *parent, const char *name, const QString &caption, int x, int y,
                        int w, int h) {
    auto *button = new QPushButton(caption, parent);
    button->setObjectName(QLatin1String(name));
    button->setGeometry(x, y, w, h);
    // Set explicitly because a child widget otherwise inherits the font of its group box, which
    // MakeGroup makes bold and 13 pixels high.
    button->setFont(UiFont(11));
    return button;
}

QGroupBox *MakeGroup(QWidget *parent, const char *name, const QString &caption, int x, int y, int w,
                     int h) {
    auto *group = new QGroupBox(caption, parent);
    group->setObjectName(QLatin1String(name));
    group->setGeometry(x, y, w, h);
    group->setFont(UiFont(13, true));
    return group;
}

// The type parameter lets COM_Choice be a PortComboBox while Baud_Choice stays a plain QComboBox
// under the same editing rules.
template <typename Combo = QComboBox>
Combo *MakeCombo(QWidget *parent, const char *name, int x, int y, int w, int h) {
    auto *combo = new Combo(parent);
    combo->setObjectName(QLatin1String(name));
    combo->setGeometry(x, y, w, h);
    combo->setEditable(true);
    // A typed path (/dev/pts/3) must stay as typed: no completion against the list and
    // no new list item on Enter.
    combo->setCompleter(nullptr);
    combo->setInsertPolicy(QComboBox::NoInsert);
    // Tab skips a box with click focus, which is why SetTabOrder lists buttons only.
    combo->setFocusPolicy(Qt::ClickFocus);
    return combo;
}

} // namespace

// Members are initialised in the order the header declares them, not in the order written here.
// Connection must precede Table, both must precede Books, and Link must exist before the
// references from Comm1 to Keys are bound to its parts. The role callbacks capture the window and
// read FileName when they are called, so they see later choices. An exception from LoadSettings or
// ShowSettings leaves the constructor.
TKestrane_Encypt::TKestrane_Encypt(QWidget *owner, const QString &settingsPath)
    : QWidget(owner), SaveDialog(FileDialog::Kind::Save, ExcelFilter),
      OpenDialog(FileDialog::Kind::Open, ExcelFilter),
      OpenDialog2(FileDialog::Kind::Open, ExcelFilter),
      OpenDialog1(FileDialog::Kind::Open, BinFilter),
      SettingsPath(settingsPath.isEmpty() ? SettingsFile::DefaultPath() : settingsPath),
      Progress(this), Connection(*this), Table(Connection, *this), Books(Connection, Table),
      Choice(Books, WorkbookRoles{[this] { return SaveDialog.FileName + QStringLiteral(".xlsx"); },
                                  [this] { return OpenDialog2.FileName; },
                                  [this] { return OpenDialog.FileName; }}),
      Link(*this, Progress, Choice,
           [this](const std::function<void()> &handler) { Guarded(this, handler); }),
      Comm1(Link.Comm1), Timer1(Link.Timer1), Timer2(Link.Timer2), PortOpen(Link.PortOpen),
      Send(Link.Send), Commands(Link.Commands), Receive(Link.Receive), Upload(Link.Upload),
      Keys(Link.Keys) {
    BuildControls();
    SetTabOrder();
    WireHandlers();
    // BuildControls gives the label no width, so it is set here: 599 - 235 = 364 pixels, which
    // from x = 216 ends at 580, 19 short of the bar's end.
    Label_Stat->resize(std::max(0, CoolBar->width() - StatusLineInset), Label_Stat->height());
    // Replaces the items but keeps the edit text, which ShowSettings then overwrites with the
    // stored port.
    COM_Choice->RefreshPorts();
    LoadSettings();
    ShowSettings();
    Label_ComStat->setText(QStringLiteral("Port Is Closed"));
}

TKestrane_Encypt::~TKestrane_Encypt() {
    // The serial component must not outlive its reader: stop it before anything else goes.
    Comm1.StopComm();
    // Comm1 refers to a part of Link, which still exists here because members are destroyed only
    // after this body has run.
    Comm1.OnReceiveData = nullptr;
}

// Every widget gets a parent, directly or through a group box, and Qt deletes it with that parent,
// so the raw pointers in the header need no delete.
void TKestrane_Encypt::BuildControls() {
    setObjectName(QStringLiteral("Kestrane_Encypt"));
    setWindowTitle(WindowTitle);
    setFont(UiFont(11));
    resize(ClientWidth, ClientHeight);
    // Needs the size set just above. With an available area of 1920 by 1080 at the origin, the
    // centre (959, 539) minus the window's own centre (299, 181) puts the corner at (660, 358).
    // Without a screen the position is left alone.
    if (const QScreen *screen = QGuiApplication::primaryScreen())
        move(screen->availableGeometry().center() - rect().center());

    GroupBox1 = MakeGroup(this, "GroupBox1", QStringLiteral("Read CPU ID"), 32, 72, 153, 241);
    Read_CreatExcel =
        MakeButton(GroupBox1, "Read_CreatExcel", QStringLiteral("Create Excel"), 24, 32, 100, 25);
    Read_OpenExcel =
        MakeButton(GroupBox1, "Read_OpenExcel", QStringLiteral("Open Excel"), 24, 88, 100, 25);
    Read_Button =
        MakeButton(GroupBox1, "Read_Button", QStringLiteral("Read CPU ID"), 24, 144, 100, 25);

    COM_Choice = MakeCombo<PortComboBox>(this, "COM_Choice", 40, 16, 81, 21);
    COM_Choice->addItem(QStringLiteral("COM1"));
    COM_Choice->setEditText(QStringLiteral("COM1"));
    Baud_Choice = MakeCombo(this, "Baud_Choice", 152, 16, 89, 21);
    Baud_Choice->addItems({QStringLiteral("57600"), QStringLiteral("115200")});
    Baud_Choice->setEditText(QStringLiteral("57600"));
    COM_Button = MakeButton(this, "COM_Button", QStringLiteral("Open Port"), 280, 14, 75, 25);

    CoolBar = new QFrame(this);
    CoolBar->setObjectName(QStringLiteral("CoolBar"));
    CoolBar->setFrameShape(QFrame::StyledPanel);
    // Puts the bar at y = 364 - 26 = 338, flush with the bottom edge; resizeEvent repeats this for
    // later sizes.
    CoolBar->setGeometry(0, ClientHeight - CoolBarHeight, ClientWidth, CoolBarHeight);
    Label_ComStat = new QLabel(CoolBar);
    Label_ComStat->setObjectName(QStringLiteral("Label_ComStat"));
    Label_ComStat->setGeometry(16, 0, 193, 22);
    Label_ComStat->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    // Texts from outside (file names, typed values) are shown as they are, never as markup.
    Label_ComStat->setTextFormat(Qt::PlainText);
    Label_Stat = new QLabel(CoolBar);
    Label_Stat->setObjectName(QStringLiteral("Label_Stat"));
    Label_Stat->setGeometry(216, 0, 0, 22);
    Label_Stat->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    Label_Stat->setTextFormat(Qt::PlainText);

    GroupBox3 = MakeGroup(this, "GroupBox3", QStringLiteral("Soft Encryption"), 208, 72, 361, 241);
    Open_Button =
        MakeButton(GroupBox3, "Open_Button", QStringLiteral("Open Excel"), 128, 32, 100, 25);
    // Geometry is relative to the parent, so nested offsets add up: WriteKey_Button lies at x =
    // 208 + 16 + 24 = 248 and y = 72 + 72 + 40 = 184 in the window.
    GroupBox2 = MakeGroup(GroupBox3, "GroupBox2", QStringLiteral("Write Key"), 16, 72, 153, 153);
    WriteKey_Button =
        MakeButton(GroupBox2, "WriteKey_Button", QStringLiteral("Write Key "), 24, 40, 100, 25);
    GroupBox4 =
        MakeGroup(GroupBox3, "GroupBox4", QStringLiteral("Upgrade Program"), 192, 72, 153, 153);
    SelectFile_Button = MakeButton(GroupBox4, "SelectFile_Button",
                                   QStringLiteral("  Select Upgrade File  "), 24, 40, 113, 25);
    Update_Button =
        MakeButton(GroupBox4, "Update_Button", QStringLiteral("Upgrade Program"), 32, 96, 100, 25);

    SaveDialog.objectName = QStringLiteral("SaveDialog");
    OpenDialog.objectName = QStringLiteral("OpenDialog");
    OpenDialog2.objectName = QStringLiteral("OpenDialog2");
    OpenDialog1.objectName = QStringLiteral("OpenDialog1");
    Comm1.setObjectName(QStringLiteral("Comm1"));
    // Initial values only: LoadSettings replaces them when a settings file exists, and
    // COM_ButtonClick sets both from the boxes before it calls StartComm.
    Comm1.CommName = ports::DefaultDevice();
    Comm1.BaudRate = 9600;
    Timer1.setObjectName(QStringLiteral("Timer1"));
    Timer2.setObjectName(QStringLiteral("Timer2"));
}

void TKestrane_Encypt::SetTabOrder() {
    const QWidget *order[] = {COM_Button,      Read_CreatExcel,   Read_OpenExcel, Read_Button,
                              WriteKey_Button, SelectFile_Button, Update_Button,  Open_Button};
    // Links neighbours in pairs, seven calls for eight buttons; the test on i + 1 keeps order[i +
    // 1] inside the array.
    for (size_t i = 0; i + 1 < std::size(order); ++i)
        QWidget::setTabOrder(const_cast<QWidget *>(order[i]), const_cast<QWidget *>(order[i + 1]));
}

void TKestrane_Encypt::WireHandlers() {
    // Every click goes through Guarded because Qt does not support exceptions leaving a slot.
    // Passing the window as context makes Qt drop the connection when the window is destroyed.
    const auto wire = [this](QPushButton *button, void (TKestrane_Encypt::*handler)()) {
        connect(button, &QPushButton::clicked, this,
                [this, handler] { Guarded(this, [this, handler] { (this->*handler)(); }); });
    };
    wire(COM_Button, &TKestrane_Encypt::COM_ButtonClick);
    wire(Read_CreatExcel, &TKestrane_Encypt::Read_CreatExcelClick);
    wire(Read_OpenExcel, &TKestrane_Encypt::Read_OpenExcelClick);
    wire(Open_Button, &TKestrane_Encypt::Open_ButtonClick);
    wire(Read_Button, &TKestrane_Encypt::Read_ButtonClick);
    wire(WriteKey_Button, &TKestrane_Encypt::WriteKey_ButtonClick);
    wire(SelectFile_Button, &TKestrane_Encypt::SelectFile_ButtonClick);
    wire(Update_Button, &TKestrane_Encypt::Update_ButtonClick);
    // The link runs its timers and the port's chunks through the same guard.
}

void TKestrane_Encypt::LoadSettings() {
    SettingsList.clear();
    if (!QFileInfo::exists(SettingsPath)) {
        // The com entry has index 1 and the baud entry index 2, the same numbers COM_ButtonClick
        // passes to SetLine, so the order of these entries matters.
        SettingsList = {QByteArrayLiteral("[Setup]"),
                        QByteArrayLiteral("com=") + ports::DefaultStoredText().toLocal8Bit(),
                        QByteArrayLiteral("baud=57600")};
        SettingsFile::Save(SettingsPath, SettingsList);
        return;
    }
    SettingsList = SettingsFile::Load(SettingsPath);
    ApplyUploadPace();
    // On systems other than Windows, a stored port of USB0 becomes ttyUSB0 and then /dev/ttyUSB0,
    // while an empty one gives the default device.
    Comm1.CommName = ports::DeviceFromStored(SettingsFile::PortValue(SettingsList));
    const QString baud = SettingsFile::BaudValue(SettingsList);
    // An empty value means 57600. Text that is no number, such as "fast", makes StrToInt throw;
    // the error leaves the constructor and RunKestrane shows it.
    Comm1.BaudRate = baud.isEmpty() ? 57600u : static_cast<quint32>(StrToInt(baud));
}

// Works on SettingsList as it stands, so the caller must load the file first. Without an erase
// wait in the settings, the default in UploadWaits applies.
void TKestrane_Encypt::ApplyUploadPace() {
    Link.SetPace(SettingsFile::FastUpload(SettingsList) ? UploadPace::Fast : UploadPace::Standard);
    Link.SetEraseWait(SettingsFile::EraseWaitMs(SettingsList).value_or(UploadWaits{}.eraseMs));
}

// Reads the file again, so the boxes show what is stored even on a first run, when LoadSettings
// has just written the defaults and returned early.
void TKestrane_Encypt::ShowSettings() {
    SettingsList = SettingsFile::Load(SettingsPath);
    COM_Choice->setEditText(ports::NameFromStored(SettingsFile::PortValue(SettingsList)));
    Baud_Choice->setEditText(SettingsFile::BaudValue(SettingsList));
}

// One button both opens and closes, with PortOpen deciding which. The port is stopped first in
// either case, so CommName and BaudRate change only after StopComm.
void TKestrane_Encypt::COM_ButtonClick() {
    Comm1.StopComm();
    const QString portName = COM_Choice->currentText();
    Comm1.CommName = ports::DeviceFromName(portName);
    // Converted outside the try, so a bad baud text is not reported as a port error: the exception
    // goes up to Guarded before any setting is saved.
    Comm1.BaudRate = static_cast<quint32>(StrToInt(Baud_Choice->currentText()));
    try {
        if (PortOpen == 1) {
            // PortOpen refers to Link's own flag, so the send path sees the change at once.
            PortOpen = 0;
            COM_Button->setText(QStringLiteral("Open Port"));
            COM_Choice->setEnabled(true);
            Baud_Choice->setEnabled(true);
            Label_ComStat->setText(QStringLiteral("Port Closed"));
            return;
        }
        // The choice is saved before the open, so it is remembered even when the open fails.
        SettingsList = SettingsFile::Load(SettingsPath);
        // On systems other than Windows, ttyUSB0 is stored as USB0, /dev/pts/3 stays whole and
        // rfcomm0 becomes /dev/rfcomm0, so NameFromStored always leads back to the same device.
        SettingsFile::SetLine(SettingsList, 1,
                              QStringLiteral("com=") + ports::StoredFromName(portName));
        SettingsFile::SetLine(SettingsList, 2,
                              QStringLiteral("baud=") + Baud_Choice->currentText());
        SettingsFile::Save(SettingsPath, SettingsList);
        // An edited settings file takes effect at the next open.
        ApplyUploadPace();
        // Must come before the lines below: if it throws, they are skipped, PortOpen stays 0 and
        // both boxes remain editable for another try.
        Comm1.StartComm();
        PortOpen = 1;
        COM_Button->setText(QStringLiteral("Close Port"));
        COM_Choice->setEnabled(false);
        Baud_Choice->setEnabled(false);
        Label_ComStat->setText(QStringLiteral("Port Open"));
    } catch (const BaudRateError &error) {
        // Said now, not by an upload that goes unanswered at the wrong speed.
        AppMessageBox(
            QStringLiteral("Baud Rate Error! The port does not take %1 baud.").arg(error.Baud()),
            QStringLiteral("Error!"), BoxIcon::Error, BoxButtons::Ok);
    } catch (const CommError &error) {
        // The operator learns why (no such device, held by a program, a group to join) and
        // what to do, under the same first line.
        const ports::OpenProblem problem =
            ports::WhyNotOpened(Comm1.CommName, QString::fromUtf8(error.what()));
        QString text = QStringLiteral("Port Error!\n\n") + problem.cause;
        if (!problem.fix.isEmpty())
            text += QStringLiteral("\n\nWhat to do: ") + problem.fix;
        AppMessageBox(text, QStringLiteral("Error!"), BoxIcon::Error, BoxButtons::Ok);
    } catch (...) {
        // Takes whatever else is thrown inside the try, which also covers loading and saving the
        // settings.
        AppMessageBox(QStringLiteral("Port Error!"), QStringLiteral("Error!"), BoxIcon::Error,
                      BoxButtons::Ok);
    }
}

void TKestrane_Encypt::FormResize() {
    // Never negative: a bar narrower than the inset leaves no room for the status line.
    Label_Stat->resize(std::max(0, CoolBar->width() - StatusLineInset), Label_Stat->height());
}

// The bar is resized first because FormResize reads its width. Qt holds back the resize event of a
// hidden widget until it is shown, so the resize() in BuildControls does not arrive here before
// CoolBar exists.
void TKestrane_Encypt::resizeEvent(QResizeEvent *event) {
    QWidget::resizeEvent(event);
    CoolBar->setGeometry(0, height() - CoolBarHeight, width(), CoolBarHeight);
    FormResize();
}

void TKestrane_Encypt::closeEvent(QCloseEvent *event) {
    // An error while closing is shown, and the event is still accepted afterwards, so it cannot
    // keep the window open.
    Guarded(this, [this] { FormClose(); });
    event->accept();
}

void TKestrane_Encypt::FormClose() {
    Connection.FormClose();
}

// The path has to be built just as in the first WorkbookRoles callback, or Choice would look for
// another file. Choosing "ids" gives "ids.xlsx", and choosing "ids.xlsx" gives "ids.xlsx.xlsx".
void TKestrane_Encypt::Read_CreatExcelClick() {
    if (!SaveDialog.Execute(this))
        return;
    // Appended even to a name that already ends in ".xlsx": the dialog's name plus ".xlsx"
    // is what the recording workbook is known by.
    const QString path = SaveDialog.FileName + QStringLiteral(".xlsx");
    if (WorkbookConnection::FileExists(path) &&
        AppMessageBox(QStringLiteral("Excel File Exists,Whether To Cover?"),
                      QStringLiteral("Notice"), BoxIcon::Question,
                      BoxButtons::YesNo) != BoxAnswer::Yes)
        return;
    // The old file is not deleted first: it is replaced only by a complete new workbook.
    Connection.CreateWorkbook(path);
}

// Opens the file chosen in `dialog`; the other open dialog then names no file, so that only
// the last used one names an existing workbook.
void TKestrane_Encypt::OpenFromDialog(FileDialog &dialog, FileDialog &other) {
    if (!dialog.Execute(this))
        return;
    Connection.OpenWorkbook(dialog.FileName);
    // If no workbook is open after the call, or OpenWorkbook throws, the other dialog keeps its
    // file name.
    if (Connection.WorkbookOpen())
        other.FileName = QStringLiteral("0");
}

void TKestrane_Encypt::Read_OpenExcelClick() {
    // OpenDialog2 feeds the second role callback and OpenDialog the third, so swapping these
    // arguments would swap the roles of the two buttons.
    OpenFromDialog(OpenDialog2, OpenDialog);
}

void TKestrane_Encypt::Open_ButtonClick() {
    OpenFromDialog(OpenDialog, OpenDialog2);
}
void TKestrane_Encypt::Read_ButtonClick() {
    Link.ReadCpuId();
}
void TKestrane_Encypt::WriteKey_ButtonClick() {
    Link.WriteAndVerifyKey();
}
void TKestrane_Encypt::SelectFile_ButtonClick() {
    if (OpenDialog1.Execute(this))
        Link.ChooseImage(OpenDialog1.FileName);
}

void TKestrane_Encypt::Update_ButtonClick() {
    // The answer is ignored because the box offers only OK: it is a reminder, and the upload
    // starts once it is closed in whatever way.
    PlainMessageBox(QStringLiteral("Make Sure Machine In IAP Mode!"), QStringLiteral("Prompt"),
                    BoxIcon::Question, BoxButtons::Ok);
    Link.UploadImage();
}
// This entry and the two timer entries below call the engines directly, without Guarded, so an
// exception reaches their caller.
void TKestrane_Encypt::Comm1ReceiveData(const uint8_t *buffer, uint16_t length) {
    Receive.Comm1ReceiveData(buffer, length);
}
void TKestrane_Encypt::Timer1Timer() {
    Upload.Timer1Timer();
}
void TKestrane_Encypt::Timer2Timer() {
    Commands.Timer2Timer();
}

void TKestrane_Encypt::SetStatus(const QString &text) {
    Label_Stat->setText(text);
}

// The label holds the window's only copy of the status text.
QString TKestrane_Encypt::Status() const {
    return Label_Stat->text();
}

BoxAnswer TKestrane_Encypt::AppMessageBox(const QString &text, const QString &caption, BoxIcon icon,
                                          BoxButtons buttons) {
    return ShowMessageBox(this, text, caption, icon, buttons);
}

BoxAnswer TKestrane_Encypt::PlainMessageBox(const QString &text, const QString &caption,
                                            BoxIcon icon, BoxButtons buttons) {
    // Without a parent the box is a window of its own, not tied to the main window, but exec()
    // still blocks input to the application.
    return ShowMessageBox(nullptr, text, caption, icon, buttons);
}

void TKestrane_Encypt::SetWindowCaption(const QString &caption) {
    setWindowTitle(caption);
}

} // namespace kestrane
