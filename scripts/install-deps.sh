#!/usr/bin/env bash
# Installs what the build and the tests need from Debian's packages.
set -euo pipefail
packages=(cmake ninja-build g++ pkg-config libfmt-dev tcl8.6 tcl8.6-dev
          libprotobuf-dev protobuf-compiler googletest libgtest-dev libgmock-dev libbenchmark-dev
          openocd
          clang libclang-rt-dev)
sudo=""
if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -q
$sudo apt-get install -y -q --no-install-recommends "${packages[@]}"
