#!/bin/sh
# Runs a Windows program under wine with $HOME as the Windows user's profile directory, so that
# the integration tests, which give every run a home of its own, find the bridge's log and
# configuration there (wine sets USERPROFILE itself, to C:\users\<user>, whatever the
# environment says). Each home gets a small wine prefix of its own in $HOME/.wine-bridge: the
# registry copied from the shared prefix, everything else linked to it.
#   CORVANE_TEST_LAUNCHER="tests/integration/wine-bridge.sh <shared prefix>"
set -eu
shared=$1
shift
prefix=${HOME:?}/.wine-bridge
if [ ! -e "$prefix/.update-timestamp" ]; then
  mkdir -p "$prefix/drive_c/users" "$prefix/dosdevices"
  cp "$shared"/*.reg "$prefix/"
  for entry in "$shared"/drive_c/*; do
    [ "$(basename "$entry")" = users ] || ln -sfn "$entry" "$prefix/drive_c/"
  done
  ln -sfn "$shared/drive_c/users/Public" "$prefix/drive_c/users/Public"
  ln -sfn "$HOME" "$prefix/drive_c/users/$(id -un)"
  ln -sfn ../drive_c "$prefix/dosdevices/c:"
  ln -sfn / "$prefix/dosdevices/z:"
  # Last: its presence says the prefix is complete, and it keeps wine from updating it.
  cp "$shared/.update-timestamp" "$prefix/"
fi
# No Mono or Gecko: the bridge needs neither, and wine would offer to install them.
WINEPREFIX=$prefix WINEDEBUG=${WINEDEBUG:--all} WINEDLLOVERRIDES=${WINEDLLOVERRIDES:-mscoree,mshtml=} exec wine "$@"
