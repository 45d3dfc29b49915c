#!/usr/bin/env bash
# A fresh machine: install what is needed, build, and run the main job on the
# simulated bench.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build
# The main job: configure the FPGA of the default bench's three-device JTAG
# chain from the example bitstream the build wrote.
build/bin/pgm_host --list
build/bin/pgm_host --cable SimCable-1 --mode jtag --chain examples/default_chain.cdf --stats
