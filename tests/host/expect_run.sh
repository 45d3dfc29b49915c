#!/usr/bin/env bash
# Runs a program and checks its exit status and that its output matches an
# extended regular expression: standard output and error together, or only
# the stream named by --stdout or --stderr. With --absent, the output must
# also not match that second expression.
#   expect_run.sh [--stdout|--stderr] [--absent REGEX] STATUS REGEX PROGRAM [ARGS...]
set -u
stream=both
absent=
while :; do
  case "$1" in
    --stdout) stream=stdout; shift ;;
    --stderr) stream=stderr; shift ;;
    --absent) absent=$2; shift 2 ;;
    *) break ;;
  esac
done
want_status=$1 pattern=$2
shift 2
err_file=$(mktemp)
trap 'rm -f "$err_file"' EXIT
case "$stream" in
  both) output=$("$@" 2>&1); status=$? ;;
  stdout) output=$("$@" 2>"$err_file"); status=$? ;;
  stderr) "$@" >/dev/null 2>"$err_file"; status=$?; output=$(cat "$err_file") ;;
esac
if [ "$status" -ne "$want_status" ]; then
  printf 'exit status %s, expected %s\n%s\n' "$status" "$want_status" "$output"
  exit 1
fi
if ! printf '%s\n' "$output" | grep -Eq -- "$pattern"; then
  printf '%s does not match /%s/:\n%s\n' "$stream" "$pattern" "$output"
  exit 1
fi
if [ -n "$absent" ] && printf '%s\n' "$output" | grep -Eq -- "$absent"; then
  printf '%s matches /%s/, which it must not:\n%s\n' "$stream" "$absent" "$output"
  exit 1
fi
