// Firefox behind the bridge, as the WebDriver BiDi test and its benchmark (bench/bidi_bench.js)
// set it up: the service double starts a real Firefox ESR as the remote browser and serves the
// test pages, tinyproxy stands in for Cypress's proxy, and the bridge is launched as geckodriver
// launches Firefox for Cypress. BRIDGE and SERVICE name the binaries (CORVANE_TEST_BRIDGE, as in
// the integration tests, another bridge); FIREFOX and TINYPROXY may name other ones than
// Debian's; CORVANE_TEST_LAUNCHER goes before the bridge (an emulator, or wine).
'use strict';

const assert = require('node:assert/strict');
const { execFileSync, spawn } = require('node:child_process');
const fs = require('node:fs');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');
// webdriver is the client Cypress drives Firefox's BiDi with (from 14.1 on). Cypress has
// geckodriver make the WebDriver session over Marionette; webdriver can attach to a session
// made elsewhere without starting a driver (attachToSession with its webSocketUrl), speaking
// BiDi only, so it is used here as Cypress uses it, and the session is made over Marionette
// the way geckodriver makes it.
const WebDriver = require('webdriver');
const { until } = require('../node/wait');

// The BiDi connection goes to 127.0.0.1; webdriver would send it to a proxy named here.
for (const name of ['HTTP_PROXY', 'HTTPS_PROXY', 'http_proxy', 'https_proxy']) delete process.env[name];

const host = '127.0.0.1';
const title = 'Loaded through the Corvane bridge';
// The double's /canvas page: noise of exactly this many CSS pixels.
const canvas = { width: 1024, height: 1536 };


function portFree(port) {
  return new Promise((resolve) => {
    const server = net.createServer();
    server.once('error', () => resolve(false));
    server.listen(port, host, () => server.close(() => resolve(true)));
  });
}

// A port below the kernel's ephemeral range that is free right now (a port from bind(0) may be
// the next outgoing connection's); with pair, the one below it is free too.
async function freePort(pair = false) {
  for (;;) {
    const port = 20001 + Math.floor(Math.random() * 12000);
    if ((await portFree(port)) && (!pair || (await portFree(port - 1)))) return port;
  }
}

// A Marionette connection: JSON messages framed as "<length>:<json>", the server's greeting
// first, then commands [0, id, name, parameters] answered by [1, id, error, result].
function marionette(port) {
  return new Promise((resolve, reject) => {
    const socket = net.connect(port, host);
    const pending = new Map();
    let buffer = Buffer.alloc(0);
    let greeted = false;
    let nextId = 0;
    const fail = (err) => {
      for (const { reject: rejectCommand } of pending.values()) rejectCommand(err);
      pending.clear();
      reject(err);
    };
    socket.on('error', fail);
    socket.on('close', () => fail(new Error('Marionette: the connection closed')));
    socket.on('data', (data) => {
      buffer = Buffer.concat([buffer, data]);
      for (;;) {
        const colon = buffer.indexOf(':');
        if (colon < 0) return;
        const length = Number(buffer.subarray(0, colon).toString('latin1'));
        if (!Number.isSafeInteger(length) || length < 0) {
          socket.destroy();
          fail(new Error(`Marionette: a frame of length ${JSON.stringify(buffer.subarray(0, colon).toString())}`));
          return;
        }
        if (buffer.length < colon + 1 + length) return;
        const message = JSON.parse(buffer.subarray(colon + 1, colon + 1 + length).toString());
        buffer = buffer.subarray(colon + 1 + length);
        if (!greeted) {
          greeted = true;
          resolve({
            greeting: message,
            command(name, parameters) {
              const id = ++nextId;
              const text = JSON.stringify([0, id, name, parameters]);
              socket.write(`${Buffer.byteLength(text)}:${text}`);
              return new Promise((res, rej) => pending.set(id, { resolve: res, reject: rej }));
            },
            close: () => socket.destroy(),
          });
        } else if (Array.isArray(message) && pending.has(message[1])) {
          const { resolve: answer, reject: refuse } = pending.get(message[1]);
          pending.delete(message[1]);
          if (message[2]) refuse(new Error(`Marionette: ${JSON.stringify(message[2])}`));
          else answer(message[3]);
        }
      }
    });
  });
}

// The capabilities geckodriver hands Marionette for a session that Cypress asks for with BiDi:
// flat, as geckodriver merges them.
const sessionCapabilities = { browserName: 'firefox', acceptInsecureCerts: true, webSocketUrl: true };

