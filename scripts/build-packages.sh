#!/usr/bin/env bash
# Builds the Debian packages (kestrane, kestrane-station, kestrane-sim) from a copy of this tree
# into build/packages, leaving the tree and the folder above it as they were. Needs the build
# tools (scripts/install-deps.sh --packages). Prints the packages' paths, one a line.
# Usage: scripts/build-packages.sh
set -euo pipefail
cd "$(dirname "$0")/.."
out=$PWD/build/packages

fail() {
    echo "build-packages.sh: $*" >&2
    exit 1
}

# The package's version is the project's: one number in two places, kept equal here.
version=$(dpkg-parsechangelog -l debian/changelog -S Version)
project_version=$(sed -n 's/^project(Kestrane VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
[ "${version%%-*}" = "$project_version" ] ||
    fail "debian/changelog has version $version, CMakeLists.txt $project_version"

rm -rf "$out"
mkdir -p "$out/kestrane"
# The files git would commit (tracked, or new and not ignored), as they are now; a tree
# without git (a tarball) is copied whole but for build/.
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    git ls-files -z --cached --others --exclude-standard |
        while IFS= read -r -d '' file; do [ -e "$file" ] && printf '%s\0' "$file"; done |
        tar --null -T - -cf - | tar -xf - -C "$out/kestrane"
else
    tar --exclude=./build -cf - . | tar -xf - -C "$out/kestrane"
fi
# dpkg-buildpackage writes the packages beside the tree it builds, here into build/packages.
# Two jobs, no tests (./test.sh runs them), niced for whoever else builds on the machine.
(cd "$out/kestrane" &&
    DEB_BUILD_OPTIONS="nocheck parallel=2" nice -n 10 dpkg-buildpackage -us -uc -b) \
    >"$out/build.log" 2>&1 || {
    tail -n 40 "$out/build.log" >&2
    fail "dpkg-buildpackage failed (the whole log: $out/build.log)"
}
for package in kestrane kestrane-station kestrane-sim; do
    deb=$out/${package}_${version}_$(dpkg --print-architecture).deb
    [ -f "$deb" ] || fail "dpkg-buildpackage made no ${deb##*/}"
    echo "$deb"
done
