#!/usr/bin/env bash
# The bridge as Cypress meets it, in a throwaway home directory: the usage notice, the version,
# the "--version" probes Cypress runs, and a Chrome launch carried up to the session request.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/build.sh release >/dev/null
bridge=$PWD/build/release/cmd/corvane-cypressbridge/corvane-cypressbridge
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT

step() { printf '\n\033[1m$ %s\033[0m\n' "$*"; }
run() { step "$*"; set +e; HOME=$home "$@"; echo "(exit status $?)"; set -e; }

run "$bridge"
run "$bridge" --bridgeversion
run "$bridge" --version

cat > "$home/corvane-cypressbridge.conf" <<CONF
corvane-apikey: demo-api-key
corvane-project: 0f8fad5b-d9cb-469f-a165-70867728950e
corvane-baseuri: http://127.0.0.1:1/api/v1
browserName: chrome
version: 120.0
sessionTimeout: 10m
CONF
step "cat ~/corvane-cypressbridge.conf"; cat "$home/corvane-cypressbridge.conf"
run "$bridge" --version
sed -i 's/browserName: chrome/browserName: firefox/' "$home/corvane-cypressbridge.conf"
echo "cypressVersion: v14" >> "$home/corvane-cypressbridge.conf"
run "$bridge" --version
sed -i 's/browserName: firefox/browserName: chrome/' "$home/corvane-cypressbridge.conf"

run "$bridge" --test-type --proxy-server=http://localhost:35001 --remote-debugging-port=40123 \
  --headless=new --user-data-dir=/tmp/cy/chrome --disk-cache-dir=/tmp/cy/cache
step "cat ~/corvane_cypressbridge.log"; cat "$home/corvane_cypressbridge.log"
