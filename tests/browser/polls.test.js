'use strict';
// A page among many: the daemon lets four long polls wait at once and refuses a further
// one as busy (429). The page takes that as a failed poll and waits before it polls
// again, so neither it nor any other poller makes a stream of requests.
//
// The four other pollers are clients that poll as the page does (again at once after
// an answer, 1.5 s later after a failure): pages of one browser would not all reach the
// daemon, since the browser holds back a request for an address while the same address
// is still being fetched. They start first, so the page is most likely the fifth.

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { World, keyUrl, until } = require('./harness');

const SECONDS = 4;

let world;

before(async () => {
  world = new World('polls');
  await world.start();
  await world.stage.call('seed', { name: "Ann's phone", messages: [{ from: '+15550001', body: 'Hello there' }] });
});

after(async () => { if (world) await world.close(); });

function sleep(ms) { return new Promise((resolve) => setTimeout(resolve, ms)); }

test('five pollers, the page among them, poll a few times each, not without end', async () => {
  let stop = false;
  const others = [0, 1, 2, 3].map(() => ({ polls: 0, busy: 0 }));
  async function pollLikeThePage(counter) {
    let v = (await world.api('GET', '/api/state')).json.v;
    while (!stop) {
      const r = await world.api('GET', '/api/poll?v=' + v);
      counter.polls += 1;
      if (r.status === 200) {
        v = r.json.v;
      } else {
        assert.deepEqual([r.status, r.json], [429, { error: 'busy' }]);
        counter.busy += 1;
        await sleep(1500);
      }
    }
  }
  const running = others.map(pollLikeThePage);
  try {
    await sleep(1000);

    await world.withPage(async (page, watcher) => {
      watcher.allow('status of 429', '/api/poll', 1000);
      const mine = { polls: 0, busy: 0 };
      page.on('request', (r) => { if (new URL(r.url()).pathname === '/api/poll') mine.polls += 1; });
      page.on('response', (r) => {
        if (new URL(r.url()).pathname === '/api/poll' && r.status() === 429) mine.busy += 1;
      });
      await page.goto(keyUrl(world));
      await page.locator('#status').filter({ hasText: "Ann's phone is offline" }).waitFor();

      // Everyone is polling: count the polls of the next few seconds.
      const all = [mine, ...others];
      for (const c of all) c.polls = 0;
      await sleep(SECONDS * 1000);
      const counts = all.map((c) => c.polls);
      for (const n of counts) assert.ok(n <= SECONDS / 1.5 + 2, 'polls (the page first): ' + counts.join(' '));
      assert.ok(all.some((c) => c.busy > 0), 'no poll was refused as busy');
      // The page is still open and shows no restart notice.
      await until(() => page.locator('#updatebar').isVisible(), false);
      await world.shot(page, 'polling');
    });
  } finally {
    // A change answers the waiting polls, and the other pollers stop.
    stop = true;
    assert.equal((await world.api('POST', '/api/mfa/set', { on: false })).status, 200);
    await Promise.all(running);
  }
});
