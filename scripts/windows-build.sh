#!/usr/bin/env bash
# Cross-builds the Windows x64 program with mingw-w64 (preset windows, build/windows) and prints
# what it took: build time, the size of the .exe and the DLLs it imports (Windows' own only).
#   scripts/windows-build.sh              the program
#   scripts/windows-build.sh all          the program and the tests (ctest --preset windows runs them)
#   scripts/windows-build.sh --zip DIR    the program, and corvane-cypressbridge-<version>-win64.zip in DIR
set -euo pipefail
cd "$(dirname "$0")/.."
target=corvane-cypressbridge
zipdir=""
while [ $# -gt 0 ]; do
  case $1 in
    --zip)
      [ $# -ge 2 ] || { echo "--zip needs a directory" >&2; exit 2; }
      zipdir=$(realpath -m "$2")
      shift 2
      ;;
    all) target=all; shift ;;
    *) echo "usage: $0 [all] [--zip DIR]" >&2; exit 2 ;;
  esac
done

scripts/windows-deps.sh | grep -v ': cached$' || true
cmake --preset windows >/dev/null
start=$SECONDS
nice cmake --build --preset windows -j 2 --target "$target"
exe=build/windows/cmd/corvane-cypressbridge/corvane-cypressbridge.exe
echo "== $target for Windows x64 built in $((SECONDS - start)) s"
stripped=$(mktemp)
x86_64-w64-mingw32-strip -o "$stripped" "$exe"
echo "== $exe: $(stat -c %s "$exe") bytes, $(stat -c %s "$stripped") stripped"
rm -f "$stripped"
echo "== it imports: $(x86_64-w64-mingw32-objdump -p "$exe" | sed -n 's/^\s*DLL Name: //p' | tr '\n' ' ')"

if [ -n "$zipdir" ]; then
  mkdir -p "$zipdir"
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
  cpack --config build/windows/CPackConfig.cmake -B "$work" >/dev/null
  mv "$work"/*.zip "$zipdir"/
  ls -l "$zipdir"/*-win64.zip
fi
