#!/usr/bin/env bash
# Builds the libFuzzer targets of the file readers with clang in build-fuzz/
# and runs each for FUZZ_SECONDS (default 20) over its seed corpus, four at a
# time, each on one thread; prints each target's executions and their rate.
# Skipped, with the reason, where clang++ or its fuzzer runtime is missing.
# Exit status non-zero when a target found a crash.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds="${FUZZ_SECONDS:-20}"
kinds=(rbf rpd jic pof sof pmsf ccert zky kex_player pof_file)

if ! command -v clang++ >/dev/null 2>&1; then
  echo "fuzzing skipped: clang++ is not installed (scripts/install-deps.sh installs it)"
  exit 0
fi
probe="$(mktemp -d)"
trap 'rm -rf "$probe"' EXIT
printf 'extern "C" int LLVMFuzzerTestOneInput(const unsigned char*, unsigned long) { return 0; }\n' > "$probe/probe.cpp"
if ! clang++ -fsanitize=fuzzer "$probe/probe.cpp" -o "$probe/probe" >/dev/null 2>&1; then
  echo "fuzzing skipped: clang++ has no fuzzer runtime (install libclang-rt-dev)"
  exit 0
fi

cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ \
  -DPGM_FUZZ=ON -DPGM_BUILD_TESTS=OFF -DPGM_BUILD_BENCH=OFF
cmake --build build-fuzz -j "${FUZZ_JOBS:-6}"

out=build-fuzz/fuzz
run_one() {
  local kind="$1"
  mkdir -p "$out/work/$kind" "$out/crashes/$kind" "$out/logs"
  # New inputs go to the first folder; the seeds are only read. The Kex
  # player's seeds are the Kex fixtures the build assembles.
  local seeds=("$out/seeds/$kind" "tests/files/corpus/$kind")
  if [ "$kind" = kex_player ]; then seeds=(build-fuzz/fixtures/kex); fi
  local dirs=()
  for d in "${seeds[@]}"; do if [ -d "$d" ]; then dirs+=("$d"); fi; done
  ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    "build-fuzz/bin/fuzz_$kind" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
      -print_final_stats=1 -artifact_prefix="$out/crashes/$kind/" \
      "$out/work/$kind" "${dirs[@]}" \
      >"$out/logs/$kind.log" 2>&1
}

# "N executions, R/s" from libFuzzer's final statistics in a target's log.
rate_of() {
  local log="$out/logs/$1.log" runs rate
  runs="$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)"
  rate="$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -1)"
  echo "${runs:-?} executions, ${rate:-?}/s"
}

failed=()
for ((i = 0; i < ${#kinds[@]}; i += 4)); do
  pids=()
  batch=("${kinds[@]:i:4}")
  for kind in "${batch[@]}"; do
    run_one "$kind" &
    pids+=($!)
  done
  for j in "${!batch[@]}"; do
    if wait "${pids[$j]}"; then
      echo "fuzz ${batch[$j]}: $(rate_of "${batch[$j]}")"
    else
      failed+=("${batch[$j]}")
      echo "fuzz ${batch[$j]}: FAILED after $(rate_of "${batch[$j]}"), input kept in $out/crashes/${batch[$j]}/"
      tail -40 "$out/logs/${batch[$j]}.log"
    fi
  done
done
if [ ${#failed[@]} -ne 0 ]; then
  echo "fuzzing found crashes in: ${failed[*]}"
  exit 1
fi
echo "fuzzing: all ${#kinds[@]} targets ran ${seconds} s without a crash"
