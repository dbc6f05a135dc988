#pragma once
// The port box: an editable drop-down of the machine's serial ports that reads the list again
// each time it opens, so an adapter plugged in after start appears. The typed text stays.

#include <QComboBox>
#include <QString>

namespace kestrane {

class PortComboBox : public QComboBox {
    Q_OBJECT
public:
    explicit PortComboBox(QWidget *parent = nullptr);

    // Where the list is read from: "/" for the machine, a prepared tree in tests.
    QString SysRoot = QStringLiteral("/");

    // Replaces the items by the ports found now, keeping the edit text.
    void RefreshPorts();

    void showPopup() override;
};

} // namespace kestrane
