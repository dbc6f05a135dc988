#!/usr/bin/env bash
# Installs the Debian 12 packages the build, the tests, the benchmarks and the packaging need,
# only when one of them is missing. apt-get as root, through sudo otherwise.
set -euo pipefail

packages=(cmake ninja-build g++ clang qt6-base-dev qt6-serialport-dev libxlsxwriter-dev
    libzip-dev libpugixml-dev libbenchmark-dev fonts-wqy-microhei socat lrzsz python3-openpyxl
    postgresql libpq-dev libp11-kit-dev)
# Key custody's tests: a private SoftHSM2 token in a temporary folder.
packages+=(softhsm2)
# Man pages, and the Debian packages and their checks (scripts/test-packages.sh; the package
# build needs no fakeroot: debian/control says Rules-Requires-Root: no).
packages+=(help2man debhelper dpkg-dev pkgconf lintian desktop-file-utils appstream
    bash-completion man-db systemd)

missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "Installing: ${missing[*]}"
sudo=()
[ "$(id -u)" -eq 0 ] || sudo=(sudo)
"${sudo[@]}" apt-get update
"${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -o DPkg::Lock::Timeout=300 "${missing[@]}"
