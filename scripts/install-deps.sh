#!/usr/bin/env bash
# Installs the Debian 12 packages that are missing, apt-get as root, through sudo otherwise.
#   scripts/install-deps.sh              what building and running the programs need (./run.sh)
#   scripts/install-deps.sh --packages   and the tools that build the Debian packages
#   scripts/install-deps.sh --tests      and everything the tests and benchmarks use (./test.sh)
set -euo pipefail

packages=(cmake ninja-build g++ pkgconf qt6-base-dev qt6-serialport-dev libxlsxwriter-dev
    libzip-dev libpugixml-dev libpq-dev libp11-kit-dev libcpp-httplib-dev libssl-dev
    libcrypt-dev libsystemd-dev fonts-wqy-microhei)
# Man pages, and the Debian packages and their checks (scripts/test-packages.sh; the package
# build needs no fakeroot: debian/control says Rules-Requires-Root: no).
packaging=(help2man debhelper dpkg-dev lintian desktop-file-utils appstream bash-completion
    man-db systemd)
# Second compiler and fuzzing, benchmarks, peers the tests play against (YMODEM receiver, pty
# relay, a private PostgreSQL server, another program's view of the workbooks, a software token
# for the key-encryption key, a headless browser for the dashboard's page, and for its TLS and
# login: a certificate, a bcrypt hash, an HTTPS client and a load generator, and a parser of
# Prometheus' text format for its metrics).
tests=(clang libbenchmark-dev socat lrzsz python3-openpyxl postgresql softhsm2 chromium
    openssl apache2-utils curl wrk python3-prometheus-client)

case "${1:-}" in
"") ;;
--packages) packages+=("${packaging[@]}") ;;
--tests) packages+=("${packaging[@]}" "${tests[@]}") ;;
*)
    echo "usage: $0 [--packages | --tests]" >&2
    exit 2
    ;;
esac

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
