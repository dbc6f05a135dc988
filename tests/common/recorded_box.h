#pragma once
// One message box as a test saw it, whichever seam showed it.

#include "seams/operator.h"

#include <QString>

namespace kestrane::test {

struct RecordedBox {
    QString text;
    QString caption;
    BoxIcon icon = BoxIcon::Error;
    BoxButtons buttons = BoxButtons::Ok;
    bool plain = false; // shown with PlainMessageBox
    bool owned = false; // shown with the main window as parent
};

} // namespace kestrane::test
