#!/usr/bin/env bash
# Builds the libFuzzer targets (fuzz/) and runs each for SECONDS, after replaying its
# regression cases. Usage: scripts/fuzz.sh SECONDS [TARGET...]
# Targets run side by side, FUZZ_JOBS at a time (half the cores by default). Inputs found
# are kept in build-fuzz/fuzz/found/<target>/ for the next run; a failing input is written to
# build-fuzz/fuzz/crashes/<target>-*, and the script ends non-zero after all have run.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:?usage: scripts/fuzz.sh SECONDS [TARGET...]}
shift
cpus=$(bash scripts/cpus.sh)
jobs=${FUZZ_JOBS:-$(( cpus / 2 > 0 ? cpus / 2 : 1 ))}

dir=build-fuzz
cmake -S . -B "$dir" -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DZAVRIK_FUZZ=ON -DZAVRIK_TESTS=OFF >/dev/null
cmake --build "$dir" --target zavrik_fuzz -j "$cpus"

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:symbolize=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
out="$dir/fuzz"
rm -rf "$out/logs"
mkdir -p "$out/crashes" "$out/logs"

# One target: regressions first (each must pass), then fuzzing from every seed.
run_one() {
  local name=$1 bin=$2 max_len=$3 seeds=$4
  local log="$out/logs/$name.log" found="$out/found/$name"
  local corpora=()
  for d in "fuzz/corpus/$name" "$seeds"; do [ -d "$d" ] && corpora+=("$d"); done
  mkdir -p "$found"
  {
    if [ -d "fuzz/regressions/$name" ]; then
      "$bin" -runs=0 "fuzz/regressions/$name" || return 1
    fi
    # -timeout: an input that takes longer is a hang, reported like a crash.
    "$bin" -max_total_time="$seconds" -max_len="$max_len" -timeout=20 -rss_limit_mb=4096 \
      -print_final_stats=1 -artifact_prefix="$out/crashes/$name-" "$found" "${corpora[@]}"
  } >"$log" 2>&1
}

failed=()
names=()
pids=()
while read -r name bin max_len seeds; do
  if [ $# -gt 0 ] && ! printf '%s\n' "$@" | grep -qx "$name"; then continue; fi
  names+=("$name")
  run_one "$name" "$bin" "$max_len" "$seeds" &
  pids+=("$!")
  # At most $jobs targets at once: wait for the oldest before starting another.
  if [ "${#pids[@]}" -ge "$jobs" ]; then
    wait "${pids[0]}" || failed+=("${names[0]}")
    pids=("${pids[@]:1}")
    names=("${names[@]:1}")
  fi
done <"$out/targets.txt"
for i in "${!pids[@]}"; do
  wait "${pids[$i]}" || failed+=("${names[$i]}")
done

for log in "$out"/logs/*.log; do
  name=$(basename "$log" .log)
  runs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$' || true)
  echo "fuzz: $name: ${runs:-?} executions"
done
if [ "${#failed[@]}" -gt 0 ]; then
  for name in "${failed[@]}"; do
    echo "fuzz: $name FAILED; its log, $out/logs/$name.log, ends:"
    tail -n 40 "$out/logs/$name.log"
  done
  exit 1
fi
echo "fuzz: every target ran ${seconds}s without a failure"
