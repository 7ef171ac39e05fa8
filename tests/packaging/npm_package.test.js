'use strict'
// The npm package as a Cypress project gets it: the main package and the linux-x64 package packed
// with this build's binary, both tarballs installed offline into a fresh project, the helper
// required from there and run against configuration files.
const { test } = require('node:test')
const assert = require('node:assert/strict')
const { execFileSync } = require('node:child_process')
const fs = require('node:fs')
const os = require('node:os')
const path = require('node:path')
const { createRequire } = require('node:module')

const bridge = process.env.BRIDGE
const repo = path.resolve(__dirname, '..', '..')

const complete = 'corvane-apikey: key\ncorvane-project: 2c1e5a4e-1f0b-4f43-9d0e-7b1f1a2f3c4d\n'

// where: how the bridge finds the file: in HOME/.corvane, in HOME, or named by the environment.
const cases = [
  {
    name: 'chrome',
    where: 'corvane',
    config: complete + 'browserName: chrome\nversion: "120"\ncypressVersion: v13\n',
    want: { name: 'corvane-chrome', family: 'chromium', displayName: 'Corvane Chrome', version: '120.0.0', majorVersion: 120 },
  },
  {
    name: 'edge, named by the environment, with a display name',
    where: 'env',
    options: { displayName: 'Edge on Corvane' },
    config: complete + 'browserName: Edge\nversion: 119\n',
    want: { name: 'corvane-edge', family: 'chromium', displayName: 'Edge on Corvane', version: '119.0.0.0', majorVersion: 119 },
  },
  {
    name: 'firefox',
    where: 'home',
    config: complete + 'browserName: firefox\nversion: "121"\ncypressVersion: v14\n',
    want: { name: 'corvane-firefox', family: 'firefox', displayName: 'Corvane Firefox', version: '121.0', majorVersion: 121 },
  },
  {
    name: 'firefox for Cypress 12, another binary: four parts and no Edge',
    where: 'home',
    options: { path: bridge },
    config: complete + 'browserName: firefox\nversion: "115"\ncypressVersion: v12\n',
    want: { name: 'corvane-firefox', family: 'firefox', displayName: 'Corvane Firefox', version: '115.0.0.0', majorVersion: 115, path: bridge },
  },
  {
    name: 'no configuration file',
    where: 'none',
    error: /probe of .* failed with exit status 1: Did not find config file\. I have looked at '.*\/corvane-cypressbridge\.conf'/,
  },
  {
    name: 'an unknown browser, reported in the log file only',
    where: 'home',
    config: complete + 'browserName: safari\n',
    error: /failed with exit status 1: Unknown browser$/,
  },
  {
    name: 'an unsupported Cypress version',
    where: 'home',
    config: complete + 'cypressVersion: v11\n',
    error: /gave no browser version: Error: Invalid Cypress-Version: v11/,
  },
  {
    name: 'a platform without a packaged binary',
    where: 'home',
    target: 'darwin-x64',
    config: complete,
    error: /no packaged binary for darwin-x64, only for linux-x64, linux-arm64, win32-x64\. Build the bridge from source .*path: /,
  },
  {
    name: 'a packaged platform whose package is not installed',
    where: 'home',
    target: 'linux-arm64',
    config: complete,
    error: /the binary for linux-arm64 comes in the package corvane-cypressbridge-linux-arm64, which is not installed\. .*--omit=optional.*build the bridge from source .*path: /,
  },
]

