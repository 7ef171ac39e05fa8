#!/usr/bin/env bash
# Makes the packages from the release build: the Debian package (cpack) and the npm tarball
# (npm pack), both into the given directory, default build/packages/.
set -euo pipefail
cd "$(dirname "$0")/.."
out=$(realpath -m "${1:-build/packages}")
build=build/release

cmake --preset release >/dev/null
cmake --build "$build" --target corvane-cypressbridge -j "$(nproc)"
mkdir -p "$out"

echo "== Debian package"
cpack --config "$build/CPackConfig.cmake" -B "$out/cpack" >/dev/null
mv "$out"/cpack/*.deb "$out"/
rm -rf "$out/cpack"

echo "== npm package"
# The stripped binary, as the Debian package has it.
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
cmake --install "$build" --prefix "$stage" --strip >/dev/null
node npm/pack.js "$stage/bin/corvane-cypressbridge" "$out" >/dev/null

ls -l "$out"/*.deb "$out"/*.tgz
