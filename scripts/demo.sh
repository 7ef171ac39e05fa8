#!/usr/bin/env bash
# The bridge doing its whole job on this machine: the service double plays the remote testing
# service and starts a real browser as the remote browser; tinyproxy stands in for Cypress's
# local proxy. We launch the bridge the way Cypress does, then drive the browser through the
# bridge's forward tunnels to open a page, whose traffic comes back through the proxy tunnel.
#   scripts/demo.sh           Chrome: CDP (with curl) through the CDP tunnel
#   scripts/demo.sh firefox   Firefox (with node): a WebDriver session over Marionette, the page
#                             and a screenshot over WebDriver BiDi through the CDP tunnel, and
#                             the debugger server through the FoxDriver tunnel
# A second argument runs another platform's bridge against the same native double, browser and
# proxy: arm64 (the linux-arm64 build under qemu-user) or windows (the Windows x64 build under wine).
set -euo pipefail
browser=${1:-chrome}
platform=${2:-native}
case "$browser/$platform" in
  chrome/native | firefox/native | chrome/arm64 | firefox/arm64 | chrome/windows | firefox/windows) ;;
  *) echo "usage: $0 [chrome|firefox] [native|arm64|windows]" >&2; exit 2 ;;
esac
cd "$(dirname "$0")/.."
scripts/build.sh release >/dev/null
build=$PWD/build/release
service=$build/tests/service/corvane-service
launcher=()
# Cypress ends the browser with SIGTERM; wine would kill a Windows program outright on it, while
# it delivers SIGINT as the Ctrl-C event that ends the bridge properly there.
stop=TERM
case "$platform" in
  native) bridge=$build/cmd/corvane-cypressbridge/corvane-cypressbridge ;;
  arm64)
    scripts/build.sh arm64 >/dev/null
    bridge=$PWD/build/arm64/cmd/corvane-cypressbridge/corvane-cypressbridge
    launcher=(qemu-aarch64 -L /)
    ;;
  windows)
    scripts/windows-deps.sh >/dev/null
    scripts/build.sh windows >/dev/null
    bridge=$PWD/build/windows/cmd/corvane-cypressbridge/corvane-cypressbridge.exe
    launcher=("$PWD/tests/integration/wine-bridge.sh" "${CORVANE_CACHE_DIR:-$HOME/.cache/corvane-cypressbridge}/mingw-w64/wine")
    stop=INT
    ;;
esac

# A path as the bridge spells it: under wine a Unix path is drive Z: with backslashes.
native_path() { if [ "$platform" = windows ]; then echo "Z:${1//\//\\}"; else echo "$1"; fi; }
work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

ports=($("$service" -free-ports 5))
step() { printf '\n\033[1m== %s\033[0m\n' "$*"; }

page_port=${ports[0]}
cdp_port=${ports[1]}
cypress_proxy_port=${ports[2]}
marionette_port=${ports[3]}
foxdriver_port=${ports[4]}

if [ "$browser" = firefox ]; then
  remote=(-firefox "$(command -v firefox-esr)")
  step "the service double (HTTP API, tunnel endpoints, Firefox as the remote browser)"
else
  remote=(-chromium "$(command -v chromium)")
  step "the service double (HTTP API, tunnel endpoints, Chromium as the remote browser)"
fi
"$service" -api "${remote[@]}" -serve-page "127.0.0.1:$page_port" -events "$work/events.jsonl" \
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
if [ "$browser" = firefox ]; then
  browser_config="browserName: firefox
version: \"$(firefox-esr --version | grep -o '[0-9][0-9]*' | head -n 1)\"
cypressVersion: v13"
else
  browser_config="browserName: chrome
version: \"120\""
fi
cat > "$work/home/corvane-cypressbridge.conf" <<CONF
corvane-apikey: demo-api-key
corvane-project: 0f8fad5b-d9cb-469f-a165-70867728950e
corvane-baseuri: http://127.0.0.1:$api_port/api/v1
$browser_config
verbose: true
CONF
step "Cypress probes the browser executable"
echo "\$ ${launcher[*]:+${launcher[*]} }$bridge --version"
file -b "$bridge" | cut -d, -f1-2
HOME=$work/home "${launcher[@]}" "$bridge" --version

# The page can only load once the proxy tunnel is up; the forward tunnels may be reachable sooner.
wait_for_proxy_tunnel() {
  for _ in $(seq 100); do grep -q '"kind":"proxy-listening"' "$work/events.jsonl" 2>/dev/null && break; sleep 0.2; done
}

