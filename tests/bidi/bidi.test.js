// Firefox behind the bridge over WebDriver BiDi, as Cypress drives it from 14.1 on: a WebDriver
// session asked for with webSocketUrl over the bridge's Marionette port, then BiDi through the
// CDP tunnel, at the path of the webSocketUrl Firefox returned, by webdriver, the client Cypress
// uses. The page's traffic comes back through the proxy tunnel to tinyproxy, standing in for
// Cypress's proxy. harness.js sets the scene and names the environment it reads.
'use strict';

const { test, after } = require('node:test');
const assert = require('node:assert/strict');
const { Scene, attachBiDi, closeBiDi, pngSize, until, host, title, canvas } = require('./harness');

const scenes = [];
after(() => scenes.forEach((scene) => scene.cleanup()));

for (const cypressVersion of ['v14', 'v15']) {
  test(`Firefox over WebDriver BiDi through the bridge, cypressVersion ${cypressVersion}`, { timeout: 240000 }, async () => {
    const scene = new Scene();
    scenes.push(scene);
    await scene.up({ cypressVersion });
    const session = await scene.newSession();
    // Firefox names its own port, which is not the bridge's: only the path carries over.
    const webSocketUrl = new URL(session.capabilities.webSocketUrl);
    assert.equal(webSocketUrl.pathname, `/session/${session.sessionId}`, session.capabilities.webSocketUrl);
    const bidi = await attachBiDi(session.sessionId, `ws://${host}:${scene.cdpPort}${webSocketUrl.pathname}`);
    try {
      const loads = [];
      const requests = [];
      bidi.on('browsingContext.load', (event) => loads.push(event));
      bidi.on('network.beforeRequestSent', (event) => requests.push(event));
      await bidi.sessionSubscribe({ events: ['browsingContext.load', 'network.beforeRequestSent'] });
      const { contexts } = await bidi.browsingContextGetTree({ maxDepth: 0 });
      const { context } = contexts[0];

      await bidi.browsingContextNavigate({ context, url: scene.pageUrl, wait: 'none' });
      await until('the load event of the page', 30,
        () => (loads.some((e) => e.context === context && e.url === scene.pageUrl) ? true : undefined));
      const evaluated = await bidi.scriptEvaluate({ expression: 'document.title', target: { context }, awaitPromise: false });
      assert.equal(evaluated.type, 'success', JSON.stringify(evaluated));
      assert.deepEqual(evaluated.result, { type: 'string', value: title });
      assert.ok(requests.some((e) => e.context === context && e.request.method === 'GET' && e.request.url === scene.pageUrl),
        JSON.stringify(requests.map((e) => e.request.url)));
      assert.match(scene.tinyproxyLog(), new RegExp(`${host}:${scene.pagePort}`));
      // Through the proxy tunnel, not straight to Cypress's proxy, which is on this machine too.
      assert.ok(scene.notes('proxy-channel').length > 0);
      // Firefox saw the Host header as the client wrote it, but for the port (tunnels.go).
      const hosts = scene.notes('browser-host');
      assert.ok(hosts.length > 0 && hosts.every((n) => n.host === `${host}:${scene.cdpPort}`), JSON.stringify(hosts));

      // The whole page, taller than the viewport: an answer of several MiB through the tunnel.
      await bidi.browsingContextSetViewport({ context, viewport: { width: canvas.width, height: 768 } });
      await bidi.browsingContextNavigate({ context, url: scene.canvasUrl, wait: 'complete' });
      const { data } = await bidi.browsingContextCaptureScreenshot({ context, origin: 'document', format: { type: 'image/png' } });
      const png = Buffer.from(data, 'base64');
      assert.ok(png.length > 3 << 20, `a screenshot of ${png.length} bytes`);
      assert.deepEqual(pngSize(png), canvas);
    } finally {
      closeBiDi(bidi);
    }

    assert.equal(await scene.stopBridge(), 0, scene.log());
    await until('Firefox stopped with its session', 15, () => (scene.notes('browser-stopped').length ? true : undefined));
  });
}