// The session's BiDi client at webSocketUrl; bidiResponseTimeout bounds each command.
async function attachBiDi(sessionId, webSocketUrl, bidiResponseTimeout = 60000) {
  const client = await WebDriver.attachToSession({
    sessionId, capabilities: { webSocketUrl }, logLevel: 'error', bidiResponseTimeout,
  });
  // webdriver logs why a connection failed and then refuses every command.
  if (!(await client._bidiHandler.waitForConnected())) throw new Error(`no WebDriver BiDi connection at ${webSocketUrl}`);
  return client;
}

function closeBiDi(client) {
  client._bidiHandler.close();
}

const crcTable = Array.from({ length: 256 }, (_, n) => {
  let c = n;
  for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
  return c >>> 0;
});

function crc32(bytes) {
  let c = 0xffffffff;
  for (const b of bytes) c = crcTable[(c ^ b) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}

// Walks a PNG from its signature to IEND, checking each chunk's CRC; its width and height.
function pngSize(png) {
  assert.ok(png.subarray(0, 8).equals(Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a])), 'PNG signature');
  let size;
  let at = 8;
  for (;;) {
    assert.ok(at + 12 <= png.length, `a PNG chunk header at ${at} of ${png.length} bytes`);
    const length = png.readUInt32BE(at);
    const type = png.toString('latin1', at + 4, at + 8);
    assert.ok(at + 12 + length <= png.length, `the ${type} chunk at ${at} of ${length} bytes ends past the PNG's ${png.length}`);
    assert.equal(crc32(png.subarray(at + 4, at + 8 + length)), png.readUInt32BE(at + 8 + length), `CRC of the ${type} chunk at ${at}`);
    if (type === 'IHDR') size = { width: png.readUInt32BE(at + 8), height: png.readUInt32BE(at + 12) };
    at += 12 + length;
    if (type === 'IEND') break;
  }
  assert.equal(at, png.length, 'the PNG ends with IEND');
  assert.ok(size, 'a PNG header');
  return size;
}

// The major version of the Firefox at path, as the bridge's configuration names it.
function majorVersion(firefox) {
  const version = /(\d+)\./.exec(execFileSync(firefox, ['--version'], { encoding: 'utf8' }));
  assert.ok(version, `the version of ${firefox}`);
  return version[1];
}

// The command line that starts the bridge with args: CORVANE_TEST_LAUNCHER, words separated by
// blanks, goes before the binary, so that a bridge built for another machine runs under its
// emulator (qemu-aarch64, wine).
function bridgeCommand(args) {
  const launcher = (process.env.CORVANE_TEST_LAUNCHER || '').split(/\s+/).filter(Boolean);
  return [...launcher, process.env.CORVANE_TEST_BRIDGE || process.env.BRIDGE, ...args];
}

// Under wine the run ends with SIGINT, which wine delivers as the Ctrl-C event the bridge ends
// on; SIGTERM would end the wine process at once.
const endSignal = () => (/wine/.test(process.env.CORVANE_TEST_LAUNCHER || '') ? 'SIGINT' : 'SIGTERM');

// One run of the bridge with its double, Firefox and proxy, in a home directory of its own.
class Scene {
  constructor() {
    this.home = fs.mkdtempSync(path.join(os.tmpdir(), 'bridge-bidi-'));
    this.children = [];
  }

  start(file, args, env) {
    const child = spawn(file, args, { env, stdio: ['ignore', 'pipe', 'pipe'] });
    child.out = '';
    child.stdout.on('data', (d) => { child.out += d; });
    child.stderr.on('data', (d) => { child.out += d; });
    child.ended = new Promise((resolve) => child.on('exit', (code, signal) => resolve(signal ? `signal ${signal}` : code)));
    this.children.push(child);
    return child;
  }

