'use strict'
// One npm install for every platform, through a real registry: the main package and the three
// platform packages, packed from this build's binaries, are published to a local verdaccio (no
// uplinks: nothing leaves the machine) and installed by name into fresh projects, natively and
// as npm installs for arm64 Linux (--cpu=arm64) and for Windows (--os=win32). Each project must
// get exactly its platform's package, and its withCorvaneBrowser, run as on that platform (the
// foreign binaries under qemu and wine), must return an entry whose binary answers the probe.
//
// The binaries: BRIDGE (linux-x64, this build), BRIDGE_LINUX_ARM64 (preset arm64) and
// BRIDGE_WIN32_X64 (preset windows).
const { test } = require('node:test')
const assert = require('node:assert/strict')
const { execFileSync, spawn, spawnSync } = require('node:child_process')
const fs = require('node:fs')
const os = require('node:os')
const path = require('node:path')

const repo = path.resolve(__dirname, '..', '..')
const QEMU = ['qemu-aarch64', '-L', '/']
const RUN_TIMEOUT_MS = 120000

const complete = 'corvane-apikey: key\ncorvane-project: 2c1e5a4e-1f0b-4f43-9d0e-7b1f1a2f3c4d\n'

// Each platform runs another browser configuration, so that an answer cannot come from the
// wrong binary or the wrong file.
const platforms = [
  {
    platform: 'linux-x64',
    env: 'BRIDGE',
    preset: 'release',
    npmArgs: [],
    emulator: [],
    binary: 'corvane-cypressbridge',
    config: complete + 'browserName: chrome\nversion: "120"\ncypressVersion: v13\n',
    want: { name: 'corvane-chrome', family: 'chromium', displayName: 'Corvane Chrome', version: '120.0.0', majorVersion: 120 },
    answer: 'Google Chrome 120.0.0',
  },
  {
    platform: 'linux-arm64',
    env: 'BRIDGE_LINUX_ARM64',
    preset: 'arm64',
    npmArgs: ['--cpu=arm64'],
    emulator: QEMU,
    binary: 'corvane-cypressbridge',
    config: complete + 'browserName: firefox\nversion: "121"\ncypressVersion: v14\n',
    want: { name: 'corvane-firefox', family: 'firefox', displayName: 'Corvane Firefox', version: '121.0', majorVersion: 121 },
    answer: 'Mozilla Firefox 121.0',
  },
  {
    platform: 'win32-x64',
    env: 'BRIDGE_WIN32_X64',
    preset: 'windows',
    npmArgs: ['--os=win32'],
    emulator: ['wine'],
    binary: 'corvane-cypressbridge.exe',
    config: complete + 'browserName: edge\nversion: 119\n',
    want: { name: 'corvane-edge', family: 'chromium', displayName: 'Corvane Edge', version: '119.0.0.0', majorVersion: 119 },
    answer: 'Google Chrome 119.0.0.0',
  },
]

function binaries() {
  return platforms.map((p) => {
    const file = process.env[p.env]
    if (!file || !fs.existsSync(file)) {
      assert.fail(
        `${p.env} names no ${p.platform} binary (${file ? `${file} does not exist` : 'not set'}): build it with ` +
          `"cmake --preset ${p.preset} && cmake --build --preset ${p.preset} --target corvane-cypressbridge" ` +
          'and run the test through ctest of the release build, which passes the paths',
      )
    }
    return path.resolve(file)
  })
}

// The bridge under Windows reads the configuration file by its Windows name: wine shows the
// Unix root as drive Z:.
function configPathFor(p, file) {
  return p.platform === 'win32-x64' ? 'Z:' + file.replace(/\//g, '\\') : file
}

function run(argv, options) {
  const [command, ...args] = argv
  const r = spawnSync(command, args, { encoding: 'utf8', timeout: RUN_TIMEOUT_MS, ...options })
  if (r.error) throw new Error(`${argv.join(' ')}: ${r.error.message}`)
  return r
}

function npm(args, options) {
  const r = run(['npm', ...args], options)
  if (r.status !== 0) throw new Error(`npm ${args.join(' ')} failed (status ${r.status}):\n${r.stdout}\n${r.stderr}`)
  return r.stdout
}

// Starts verdaccio with its storage, users and configuration in dir; resolves to its URL and
// the child, which the caller stops.
function startRegistry(dir) {
  fs.mkdirSync(dir, { recursive: true })
  const config = path.join(dir, 'config.yaml')
  // JSON is YAML too.
  fs.writeFileSync(
    config,
    JSON.stringify({
      storage: path.join(dir, 'storage'),
      auth: { htpasswd: { file: path.join(dir, 'htpasswd'), max_users: 1 } },
      uplinks: {},
      packages: { '**': { access: '$all', publish: '$authenticated', unpublish: '$authenticated' } },
      web: { enable: false },
      log: { type: 'stdout', format: 'pretty', level: 'warn' },
    }),
  )
  const child = spawn(process.execPath, [path.join(__dirname, 'registry_server.js'), config], {
    stdio: ['pipe', 'pipe', 'pipe'],
  })
  let output = ''
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => {
      child.kill()
      reject(new Error(`the registry did not start within 60 s:\n${output}`))
    }, 60000)
    child.stdout.setEncoding('utf8')
    child.stderr.setEncoding('utf8')
    child.stderr.on('data', (d) => (output += d))
    child.stdout.on('data', (d) => {
      output += d
      const m = /^(http:\/\/127\.0\.0\.1:\d+\/)$/m.exec(output)
      if (m) {
        clearTimeout(timer)
        resolve({ url: m[1], child })
      }
    })
    child.on('exit', (code) => {
      clearTimeout(timer)
      reject(new Error(`the registry ended (status ${code}) before it listened:\n${output}`))
    })
  })
}

