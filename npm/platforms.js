'use strict'
// The platforms the bridge is packaged for. Each has a package of its own that carries only the
// binary; the main package names them all as optional dependencies, and npm installs the one
// whose os and cpu match the machine.
const PROGRAM = 'corvane-cypressbridge'

const PLATFORMS = {
  'linux-x64': { os: 'linux', cpu: 'x64', binary: PROGRAM, title: 'Linux on x86-64' },
  'linux-arm64': { os: 'linux', cpu: 'arm64', binary: PROGRAM, title: 'Linux on arm64' },
  'win32-x64': { os: 'win32', cpu: 'x64', binary: `${PROGRAM}.exe`, title: 'Windows on x64' },
}

function packageName(platform) {
  return `${PROGRAM}-${platform}`
}

module.exports = { PROGRAM, PLATFORMS, packageName }