if [ "$browser" = firefox ]; then
  step "the bridge, launched as Cypress launches Firefox, with the profile Cypress writes"
  mkdir -p "$work/profile"
  cat > "$work/profile/user.js" <<PREFS
user_pref("network.proxy.type", 1);
user_pref("network.proxy.http", "127.0.0.1");
user_pref("network.proxy.http_port", $cypress_proxy_port);
user_pref("network.proxy.ssl", "127.0.0.1");
user_pref("network.proxy.ssl_port", $cypress_proxy_port);
user_pref("network.proxy.no_proxies_on", "");
user_pref("network.proxy.allow_hijacking_localhost", true);
user_pref("devtools.debugger.remote-enabled", true);
user_pref("devtools.chrome.enabled", true);
user_pref("devtools.debugger.prompt-connection", false);
user_pref("devtools.debugger.remote-port", $foxdriver_port);
user_pref("marionette.port", $marionette_port);
PREFS
  HOME=$work/home "${launcher[@]}" "$bridge" -marionette -new-instance -foreground -start-debugger-server \
    --remote-debugging-port=$cdp_port -no-remote -profile "$(native_path "$work/profile")" > "$work/bridge.out" 2>&1 &
  bridge_pid=$!
  pids+=($bridge_pid)

  # Marionette and the debugger server both frame JSON messages as "length:json", and both
  # greet first; until the remote Firefox listens, the tunnel closes each connection at once.
  # WebDriver BiDi goes through the CDP tunnel with webdriver, the client Cypress uses, from
  # tests/bidi (scripts/setup.sh installs it).
  cat > "$work/firefox.js" <<'JS'
'use strict';
const net = require('node:net');
const { attachBiDi, closeBiDi, pngSize } = require(process.env.BIDI_HARNESS);
const [what, port, cdpPort, pageUrl] = [process.argv[2], Number(process.argv[3]), process.argv[4], process.argv[5]];
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const step = (text) => console.log(`\n\x1b[1m== ${text}\x1b[0m`);
function connect() {
  return new Promise((resolve, reject) => {
    const socket = net.connect(port, '127.0.0.1');
    let buffer = Buffer.alloc(0);
    const waiting = [];
    socket.on('data', (d) => {
      buffer = Buffer.concat([buffer, d]);
      for (;;) {
        const colon = buffer.indexOf(':');
        const length = Number(buffer.subarray(0, colon).toString());
        if (colon < 0 || buffer.length < colon + 1 + length) return;
        const message = JSON.parse(buffer.subarray(colon + 1, colon + 1 + length).toString());
        buffer = buffer.subarray(colon + 1 + length);
        waiting.shift()(message);
      }
    });
    const receive = () => new Promise((res) => waiting.push(res));
    const send = (m) => { const text = JSON.stringify(m); socket.write(`${Buffer.byteLength(text)}:${text}`); return receive(); };
    socket.once('close', () => reject(new Error('closed')));
    receive().then((greeting) => resolve({ greeting, send, end: () => socket.destroy() }));
  });
}
(async () => {
  let conn;
  for (let i = 0; i < 150 && !conn; i++) conn = await connect().catch(() => sleep(200));
  if (!conn) throw new Error(`no greeting on port ${port}`);
  console.log('greeting:', JSON.stringify(conn.greeting).slice(0, 100));
  if (what === 'marionette') {
    // As geckodriver asks for a session with BiDi when Cypress attaches it to a running Firefox.
    const [, , failed, session] = await conn.send([0, 1, 'WebDriver:NewSession',
      { browserName: 'firefox', acceptInsecureCerts: true, webSocketUrl: true }]);
    if (failed) throw new Error(`WebDriver:NewSession: ${JSON.stringify(failed)}`);
    const { sessionId, capabilities } = session;
    console.log(`session ${sessionId}: ${capabilities.browserName} ${capabilities.browserVersion}`);
    console.log(`webSocketUrl (Firefox's own port): ${capabilities.webSocketUrl}`);

    step('WebDriver BiDi through the CDP tunnel: the test page, its request and title, a screenshot');
    const url = `ws://127.0.0.1:${cdpPort}${new URL(capabilities.webSocketUrl).pathname}`;
    const bidi = await attachBiDi(sessionId, url);
    console.log(`connected to ${url}`);
    const loads = [];
    bidi.on('browsingContext.load', (e) => loads.push(e));
    bidi.on('network.beforeRequestSent', (e) => console.log(`network.beforeRequestSent: ${e.request.method} ${e.request.url}`));
    await bidi.sessionSubscribe({ events: ['browsingContext.load', 'network.beforeRequestSent'] });
    const { contexts: [{ context }] } = await bidi.browsingContextGetTree({ maxDepth: 0 });
    await bidi.browsingContextNavigate({ context, url: pageUrl, wait: 'none' });
    for (let i = 0; i < 150 && !loads.some((e) => e.url === pageUrl); i++) await sleep(200);
    console.log('browsingContext.load:', loads.some((e) => e.url === pageUrl) ? pageUrl : 'none');
    const title = await bidi.scriptEvaluate({ expression: 'document.title', target: { context }, awaitPromise: false });
    console.log('script.evaluate document.title:', JSON.stringify(title.result.value));
    // A page of noise taller than the viewport: its full-page screenshot is several MiB.
    await bidi.browsingContextSetViewport({ context, viewport: { width: 1024, height: 768 } });
    await bidi.browsingContextNavigate({ context, url: new URL('/canvas', pageUrl).href, wait: 'complete' });
    const started = Date.now();
    const { data } = await bidi.browsingContextCaptureScreenshot({ context, origin: 'document', format: { type: 'image/png' } });
    const png = Buffer.from(data, 'base64');
    const { width, height } = pngSize(png);
    console.log(`browsingContext.captureScreenshot: a ${width}x${height} PNG of ${png.length} bytes ` +
      `(${(png.length / 1048576).toFixed(1)} MiB) in ${Date.now() - started} ms`);
    closeBiDi(bidi);

    step('Marionette sees the same session');
    const [, , , current] = await conn.send([0, 2, 'WebDriver:GetTitle', {}]);
    console.log('title:', JSON.stringify(current.value));
    await conn.send([0, 3, 'WebDriver:DeleteSession', {}]);
  } else {
    const root = await conn.send({ to: 'root', type: 'getRoot' });
    console.log(`getRoot: ${Object.keys(root).filter((k) => k.endsWith('Actor')).length} actors, e.g. ${root.deviceActor}`);
  }
  conn.end();
})().catch((err) => { console.error(err.message); process.exit(1); });
JS
  export BIDI_HARNESS=$PWD/tests/bidi/harness.js
  step "Marionette through the forward tunnel: a WebDriver session with BiDi, as geckodriver asks for it"
  wait_for_proxy_tunnel
  node "$work/firefox.js" marionette "$marionette_port" "$cdp_port" "http://127.0.0.1:$page_port/"

  step "Firefox's debugger server through the FoxDriver tunnel"
  node "$work/firefox.js" debugger "$foxdriver_port"
