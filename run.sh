#!/usr/bin/env bash
# Installs what is missing, builds the tool and starts it.
set -euo pipefail
cd "$(dirname "$0")"

scripts/install-deps.sh
# Only warnings and errors: the status lines name optional parts a user need not act on (Qt's
# keyboard library, help2man for the man pages that the packages have).
cmake -S . -B build/normal -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo --log-level=NOTICE
cmake --build build/normal -j "$(nproc)" --target kestrane kestrane-station kestrane-sim
exec build/normal/app/kestrane
