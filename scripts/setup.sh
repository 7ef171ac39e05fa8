#!/usr/bin/env bash
# Installs everything the build, the tests and the demo need: Debian packages, and the npm packages
# of the CDP client test from their lock file.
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
  # the Windows x64 build (scripts/windows-deps.sh), its tests under wine, and its zip
  g++-mingw-w64-x86-64-posix wine wine64 zip unzip
  # what RE2's tables are generated from (its Debian source leaves them out)
  unicode-data python3-six
)

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
export DEBIAN_FRONTEND=noninteractive

# The Windows libraries are built from Debian's source packages: apt needs a deb-src entry for
# every deb entry of Debian's (added once, beside the deb entries it mirrors).
if ! grep -Eqrs '^(Types:.*deb-src|deb-src )' /etc/apt/sources.list /etc/apt/sources.list.d/; then
  if [ -f /etc/apt/sources.list.d/debian.sources ]; then
    sed 's/^Types: deb$/Types: deb-src/' /etc/apt/sources.list.d/debian.sources |
      $sudo tee /etc/apt/sources.list.d/debian-src.sources >/dev/null
  else
    grep -Eh '^deb (http|https|mirror)' /etc/apt/sources.list | sed 's/^deb /deb-src /' |
      $sudo tee /etc/apt/sources.list.d/debian-src.list >/dev/null
  fi
fi
if ! apt-cache showsrc openssl 2>/dev/null | grep -q '^Package: openssl'; then
  $sudo apt-get update -qq
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

# Some builds of nodejs bring npm along; with Debian's it is a package of its own.
command -v npm >/dev/null 2>&1 || missing+=(npm)

if [ ${#missing[@]} -gt 0 ]; then
  $sudo apt-get update -qq
  $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# chrome-remote-interface, as the lock file pins it.
(cd "$(dirname "$0")/../tests/cdp" && npm ci --no-audit --no-fund --loglevel=error)

# OpenSSL, RE2, yaml-cpp, fmt and GoogleTest for Windows x64, each version built once per machine.
"$(dirname "$0")/windows-deps.sh"
