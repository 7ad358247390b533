'use strict';
// Trouble with the message copy told on the page: a replica.db that is not a database is
// kept aside at the next start, and the page says so and where.

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { World, keyUrl, until } = require('./harness');

let world;

before(async () => {
  world = new World('store');
  await world.start();
  await world.stage.call('seed', { name: "Ann's phone", messages: [{ from: '+15550001', body: 'Hello there' }] });
});

after(async () => { if (world) await world.close(); });

test('a damaged message copy kept aside at the start is told on the page', async () => {
  await world.withPage(async (page) => {
    await page.goto(keyUrl(world));
    await page.locator('#status').filter({ hasText: "Ann's phone" }).waitFor();
    await until(() => page.locator('#storebar').isHidden(), true);
  });

  assert.equal((await world.stage.call('stop')).code, 0);
  await world.stage.call('write', { name: 'replica.db', text: 'these bytes are not a database, whatever their name' });
  const started = await world.stage.call('start');

  await world.withPage(async (page) => {
    await page.goto(keyUrl(world));
    const bar = page.locator('#storebar');
    await bar.waitFor();
    const text = await bar.textContent();
    assert.match(text, /^The message copy was damaged; it is kept aside at .*replica\.db\.damaged-\d+ and a fresh one was started \(the phone will send everything again\)\.$/);
    assert.ok(text.includes(started.home));
    await until(() => bar.getAttribute('role'), 'alert');
    await world.everyWidth(page, 'store-kept-aside');
  });
});
