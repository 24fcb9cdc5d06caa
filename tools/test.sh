#!/usr/bin/env bash
# Sets up, builds and runs every test. One build instrumented with
# AddressSanitizer and UBSan (-O0, line tables only) runs the whole suite: unit, integration and
# window tests, every fuzz target over its corpus and every benchmark once at a
# tiny size; then each fuzz target fuzzes for a short, bounded time.
#   ZU_FUZZ_SECONDS=N  fuzz each target for N s (0: skip)    ZU_JOBS=N  parallel jobs
#   ZU_TEST_JOBS=N     tests run side by side (default: two more than the jobs)
# The optimised build is tools/run.sh's (and the one to run benchmarks in by hand).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
jobs=${ZU_JOBS:-$(nproc)}
# Many tests spend much of their time waiting on a peer, a window or a deadline
# rather than on a core, so a couple more of them than cores keeps the cores busy.
test_jobs=${ZU_TEST_JOBS:-$((jobs + 2))}
build=$root/build/ci
start=$SECONDS
phase_start=$SECONDS
phase() {  # closes the previous phase with its time and names the next
  if [ -n "${phase_name:-}" ]; then
    printf '== %s: %d s\n' "$phase_name" $((SECONDS - phase_start))
  fi
  phase_name=$1
  phase_start=$SECONDS
  [ -n "$1" ] && printf '== %s\n' "$1"
  return 0
}

phase "set-up"
bash "$root/tools/setup.sh"

phase "build (ASan + UBSan)"
if command -v ccache >/dev/null; then ccache -z >/dev/null; fi
ZU_JOBS=$jobs bash "$root/tools/build.sh" "$build" -DCMAKE_BUILD_TYPE=Debug -DZU_SANITIZE=ON
if command -v ccache >/dev/null; then ccache -s | grep -iE '^ *(hits|misses)' | tr -s ' ' || true; fi

phase "tests"
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:detect_stack_use_after_return=0
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
ctest --test-dir "$build" --output-on-failure -j "$test_jobs"

secs=${ZU_FUZZ_SECONDS:-30}
if [ "$secs" != 0 ]; then
  phase "fuzzing each target for ${secs} s"
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
  # All targets fuzz side by side, so the phase takes the stated time however
  # many there are.
  runs=()
  n=0
  while read -r exe corpus; do
    [ -n "$exe" ] || continue
    n=$((n + 1))
    mkdir -p "$work/$n"
    cp "$corpus"/* "$work/$n/"
    "$exe" -use_value_profile=1 -max_total_time="$secs" -max_len=65536 -timeout=10 \
      -rss_limit_mb=2048 -print_final_stats=1 "$work/$n" >"$work/$n.log" 2>&1 &
    runs+=("$!:$n:$(basename "$exe")")
  done <"$build/fuzz_targets.txt"
  for r in "${runs[@]}"; do
    IFS=: read -r pid k name <<<"$r"
    if ! wait "$pid"; then
      echo "fuzzing $name failed:"; tail -n 40 "$work/$k.log"; exit 1
    fi
    echo "$name: $(sed -n 's/^stat::number_of_executed_units: *//p' "$work/$k.log") inputs, no failure"
  done
fi
phase ""
echo "== all tests passed in $((SECONDS - start)) s"
