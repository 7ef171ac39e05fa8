// Waiting helpers of the node end-to-end tests (tests/cdp, tests/bidi).
'use strict';

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// Retries until check gives something other than undefined, or the time is up.
async function until(what, seconds, check) {
  const deadline = Date.now() + seconds * 1000;
  let last;
  for (;;) {
    try {
      const value = await check();
      if (value !== undefined) return value;
    } catch (err) {
      last = err;
    }
    if (Date.now() > deadline) throw new Error(`${what}: not within ${seconds} s${last ? `: ${last.message}` : ''}`);
    await sleep(200);
  }
}

module.exports = { sleep, until };
