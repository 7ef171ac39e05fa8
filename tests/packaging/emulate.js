'use strict'
// Preloaded into a child node (node --require ./emulate.js) so that code runs as it would on
// another platform: process.platform and process.arch read as EMULATE_PLATFORM (for example
// "win32-x64"), and a program under EMULATE_ROOT started through child_process runs under the
// emulator EMULATE_WITH (a JSON array, for example ["wine"]), as binfmt_misc would start it.
const childProcess = require('node:child_process')
const path = require('node:path')

const [platform, arch] = process.env.EMULATE_PLATFORM.split('-')
Object.defineProperty(process, 'platform', { value: platform, enumerable: true, configurable: true })
Object.defineProperty(process, 'arch', { value: arch, enumerable: true, configurable: true })

const [emulator, ...emulatorArgs] = JSON.parse(process.env.EMULATE_WITH)
const root = path.resolve(process.env.EMULATE_ROOT) + path.sep

for (const name of ['spawn', 'spawnSync', 'execFile', 'execFileSync']) {
  const original = childProcess[name]
  childProcess[name] = function (file, ...rest) {
    if (typeof file !== 'string' || !path.resolve(file).startsWith(root)) return original.call(this, file, ...rest)
    const args = Array.isArray(rest[0]) ? rest.shift() : []
    return original.call(this, emulator, [...emulatorArgs, file, ...args], ...rest)
  }
}
