#!/usr/bin/env bash
# Prints how long Cypress's --version probe takes: the Windows bridge under wine beside the
# native one (median of RUNS runs each, default 10). A figure, not a test: wine's own start-up
# is most of it.
#   scripts/windows-probe-times.sh [native bridge] [windows bridge]
set -euo pipefail
cd "$(dirname "$0")/.."
native=${1:-build/release/cmd/corvane-cypressbridge/corvane-cypressbridge}
windows=${2:-build/windows/cmd/corvane-cypressbridge/corvane-cypressbridge.exe}
runs=${RUNS:-10}
prefix=${CORVANE_CACHE_DIR:-$HOME/.cache/corvane-cypressbridge}/mingw-w64/wine
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
printf 'corvane-apikey: k\ncorvane-project: p\nbrowserName: chrome\nversion: "120"\n' >"$home/corvane-cypressbridge.conf"
launcher="$PWD/tests/integration/wine-bridge.sh $prefix"

# Median wall time in ms of RUNS runs of the command.
median_ms() {
  local times=() start end
  for _ in $(seq "$runs"); do
    start=$(date +%s%N)
    env -i HOME="$home" PATH=/usr/bin:/bin "$@" >/dev/null 2>&1
    end=$(date +%s%N)
    times+=($(((end - start) / 1000000)))
  done
  printf '%s\n' "${times[@]}" | sort -n | awk '{a[NR]=$1} END {print (NR % 2) ? a[(NR+1)/2] : (a[NR/2] + a[NR/2+1]) / 2}'
}

# The first run under wine makes the home's prefix and starts wineserver: not counted.
env -i HOME="$home" PATH=/usr/bin:/bin $launcher "$windows" --version >/dev/null 2>&1 || true
echo "== --version probe, median of $runs runs: native $(median_ms "$native" --version) ms," \
  "Windows under wine $(median_ms $launcher "$windows" --version) ms"
