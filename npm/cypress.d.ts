// The helper for cypress.config.js: registers the bridge as a browser, as the bridge's own
// configuration describes it.

export interface CorvaneBrowserOptions {
  /** Another bridge binary, for example one built from source; default the packaged one. */
  path?: string
  /** The name shown in Cypress's browser list; default "Corvane Chrome", "Corvane Edge" or "Corvane Firefox". */
  displayName?: string
  /** The name for `cypress run --browser`; default "corvane-chrome", "corvane-edge" or "corvane-firefox". */
  name?: string
}

/** A browser entry as Cypress's `browsers` setting takes it. */
export interface CorvaneBrowser {
  name: string
  family: 'chromium' | 'firefox'
  channel: string
  displayName: string
  /** The version the bridge answers the --version probe with, for example "120.0.0". */
  version: string
  majorVersion: number | string
  /** The bridge binary, an absolute path. */
  path: string
}

/**
 * Runs the bridge's --version probe and returns the browser entry that agrees with its answer.
 * Throws an Error quoting the bridge's message if the probe fails (no configuration file, an
 * unknown browser), and one that says how to build from source on a platform without a packaged
 * binary.
 */
export function corvaneBrowser(options?: CorvaneBrowserOptions): CorvaneBrowser

/**
 * For `setupNodeEvents(on, config)`: appends the bridge's entry to `config.browsers`, keeping
 * the browsers already there (an entry of the same name is replaced), and returns the config.
 */
export function withCorvaneBrowser<T extends { browsers?: ReadonlyArray<{ name: string }> }>(
  config: T,
  options?: CorvaneBrowserOptions,
): T

/**
 * The binary of the platform package for the running platform (corvane-cypressbridge-linux-x64,
 * -linux-arm64 or -win32-x64), which npm installs along with this package; throws an Error that
 * names the platform where none is installed.
 */
export function binaryPath(): string
