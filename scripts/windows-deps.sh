#!/usr/bin/env bash
# Builds, for Windows x64 (mingw-w64, posix threads), the libraries that Debian ships only for
# Linux: OpenSSL, RE2, yaml-cpp and fmt from Debian's own source packages (apt-get source), and
# GoogleTest/GoogleMock from the sources libgtest-dev ships. Each goes into a cache directory named
# after its Debian version, so a machine builds each version once and every clone reuses it:
#   ${CORVANE_CACHE_DIR:-~/.cache/corvane-cypressbridge}/mingw-w64/<package>-<version>/
# Boost.URL, the one compiled part of Boost we use, is built from its own sources in
# /usr/include; the header-only libraries (Boost, nlohmann-json, tl::expected) are reached through
# a directory of symbolic links, so the cross compiler never sees the rest of /usr/include.
# It writes prefixes.cmake, which cmake/toolchain-mingw64.cmake reads, and starts the wine prefix
# the Windows tests run in.
#
# Sources are trusted as apt trusts them: apt-get source checks every file against the signed
# Sources index. Where a version's Debian files cannot be downloaded (the security mirror has
# lost some), its upstream tarball is used if apt-helper can fetch it with the hash the signed
# index gives; otherwise the next older version is tried.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cache=${CORVANE_CACHE_DIR:-$HOME/.cache/corvane-cypressbridge}/mingw-w64
jobs=${CORVANE_JOBS:-2}
host=x86_64-w64-mingw32
toolchain=$root/cmake/toolchain-mingw64.cmake
mkdir -p "$cache"
cache=$(cd "$cache" && pwd)

# One run at a time per cache: two clones set up at once would build into the same directories.
exec 9>"$cache/.lock"
flock 9

export CORVANE_MINGW_NO_PREFIXES=1 # the toolchain file must not read prefixes.cmake while we write it
prefixes=()

# The installed version of a package (the first line: multiarch installs list one per architecture).
version_of() { dpkg-query -W -f='${Version}\n' "$1" | head -n 1; }

# Source versions of a package, the one matching the installed Linux package first (both
# builds then use the same code), then the others apt knows, newest first.
candidate_versions() {
  local src=$1 dev=$2 installed
  installed=$(dpkg-query -W -f='${source:Version}\n' "$dev" 2>/dev/null | head -n 1 || true)
  {
    [ -n "$installed" ] && echo "$installed"
    apt-cache showsrc "$src" 2>/dev/null | awk '/^Package: /{p=$2} /^Version: /{if (p=="'"$src"'") print $2}' |
      sort -u | while read -r v; do echo "$v"; done | sort -r -V
  } | awk '!seen[$0]++'
}

# fetch_source <package> <version> <dir>: the unpacked source tree in <dir>, or failure.
fetch_source() {
  local pkg=$1 ver=$2 dir=$3 dl
  dl=$(mktemp -d "$cache/.fetch-XXXXXX")
  chmod 755 "$dl"
  if (cd "$dl" && apt-get source -qq "$pkg=$ver" >log 2>&1); then
    local tree
    tree=$(find "$dl" -mindepth 1 -maxdepth 1 -type d | head -n 1)
    mv "$tree" "$dir"
    echo "Debian source package $pkg $ver (apt-get source)" >"$dir/.corvane-source"
    rm -rf "$dl"
    return 0
  fi
  echo "   apt-get source $pkg=$ver failed: $(grep '^E:' "$dl/log" | head -n 2 | tr '\n' ' ')" >&2
  # The upstream tarball, with the SHA256 of the signed index. (In an empty directory: apt lists
  # no file that is already there, and the failed attempt may have left the tarball behind.)
  local line url file hash
  rm -rf "$dl" && mkdir -p "$dl"
  line=$(cd "$dl" && apt-get source --print-uris -qq "$pkg=$ver" 2>/dev/null |
    grep -E "\.orig\.tar\.(gz|xz|bz2)' " | head -n 1 || true)
  if [ -n "$line" ]; then
    url=$(echo "$line" | awk '{print $1}' | tr -d "'")
    file=$(echo "$line" | awk '{print $2}')
    hash=$(echo "$line" | awk '{print $4}')
    if [[ $hash == SHA256:* ]] && /usr/lib/apt/apt-helper -qq download-file "$url" "$dl/$file" "$hash" >"$dl/log" 2>&1; then
      mkdir -p "$dir"
      tar -xf "$dl/$file" -C "$dir" --strip-components=1
      echo "upstream tarball $file of $pkg $ver ($hash, from the signed Sources index); Debian's patches were not available" \
        >"$dir/.corvane-source"
      echo "   using the upstream tarball $file (hash checked)" >&2
      rm -rf "$dl"
      return 0
    fi
  fi
  rm -rf "$dl"
  return 1
}

