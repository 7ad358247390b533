'use strict';
// Many open pages: the daemon lets four long polls wait at once and refuses a further
// one as busy (429); the page takes that as a failed poll and waits before it polls
// again, so a fifth page makes a few requests, not a stream of them.

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { World, keyUrl, watch } = require('./harness');

const PAGES = 5;
const SECONDS = 4;

let world;

before(async () => {
  world = new World('polls');
  await world.start();
  await world.stage.call('seed', { name: "Ann's phone", messages: [{ from: '+15550001', body: 'Hello there' }] });
});

after(async () => { if (world) await world.close(); });

test('five open pages poll a few times each, not without end', async () => {
  const context = await world.browser();
  const pages = [];
  try {
    for (let i = 0; i < PAGES; i++) {
      const page = await context.newPage();
      const watcher = watch(page);
      watcher.allow('status of 429', '/api/poll', 1000);
      const entry = { page, watcher, polls: 0, busy: 0 };
      page.on('request', (r) => { if (new URL(r.url()).pathname === '/api/poll') entry.polls += 1; });
      page.on('response', (r) => {
        if (new URL(r.url()).pathname === '/api/poll' && r.status() === 429) entry.busy += 1;
      });
      pages.push(entry);
      await page.goto(keyUrl(world));
      await page.locator('#status').filter({ hasText: "Ann's phone is offline" }).waitFor();
    }
    // Every page is open and polling; count the polls of the next few seconds.
    for (const p of pages) p.polls = 0;
    await new Promise((resolve) => setTimeout(resolve, SECONDS * 1000));
    const counts = pages.map((p) => p.polls);
    assert.ok(pages.some((p) => p.busy > 0), 'no poll was refused as busy: ' + counts.join(' '));
    // A refused poll waits 1.5 s; the four waiting polls were made before the count began.
    for (const n of counts) assert.ok(n <= SECONDS / 1.5 + 2, 'polls per page: ' + counts.join(' '));
    await world.shot(pages[PAGES - 1].page, 'fifth-page');
  } finally {
    for (const p of pages) await p.page.close();
  }
  for (const p of pages) assert.deepEqual(p.watcher.problems, [], 'a page did something wrong');
});
