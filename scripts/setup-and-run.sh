#!/usr/bin/env bash
# A fresh machine: install what is needed, build, and run the main job on the
# simulated bench.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build
# The main job: configure the default bench's FPGA over its passive-serial
# port from the example bitstream the build wrote.
build/bin/pgm_host --list
build/bin/pgm_host --cable SimCable-1 --mode ps --device vr2k15 --file build/examples/vr2k15.rbf --op program --stats
