#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test twice: a normal build and a
# build with the address and undefined-behaviour sanitizers.
set -euo pipefail
cd "$(dirname "$0")"

scripts/install-deps.sh

export CTEST_OUTPUT_ON_FAILURE=1
# Qt and fontconfig keep caches for the life of the process; leak reports would be theirs.
export ASAN_OPTIONS=detect_leaks=0:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

run() { # build-dir, extra cmake options...
    local dir=$1
    shift
    cmake -S . -B "$dir" -G Ninja "$@"
    cmake --build "$dir" -j "$(nproc)"
    ctest --test-dir "$dir" -j 2 --timeout 600
}

echo "== normal build =="
run build/normal -DCMAKE_BUILD_TYPE=RelWithDebInfo
echo "== sanitizer build (address, undefined) =="
run build/sanitize -DCMAKE_BUILD_TYPE=Debug -DKESTRANE_SANITIZE=ON -DKESTRANE_BENCH=OFF

echo "== frame parser under libFuzzer (clang) =="
CC=clang CXX=clang++ cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=Debug \
    -DKESTRANE_FUZZ=ON -DKESTRANE_BENCH=OFF
cmake --build build/fuzz --target fuzz_frame_parser
ctest --test-dir build/fuzz -R fuzz_frame_parser

echo "== workbooks and the formula shifter under libFuzzer (clang), 30 s each =="
cmake --build build/fuzz --target fuzz_workbook_seeds fuzz_workbook fuzz_formula_shift
ctest --test-dir build/fuzz -R 'fuzz_workbook|fuzz_formula_shift'
