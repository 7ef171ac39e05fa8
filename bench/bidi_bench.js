// Firefox over WebDriver BiDi through the bridge, beside the same session straight at Firefox's
// own remote agent port: script.evaluate round trips and full-page screenshots of the double's
// canvas page (over 3 MiB each), with webdriver, the client Cypress uses. The scene is the BiDi
// test's (tests/bidi/harness.js, whose packages scripts/setup.sh installs). Prints medians and
// what the bridge adds; asserts nothing.
//
//   bidi_bench [evaluations=200] [screenshots=5] [batch=20] [version=v14]
//
// batch is how many round trips one path makes before the other takes its turn, so that the
// machine's drift touches both alike; the screenshots take turns one by one, after one unmeasured
// shot on each path. BRIDGE and SERVICE name the binaries (build/release/bench/bidi_bench sets
// them to the build's), CORVANE_TEST_LAUNCHER an emulator to run the bridge under.
'use strict';

const { Scene, attachBiDi, closeBiDi, pngSize, host } = require('../tests/bidi/harness');

const options = { evaluations: 200, screenshots: 5, batch: 20, version: 'v14' };
for (const arg of process.argv.slice(2)) {
  const [key, value] = arg.split('=');
  if (!(key in options) || value === undefined || (key !== 'version' && !(Number(value) > 0))) {
    console.error('usage: bidi_bench [evaluations=200] [screenshots=5] [batch=20] [version=v14]');
    process.exit(2);
  }
  options[key] = key === 'version' ? value : Number(value);
}

const median = (values) => {
  const sorted = [...values].sort((a, b) => a - b);
  const mid = sorted.length >> 1;
  return sorted.length % 2 ? sorted[mid] : (sorted[mid - 1] + sorted[mid]) / 2;
};
const ms = (start) => Number(process.hrtime.bigint() - start) / 1e6;
const fixed = (value, digits = 3) => value.toFixed(digits).padStart(9);

async function main() {
  const scene = new Scene();
  try {
    await scene.up({ cypressVersion: options.version });
    const session = await scene.newSession();
    const own = new URL(session.capabilities.webSocketUrl);
    const paths = [
      { name: 'bridge', client: await attachBiDi(session.sessionId, `ws://${host}:${scene.cdpPort}${own.pathname}`) },
      { name: 'direct', client: await attachBiDi(session.sessionId, own.href) },
    ];
    const { contexts } = await paths[0].client.browsingContextGetTree({ maxDepth: 0 });
    const { context } = contexts[0];
    await paths[0].client.browsingContextSetViewport({ context, viewport: { width: 1024, height: 768 } });
    await paths[0].client.browsingContextNavigate({ context, url: scene.canvasUrl, wait: 'complete' });

    const evaluate = (client) => client.scriptEvaluate({ expression: '1 + 1', target: { context }, awaitPromise: false });
    for (const p of paths) {
      p.evaluations = [];
      for (let i = 0; i < 10; i++) await evaluate(p.client);
    }
    for (let done = 0, turn = 0; done < options.evaluations; done += options.batch, ++turn) {
      for (let k = 0; k < paths.length; k++) {
        const p = paths[(turn + k) % paths.length];
        for (let i = 0; i < Math.min(options.batch, options.evaluations - done); i++) {
          const start = process.hrtime.bigint();
          const answer = await evaluate(p.client);
          p.evaluations.push(ms(start));
          if (answer.result?.value !== 2) throw new Error(`script.evaluate: ${JSON.stringify(answer)}`);
        }
      }
    }

    const shoot = async (p) => {
      const start = process.hrtime.bigint();
      const { data } = await p.client.browsingContextCaptureScreenshot({ context, origin: 'document', format: { type: 'image/png' } });
      const elapsed = ms(start);
      const png = Buffer.from(data, 'base64');
      p.size = pngSize(png);
      p.pngBytes = png.length;
      p.messageBytes = data.length;
      return elapsed;
    };
    for (const p of paths) {
      p.shots = [];
      await shoot(p);
    }
    for (let i = 0; i < options.screenshots; i++) {
      for (let k = 0; k < paths.length; k++) {
        const p = paths[(i + k) % paths.length];
        p.shots.push(await shoot(p));
      }
    }
    for (const p of paths) closeBiDi(p.client);

    const [bridge, direct] = paths;
    const mib = bridge.pngBytes / 1048576;
    console.log(`Firefox ${session.capabilities.browserVersion} over WebDriver BiDi, cypressVersion ${options.version}: ` +
      `the bridge's CDP tunnel (127.0.0.1:${scene.cdpPort}) beside Firefox's own port (${own.host})`);
    console.log(`script.evaluate round trip, ${options.evaluations} each in turns of ${options.batch} (ms):`);
    console.log(`  median  bridge ${fixed(median(bridge.evaluations))}  direct ${fixed(median(direct.evaluations))}` +
      `  added ${fixed(median(bridge.evaluations) - median(direct.evaluations))}`);
    console.log(`full-page screenshot, ${options.screenshots} each in turns (ms): a ${bridge.size.width}x${bridge.size.height} PNG of ` +
      `${mib.toFixed(2)} MiB, ${(bridge.messageBytes / 1048576).toFixed(2)} MiB of Base64 in the answer`);
    const added = median(bridge.shots) - median(direct.shots);
    console.log(`  median  bridge ${fixed(median(bridge.shots), 1)}  direct ${fixed(median(direct.shots), 1)}` +
      `  added ${fixed(added, 1)}  added per PNG MiB ${fixed(added / mib, 1)}`);
    console.log(`  each    bridge ${bridge.shots.map((v) => v.toFixed(0)).join(' ')}  direct ${direct.shots.map((v) => v.toFixed(0)).join(' ')}`);

    await scene.stopBridge();
  } finally {
    scene.cleanup();
  }
}

main().then(() => process.exit(0), (err) => {
  console.error(`bidi_bench: ${err.stack || err.message}`);
  process.exit(1);
});
