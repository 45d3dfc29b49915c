#!/usr/bin/env bash
# Runs a program and checks its exit status and that its output (standard
# output and error together) matches an extended regular expression.
#   expect_run.sh STATUS REGEX PROGRAM [ARGS...]
set -u
want_status=$1 pattern=$2
shift 2
output=$("$@" 2>&1)
status=$?
if [ "$status" -ne "$want_status" ]; then
  printf 'exit status %s, expected %s\n%s\n' "$status" "$want_status" "$output"
  exit 1
fi
if ! printf '%s\n' "$output" | grep -Eq -- "$pattern"; then
  printf 'output does not match /%s/:\n%s\n' "$pattern" "$output"
  exit 1
fi
