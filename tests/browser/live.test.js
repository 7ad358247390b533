'use strict';
// Live refresh: a change made through the API by another client wakes the page's long
// poll, and the page reads the state again and redraws, without a reload and without
// reading the state on a timer.

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { World, keyUrl, until } = require('./harness');

let world;

before(async () => {
  world = new World('live');
  await world.start();
  await world.stage.call('seed', { name: "Ann's phone", messages: [{ from: '+15550001', body: 'Hello there' }] });
});

after(async () => { if (world) await world.close(); });

test('a pairing started and finished by another client redraws the page through the long poll', async () => {
  await world.withPage(async (page) => {
    const calls = [];
    page.on('response', (r) => {
      const u = new URL(r.url());
      if (u.pathname.startsWith('/api/')) calls.push(u.pathname);
    });
    await page.goto(keyUrl(world));
    await page.locator('#status').filter({ hasText: "Ann's phone is offline" }).waitFor();
    await until(() => page.locator('#status2').count(), 0);
    await page.evaluate(() => { window.stillHere = true; });
    await world.shot(page, 'one-phone');

    // Another client starts a pairing: the poll answers and the page reads the state.
    calls.length = 0;
    const stateRead = page.waitForResponse((r) => r.url().endsWith('/api/state'));
    const offer = await world.api('POST', '/api/pair/start');
    assert.equal(offer.json.kind, 'waiting');
    await stateRead;
    assert.deepEqual(calls.slice(calls.indexOf('/api/state') - 1, calls.indexOf('/api/state') + 1), ['/api/poll', '/api/state']);

    // The stand-in phone takes that offer; the other client confirms. The page shows
    // the second phone.
    await world.stage.call('seed', { name: "Bob's phone", typed: offer.json.typed });
    await page.locator('#status2').filter({ hasText: "Also linked: Bob's phone (offline)" }).waitFor();
    assert.equal(await page.evaluate(() => window.stillHere), true, 'the page was not reloaded');
    assert.equal(await page.evaluate(() => document.getElementById('newfrom').hidden), false);
    await until(() => page.locator('#newfrom option').allTextContents(), ["Send through Ann's phone", "Send through Bob's phone"]);
    // The state is read only when a poll has answered, never on a timer: every read of
    // the state follows a poll's answer.
    // (The idle minutes, the call state, the list and the Overview's own reads come beside
    // each state; they are left out here.)
    const reads = calls.filter((c) => c === '/api/state' || c === '/api/poll');
    reads.forEach((c, i) => {
      if (c === '/api/state') assert.equal(reads[i - 1], '/api/poll', calls.join(' '));
      else assert.equal(c, '/api/poll', calls.join(' '));
    });
    await world.shot(page, 'second-phone');
  });
});
