'use strict'
// Registers the bridge as a browser of Cypress. The bridge's own configuration decides which
// browser it runs, so the entry is made from the bridge's answer to the --version probe, run as
// Cypress will run it: the same binary, environment and working directory.
const { spawnSync } = require('node:child_process')
const fs = require('node:fs')
const os = require('node:os')
const path = require('node:path')
const { PROGRAM, PLATFORMS, packageName } = require('./platforms')

const PROBE_TIMEOUT_MS = 30000

const KINDS = {
  chrome: { family: 'chromium', title: 'Chrome' },
  edge: { family: 'chromium', title: 'Edge' },
  firefox: { family: 'firefox', title: 'Firefox' },
}

const FROM_SOURCE =
  'Build the bridge from source (see "Using it with Cypress" in its README: ' +
  'cmake --preset release && cmake --build --preset release) and name the binary: ' +
  `withCorvaneBrowser(config, { path: '/path/to/${PROGRAM}' })`

// The binary of the platform package installed for the running platform. npm resolves it beside
// this package (or below it), so it is found from here as any dependency would be.
function binaryPath() {
  const target = `${process.platform}-${process.arch}`
  const platform = PLATFORMS[target]
  if (!platform) {
    const supported = Object.keys(PLATFORMS).join(', ')
    throw new Error(`${PROGRAM}: there is no packaged binary for ${target}, only for ${supported}. ${FROM_SOURCE}`)
  }
  const name = packageName(target)
  let manifest
  try {
    manifest = require.resolve(`${name}/package.json`)
  } catch {
    throw new Error(
      `${PROGRAM}: the binary for ${target} comes in the package ${name}, which is not installed. ` +
        'npm installs it along with this package unless optional dependencies are left out ' +
        '(--omit=optional) or node_modules was installed on another platform: ' +
        `install again on this machine, or ${FROM_SOURCE.charAt(0).toLowerCase()}${FROM_SOURCE.slice(1)}`,
    )
  }
  const file = path.join(path.dirname(manifest), platform.binary)
  if (!fs.existsSync(file)) {
    throw new Error(`${PROGRAM}: the package ${name} has no ${platform.binary}; install it again. ${FROM_SOURCE}`)
  }
  return file
}

// The bridge's messages carry its logger's date and time stamp; the message alone reads better.
function withoutStamp(line) {
  return line.replace(/^\d{4}\/\d\d\/\d\d \d\d:\d\d:\d\d /, '')
}

function lastLine(text) {
  const lines = text.split('\n').map((l) => l.trim()).filter((l) => l !== '')
  return lines.length === 0 ? '' : withoutStamp(lines[lines.length - 1])
}

function fileSize(file) {
  try {
    return fs.statSync(file).size
  } catch {
    return -1
  }
}

// Once its log file is open the bridge reports failures there only. With the default log file,
// what this probe added to it says why.
function loggedSince(logFile, offset) {
  try {
    const text = fs.readFileSync(logFile, 'utf8')
    return lastLine(text.slice(Math.max(offset, 0)))
  } catch {
    return ''
  }
}

function probe(binary) {
  const logFile = path.join(os.homedir(), 'corvane_cypressbridge.log')
  const logSize = fileSize(logFile)
  const run = spawnSync(binary, ['--version'], { encoding: 'utf8', timeout: PROBE_TIMEOUT_MS })
  const what = `${PROGRAM}: the --version probe of ${binary}`
  if (run.error && run.error.code === 'ETIMEDOUT') {
    throw new Error(`${what} gave no answer within ${PROBE_TIMEOUT_MS / 1000} s`)
  }
  if (run.error) {
    throw new Error(`${what} could not run: ${run.error.message}`)
  }
  if (run.status !== 0) {
    const ending = run.signal ? `was ended by ${run.signal}` : `failed with exit status ${run.status}`
    const message = lastLine(run.stderr) || lastLine(run.stdout) || loggedSince(logFile, logSize)
    const reason = message
      ? `: ${message}`
      : ' and printed nothing; its log file (the logfile setting, by default ~/corvane_cypressbridge.log) says why'
    throw new Error(`${what} ${ending}${reason}`)
  }
  return run.stdout.trim()
}

// The probe answers as the configured browser would: "Google Chrome V.0.0" for Chrome,
// "Google Chrome V.0.0.0" for Edge and "Mozilla Firefox ..." for Firefox. A Chrome version that
// itself ends in ".0" looks like Edge; the options name and displayName set the labels then.
function parseAnswer(answer) {
  let m = /^Mozilla Firefox (.+)$/.exec(answer)
  if (m) return { kind: 'firefox', version: m[1] }
  m = /^Google Chrome (.+\.0\.0)$/.exec(answer)
  if (m) return { kind: m[1].endsWith('.0.0.0') ? 'edge' : 'chrome', version: m[1] }
  return null
}

function corvaneBrowser(options = {}) {
  const binary = options.path || binaryPath()
  const answer = probe(binary)
  const parsed = parseAnswer(answer)
  if (!parsed) {
    throw new Error(`${PROGRAM}: the --version probe of ${binary} gave no browser version: ${answer || '(nothing)'}`)
  }
  const kind = KINDS[parsed.kind]
  const major = parsed.version.split('.')[0]
  return {
    name: options.name || `corvane-${parsed.kind}`,
    family: kind.family,
    channel: 'stable',
    displayName: options.displayName || `Corvane ${kind.title}`,
    version: parsed.version,
    majorVersion: /^\d+$/.test(major) ? Number(major) : major,
    path: path.resolve(binary),
  }
}

// For setupNodeEvents: appends the bridge's entry to config.browsers (replacing an entry of the
// same name, so that a second call changes nothing) and returns the config.
function withCorvaneBrowser(config, options = {}) {
  if (config === null || typeof config !== 'object') {
    throw new TypeError(`${PROGRAM}: withCorvaneBrowser needs the config that setupNodeEvents receives`)
  }
  const entry = corvaneBrowser(options)
  const others = (config.browsers || []).filter((b) => b.name !== entry.name)
  config.browsers = [...others, entry]
  return config
}

module.exports = { withCorvaneBrowser, corvaneBrowser, binaryPath }
