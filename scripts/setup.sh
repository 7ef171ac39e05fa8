#!/usr/bin/env bash
# Installs everything the build, the tests and the demo need: Debian packages, and the npm packages
# of the CDP client test and of the registry test from their lock files.
# Safe to run again: it installs only what is missing.
set -euo pipefail

packages=(
  # toolchain
  g++ cmake ninja-build pkg-config
  # product libraries
  libboost1.81-dev libboost-url1.81-dev libssl-dev libre2-dev libyaml-cpp-dev
  nlohmann-json3-dev libfmt-dev libexpected-dev
  # tests, benchmarks, fuzzing
  libgtest-dev libgmock-dev libbenchmark-dev clang-16 libclang-rt-16-dev clang-format-16
  # the service double and its test peers
  golang-go golang-golang-x-crypto-dev golang-github-gorilla-websocket-dev
  tinyproxy dante-server microsocks socat openssh-client openssh-server
  # the remote browsers of the demo and the end-to-end tests; the demo talks CDP with curl
  chromium firefox-esr curl
  # the end-to-end test with Cypress's own CDP client, and the npm package
  nodejs
  # the Debian package: dpkg-shlibdeps works out its dependencies
  dpkg-dev
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

# Some builds of nodejs bring npm along; with Debian's it is a package of its own.
command -v npm >/dev/null 2>&1 || missing+=(npm)

if [ ${#missing[@]} -gt 0 ]; then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -qq
  $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# The tests' npm packages as their lock files pin them: chrome-remote-interface (tests/cdp) and
# the verdaccio registry (tests/packaging). npm ci reinstalls from scratch, so it runs only where
# the lock file differs from the one the last install was made from.
npm_ci() {
  local dir stamp
  dir="$(dirname "$0")/../$1"
  stamp="$dir/node_modules/.installed-package-lock.json"
  cmp -s "$dir/package-lock.json" "$stamp" 2>/dev/null && return 0
  (cd "$dir" && npm ci --no-audit --no-fund --loglevel=error)
  cp "$dir/package-lock.json" "$stamp"
}
npm_ci tests/cdp
npm_ci tests/packaging
