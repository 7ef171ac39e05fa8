#!/usr/bin/env node
'use strict'
// Makes the npm tarball: node npm/pack.js <bridge binary> [output dir, default build/packages].
// The package's files and the binary go to a staging directory, the version is the one the binary
// prints, and npm pack writes the tarball; the binary is never copied into the source tree.
const { execFileSync } = require('node:child_process')
const fs = require('node:fs')
const os = require('node:os')
const path = require('node:path')

const [binaryArg, outArg] = process.argv.slice(2)
if (!binaryArg) {
  console.error('usage: node npm/pack.js <corvane-cypressbridge binary> [output dir]')
  process.exit(2)
}
const binary = path.resolve(binaryArg)
const out = path.resolve(outArg || path.join(__dirname, '..', 'build', 'packages'))

// The package carries it as linux-x64: an x86-64 ELF executable (e_machine 62).
const header = Buffer.alloc(20)
const fd = fs.openSync(binary, 'r')
fs.readSync(fd, header, 0, header.length, 0)
fs.closeSync(fd)
if (header.toString('latin1', 0, 4) !== '\x7fELF' || header.readUInt16LE(18) !== 62) {
  console.error(`${binary} is no x86-64 Linux executable`)
  process.exit(1)
}

const versionLine = execFileSync(binary, ['--bridgeversion'], { encoding: 'utf8' }).trim()
const version = /^corvane-cypressbridge (\S+)$/.exec(versionLine)
if (!version) {
  console.error(`${binary} --bridgeversion printed no version: ${versionLine}`)
  process.exit(1)
}

const stage = fs.mkdtempSync(path.join(os.tmpdir(), 'corvane-npm-'))
try {
  const manifest = JSON.parse(fs.readFileSync(path.join(__dirname, 'package.json'), 'utf8'))
  fs.writeFileSync(path.join(stage, 'package.json'), JSON.stringify({ ...manifest, version: version[1] }, null, 2) + '\n')
  for (const file of manifest.files.filter((f) => f !== 'native/').concat('README.md')) {
    fs.cpSync(path.join(__dirname, file), path.join(stage, file), { recursive: true })
  }
  const native = path.join(stage, 'native', 'linux-x64')
  fs.mkdirSync(native, { recursive: true })
  fs.copyFileSync(binary, path.join(native, 'corvane-cypressbridge'))
  fs.chmodSync(path.join(native, 'corvane-cypressbridge'), 0o755)
  fs.mkdirSync(out, { recursive: true })
  const packed = JSON.parse(
    execFileSync('npm', ['pack', '--json', '--pack-destination', out], {
      cwd: stage,
      encoding: 'utf8',
      env: { ...process.env, npm_config_update_notifier: 'false', npm_config_fund: 'false' },
    }),
  )
  console.log(path.join(out, packed[0].filename))
} finally {
  fs.rmSync(stage, { recursive: true, force: true })
}
