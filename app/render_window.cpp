// Renders the main window as a fresh start shows it into the PNG file named by the first
// argument; run with QT_QPA_PLATFORM=offscreen. Used for the picture in the README.

#include "app/Main.h"

#include <QApplication>
#include <QTemporaryDir>

int main(int argc, char *argv[]) {
    QApplication app(argc, argv);
    if (argc < 2) {
        fprintf(stderr, "usage: %s OUT.png\n", argv[0]);
        return 2;
    }
    QTemporaryDir dir;
    kestrane::TKestrane_Encypt window(nullptr, dir.filePath(QStringLiteral("vsetting.ini")));
    window.show();
    app.processEvents();
    return window.grab().save(QString::fromLocal8Bit(argv[1])) ? 0 : 1;
}
