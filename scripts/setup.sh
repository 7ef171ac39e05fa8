#!/usr/bin/env bash
# Installs everything the build, the tests and the demo need: Debian packages, and the npm packages
# of the CDP and BiDi client tests and of the registry test from their lock files.
# Safe to run again: it installs only what is missing.
set -euo pipefail

native=$(dpkg --print-architecture)
packages=(
  # toolchain
  g++ cmake ninja-build pkg-config ccache
  # product libraries (libyaml-cpp-dev named with the native architecture: its arm64 twin, which
  # cannot be installed beside it, would otherwise pass for it)
  libboost1.81-dev libboost-url1.81-dev libssl-dev libre2-dev "libyaml-cpp-dev:$native"
  nlohmann-json3-dev libfmt-dev libexpected-dev
  # tests, benchmarks, fuzzing
  libgtest-dev libgmock-dev libbenchmark-dev clang-16 libclang-rt-16-dev clang-format-16
  # the service double and its test peers
  golang-go golang-golang-x-crypto-dev golang-github-gorilla-websocket-dev
  tinyproxy dante-server microsocks socat openssh-client openssh-server
  # the remote browsers of the demo and the end-to-end tests; the demo talks CDP with curl and
  # names the binary it runs with file
  chromium firefox-esr curl file
  # the end-to-end test with Cypress's own CDP client, and the npm package
  nodejs
  # the Debian package: dpkg-shlibdeps works out its dependencies
  dpkg-dev
  # the Windows x64 build (scripts/windows-deps.sh), its tests under wine, and its zip
  g++-mingw-w64-x86-64-posix wine wine64 zip unzip
  # what RE2's tables are generated from (its Debian source leaves them out)
  unicode-data python3-six
  # linux-arm64: the cross compilers, the product's and the tests' libraries for arm64 beside the
  # native ones (multiarch), and qemu-user to run what is built
  crossbuild-essential-arm64 qemu-user
  libc6:arm64 libssl-dev:arm64 libre2-dev:arm64 libboost1.81-dev:arm64 libboost-url1.81-dev:arm64
  libgtest-dev:arm64 libgmock-dev:arm64 libfmt-dev:arm64
)

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
export DEBIAN_FRONTEND=noninteractive

# The arm64 packages need the architecture; apt's lists learn of it only with the update below,
# which runs because its packages are then missing.
if ! dpkg --print-foreign-architectures | grep -qx arm64; then
  $sudo dpkg --add-architecture arm64
fi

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

# libyaml-cpp-dev for arm64 is unpacked, not installed: it would replace the native one. The
# arm64 build (cmake/toolchain-arm64.cmake) finds it here; it must be the native one's version,
# whose headers both builds compile against.
arm64_root=/opt/corvane/arm64
yaml_version=$(dpkg-query -W -f='${Version}' "libyaml-cpp-dev:$native")
if [ "$(cat "$arm64_root/libyaml-cpp-dev.version" 2>/dev/null)" != "$yaml_version" ]; then
  download=$(mktemp -d)
  # apt fetches as its own user where it can
  [ "$(id -u)" -ne 0 ] || chown _apt "$download" 2>/dev/null || true
  (cd "$download" && apt-get download -qq "libyaml-cpp-dev:arm64=$yaml_version" ||
    { $sudo apt-get update -qq && apt-get download -qq "libyaml-cpp-dev:arm64=$yaml_version"; })
  $sudo rm -rf "$arm64_root/usr"
  $sudo mkdir -p "$arm64_root"
  $sudo dpkg-deb -x "$download"/libyaml-cpp-dev_*_arm64.deb "$arm64_root"
  echo "$yaml_version" | $sudo tee "$arm64_root/libyaml-cpp-dev.version" >/dev/null
  rm -rf "$download"
fi

# The tests' npm packages as their lock files pin them: chrome-remote-interface (tests/cdp),
# webdriver (tests/bidi, which bench/bidi_bench.js uses too) and the verdaccio registry
# (tests/packaging). npm ci reinstalls from scratch, so it runs only where the lock file differs
# from the one the last install was made from; further arguments go to npm ci.
npm_ci() {
  local dir stamp
  dir="$(dirname "$0")/../$1"
  shift
  stamp="$dir/node_modules/.installed-package-lock.json"
  cmp -s "$dir/package-lock.json" "$stamp" 2>/dev/null && return 0
  (cd "$dir" && npm ci --no-audit --no-fund --loglevel=error "$@")
  cp "$dir/package-lock.json" "$stamp"
}
npm_ci tests/cdp
# webdriver brings the npm wrappers of geckodriver and edgedriver, whose install scripts can
# download driver binaries; the test starts no driver.
npm_ci tests/bidi --ignore-scripts
npm_ci tests/packaging

# OpenSSL, RE2, yaml-cpp, fmt and GoogleTest for Windows x64, each version built once per machine.
"$(dirname "$0")/windows-deps.sh"
