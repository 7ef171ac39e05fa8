#!/usr/bin/env bash
# Runs a Windows program of the build under wine: CMake's and CTest's emulator for the windows
# preset. WINEPREFIX comes from the caller (the toolchain file names the cache's prefix).
# A Windows program writes "\r\n" to a pipe; CMake reads gtest's list of tests line by line and
# would keep the "\r" in every name, so that one listing comes back with plain line ends.
set -euo pipefail
export WINEDEBUG=${WINEDEBUG:--all}
# No Mono or Gecko: nothing we run needs them, and wine would offer to install them.
export WINEDLLOVERRIDES=${WINEDLLOVERRIDES:-mscoree,mshtml=}
for arg in "$@"; do
  if [ "$arg" = --gtest_list_tests ]; then
    set +e
    wine "$@" | sed 's/\r$//'
    exit "${PIPESTATUS[0]}"
  fi
done
exec wine "$@"
