#!/usr/bin/env bash
# Runs every libFuzzer target fuzz_<what> (fuzz/<what>.cpp) for a fixed number
# of inputs, all targets at once, each from a fresh copy of its seed corpus
# (fuzz/corpus/<what>/), and prints per target the inputs run, the corpus size
# it ended with and whether it found a crash, hang or leak.
#
#   scripts/fuzz.sh                 the long run: ten million inputs each
#   TARUSS_FUZZ_RUNS=20000 scripts/fuzz.sh    a short run (the test command's)
#
# TARUSS_FUZZ_WORK names the folder for the grown corpora, logs and crashing
# inputs (default build-fuzz/fuzz-run); the repository is never written.
# Exits non-zero when any target found something.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
runs=${TARUSS_FUZZ_RUNS:-10000000}
build=${TARUSS_FUZZ_BUILD:-$root/build-fuzz}
work=${TARUSS_FUZZ_WORK:-$build/fuzz-run}

# Debian's clang 19 is the one whose libFuzzer works with libstdc++ 12's std::expected.
CC=clang-19 CXX=clang++-19 cmake -S "$root" -B "$build" -G Ninja \
  -DTARUSS_FUZZ=ON -DTARUSS_TESTING=ON -DTARUSS_BUILD_TESTS=OFF >/dev/null
targets=()
for src in "$root"/fuzz/*.cpp; do targets+=("$(basename "$src" .cpp)"); done
cmake --build "$build" --target "${targets[@]/#/fuzz_}" >/dev/null

for what in "${targets[@]}"; do
  dir=$work/$what
  rm -rf "$dir"
  mkdir -p "$dir/corpus" "$dir/found"
  cp "$root/fuzz/corpus/$what"/* "$dir/corpus/"
  # One input taking 30 s is a hang; leaks are reported at each input's end.
  (cd "$dir" && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
    "$build/fuzz/fuzz_$what" -runs="$runs" -timeout=30 -detect_leaks=1 -print_final_stats=1 \
    -artifact_prefix="$dir/found/" corpus >"$dir/log.txt" 2>&1; echo $? >"$dir/rc") &
done
wait

status=0
printf '%-16s %12s %8s  %s\n' target inputs corpus result
for what in "${targets[@]}"; do
  dir=$work/$what
  inputs=$(sed -n 's/^Done \([0-9]*\) runs.*/\1/p' "$dir/log.txt")
  corpus=$(find "$dir/corpus" -type f | wc -l)
  found=$(find "$dir/found" -type f -printf '%f ')
  if [[ $(cat "$dir/rc") == 0 && -z $found ]]; then
    result=ok
  else
    result="FOUND: ${found:-exit $(cat "$dir/rc")} (see $dir/log.txt)"
    status=1
  fi
  printf '%-16s %12s %8s  %s\n' "$what" "${inputs:--}" "$corpus" "$result"
done
exit $status
