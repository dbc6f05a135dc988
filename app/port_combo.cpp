#include "app/port_combo.h"

#include "serial/port_names.h"

namespace kestrane {

PortComboBox::PortComboBox(QWidget *parent) : QComboBox(parent) {}

void PortComboBox::RefreshPorts() {
    const QStringList names = ports::ListSerialPorts(SysRoot);
    QStringList items;
    for (int i = 0; i < count(); ++i)
        items << itemText(i);
    if (items == names)
        return;
    // clear() empties the line edit and the first new item would take its place.
    const QString typed = currentText();
    clear();
    addItems(names);
    setEditText(typed);
}

void PortComboBox::showPopup() {
    RefreshPorts();
    QComboBox::showPopup();
}

} // namespace kestrane
