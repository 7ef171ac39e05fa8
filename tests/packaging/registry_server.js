'use strict'
// A local npm registry for the packaging test: verdaccio with the given configuration file,
// listening on 127.0.0.1 on a port the system picks; prints its URL once it listens.
// node registry_server.js <config.yaml>. It ends when its standard input closes, so that it never
// outlives the test that started it, however that test ends.
const { runServer } = require('verdaccio')

runServer(process.argv[2]).then(
  (server) => {
    server.listen(0, '127.0.0.1', () => {
      process.stdout.write(`http://127.0.0.1:${server.address().port}/\n`)
    })
    server.on('error', (e) => {
      console.error(`registry: ${e.message}`)
      process.exit(1)
    })
  },
  (e) => {
    console.error(`registry: ${e.stack || e}`)
    process.exit(1)
  },
)

process.stdin.on('data', () => {})
process.stdin.on('end', () => process.exit(0))
process.stdin.on('error', () => process.exit(0))
