#!/usr/bin/env bash
# Installs the build into a temporary prefix, then checks that the installed
# files stand on their own and bring no build folders: pgm_host runs, and a
# fresh tclsh8.6 whose only library path is PREFIX/lib finds the package
# there and runs a command on the default bench.
#   install_and_load.sh BUILD_DIR TCLSH
set -eu
build=$1 tclsh=$2
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
cmake --install "$build" --prefix "$prefix" >/dev/null
for file in lib/libpgm_engine.so lib/libpgm_tclapi.so lib/pgmtcl1.0/pkgIndex.tcl bin/pgm_host \
            include/pgm/pgme_engine.h include/pgm/pgmtcl_device.h include/pgm/sup_msg.h; do
  if [ ! -e "$prefix/$file" ]; then
    echo "not installed: $file"
    exit 1
  fi
done
# The prefix holds what was installed and nothing of the build: no build
# folder (CMakeFiles) and no folder left empty.
leftovers=$(find "$prefix" -name CMakeFiles -o -type d -empty)
if [ -n "$leftovers" ]; then
  echo "build folders installed:"
  echo "$leftovers"
  exit 1
fi
"$prefix/bin/pgm_host" --version
# Nothing of the build tree may be needed: its folders are not named.
out=$(cd "$prefix" && env -u PGM_TCL_LIB_DIR -u LD_LIBRARY_PATH TCLLIBPATH="$prefix/lib" PGM_SIM_BENCH= \
      "$tclsh" <<'EOF'
set version [package require ::borvane::pgmtcl 1.0]
foreach entry [info loaded] {
    if {[lindex $entry 1] eq "Pgmtcl"} { puts "loaded [lindex $entry 0]" }
}
pgmtcl_start_pct -cable {SimCable-1 [USB-0]}
puts "ended [pgmtcl_end_pct] version $version"
EOF
)
echo "$out"
case "$out" in
  *"loaded $prefix/lib/libpgm_tclapi.so"*"ended  version 1.0"*) ;;
  *) echo "the package did not load from $prefix/lib"; exit 1 ;;
esac
if ldd "$prefix/lib/libpgm_tclapi.so" | grep -q "$build"; then
  echo "the installed library still reaches into the build tree:"
  ldd "$prefix/lib/libpgm_tclapi.so"
  exit 1
fi
