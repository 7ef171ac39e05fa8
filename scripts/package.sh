#!/usr/bin/env bash
# Makes every package into the given directory (default build/packages/): with cpack the Debian
# package for amd64 (preset release) and for arm64 (preset arm64) and the Windows zip (preset
# windows), and with npm/pack.js the npm tarballs: the main package and one package per platform
# binary. It builds what it needs. A platform whose build fails is named at the end as missing,
# the others are still made, and the exit status is then 1.
set -euo pipefail
cd "$(dirname "$0")/.."
out=$(realpath -m "${1:-build/packages}")
jobs=$(nproc)
mkdir -p "$out"
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT

binaries=()
missing=()

# package <preset> <what cpack makes>: builds the bridge of the preset, runs its cpack and keeps
# the stripped binary (as the cpack package has it) for npm.
package() {
  local preset=$1 what=$2 log="$stage/$1.log"
  echo "== $preset: $what"
  # The Windows build needs its libraries built for mingw first (cached: quick once made).
  local prepare=true
  if [ "$preset" = windows ] && [ -x scripts/windows-deps.sh ]; then prepare=scripts/windows-deps.sh; fi
  if ! { $prepare && cmake --preset "$preset" && cmake --build "build/$preset" --target corvane-cypressbridge -j "$jobs"; } >"$log" 2>&1; then
    tail -n 15 "$log"
    missing+=("$preset ($what and its npm package): configuring or building failed, see above")
    return
  fi
  if ! cpack --config "build/$preset/CPackConfig.cmake" -B "$stage/cpack-$preset" >"$log" 2>&1; then
    tail -n 15 "$log"
    missing+=("$preset ($what): cpack failed, see above")
  else
    find "$stage/cpack-$preset" -maxdepth 1 -type f \( -name '*.deb' -o -name '*.zip' \) -exec mv {} "$out/" \;
  fi
  cmake --install "build/$preset" --prefix "$stage/install-$preset" --strip >/dev/null
  local binary
  # bin/ on Linux, beside the README in the Windows zip.
  binary=$(find "$stage/install-$preset" -maxdepth 2 -type f \( -name corvane-cypressbridge -o -name corvane-cypressbridge.exe \) | head -n 1)
  if [ -n "$binary" ]; then binaries+=("$binary"); else missing+=("$preset: no binary installed for npm"); fi
}

package release "the amd64 Debian package"
package arm64 "the arm64 Debian package"
package windows "the Windows zip"

echo "== npm packages"
if [ ${#binaries[@]} -gt 0 ]; then
  node npm/pack.js --out "$out" "${binaries[@]}" >/dev/null
else
  missing+=("npm: no binary to pack")
fi

ls -l "$out"
if [ ${#missing[@]} -gt 0 ]; then
  echo "== missing:"
  printf '  %s\n' "${missing[@]}"
  exit 1
fi
