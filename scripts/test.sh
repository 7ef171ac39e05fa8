#!/usr/bin/env bash
# The whole test suite: the C++ style check, release build, the sanitizer build, the Windows x64
# build with its tests under wine, a short run of every fuzz target, the linux-arm64 build with its
# tests under qemu-user, and the npm packages of all platforms through a local registry.
# FUZZ_SECONDS sets how long each fuzz target runs (default 10).
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)
# Every test under emulation too; CORVANE_PLATFORM_TESTS=ci runs only the unit suites and one
# end-to-end run per platform there (scripts/test-windows.sh and test-arm64.sh, scope ci).
platform_scope=${CORVANE_PLATFORM_TESTS:-all}
# Each stage's start, in seconds since the run began.
stage() { echo "== [$((SECONDS / 60))m$((SECONDS % 60))s] $*"; }

stage "C++ style"
scripts/check-format.sh

stage "release build and tests"
scripts/build.sh release
# The registry test packs the arm64 and Windows binaries too: it runs after their builds, below.
ctest --preset release -j "$jobs" -LE registry

stage "AddressSanitizer + UndefinedBehaviorSanitizer build and tests"
scripts/build.sh asan
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --preset asan -j "$jobs"

stage "Windows x64 build and tests under wine ($platform_scope)"
scripts/test-windows.sh "$platform_scope"

stage "fuzz targets (clang-16, libFuzzer)"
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
stage "linux-arm64 build and tests under qemu-user ($platform_scope)"
scripts/test-arm64.sh "$platform_scope"

stage "npm packages of every platform, installed through a local registry"
ctest --preset release -L registry

echo "== all tests passed in $((SECONDS / 60))m$((SECONDS % 60))s"