test('the npm package installs offline and registers the browser the bridge is configured for', () => {
  const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'corvane-npm-test-'))
  try {
    const npmEnv = { ...process.env, HOME: tmp, npm_config_cache: path.join(tmp, 'npm-cache'), npm_config_update_notifier: 'false' }
    delete npmEnv.CORVANE_CYPRESSBRIDGE_CONFIGPATH
    const tarballs = execFileSync(process.execPath, [path.join(repo, 'npm', 'pack.js'), '--out', path.join(tmp, 'out'), bridge], {
      encoding: 'utf8',
      env: npmEnv,
    })
      .trim()
      .split('\n')
    assert.deepEqual(
      tarballs.map((t) => path.basename(t).replace(/-\d[^-]*\.tgz$/, '')),
      ['corvane-cypressbridge', 'corvane-cypressbridge-linux-x64'],
    )
    const project = path.join(tmp, 'project')
    fs.mkdirSync(project)
    fs.writeFileSync(path.join(project, 'package.json'), '{ "name": "cypress-project", "private": true }\n')
    execFileSync('npm', ['install', '--offline', '--no-audit', '--no-fund', '--save-dev', ...tarballs], { cwd: project, env: npmEnv, stdio: 'pipe' })

    const helper = createRequire(path.join(project, 'package.json'))('corvane-cypressbridge/cypress')
    const installed = fs.realpathSync(path.join(project, 'node_modules', 'corvane-cypressbridge-linux-x64', 'corvane-cypressbridge'))
    const saved = { HOME: process.env.HOME, CORVANE_CYPRESSBRIDGE_CONFIGPATH: process.env.CORVANE_CYPRESSBRIDGE_CONFIGPATH }
    const platform = Object.getOwnPropertyDescriptor(process, 'platform')
    const arch = Object.getOwnPropertyDescriptor(process, 'arch')
    try {
      for (const c of cases) {
        const home = fs.mkdtempSync(path.join(tmp, 'home-'))
        process.env.HOME = home
        delete process.env.CORVANE_CYPRESSBRIDGE_CONFIGPATH
        const dir = { corvane: path.join(home, '.corvane'), home, env: path.join(home, 'elsewhere') }[c.where]
        if (dir) {
          fs.mkdirSync(dir, { recursive: true })
          fs.writeFileSync(path.join(dir, 'corvane-cypressbridge.conf'), c.config)
        }
        if (c.where === 'env') process.env.CORVANE_CYPRESSBRIDGE_CONFIGPATH = path.join(dir, 'corvane-cypressbridge.conf')
        if (c.target) {
          const [p, a] = c.target.split('-')
          Object.defineProperty(process, 'platform', { ...platform, value: p })
          Object.defineProperty(process, 'arch', { ...arch, value: a })
        }

        const existing = { name: 'chrome', family: 'chromium', channel: 'stable', displayName: 'Chrome', version: '120.0.6099.109', majorVersion: 120, path: '/usr/bin/google-chrome' }
        const config = { projectRoot: project, browsers: [existing] }
        try {
          if (c.error) {
            assert.throws(() => helper.withCorvaneBrowser(config, c.options), c.error, c.name)
            continue
          }
          const result = helper.withCorvaneBrowser(config, c.options)
          assert.equal(result, config, c.name)
          assert.deepEqual(result.browsers, [existing, { channel: 'stable', path: installed, ...c.want }], c.name)
        } finally {
          Object.defineProperty(process, 'platform', platform)
          Object.defineProperty(process, 'arch', arch)
        }
      }

      // npx runs the packaged binary, here the probe for a Chrome configuration.
      process.env.HOME = fs.mkdtempSync(path.join(tmp, 'home-'))
      fs.writeFileSync(path.join(process.env.HOME, 'corvane-cypressbridge.conf'), cases[0].config)
      const answer = execFileSync('npx', ['--offline', 'corvane-cypressbridge', '--version'], {
        cwd: project,
        encoding: 'utf8',
        env: { ...npmEnv, HOME: process.env.HOME },
      })
      assert.equal(answer, 'Google Chrome 120.0.0\n')
    } finally {
      for (const [k, v] of Object.entries(saved)) v === undefined ? delete process.env[k] : (process.env[k] = v)
    }
  } finally {
    fs.rmSync(tmp, { recursive: true, force: true })
  }
})