function stopRegistry(child) {
  return new Promise((resolve) => {
    if (child.exitCode !== null || child.signalCode !== null) return resolve()
    child.on('exit', () => resolve())
    child.stdin.end()
    setTimeout(() => child.kill('SIGKILL'), 10000).unref()
  })
}

// A user of the registry, added through its API as npm adduser would; its token publishes.
async function addUser(url) {
  const res = await fetch(`${url}-/user/org.couchdb.user:publisher`, {
    method: 'PUT',
    headers: { 'content-type': 'application/json' },
    body: JSON.stringify({ name: 'publisher', password: `pw-${process.pid}-${Date.now()}` }),
  })
  const body = await res.json()
  if (!res.ok || !body.token) throw new Error(`the registry added no user (HTTP ${res.status}): ${JSON.stringify(body)}`)
  return body.token
}

// node in the project as on the platform: off the host, the child node believes it runs there
// (process.platform and process.arch) and the platform's binary runs under its emulator.
function nodeAs(p, project, args, env) {
  const host = p.platform === `${process.platform}-${process.arch}`
  const preload = host ? [] : ['--require', path.join(__dirname, 'emulate.js')]
  return run([process.execPath, ...preload, ...args], {
    cwd: project,
    env: { ...env, EMULATE_PLATFORM: p.platform, EMULATE_WITH: JSON.stringify(p.emulator), EMULATE_ROOT: path.join(project, 'node_modules') },
  })
}

// withCorvaneBrowser as cypress.config.js runs it in the project.
function evaluate(project, p, env) {
  const script =
    "const { withCorvaneBrowser } = require('corvane-cypressbridge/cypress');" +
    'let out;' +
    'try { out = { config: withCorvaneBrowser({ browsers: [] }) } } catch (e) { out = { error: e.message } }' +
    'process.stdout.write(JSON.stringify(out))'
  const r = nodeAs(p, project, ['-e', script], env)
  assert.equal(r.status, 0, `${p.platform}: node failed:\n${r.stderr}`)
  return JSON.parse(r.stdout)
}