cmake_build() { # <source dir> <build dir> <prefix> <cmake args...>
  local src=$1 build=$2 prefix=$3
  shift 3
  cmake -S "$src" -B "$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_INSTALL_PREFIX="$prefix" -DCMAKE_INSTALL_LIBDIR=lib -DBUILD_SHARED_LIBS=OFF "$@" >>"$build.log" 2>&1
  nice cmake --build "$build" -j "$jobs" >>"$build.log" 2>&1
  cmake --install "$build" >>"$build.log" 2>&1
}

build_openssl() { # <source> <build> <prefix>
  local src=$1 prefix=$3
  # Only the libraries, static; no engines or loadable modules (their providers are built in),
  # no compression, and none of the ciphers, digests and protocols that neither our SSH client
  # nor a TLS client of today uses (less to build, less to attack). The directories compiled in are where OpenSSL on Windows looks for its
  # configuration: under Program Files, which only administrators can write to (the default,
  # /usr/local, would be C:\usr\local, which any user can create).
  (cd "$src" && ./Configure mingw64 no-shared no-tests no-module no-engine no-comp \
    no-legacy no-idea no-camellia no-seed no-bf no-cast no-rc2 no-rc4 no-rc5 no-md4 no-mdc2 no-whirlpool \
    no-rmd160 no-sm2 no-sm3 no-sm4 no-aria no-gost no-srp no-ssl3 no-dtls no-srtp no-sctp no-ui-console \
    --cross-compile-prefix=$host- CC=gcc-posix \
    --prefix="C:/Program Files/OpenSSL") >"$2.log" 2>&1
  (cd "$src" && nice make -j "$jobs" build_libs) >>"$2.log" 2>&1
  mkdir -p "$prefix/lib" "$prefix/include/openssl"
  cp "$src/libcrypto.a" "$src/libssl.a" "$prefix/lib/"
  cp "$src"/include/openssl/*.h "$prefix/include/openssl/"
}
build_re2() {
  # Debian's source leaves out the generated tables; they are made from the Unicode data as
  # Debian's own build makes them (REBUILD_TABLES).
  (cd "$1" && perl re2/make_perl_groups.pl >re2/perl_groups.cc &&
    python3 re2/make_unicode_groups.py >re2/unicode_groups.cc &&
    python3 re2/make_unicode_casefold.py >re2/unicode_casefold.cc) >"$2.log" 2>&1
  cmake_build "$1" "$2" "$3" -DRE2_BUILD_TESTING=OFF
}
build_yaml_cpp() {
  cmake_build "$1" "$2" "$3" -DYAML_CPP_BUILD_TESTS=OFF -DYAML_CPP_BUILD_TOOLS=OFF -DYAML_CPP_BUILD_CONTRIB=OFF \
    -DYAML_BUILD_SHARED_LIBS=OFF
}
build_fmtlib() { cmake_build "$1" "$2" "$3" -DFMT_TEST=OFF -DFMT_DOC=OFF; }

# library <source package> <installed -dev package> <build function>
library() {
  local pkg=$1 dev=$2 fn=$3 ver dir
  for ver in $(candidate_versions "$pkg" "$dev"); do
    dir=$cache/$pkg-$ver
    if [ -f "$dir/.complete" ]; then
      echo "-- $pkg $ver: cached"
      prefixes+=("$dir")
      return 0
    fi
    echo "-- $pkg $ver: building"
    local work=$cache/.work-$pkg-$ver start=$SECONDS
    rm -rf "$work" "$dir"
    mkdir -p "$work"
    if ! fetch_source "$pkg" "$ver" "$work/src"; then
      echo "   $pkg $ver: no verified source, trying the next version" >&2
      rm -rf "$work"
      continue
    fi
    if ! "$fn" "$work/src" "$work/build" "$dir"; then
      echo "== $pkg $ver failed to build; the end of its log ($work/build.log):" >&2
      tail -n 30 "$work/build.log" >&2
      exit 1
    fi
    cp "$work/src/.corvane-source" "$dir/SOURCE"
    rm -rf "$work"
    touch "$dir/.complete"
    echo "-- $pkg $ver: built in $((SECONDS - start)) s"
    prefixes+=("$dir")
    return 0
  done
  echo "== no version of $pkg could be fetched and verified (does apt have a deb-src entry? scripts/setup.sh adds one)" >&2
  exit 1
}

gtest() {
  local ver dir start=$SECONDS
  ver=$(version_of googletest)
  dir=$cache/googletest-$ver
  if [ ! -f "$dir/.complete" ]; then
    echo "-- googletest $ver: building from /usr/src/googletest"
    local work=$cache/.work-googletest-$ver
    rm -rf "$work" "$dir"
    mkdir -p "$work"
    if ! cmake_build /usr/src/googletest "$work/build" "$dir" -DBUILD_GMOCK=ON -DINSTALL_GTEST=ON; then
      tail -n 30 "$work/build.log" >&2
      exit 1
    fi
    echo "Debian's /usr/src/googletest (googletest $ver)" >"$dir/SOURCE"
    rm -rf "$work"
    touch "$dir/.complete"
    echo "-- googletest $ver: built in $((SECONDS - start)) s"
  else
    echo "-- googletest $ver: cached"
  fi
  prefixes+=("$dir")
}

# A minimal CMake package: <dir> <name> <version> <body>.
write_package() {
  local dir=$1/lib/cmake/$2
  mkdir -p "$dir"
  printf '%s\n' "$4" >"$dir/$2Config.cmake"
  cat >"$dir/$2ConfigVersion.cmake" <<EOF
set(PACKAGE_VERSION "$3")
if(PACKAGE_FIND_VERSION VERSION_GREATER PACKAGE_VERSION)
  set(PACKAGE_VERSION_COMPATIBLE FALSE)
else()
  set(PACKAGE_VERSION_COMPATIBLE TRUE)
  if(PACKAGE_FIND_VERSION VERSION_EQUAL PACKAGE_VERSION)
    set(PACKAGE_VERSION_EXACT TRUE)
  endif()
endif()
EOF
}

# The header-only libraries as Debian installs them, each through one link, with the CMake
# packages our build asks for.
headers() {
  local dir=$cache/headers boost nlohmann expected
  boost=$(version_of libboost1.81-dev)
  nlohmann=$(version_of nlohmann-json3-dev)
  expected=$(version_of libexpected-dev)
  local stamp="boost $boost, nlohmann-json $nlohmann, tl::expected $expected"
  # Rewritten only when a version changed: a build may be reading these files right now.
  if [ "$(cat "$dir/.complete" 2>/dev/null)" != "$stamp" ]; then
    rm -rf "$dir"
    mkdir -p "$dir/include"
    ln -s /usr/include/boost "$dir/include/boost"
    ln -s /usr/include/nlohmann "$dir/include/nlohmann"
    ln -s /usr/include/tl "$dir/include/tl"
    local inc='${CMAKE_CURRENT_LIST_DIR}/../../../include'
    write_package "$dir" Boost 1.81.0 "if(NOT TARGET Boost::headers)
  add_library(Boost::headers INTERFACE IMPORTED)
  set_target_properties(Boost::headers PROPERTIES INTERFACE_INCLUDE_DIRECTORIES \"$inc\")
endif()"
    write_package "$dir" nlohmann_json "${nlohmann%%-*}" "if(NOT TARGET nlohmann_json::nlohmann_json)
  add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
  set_target_properties(nlohmann_json::nlohmann_json PROPERTIES INTERFACE_INCLUDE_DIRECTORIES \"$inc\")
endif()"
    local tl=${expected%%-*}
    write_package "$dir" tl-expected "${tl%%~*}" "if(NOT TARGET tl::expected)
  add_library(tl::expected INTERFACE IMPORTED)
  set_target_properties(tl::expected PROPERTIES INTERFACE_INCLUDE_DIRECTORIES \"$inc\")
endif()"
    echo "$stamp" >"$dir/.complete"
  fi
  echo "-- headers: $stamp (links to /usr/include)"
  prefixes+=("$dir")

  # Boost.URL from its own sources (the Debian archive is for Linux).
  local url ver start=$SECONDS
  ver=$(version_of libboost-url1.81-dev)
  url=$cache/boost-url-$ver
  if [ ! -f "$url/.complete" ]; then
    rm -rf "$url"
    mkdir -p "$url/lib" "$url/src"
    echo '#include <boost/url/src.hpp>' >"$url/src/url.cpp"
    nice $host-g++-posix -std=c++20 -O2 -isystem "$dir/include" -c "$url/src/url.cpp" -o "$url/src/url.o"
    $host-ar rcs "$url/lib/libboost_url.a" "$url/src/url.o"
    rm "$url/src/url.o"
    write_package "$url" boost_url 1.81.0 "find_package(Boost 1.81 REQUIRED CONFIG)
if(NOT TARGET Boost::url)
  add_library(Boost::url STATIC IMPORTED)
  set_target_properties(Boost::url PROPERTIES
    IMPORTED_LOCATION \"\${CMAKE_CURRENT_LIST_DIR}/../../libboost_url.a\"
    INTERFACE_LINK_LIBRARIES Boost::headers)
endif()"
    echo "boost/url/src.hpp of libboost-url1.81-dev $ver" >"$url/SOURCE"
    touch "$url/.complete"
    echo "-- boost-url $ver: built in $((SECONDS - start)) s"
  else
    echo "-- boost-url $ver: cached"
  fi
  prefixes+=("$url")
}

# Wine keeps its state in a prefix; the first start makes it (tens of seconds), later ones reuse it.
wine_prefix() {
  local prefix=$cache/wine start=$SECONDS
  if [ ! -f "$prefix/system.reg" ]; then
    echo "-- wine prefix: creating $prefix"
    # No Mono or Gecko: nothing we run needs them, and their installers would ask.
    WINEPREFIX=$prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" wineboot --init >/dev/null 2>&1
    WINEPREFIX=$prefix wineserver --wait
    echo "-- wine prefix: made in $((SECONDS - start)) s"
  else
    echo "-- wine prefix: $prefix"
  fi
}

total=$SECONDS
headers
library openssl libssl-dev build_openssl
library re2 libre2-dev build_re2
library yaml-cpp libyaml-cpp-dev build_yaml_cpp
library fmtlib libfmt-dev build_fmtlib
gtest

{
  echo "# Written by scripts/windows-deps.sh: the prefixes of the Windows x64 libraries."
  echo "set(CORVANE_MINGW_PREFIXES"
  for p in "${prefixes[@]}"; do echo "  \"$p\""; done
  echo ")"
  echo "set(CORVANE_WINEPREFIX \"$cache/wine\")"
} >"$cache/prefixes.cmake.tmp"
mv "$cache/prefixes.cmake.tmp" "$cache/prefixes.cmake"
wine_prefix
echo "-- Windows x64 dependencies ready in $((SECONDS - total)) s ($cache)"
