#pragma once
// The main window: every control the operator uses, the bottom bar with the status
// line, the serial component, the file dialogs and the two timers. It owns the working
// state of every subsystem; its handlers are thin entries into them.

#include "app/file_dialog.h"
#include "app/port_combo.h"
#include "app/settings_file.h"
#include "link/device_link.h"
#include "seams/operator.h"
#include "upgrade/ui/bar_set.h"
#include "workbook/cpu_id_table.h"
#include "workbook/workbook_books.h"
#include "workbook/workbook_connection.h"

#include <QComboBox>
#include <QFrame>
#include <QGroupBox>
#include <QLabel>
#include <QPushButton>
#include <QStringList>
#include <QTimer>
#include <QWidget>

namespace kestrane {

class TKestrane_Encypt : public QWidget, public OperatorUi {
    Q_OBJECT
public:
    static constexpr int ClientWidth = 599;
    static constexpr int ClientHeight = 364;
    static constexpr int CoolBarHeight = 26;
    // The status line starts at 216 and ends 19 pixels inside the bar's right end.
    static constexpr int StatusLineInset = 235;

    // settingsPath: where vsetting.ini lives; empty for the normal place (beside the
    // executable). Throws what reading or creating the settings file throws.
    explicit TKestrane_Encypt(QWidget *owner = nullptr, const QString &settingsPath = QString());
    ~TKestrane_Encypt() override;

    // Controls, under the names the operator's manual and the tests use.
    QGroupBox *GroupBox1;
    QPushButton *Read_CreatExcel;
    QPushButton *Read_OpenExcel;
    QPushButton *Read_Button;
    PortComboBox *COM_Choice;
    QComboBox *Baud_Choice;
    QPushButton *COM_Button;
    QFrame *CoolBar;
    QLabel *Label_ComStat;
    QLabel *Label_Stat;
    QGroupBox *GroupBox3;
    QPushButton *Open_Button;
    QGroupBox *GroupBox2;
    QPushButton *WriteKey_Button;
    QGroupBox *GroupBox4;
    QPushButton *SelectFile_Button;
    QPushButton *Update_Button;

    // Non-visual components.
    FileDialog SaveDialog;
    FileDialog OpenDialog;
    FileDialog OpenDialog2;
    FileDialog OpenDialog1;
    SettingsLines SettingsList;
    const QString SettingsPath;

    // Subsystems, in the order they depend on each other.
    BarSetView Progress;
    WorkbookConnection Connection;
    CpuIdTable Table;
    TableBooks Books;
    // The dialogs' files decide what a CPU ID is for.
    WorkbookChoice Choice;
    // The port's engines.
    DeviceLink Link;

    // The link's parts under the window's names.
    TComm &Comm1;
    QTimer &Timer1;
    QTimer &Timer2;
    // 1 while the operator has the port open; the send path sends nothing while it is 0.
    uint8_t &PortOpen;
    SendPath &Send;
    DeviceCommands &Commands;
    ReceivePath &Receive;
    UploadEngine &Upload;
    Provisioning &Keys;

    // Handlers.
    void FormResize();
    void FormClose();
    void COM_ButtonClick();
    void Read_CreatExcelClick();
    void Read_OpenExcelClick();
    void Open_ButtonClick();
    void Read_ButtonClick();
    void WriteKey_ButtonClick();
    void SelectFile_ButtonClick();
    void Update_ButtonClick();
    void Comm1ReceiveData(const uint8_t *buffer, uint16_t length);
    void Timer1Timer();
    void Timer2Timer();

    // OperatorUi
    void SetStatus(const QString &text) override;
    QString Status() const override;
    BoxAnswer AppMessageBox(const QString &text, const QString &caption, BoxIcon icon,
                            BoxButtons buttons) override;
    BoxAnswer PlainMessageBox(const QString &text, const QString &caption, BoxIcon icon,
                              BoxButtons buttons) override;
    void SetWindowCaption(const QString &caption) override;

protected:
    void resizeEvent(QResizeEvent *event) override;
    void closeEvent(QCloseEvent *event) override;

private:
    void BuildControls();
    void SetTabOrder();
    void WireHandlers();
    void LoadSettings();
    void ShowSettings();
    void ApplyUploadPace();
    void OpenFromDialog(FileDialog &dialog, FileDialog &other);
};

} // namespace kestrane
