#!/usr/bin/env node
'use strict'
// Makes the npm tarballs: node npm/pack.js [--out dir] <bridge binary>...
// Each binary's format says which platform it is for (an x86-64 or aarch64 Linux ELF executable,
// a PE32+ x86-64 Windows executable); each becomes the package corvane-cypressbridge-<platform>.
// The main package carries no binary and names every platform package as an optional dependency
// of its own version, which is the one the binaries print: the one that runs here is asked, and
// those that run under an emulator (qemu-aarch64, wine) are checked against it. The tarballs go
// to the output directory (default build/packages), their paths to standard output, main first.
// Packages are staged in a temporary directory; no binary is ever copied into the source tree.
const { execFileSync, spawnSync } = require('node:child_process')
const fs = require('node:fs')
const os = require('node:os')
const path = require('node:path')
const { PROGRAM, PLATFORMS, packageName } = require('./platforms')

const USAGE = 'usage: node npm/pack.js [--out dir] <corvane-cypressbridge binary>...'
const VERSION_TIMEOUT_MS = 180000 // wine's first start in a new prefix takes a while

function fail(message) {
  console.error(`pack.js: ${message}`)
  process.exit(1)
}

function parseArgs(argv) {
  const binaries = []
  let out = path.join(__dirname, '..', 'build', 'packages')
  for (let i = 0; i < argv.length; i++) {
    if (argv[i] === '--out') {
      if (i + 1 >= argv.length) fail(`--out needs a directory\n${USAGE}`)
      out = argv[++i]
    } else if (argv[i].startsWith('-')) {
      fail(`unknown option ${argv[i]}\n${USAGE}`)
    } else {
      binaries.push(path.resolve(argv[i]))
    }
  }
  if (binaries.length === 0) fail(USAGE)
  return { binaries, out: path.resolve(out) }
}

const ELF_MACHINES = { 62: 'linux-x64', 183: 'linux-arm64' }
const PE_AMD64 = 0x8664
const PE32_PLUS = 0x20b

// The platform a binary is for, from its header: ELF (64-bit, little-endian, an executable or a
// position-independent one) by e_machine, or PE32+ for AMD64.
function platformOf(file) {
  let header
  try {
    const fd = fs.openSync(file, 'r')
    header = Buffer.alloc(4096)
    header = header.subarray(0, fs.readSync(fd, header, 0, header.length, 0))
    fs.closeSync(fd)
  } catch (e) {
    fail(`cannot read ${file}: ${e.message}`)
  }
  if (header.length >= 20 && header.toString('latin1', 0, 4) === '\x7fELF') {
    const type = header.readUInt16LE(16)
    const platform = ELF_MACHINES[header.readUInt16LE(18)]
    if (header[4] === 2 && header[5] === 1 && (type === 2 || type === 3) && platform) return platform
    fail(`${file} is an ELF file, but no x86-64 or aarch64 Linux executable`)
  }
  if (header.length >= 64 && header.toString('latin1', 0, 2) === 'MZ') {
    const pe = header.readUInt32LE(0x3c)
    if (
      pe + 26 <= header.length &&
      header.toString('latin1', pe, pe + 4) === 'PE\0\0' &&
      header.readUInt16LE(pe + 4) === PE_AMD64 &&
      header.readUInt16LE(pe + 24) === PE32_PLUS
    ) {
      return 'win32-x64'
    }
    fail(`${file} is a DOS or Windows file, but no PE32+ x86-64 executable`)
  }
  fail(`${file} is no executable the packages carry (x86-64 or aarch64 Linux ELF, x86-64 Windows PE32+)`)
}

function onPath(program) {
  return (process.env.PATH || '').split(path.delimiter).some((dir) => {
    try {
      fs.accessSync(path.join(dir, program), fs.constants.X_OK)
      return true
    } catch {
      return false
    }
  })
}

// How this machine runs a binary of the platform: directly, under an emulator, or not at all.
function runner(platform) {
  if (platform === `${process.platform}-${process.arch}`) return []
  if (process.platform !== 'linux' || process.arch !== 'x64') return null
  if (platform === 'linux-arm64' && onPath('qemu-aarch64')) return ['qemu-aarch64', '-L', '/']
  if (platform === 'win32-x64' && onPath('wine')) return ['wine']
  return null
}

