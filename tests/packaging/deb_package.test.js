'use strict'
// The Debian package, made by cpack from this build, unpacked into a temporary root: the probe
// of the binary there answers from a configuration file, and the control fields name the version.
const { test } = require('node:test')
const assert = require('node:assert/strict')
const { execFileSync } = require('node:child_process')
const fs = require('node:fs')
const os = require('node:os')
const path = require('node:path')

// A binary built for another machine runs under the emulator that CORVANE_TEST_LAUNCHER names.
function run(binary, args, options) {
  const [file, ...rest] = [...(process.env.CORVANE_TEST_LAUNCHER || '').split(/\s+/).filter(Boolean), binary, ...args]
  return execFileSync(file, rest, options)
}

// The Debian name of the machine a binary is built for, from its ELF header's e_machine.
function debianArchitecture(binary) {
  const header = Buffer.alloc(20)
  const fd = fs.openSync(binary, 'r')
  fs.readSync(fd, header, 0, header.length, 0)
  fs.closeSync(fd)
  const machine = header.readUInt16LE(18)
  return { 0x3e: 'amd64', 0xb7: 'arm64' }[machine] ?? `e_machine ${machine}`
}

test('the Debian package installs the bridge and its README', () => {
  const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'corvane-deb-test-'))
  try {
    const version = /^corvane-cypressbridge (\S+)\n$/.exec(run(process.env.BRIDGE, ['--bridgeversion'], { encoding: 'utf8' }))[1]
    const architecture = debianArchitecture(process.env.BRIDGE)
    execFileSync('cpack', ['--config', process.env.CPACK_CONFIG, '-B', path.join(tmp, 'out')], { stdio: 'pipe' })
    const deb = path.join(tmp, 'out', `corvane-cypressbridge_${version}_${architecture}.deb`)

    const field = (name) => execFileSync('dpkg-deb', ['-f', deb, name], { encoding: 'utf8' }).trim()
    assert.equal(field('Package'), 'corvane-cypressbridge')
    assert.equal(field('Version'), version)
    assert.equal(field('Architecture'), architecture)
    assert.match(field('Depends'), /\blibc6 \(>= \d+\.\d+\)/)

    const root = path.join(tmp, 'root')
    execFileSync('dpkg-deb', ['-x', deb, root])
    assert.ok(fs.statSync(path.join(root, 'usr/share/doc/corvane-cypressbridge/README.md')).size > 0)
    const home = path.join(tmp, 'home')
    fs.mkdirSync(path.join(home, '.corvane'), { recursive: true })
    fs.writeFileSync(
      path.join(home, '.corvane', 'corvane-cypressbridge.conf'),
      'corvane-apikey: key\ncorvane-project: p\nbrowserName: firefox\nversion: "121"\ncypressVersion: v13\n',
    )
    const env = { ...process.env, HOME: home }
    delete env.CORVANE_CYPRESSBRIDGE_CONFIGPATH
    const unpacked = path.join(root, 'usr/bin/corvane-cypressbridge')
    assert.equal(debianArchitecture(unpacked), architecture)
    const answer = run(unpacked, ['--version'], { encoding: 'utf8', env })
    assert.equal(answer, 'Mozilla Firefox 121.0\n')
  } finally {
    fs.rmSync(tmp, { recursive: true, force: true })
  }
})
