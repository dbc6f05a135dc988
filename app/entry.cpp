// Program entry. Reads no environment of its own; --help and --version answer before Qt
// starts, so that they work without a display (help2man and package checks run them so).

#include "app/application.h"
#include "kestrane_version.h"

#include <algorithm>
#include <cstdio>
#include <string_view>

namespace {

constexpr std::string_view HelpText =
    "Usage: kestrane [options]\n"
    "The Kestrane provisioning window: reads each attached device's CPU ID into a sorted\n"
    "workbook, writes each device's key and checks it, and uploads firmware to the\n"
    "device's boot loader.\n"
    "\n"
    "Options:\n"
    "  --help              print this help and end\n"
    "  --version           print the version and end\n"
    "  -platform NAME      Qt's platform plugin, e.g. offscreen (Qt's other options too)\n";

bool Has(int argc, char *argv[], std::string_view option) {
    return std::any_of(argv + 1, argv + argc, [&](const char *arg) { return arg == option; });
}

int Print(std::string_view text) {
    return std::fwrite(text.data(), 1, text.size(), stdout) == text.size() &&
                   std::fflush(stdout) == 0
               ? 0
               : 1;
}

} // namespace

int main(int argc, char *argv[]) {
    if (Has(argc, argv, "--help"))
        return Print(HelpText);
    if (Has(argc, argv, "--version"))
        return Print(kestrane::VersionLine("kestrane"));
    QApplication app(argc, argv);
    // Lets a Wayland desktop find the window's desktop entry and icon.
    QGuiApplication::setDesktopFileName(QStringLiteral(KESTRANE_APP_ID));
    return kestrane::RunKestrane(app);
}
