// Chrome behind the bridge, driven by chrome-remote-interface, the CDP client Cypress itself
// uses: the service double starts a real Chromium as the remote browser, tinyproxy stands in for
// Cypress's proxy, and the bridge is launched as Cypress launches Chrome. BRIDGE and SERVICE name
// the binaries; CHROMIUM and TINYPROXY may name other ones than Debian's; CORVANE_TEST_LAUNCHER
// goes before the bridge (an emulator).
'use strict';

const { test, after } = require('node:test');
const assert = require('node:assert/strict');
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');
const CDP = require('chrome-remote-interface');
const { until } = require('../node/wait');

const bridgeBinary = process.env.BRIDGE;
const serviceBinary = process.env.SERVICE;
const chromium = process.env.CHROMIUM || '/usr/bin/chromium';
const tinyproxyBinary = process.env.TINYPROXY || '/usr/bin/tinyproxy';
const host = '127.0.0.1';
const title = 'Loaded through the Corvane bridge';

const home = fs.mkdtempSync(path.join(os.tmpdir(), 'bridge-cdp-'));
const children = [];
after(() => {
  for (const child of children) {
    if (child.exitCode === null && child.signalCode === null) child.kill('SIGKILL');
  }
  fs.rmSync(home, { recursive: true, force: true });
});

function start(file, args, env) {
  const child = spawn(file, args, { env, stdio: ['ignore', 'pipe', 'pipe'] });
  child.out = '';
  child.stdout.on('data', (d) => { child.out += d; });
  child.stderr.on('data', (d) => { child.out += d; });
  child.ended = new Promise((resolve) => child.on('exit', (code, signal) => resolve(signal ? `signal ${signal}` : code)));
  children.push(child);
  return child;
}

// The bridge's command line: CORVANE_TEST_LAUNCHER, words separated by blanks, goes before the
// binary, so that a bridge built for another machine runs under its emulator (qemu-aarch64, wine).
function bridgeCommand(args) {
  const launcher = (process.env.CORVANE_TEST_LAUNCHER || '').split(/\s+/).filter(Boolean);
  return [...launcher, bridgeBinary, ...args];
}


// A port below the kernel's ephemeral range that is free right now: a port from bind(0) may be
// the next outgoing connection's.
async function freePort() {
  for (;;) {
    const port = 20000 + Math.floor(Math.random() * 12000);
    const free = await new Promise((resolve) => {
      const server = net.createServer();
      server.once('error', () => resolve(false));
      server.listen(port, host, () => server.close(() => resolve(true)));
    });
    if (free) return port;
  }
}

function notes(kind) {
  const file = path.join(home, 'events.jsonl');
  if (!fs.existsSync(file)) return [];
  return fs.readFileSync(file, 'utf8').split('\n').filter(Boolean).map((line) => JSON.parse(line))
    .filter((note) => note.kind === kind);
}

// Width and height from a PNG's signature and IHDR chunk.
function pngSize(png) {
  assert.ok(png.subarray(0, 8).equals(Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a])), 'PNG signature');
  assert.equal(png.toString('latin1', 12, 16), 'IHDR');
  return { width: png.readUInt32BE(16), height: png.readUInt32BE(20) };
}