  // Starts everything, as Cypress of cypressVersion launches Firefox; serviceArgs go to the double.
  async up({ cypressVersion, serviceArgs = [] }) {
    assert.ok(bridgeCommand([])[0] && process.env.SERVICE, 'BRIDGE and SERVICE name the bridge and the service double');
    this.pagePort = await freePort();
    this.cdpPort = await freePort();
    this.cypressProxyPort = await freePort();
    // From v14 on the profile names no debugger port, and the bridge serves the one below Marionette.
    this.marionettePort = await freePort(true);
    this.pageUrl = `http://${host}:${this.pagePort}/`;
    this.canvasUrl = `http://${host}:${this.pagePort}/canvas`;

    const firefox = process.env.FIREFOX || '/usr/bin/firefox-esr';
    this.service = this.start(process.env.SERVICE, ['-api', '-firefox', firefox, '-serve-page', `${host}:${this.pagePort}`,
      '-events', path.join(this.home, 'events.jsonl'), ...serviceArgs], process.env);
    const apiPort = await until('the service double', 20, () => /^(\d+)\n/.exec(this.service.out)?.[1]);

    fs.writeFileSync(path.join(this.home, 'tinyproxy.conf'), `Port ${this.cypressProxyPort}\nListen ${host}\n` +
      `Allow ${host}\nLogLevel Connect\nLogFile "${this.home}/tinyproxy.log"\n`);
    this.tinyproxy = this.start(process.env.TINYPROXY || '/usr/bin/tinyproxy', ['-d', '-c', path.join(this.home, 'tinyproxy.conf')], process.env);
    await until('tinyproxy', 20, () => new Promise((resolve, reject) => {
      net.connect(this.cypressProxyPort, host).once('connect', function () { this.end(); resolve(true); }).once('error', reject);
    }));

    // The profile as Cypress writes it.
    const profile = path.join(this.home, 'profile');
    fs.mkdirSync(profile);
    fs.writeFileSync(path.join(profile, 'user.js'), [
      '"network.proxy.type", 1', `"network.proxy.http", "${host}"`, `"network.proxy.http_port", ${this.cypressProxyPort}`,
      `"network.proxy.ssl", "${host}"`, `"network.proxy.ssl_port", ${this.cypressProxyPort}`, '"network.proxy.no_proxies_on", ""',
      '"network.proxy.allow_hijacking_localhost", true', '"browser.download.dir", "/tmp/cy/downloads"',
      `"marionette.port", ${this.marionettePort}`,
    ].map((pref) => `user_pref(${pref});\n`).join(''));
    fs.writeFileSync(path.join(this.home, 'corvane-cypressbridge.conf'), 'corvane-apikey: secret-key-123\n' +
      `corvane-project: 0f8fad5b-d9cb-469f-a165-70867728950e\ncorvane-baseuri: http://${host}:${apiPort}/api/v1\n` +
      `browserName: firefox\nversion: "${majorVersion(firefox)}"\ncypressVersion: ${cypressVersion}\nverbose: true\n`);
    // geckodriver's command line, with Cypress's own arguments; the profile last, as the bridge
    // takes the rest of the line for its path.
    const [bridgeFile, ...bridgeArgs] = bridgeCommand(['-marionette', '-new-instance', '-foreground',
      '--remote-debugging-port', String(this.cdpPort), '-no-remote', '-profile', profile]);
    this.bridge = this.start(bridgeFile, bridgeArgs, { HOME: this.home, PATH: '/usr/bin:/bin' });
  }

  notes(kind) {
    const file = path.join(this.home, 'events.jsonl');
    if (!fs.existsSync(file)) return [];
    return fs.readFileSync(file, 'utf8').split('\n').filter(Boolean).map((line) => JSON.parse(line))
      .filter((note) => note.kind === kind);
  }

  log() {
    const file = path.join(this.home, 'corvane_cypressbridge.log');
    return fs.existsSync(file) ? fs.readFileSync(file, 'utf8') : '(no log)';
  }

  tinyproxyLog() {
    return fs.readFileSync(path.join(this.home, 'tinyproxy.log'), 'utf8');
  }

  // A WebDriver session over the bridge's Marionette port, made as geckodriver makes it; a
  // page opened before the proxy tunnel is up would not load, so this waits for that too.
  async newSession() {
    this.marionette = await until('a Marionette greeting through the bridge', 90, () => marionette(this.marionettePort));
    await until('the proxy tunnel', 30, () => (this.notes('proxy-listening').length ? true : undefined));
    return this.marionette.command('WebDriver:NewSession', sessionCapabilities);
  }

  // Ends the bridge as Cypress does; its exit status.
  async stopBridge() {
    if (this.marionette) {
      await this.marionette.command('WebDriver:DeleteSession', {}).catch(() => {});
      this.marionette.close();
    }
    this.bridge.kill(endSignal());
    return this.bridge.ended;
  }

  cleanup() {
    for (const child of this.children) {
      if (child.exitCode === null && child.signalCode === null) child.kill('SIGKILL');
    }
    fs.rmSync(this.home, { recursive: true, force: true });
  }
}

module.exports = { Scene, attachBiDi, closeBiDi, pngSize, until, host, title, canvas };
