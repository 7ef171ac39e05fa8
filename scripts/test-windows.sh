#!/usr/bin/env bash
# Windows x64: the mingw-w64 cross build (preset windows), its unit suites under wine, and the
# native integration tests starting the Windows bridge under wine against the native service
# double, browsers and proxies; then the figures beside the native build.
#   scripts/test-windows.sh        every test
#   scripts/test-windows.sh ci     the unit suites and one end-to-end run: the probe, a session, and
#                                  the CDP tunnel with a real Chromium, and the console event
set -euo pipefail
cd "$(dirname "$0")/.."
scope=${1:-all}
jobs=$(nproc)
case $scope in
  # Session, tunnels with the double and the real browsers, faults under load, and the console event.
  all) integration='^(Startup|Session|Tunnels|UnderLoad|ConsoleEvent)\.' ;;
  ci) integration='^(Startup\.ProbeAnswers|Tunnels\.RealChromiumBehindTheTunnels|ConsoleEvent\..*)$' ;;
  *)
    echo "usage: $0 [all|ci]" >&2
    exit 2
    ;;
esac

scripts/windows-deps.sh | grep -v ': cached$' || true
start=$SECONDS
scripts/build.sh windows
echo "-- Windows cross build: $((SECONDS - start)) s"

start=$SECONDS
ctest --preset windows -j "$jobs"
# Each run's home gets a wine prefix of its own (tests/integration/wine-bridge.sh), as the
# bridge's profile directory. The native test programs come from the release build.
[ -x build/release/tests/integration/tunnels_test ] || scripts/build.sh release
wine_prefix=${CORVANE_CACHE_DIR:-$HOME/.cache/corvane-cypressbridge}/mingw-w64/wine
CORVANE_TEST_BRIDGE=$PWD/build/windows/cmd/corvane-cypressbridge/corvane-cypressbridge.exe \
  CORVANE_TEST_LAUNCHER="$PWD/tests/integration/wine-bridge.sh $wine_prefix" \
  CORVANE_TEST_CONSOLE_BREAK=$PWD/build/windows/tests/windows/console_break.exe \
  ctest --preset release -j "$jobs" -R "$integration"
echo "-- Windows tests ($scope) under wine: $((SECONDS - start)) s"

scripts/platform-figures.sh
