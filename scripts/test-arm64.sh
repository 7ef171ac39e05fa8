#!/usr/bin/env bash
# linux-arm64: the cross build (preset arm64), its tests under qemu-user against the native service
# double, browsers and proxies, its Debian package, and its figures beside the native build's.
#   scripts/test-arm64.sh        every test (what scripts/test.sh runs)
#   scripts/test-arm64.sh ci     the unit suites and one end-to-end run: the probe, a session, and
#                                the CDP tunnel with a real Chromium, for a tighter time budget
set -euo pipefail
cd "$(dirname "$0")/.."
scope=${1:-all}
jobs=$(nproc)

start=$SECONDS
cmake --preset arm64 >/dev/null
cmake --build --preset arm64
echo "-- arm64 cross build: $((SECONDS - start)) s"
readelf=aarch64-linux-gnu-readelf
binary=build/arm64/cmd/corvane-cypressbridge/corvane-cypressbridge
echo "-- $binary links dynamically: $($readelf -d "$binary" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | tr '\n' ' ')"

start=$SECONDS
case $scope in
  all) ctest --preset arm64 -j "$jobs" ;;
  # The unit suites, the probe's start-up tests, and the end-to-end run of Chrome through the
  # bridge; the other integration tests (session, tunnels), Firefox over BiDi and the package
  # test are left out.
  ci) ctest --preset arm64 -j "$jobs" -E '^(Session|Tunnels|Bidi|Packaging)\.' ;;
  *)
    echo "usage: $0 [all|ci]" >&2
    exit 2
    ;;
esac
echo "-- arm64 tests ($scope) under qemu-user: $((SECONDS - start)) s"

scripts/platform-figures.sh
