#!/usr/bin/env bash
# Prints, for each platform build present, the binary's size and the start-up time of the
# `--version` probe that Cypress sends at every launch (median of RUNS runs, default 20), beside
# the native release build. A foreign binary runs under its emulator (arm64: qemu-user, Windows:
# wine), as its tests do. Figures only; nothing is asserted.
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${RUNS:-20}

home=$(mktemp -d)
# The Windows runs' wineserver outlives them: stopped before its prefix goes, so that it does
# not complain of the missing registry files.
trap 'if [ -d "$home/.wine-bridge" ]; then WINEPREFIX=$home/.wine-bridge wineserver -k 2>/dev/null || true; fi; rm -rf "$home"' EXIT
printf 'corvane-apikey: key\ncorvane-project: p\nbrowserName: chrome\nversion: "120"\ncypressVersion: v13\n' \
  >"$home/corvane-cypressbridge.conf"

# The median wall time of runs probes, in ms; the command's words are the arguments.
probe_ms() {
  local times=() start end i
  for ((i = 0; i < runs; i++)); do
    start=$EPOCHREALTIME
    HOME=$home "$@" --version >/dev/null
    end=$EPOCHREALTIME
    times+=("$(((${end/./} - ${start/./})))")
  done
  local median
  median=$(printf '%s\n' "${times[@]}" | sort -n | sed -n "$(((runs + 1) / 2))p")
  printf '%d.%02d' $((median / 1000)) $((median % 1000 / 10))
}

line() {  # platform, strip program, binary, launcher words...
  local platform=$1 strip=$2 binary=$3
  shift 3
  if [ ! -x "$binary" ]; then
    printf '%-12s (no build at %s)\n' "$platform" "$binary"
    return
  fi
  # Packages carry the binary stripped.
  "$strip" -o "$home/stripped" "$binary"
  printf '%-12s size %6d KiB, stripped %6d KiB  --version probe median %7s ms  %s\n' "$platform" \
    $(($(stat -c %s "$binary") / 1024)) $(($(stat -c %s "$home/stripped") / 1024)) \
    "$(probe_ms "$@" "$binary")" "${*:+(under $*)}"
}

echo "platform figures (probe: median of $runs runs)"
line linux-x64 strip build/release/cmd/corvane-cypressbridge/corvane-cypressbridge
line linux-arm64 aarch64-linux-gnu-strip build/arm64/cmd/corvane-cypressbridge/corvane-cypressbridge qemu-aarch64 -L /
windows=build/windows/cmd/corvane-cypressbridge/corvane-cypressbridge.exe
wine_prefix=${CORVANE_CACHE_DIR:-$HOME/.cache/corvane-cypressbridge}/mingw-w64/wine
# The first run under wine makes the home's prefix and starts wineserver: not counted.
if [ -x "$windows" ]; then
  HOME=$home tests/integration/wine-bridge.sh "$wine_prefix" "$windows" --version >/dev/null 2>&1 || true
fi
line windows-x64 x86_64-w64-mingw32-strip "$windows" tests/integration/wine-bridge.sh "$wine_prefix"
line /bin/true strip /bin/true
