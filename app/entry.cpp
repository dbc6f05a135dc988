// Program entry. Takes no options and reads no environment of its own.

#include "application.h"

int main(int argc, char *argv[]) {
    QApplication app(argc, argv);
    return kestrane::RunKestrane(app);
}