test('one npm install by name from a registry brings each platform its binary', async () => {
  const files = binaries()
  const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'corvane-registry-test-'))
  let registry
  try {
    const npmrc = path.join(tmp, 'npmrc')
    fs.writeFileSync(npmrc, '')
    const env = {
      ...process.env,
      HOME: tmp,
      // Wine keeps its prefix where the user has it: making a new one takes a while.
      WINEPREFIX: process.env.WINEPREFIX || path.join(os.homedir(), '.wine'),
      WINEDEBUG: '-all',
      WINEDLLOVERRIDES: 'mscoree,mshtml=',
      npm_config_userconfig: npmrc,
      npm_config_cache: path.join(tmp, 'npm-cache'),
      npm_config_update_notifier: 'false',
      npm_config_audit: 'false',
      npm_config_fund: 'false',
    }
    delete env.CORVANE_CYPRESSBRIDGE_CONFIGPATH
    for (const k of Object.keys(env)) if (/^npm_config_(registry|os|cpu|libc|omit|include|global|prefix)$/i.test(k)) delete env[k]

    const tarballs = run([process.execPath, path.join(repo, 'npm', 'pack.js'), '--out', path.join(tmp, 'out'), ...files], { env })
    assert.equal(tarballs.status, 0, `pack.js failed:\n${tarballs.stderr}`)
    const packed = tarballs.stdout.trim().split('\n')
    const version = /corvane-cypressbridge-(\d[^/]*)\.tgz$/.exec(packed[0])[1]
    assert.deepEqual(
      packed.map((t) => path.basename(t)),
      ['corvane-cypressbridge', ...platforms.map((p) => `corvane-cypressbridge-${p.platform}`)].map((n) => `${n}-${version}.tgz`),
    )

    registry = await startRegistry(path.join(tmp, 'registry'))
    const token = await addUser(registry.url)
    const host = registry.url.replace(/^http:/, '')
    // The platform packages first, as a release publishes them: the main package names them.
    const publisher = path.join(tmp, 'publisher')
    fs.mkdirSync(publisher)
    fs.writeFileSync(path.join(publisher, '.npmrc'), `registry=${registry.url}\n${host}:_authToken=${token}\n`)
    for (const tarball of [...packed.slice(1), packed[0]]) {
      // A named tag, since npm refuses to publish a prerelease version without one.
      npm(['publish', tarball, '--tag', 'latest'], { cwd: publisher, env })
    }
    const published = JSON.parse(npm(['view', 'corvane-cypressbridge', '--json'], { cwd: publisher, env }))
    assert.equal(published.version, version)
    assert.deepEqual(published.optionalDependencies, Object.fromEntries(platforms.map((p) => [`corvane-cypressbridge-${p.platform}`, version])))

    for (const [i, p] of platforms.entries()) {
      const project = path.join(tmp, `project-${p.platform}`)
      fs.mkdirSync(project)
      fs.writeFileSync(path.join(project, 'package.json'), '{ "name": "cypress-project", "private": true }\n')
      fs.writeFileSync(path.join(project, '.npmrc'), `registry=${registry.url}\n`)
      npm(['install', '--save-dev', ...p.npmArgs, 'corvane-cypressbridge'], { cwd: project, env })

      const landed = fs.readdirSync(path.join(project, 'node_modules')).filter((n) => n.startsWith('corvane-cypressbridge'))
      assert.deepEqual(landed.sort(), ['corvane-cypressbridge', `corvane-cypressbridge-${p.platform}`], p.platform)
      const manifest = JSON.parse(fs.readFileSync(path.join(project, 'package.json'), 'utf8'))
      assert.equal(manifest.devDependencies['corvane-cypressbridge'], `^${version}`, p.platform)
      const binary = path.join(project, 'node_modules', `corvane-cypressbridge-${p.platform}`, p.binary)
      assert.deepEqual(fs.readFileSync(binary), fs.readFileSync(files[i]), `${p.platform}: the installed binary is not the one packed`)

      const home = path.join(tmp, `home-${p.platform}`)
      fs.mkdirSync(home)
      const configFile = path.join(home, 'corvane-cypressbridge.conf')
      fs.writeFileSync(configFile, p.config)
      const runEnv = { ...env, HOME: home, CORVANE_CYPRESSBRIDGE_CONFIGPATH: configPathFor(p, configFile) }

      const result = evaluate(project, p, runEnv)
      assert.equal(result.error, undefined, `${p.platform}: withCorvaneBrowser failed`)
      assert.deepEqual(result.config.browsers, [{ channel: 'stable', path: binary, ...p.want }], p.platform)

      // The entry's path answers Cypress's probe, under the emulator, as the entry says.
      const probe = run([...p.emulator, result.config.browsers[0].path, '--version'], { cwd: project, env: runEnv })
      assert.equal(probe.status, 0, `${p.platform}: the probe failed:\n${probe.stderr}`)
      assert.equal(probe.stdout.trim(), p.answer, p.platform)
      assert.ok(probe.stdout.trim().endsWith(` ${result.config.browsers[0].version}`), p.platform)

      // npx's entry finds the same binary.
      const npx = nodeAs(p, project, [path.join(project, 'node_modules', '.bin', 'corvane-cypressbridge'), '--bridgeversion'], runEnv)
      assert.equal(npx.stdout.trim(), `corvane-cypressbridge ${version}`, `${p.platform}: ${npx.stderr}`)
    }

    // A node_modules installed for Windows, used on this machine: the error names what is missing.
    const windows = path.join(tmp, 'project-win32-x64')
    const native = platforms[0]
    const onHost = evaluate(windows, native, { ...env, HOME: path.join(tmp, `home-${native.platform}`) })
    assert.match(
      onHost.error,
      /the binary for linux-x64 comes in the package corvane-cypressbridge-linux-x64, which is not installed\. .*install again on this machine, or build the bridge from source .*path: /,
    )
  } finally {
    if (registry) await stopRegistry(registry.child)
    fs.rmSync(tmp, { recursive: true, force: true })
  }
})
