#!/usr/bin/env bash
# The bridge doing its whole job on this machine: the service double plays the remote testing
# service and starts a real Chromium as the remote browser; tinyproxy stands in for Cypress's
# local proxy. We launch the bridge the way Cypress does, then use CDP through the bridge's
# forward tunnel to open a page, whose traffic comes back through the proxy tunnel.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/build.sh release >/dev/null
build=$PWD/build/release
bridge=$build/cmd/corvane-cypressbridge/corvane-cypressbridge
service=$build/tests/service/corvane-service
work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

ports=($("$service" -free-ports 3))
step() { printf '\n\033[1m== %s\033[0m\n' "$*"; }

page_port=${ports[0]}
cdp_port=${ports[1]}
cypress_proxy_port=${ports[2]}

step "the service double (HTTP API, tunnel endpoints, Chromium as the remote browser)"
"$service" -api -chromium "$(command -v chromium)" -serve-page "127.0.0.1:$page_port" -events "$work/events.jsonl" \
  > "$work/service.out" 2> "$work/service.err" &
pids+=($!)
for _ in $(seq 50); do [ -s "$work/service.out" ] && break; sleep 0.1; done
api_port=$(head -n 1 "$work/service.out")
echo "service on 127.0.0.1:$api_port, test page on 127.0.0.1:$page_port"

step "tinyproxy standing in for Cypress's local proxy on port $cypress_proxy_port"
cat > "$work/tinyproxy.conf" <<CONF
Port $cypress_proxy_port
Listen 127.0.0.1
Timeout 60
MaxClients 50
LogFile "$work/tinyproxy.log"
PidFile "$work/tinyproxy.pid"
CONF
tinyproxy -d -c "$work/tinyproxy.conf" > /dev/null 2>&1 &
pids+=($!)

mkdir -p "$work/home"
cat > "$work/home/corvane-cypressbridge.conf" <<CONF
corvane-apikey: demo-api-key
corvane-project: 0f8fad5b-d9cb-469f-a165-70867728950e
corvane-baseuri: http://127.0.0.1:$api_port/api/v1
browserName: chrome
version: "120"
verbose: true
CONF
step "Cypress probes the browser executable"
echo "\$ corvane-cypressbridge --version"
HOME=$work/home "$bridge" --version

step "the bridge, launched as Cypress launches Chrome"
HOME=$work/home "$bridge" --proxy-server=http://localhost:$cypress_proxy_port --remote-debugging-port=$cdp_port \
  --headless=new --user-data-dir=/tmp/cy/chrome --disk-cache-dir=/tmp/cy/cache > "$work/bridge.out" 2>&1 &
bridge_pid=$!
pids+=($bridge_pid)

step "CDP through the forward tunnel: the remote browser's version"
for _ in $(seq 100); do curl -sf "http://127.0.0.1:$cdp_port/json/version" > "$work/version.json" && break; sleep 0.2; done
cat "$work/version.json"

step "open the test page; its traffic goes over the proxy tunnel to the local proxy"
# The page can only load once the proxy tunnel is up; CDP may be reachable sooner.
for _ in $(seq 100); do grep -q '"kind":"proxy-listening"' "$work/events.jsonl" 2>/dev/null && break; sleep 0.2; done
curl -sf -X PUT "http://127.0.0.1:$cdp_port/json/new?http://127.0.0.1:$page_port/" > /dev/null
for _ in $(seq 50); do
  curl -sf "http://127.0.0.1:$cdp_port/json/list" > "$work/list.json" || true
  grep -q "Loaded through the Corvane bridge" "$work/list.json" && break
  sleep 0.2
done
grep -o '"title": "[^"]*"' "$work/list.json"
echo "local proxy saw:"; grep -o "GET http://127.0.0.1:$page_port/[^ ]*" "$work/tinyproxy.log" | head -n 3 || true

step "Cypress stops the bridge"
kill -TERM "$bridge_pid"
wait "$bridge_pid" || true
cat "$work/bridge.out"

step "the bridge's log (start and end; $(wc -l < "$work/home/corvane_cypressbridge.log") lines in all)"
head -n 24 "$work/home/corvane_cypressbridge.log"
echo "..."
tail -n 7 "$work/home/corvane_cypressbridge.log"