function bridgeVersion(file, prefix) {
  const [command, ...args] = [...prefix, file, '--bridgeversion']
  const run = spawnSync(command, args, {
    encoding: 'utf8',
    timeout: VERSION_TIMEOUT_MS,
    // Quiet wine, and keep it from offering Mono and Gecko, which the bridge does not use.
    env: { WINEDEBUG: '-all', WINEDLLOVERRIDES: 'mscoree,mshtml=', ...process.env },
  })
  if (run.error) fail(`${[command, ...args].join(' ')} could not run: ${run.error.message}`)
  const line = run.stdout.trim()
  const version = /^corvane-cypressbridge (\S+)$/.exec(line)
  if (run.status !== 0 || !version) {
    fail(`${[command, ...args].join(' ')} printed no version (exit status ${run.status}): ${line || run.stderr.trim()}`)
  }
  return version[1]
}

function npmPack(stage, out) {
  const packed = JSON.parse(
    execFileSync('npm', ['pack', '--json', '--pack-destination', out], {
      cwd: stage,
      encoding: 'utf8',
      env: { ...process.env, npm_config_update_notifier: 'false', npm_config_fund: 'false' },
    }),
  )
  return path.join(out, packed[0].filename)
}

function writeJson(file, value) {
  fs.writeFileSync(file, JSON.stringify(value, null, 2) + '\n')
}

function main() {
  const { binaries, out } = parseArgs(process.argv.slice(2))
  const given = new Map()
  for (const file of binaries) {
    const platform = platformOf(file)
    if (given.has(platform)) fail(`two binaries for ${platform}: ${given.get(platform).file} and ${file}`)
    given.set(platform, { file, run: runner(platform) })
  }

  // The version: the one the binary that runs here prints, the others that run must agree.
  let version
  let versionFrom
  const runnable = [...given.entries()].filter(([, b]) => b.run !== null).sort(([, a], [, b]) => a.run.length - b.run.length)
  if (runnable.length === 0) fail('none of the binaries runs on this machine, so none tells the version')
  for (const [platform, b] of runnable) {
    const v = bridgeVersion(b.file, b.run)
    if (version === undefined) {
      version = v
      versionFrom = platform
    } else if (v !== version) {
      fail(`the ${platform} binary is version ${v}, the ${versionFrom} binary ${version}`)
    }
  }
  for (const [platform, b] of given) {
    if (b.run === null) console.error(`pack.js: ${platform}: not run here (no emulator), its version not checked`)
  }

  const manifest = JSON.parse(fs.readFileSync(path.join(__dirname, 'package.json'), 'utf8'))
  const optionalDependencies = Object.fromEntries(Object.keys(PLATFORMS).map((p) => [packageName(p), version]))
  fs.mkdirSync(out, { recursive: true })
  const stage = fs.mkdtempSync(path.join(os.tmpdir(), 'corvane-npm-'))
  const tarballs = []
  try {
    const main = path.join(stage, PROGRAM)
    fs.mkdirSync(main)
    writeJson(path.join(main, 'package.json'), { ...manifest, version, optionalDependencies })
    for (const file of manifest.files.concat('README.md')) {
      fs.cpSync(path.join(__dirname, file), path.join(main, file), { recursive: true })
    }
    tarballs.push(npmPack(main, out))

    for (const [platform, b] of given) {
      const p = PLATFORMS[platform]
      const dir = path.join(stage, packageName(platform))
      fs.mkdirSync(dir)
      writeJson(path.join(dir, 'package.json'), {
        name: packageName(platform),
        version,
        description: `The ${PROGRAM} binary for ${p.title}, installed by the package ${PROGRAM}`,
        license: manifest.license,
        homepage: manifest.homepage,
        os: [p.os],
        cpu: [p.cpu],
        files: [p.binary],
        preferUnplugged: true,
      })
      fs.writeFileSync(
        path.join(dir, 'README.md'),
        `# ${packageName(platform)}\n\nThe ${PROGRAM} binary for ${p.title}. Install the package ` +
          `\`${PROGRAM}\`, which brings the binary for its platform along.\n`,
      )
      fs.copyFileSync(b.file, path.join(dir, p.binary))
      fs.chmodSync(path.join(dir, p.binary), 0o755)
      tarballs.push(npmPack(dir, out))
    }
  } finally {
    fs.rmSync(stage, { recursive: true, force: true })
  }
  for (const t of tarballs) console.log(t)
}

main()
