#!/usr/bin/env bash
# The whole test suite: the C++ style check, release build, the sanitizer build, a short run
# of every fuzz target, and the linux-arm64 build with its tests under qemu-user.
# FUZZ_SECONDS sets how long each fuzz target runs (default 10).
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)

echo "== C++ style"
scripts/check-format.sh

echo "== release build and tests"
scripts/build.sh release
ctest --preset release -j "$jobs"

echo "== AddressSanitizer + UndefinedBehaviorSanitizer build and tests"
scripts/build.sh asan
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --preset asan -j "$jobs"

echo "== fuzz targets (clang-16, libFuzzer)"
scripts/build.sh fuzz
seconds=${FUZZ_SECONDS:-10}
for target in build/fuzz/fuzz/*_fuzz; do
  name=$(basename "$target" _fuzz)
  corpus=$(mktemp -d)
  if [ -d "fuzz/corpus/$name" ]; then cp -r "fuzz/corpus/$name/." "$corpus/"; fi
  log=$(mktemp)
  echo "-- $name for ${seconds}s"
  # A passing run shows its summary line; a failing one its whole report (the stack and
  # where the crashing input was written), which the last line alone would lose.
  if "$target" -max_total_time="$seconds" -max_len=65536 -print_final_stats=0 "$corpus" >"$log" 2>&1; then
    tail -n 1 "$log"
    rm -rf "$corpus" "$log"
  else
    status=$?
    cat "$log"
    rm -rf "$corpus" "$log"
    echo "== fuzz target $name failed (status $status)"
    exit "$status"
  fi
done
echo "== linux-arm64 build and tests under qemu-user"
scripts/test-arm64.sh

echo "== all tests passed"
