#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test twice: a normal build (with the
# benchmarks, so that they keep compiling) and a build with the address and
# undefined-behaviour sanitizers. Between them the Debian packages are built, checked,
# installed and removed (the optimised GCC build a packager makes). Then a Release build with
# Clang, and a short fuzz run. Warnings stop our own builds.
set -euo pipefail
cd "$(dirname "$0")"

scripts/install-deps.sh --tests

export CTEST_OUTPUT_ON_FAILURE=1
# Qt and fontconfig keep caches for the life of the process; leak reports would be theirs.
export ASAN_OPTIONS=detect_leaks=0:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

# What did not run (a suite without its server or browser, the package installation on a
# machine that has the packages) is listed at the end, so a green run says what it covered.
KESTRANE_SKIPPED=$(mktemp)
export KESTRANE_SKIPPED
trap 'rm -f "$KESTRANE_SKIPPED"' EXIT
tests() { # build-dir, ctest options...
    local dir=$1
    shift
    ctest --test-dir "$dir" --timeout 600 "$@" | tee "$dir/ctest.out"
    sed -n "s|^.*Test *#[0-9]*: \([^ ]*\) .*\*\*\*Skipped.*|$dir: \1|p" "$dir/ctest.out" \
        >>"$KESTRANE_SKIPPED"
}

run() { # build-dir, extra cmake options...
    local dir=$1
    shift
    cmake -S . -B "$dir" -G Ninja "$@"
    cmake --build "$dir" -j "$(nproc)"
    tests "$dir" -j 2
}

echo "== the rooms of the source tree =="
scripts/check-structure.sh

echo "== normal build =="
run build/normal -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKESTRANE_BENCH=ON -DKESTRANE_WERROR=ON
# The packages build with BUILD_TESTING=OFF and without -Werror, as a packager's build does.
echo "== Debian packages: build, lintian, the unpacked tree, install and remove =="
scripts/test-packages.sh
echo "== sanitizer build (address, undefined) =="
run build/sanitize -DCMAKE_BUILD_TYPE=Debug -DKESTRANE_SANITIZE=ON -DKESTRANE_BENCH=OFF \
    -DKESTRANE_WERROR=ON

# The pseudo-terminal and end-to-end suites ran above; here the quick ones show that the
# optimised build of the second compiler behaves the same. GCC's optimised build is the
# packages' above, and the normal build is GCC's -O2 with every suite.
release() { # build-dir, C compiler, C++ compiler
    CC=$2 CXX=$3 cmake -S . -B "$1" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKESTRANE_WERROR=ON \
        -DKESTRANE_DEVICE_SUITES=OFF
    cmake --build "$1" -j "$(nproc)"
    tests "$1" -j 2 -LE "e2e|pty"
}
echo "== Release build with Clang =="
release build/release-clang clang clang++

echo "== frame parser under libFuzzer (clang) =="
CC=clang CXX=clang++ cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=Debug \
    -DKESTRANE_FUZZ=ON -DKESTRANE_BENCH=OFF -DKESTRANE_WERROR=ON
cmake --build build/fuzz --target fuzz_frame_parser
tests build/fuzz -R fuzz_frame_parser

echo "== workbooks and the formula shifter under libFuzzer (clang), 30 s each =="
cmake --build build/fuzz --target fuzz_workbook_seeds fuzz_workbook fuzz_formula_shift
tests build/fuzz -R 'fuzz_workbook|fuzz_formula_shift'

if [ -s "$KESTRANE_SKIPPED" ]; then
    echo "== every test that ran passed; these did not run =="
    sed 's/^/  - /' "$KESTRANE_SKIPPED"
else
    echo "== every test ran and passed =="
fi
