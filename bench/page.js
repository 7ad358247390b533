'use strict';
// Browser figures of the page against a real daemon (VELMOD_BIN), median of 20 each:
// - navigation to the Overview drawn (the status line tells the phone's state), beside
//   the same navigations' load event (the static page with its script and style);
// - a change through the API by another client to the page redrawn through the long
//   poll (the page-lock cover put up, and taken down), beside a state read made by the
//   page itself.
// Run by scripts/bench (which sets VELMOD_BIN), or: VELMOD_BIN=... node bench/page.js

const { performance } = require('node:perf_hooks');
const { World, keyUrl } = require('../tests/browser/harness');

const ROUNDS = 20;
const PIN = '2468';

function median(xs) {
  const s = xs.slice().sort((a, b) => a - b);
  const m = s.length >> 1;
  return s.length % 2 ? s[m] : (s[m - 1] + s[m]) / 2;
}

function line(what, figure, reference) {
  console.log('ratio %s %s ms against %s ms: %sx', what.padEnd(30), figure.toFixed(2).padStart(8),
    reference.toFixed(2).padStart(8), (figure / reference).toFixed(2));
}

// In every page: the moment (ms since navigation start) the status line first tells a
// phone's state, and the moment the page-lock cover last changed, on the wall clock.
const OBSERVE = () => {
  window.benchMarks = { drawn: 0, cover: 0 };
  new MutationObserver(() => {
    const status = document.getElementById('status');
    if (!window.benchMarks.drawn && status && /is offline/.test(status.textContent)) {
      window.benchMarks.drawn = performance.now();
    }
  }).observe(document, { subtree: true, childList: true, characterData: true });
  document.addEventListener('DOMContentLoaded', () => {
    new MutationObserver(() => { window.benchMarks.cover = performance.timeOrigin + performance.now(); })
      .observe(document.getElementById('uilock'), { attributes: true, attributeFilter: ['hidden'] });
  });
};

async function main() {
  const world = new World('bench');
  try {
    await world.start();
    await world.stage.call('seed', { name: "Ann's phone", messages: [{ from: '+15550001', body: 'Hello there' }] });
    await world.api('POST', '/api/uilock/config', { pin: PIN });
    const context = await world.browser();
    await context.addInitScript(OBSERVE);
    const page = await context.newPage();
    await page.goto(keyUrl(world));

    // Navigation to the Overview drawn.
    const drawn = [];
    const loaded = [];
    for (let i = 0; i < ROUNDS + 2; i++) {
      await page.goto(world.base + '/');
      await page.waitForFunction(() => window.benchMarks.drawn > 0);
      const t = await page.evaluate(() => ({
        drawn: window.benchMarks.drawn,
        load: performance.getEntriesByType('navigation')[0].loadEventEnd,
      }));
      if (i < 2) continue;  // warm-up
      drawn.push(t.drawn);
      loaded.push(t.load || t.drawn);
    }

    // A change through the API to the page redrawn through the long poll.
    const locked = [];
    const unlocked = [];
    const reads = [];
    const change = async (path, body, shown) => {
      await page.waitForTimeout(300);  // the page's poll is waiting again
      const before = await page.evaluate(() => window.benchMarks.cover);
      // The change is made when the route answers (it moves the change counter just
      // before); for the unlock that is after its PIN check.
      const r = await world.api('POST', path, body);
      const start = performance.timeOrigin + performance.now();
      if (r.status !== 200) throw new Error(path + ' answered ' + r.status + ' ' + r.text);
      await page.waitForFunction(([b, s]) => window.benchMarks.cover !== b &&
        document.getElementById('uilock').hidden === !s, [before, shown]);
      return (await page.evaluate(() => window.benchMarks.cover)) - start;
    };
    for (let i = 0; i < ROUNDS; i++) {
      locked.push(await change('/api/uilock/lock', {}, true));
      unlocked.push(await change('/api/uilock/unlock', { pin: PIN }, false));
      reads.push(await page.evaluate(async () => {
        const t = performance.now();
        await (await fetch('/api/state')).json();
        return performance.now() - t;
      }));
    }

    console.log('page benchmarks, median of %d each', ROUNDS);
    line('navigation to Overview drawn', median(drawn), median(loaded));
    console.log('  (reference: the same navigations\' load event)');
    line('API change to cover shown', median(locked), median(reads));
    line('API change to cover removed', median(unlocked), median(reads));
    console.log('  (reference: a state read made by the page)');
  } finally {
    await world.close();
  }
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