else
  step "the bridge, launched as Cypress launches Chrome"
  HOME=$work/home "${launcher[@]}" "$bridge" --proxy-server=http://localhost:$cypress_proxy_port --remote-debugging-port=$cdp_port \
    --headless=new --user-data-dir=/tmp/cy/chrome --disk-cache-dir=/tmp/cy/cache > "$work/bridge.out" 2>&1 &
  bridge_pid=$!
  pids+=($bridge_pid)

  step "CDP through the forward tunnel: the remote browser's version"
  for _ in $(seq 100); do curl -sf "http://127.0.0.1:$cdp_port/json/version" > "$work/version.json" && break; sleep 0.2; done
  cat "$work/version.json"

  step "open the test page; its traffic goes over the proxy tunnel to the local proxy"
  wait_for_proxy_tunnel
  curl -sf -X PUT "http://127.0.0.1:$cdp_port/json/new?http://127.0.0.1:$page_port/" > /dev/null
  for _ in $(seq 50); do
    curl -sf "http://127.0.0.1:$cdp_port/json/list" > "$work/list.json" || true
    grep -q "Loaded through the Corvane bridge" "$work/list.json" && break
    sleep 0.2
  done
  grep -o '"title": "[^"]*"' "$work/list.json"
fi
echo "local proxy saw:"; grep -o "GET http://127.0.0.1:$page_port/[^ ]*" "$work/tinyproxy.log" | head -n 3 || true

step "Cypress stops the bridge"
kill -"$stop" "$bridge_pid"
wait "$bridge_pid" || true
cat "$work/bridge.out"

step "the bridge's log (start and end; $(wc -l < "$work/home/corvane_cypressbridge.log") lines in all)"
head -n 24 "$work/home/corvane_cypressbridge.log"
echo "..."
tail -n 7 "$work/home/corvane_cypressbridge.log"
