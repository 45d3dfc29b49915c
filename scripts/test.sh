#!/usr/bin/env bash
# Builds and runs every test twice: a normal build, then one under
# AddressSanitizer and UndefinedBehaviorSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."

cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build
ctest --test-dir build --output-on-failure -j "$(nproc)"

# The sanitizer run includes the fault sweep (ctest label fault_sweep): every
# family's run with each of its JTAG-server calls failing once, at a spread of
# positions; a few hundred seconds of test time, spread over one test per
# family and call.
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DPGM_SANITIZE=ON -DPGM_BUILD_BENCH=OFF
cmake --build build-asan
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build-asan --output-on-failure -j "$(nproc)"

# The file readers under libFuzzer: a clang tree of its own, each target run
# for about 20 s over its seeds. A crash fails the run; its input stays in
# build-fuzz/fuzz/crashes/<kind>/ (once fixed, keep it under
# tests/files/corpus/<kind>/ so that it is replayed as a test).
scripts/fuzz.sh
