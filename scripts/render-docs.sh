#!/usr/bin/env bash
# Renders the main window offscreen into docs/main-window.png, and the dashboard's page in
# headless chromium into docs/dashboard.png (its page test over a little line).
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build/normal -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build/normal --target kestrane-render-window
QT_QPA_PLATFORM=offscreen build/normal/app/kestrane-render-window docs/main-window.png
cmake --build build/normal --target tst_dashboard_page kestrane-station
KESTRANE_DASHBOARD_SCREENSHOT="$PWD/docs/dashboard.png" \
    build/normal/tests/dashboard/tst_dashboard_page screenshot