test('Chrome through the bridge with chrome-remote-interface', { timeout: 240000 }, async () => {
  assert.ok(bridgeBinary && serviceBinary, 'BRIDGE and SERVICE name the bridge and the service double');
  const [pagePort, cdpPort, cypressProxyPort] = [await freePort(), await freePort(), await freePort()];

  const service = start(serviceBinary, ['-api', '-chromium', chromium, '-serve-page', `${host}:${pagePort}`,
    '-events', path.join(home, 'events.jsonl')], process.env);
  const apiPort = await until('the service double', 20, () => /^(\d+)\n/.exec(service.out)?.[1]);

  fs.writeFileSync(path.join(home, 'tinyproxy.conf'), `Port ${cypressProxyPort}\nListen ${host}\nAllow ${host}\n` +
    `LogLevel Connect\nLogFile "${home}/tinyproxy.log"\n`);
  const tinyproxy = start(tinyproxyBinary, ['-d', '-c', path.join(home, 'tinyproxy.conf')], process.env);
  await until('tinyproxy', 20, () => new Promise((resolve, reject) => {
    net.connect(cypressProxyPort, host).once('connect', function () { this.end(); resolve(true); }).once('error', reject);
  }));

  fs.writeFileSync(path.join(home, 'corvane-cypressbridge.conf'), 'corvane-apikey: secret-key-123\n' +
    `corvane-project: 0f8fad5b-d9cb-469f-a165-70867728950e\ncorvane-baseuri: http://${host}:${apiPort}/api/v1\n` +
    'browserName: chrome\nversion: "120"\nverbose: true\n');
  const [bridgeFile, ...bridgeArgs] = bridgeCommand([`--proxy-server=http://localhost:${cypressProxyPort}`,
    `--remote-debugging-port=${cdpPort}`, '--headless=new']);
  const bridge = start(bridgeFile, bridgeArgs, { HOME: home, PATH: '/usr/bin:/bin' });
  const log = () => fs.readFileSync(path.join(home, 'corvane_cypressbridge.log'), 'utf8');

  const version = await until('the browser version over CDP', 60, () => CDP.Version({ host, port: cdpPort }));
  assert.match(version.Browser, /^(Headless)?Chrome\//);
  // A page opened before the proxy tunnel is up would not load.
  await until('the proxy tunnel', 30, () => (notes('proxy-listening').length ? true : undefined));

  const targets = await CDP.List({ host, port: cdpPort });
  assert.ok(targets.some((t) => t.type === 'page'), JSON.stringify(targets));
  const target = await CDP.New({ host, port: cdpPort, url: `http://${host}:${pagePort}/` });
  const client = await CDP({ host, port: cdpPort, target, local: true });
  try {
    const { Runtime, Page, Emulation } = client;
    await Page.enable();
    const evaluate = async (expression) => {
      const { result, exceptionDetails } = await Runtime.evaluate({ expression, awaitPromise: true, returnByValue: true });
      assert.equal(exceptionDetails, undefined, JSON.stringify(exceptionDetails));
      return result.value;
    };
    await until('the page', 30, async () => ((await evaluate('document.title')) === title ? true : undefined));
    assert.match(fs.readFileSync(path.join(home, 'tinyproxy.log'), 'utf8'), new RegExp(`${host}:${pagePort}`));
    // Through the proxy tunnel, not straight to Cypress's proxy, which is on this machine too.
    assert.ok(notes('proxy-channel').length > 0);

    // A page taller than the window, of noise that PNG cannot squeeze: its screenshot is an
    // answer of several MiB.
    const width = 1024;
    const height = 1536;
    await Emulation.setDeviceMetricsOverride({ width, height: 768, deviceScaleFactor: 1, mobile: false });
    const drawn = await evaluate(`(() => {
      document.body.replaceChildren();
      document.body.style.margin = '0';
      const canvas = Object.assign(document.createElement('canvas'), { width: ${width}, height: ${height} });
      canvas.style.display = 'block';
      document.body.append(canvas);
      const context = canvas.getContext('2d');
      const image = context.createImageData(${width}, ${height});
      for (let at = 0; at < image.data.length; at += 65536) crypto.getRandomValues(image.data.subarray(at, at + 65536));
      for (let at = 3; at < image.data.length; at += 4) image.data[at] = 255;
      context.putImageData(image, 0, 0);
      return [document.documentElement.scrollWidth, document.documentElement.scrollHeight];
    })()`);
    assert.deepEqual(drawn, [width, height]);
    const { cssContentSize } = await Page.getLayoutMetrics();
    const { data } = await Page.captureScreenshot({ format: 'png', captureBeyondViewport: true,
      clip: { x: 0, y: 0, width: cssContentSize.width, height: cssContentSize.height, scale: 1 } });
    const png = Buffer.from(data, 'base64');
    assert.ok(png.length > 3 << 20, `a screenshot of ${png.length} bytes`);
    assert.deepEqual(pngSize(png), { width, height });
  } finally {
    await client.close();
  }

  bridge.kill('SIGTERM');
  assert.equal(await bridge.ended, 0, log());
  await until('the browser stopped with its session', 15, () => (notes('browser-stopped').length ? true : undefined));
  tinyproxy.kill('SIGTERM');
  service.kill('SIGTERM');
});
