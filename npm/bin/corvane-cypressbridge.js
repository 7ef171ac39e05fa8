#!/usr/bin/env node
'use strict'
// `npx corvane-cypressbridge ...`: the packaged binary with these arguments, output and exit status.
const { spawn } = require('node:child_process')
const { binaryPath } = require('../cypress')

let binary
try {
  binary = binaryPath()
} catch (e) {
  console.error(e.message)
  process.exit(1)
}
const child = spawn(binary, process.argv.slice(2), { stdio: 'inherit' })
// The bridge stops on SIGINT and SIGTERM. A terminal's Ctrl-C reaches it directly, so this process
// only waits for it; a signal sent to this process alone is passed on.
process.on('SIGINT', () => {})
for (const signal of ['SIGTERM', 'SIGHUP']) process.on(signal, () => child.kill(signal))
child.on('error', (e) => {
  console.error(`corvane-cypressbridge: could not run ${binary}: ${e.message}`)
  process.exit(1)
})
child.on('exit', (code, signal) => {
  if (signal) {
    process.removeAllListeners(signal)
    process.kill(process.pid, signal)
  } else {
    process.exit(code)
  }
})
