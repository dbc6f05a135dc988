#!/usr/bin/env bash
# Renders the main window offscreen into docs/main-window.png.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build/normal -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build/normal --target kestrane-render-window
QT_QPA_PLATFORM=offscreen build/normal/app/kestrane-render-window docs/main-window.png
