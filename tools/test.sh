#!/usr/bin/env bash
# Sets up, builds and runs every test: the whole suite in an optimised build,
# the unit tests again under AddressSanitizer and UBSan, then short, bounded
# fuzzing runs of the JSON reader and of the vault record readers.
#   ZU_SANITIZE=0  skip the sanitizer pass     ZU_FUZZ_SECONDS=N  fuzz for N s (0: skip)
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
jobs=$(nproc)
bash "$root/tools/setup.sh"

echo "== build and test (RelWithDebInfo)"
bash "$root/tools/build.sh" "$root/build/test" -DCMAKE_BUILD_TYPE=RelWithDebInfo
ctest --test-dir "$root/build/test" --output-on-failure -j "$jobs"

if [ "${ZU_SANITIZE:-1}" != 0 ]; then
  echo "== unit tests under AddressSanitizer + UBSan"
  bash "$root/tools/build.sh" "$root/build/asan" -DCMAKE_BUILD_TYPE=Debug -DZU_SANITIZE=ON
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    ctest --test-dir "$root/build/asan" --output-on-failure -j "$jobs" -L unit
fi

secs=${ZU_FUZZ_SECONDS:-60}
if [ "$secs" != 0 ]; then
  echo "== fuzzing the JSON reader for ${secs}s"
  CC=clang CXX=clang++ bash "$root/tools/build.sh" "$root/build/fuzz" -DZU_FUZZ=ON
  corpus=$(mktemp -d)
  trap 'rm -rf "$corpus"' EXIT
  cp "$root"/common/fuzz/corpus/json/* "$corpus/"
  "$root/build/fuzz/common/fuzz/fuzz_json_reader" -max_total_time="$secs" -max_len=65536 \
    -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 "$corpus" 2>&1 | tail -n 5

  echo "== fuzzing the vault record readers for ${secs}s"
  records=$(mktemp -d)
  trap 'rm -rf "$corpus" "$records"' EXIT
  cp "$root"/pass/core/fuzz/corpus/* "$records/"
  "$root/build/test/pass/core/zu_pass_core_records_fuzz" -use_value_profile=1 -max_total_time="$secs" \
    -max_len=65536 -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 "$records" 2>&1 | tail -n 5
fi
echo "== all tests passed"
