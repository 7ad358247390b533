'use strict';
// The three covers over the page: the page lock (a wrong then a right PIN, and "Lock
// now"), the phone code (a code worked out as the phone does), and the key unlock
// after a restart with a sealed key (a wrong then a right passphrase).

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { World, keyUrl, readQr, until } = require('./harness');

const PIN = '2468';
const PASSPHRASE = 'correct horse battery';

let world;
let device;
let computer;

before(async () => {
  world = new World('covers');
  await world.start();
  ({ device, computer } = await world.stage.call('seed', {
    name: "Ann's phone",
    messages: [{ from: '+15550001', body: 'Hello there' }],
  }));
});

after(async () => { if (world) await world.close(); });

async function appOpen(page) {
  await page.locator('#status').filter({ hasText: "Ann's phone is offline" }).waitFor();
  await until(() => page.locator('#app').isVisible(), true);
}

test('the page lock: "Lock now", a wrong PIN, the unlock code, then the right PIN', async () => {
  const set = await world.api('POST', '/api/uilock/config', { pin: PIN });
  assert.equal(set.status, 200);
  assert.equal(set.json.has_pin, true);

  try {
    await world.withPage(async (page, watcher) => {
      await page.goto(keyUrl(world));
      await appOpen(page);
      await page.click('#menu');
      await page.locator('#menupop').getByText('Security', { exact: true }).click();
      await until(() => page.locator('#settitle').textContent(), 'Security');
      const lockNow = page.locator('#pagelockbox').getByRole('button', { name: 'Lock now' });
      await lockNow.waitFor();
      await world.shot(page, 'security');
      await lockNow.click();

      await page.locator('#uilock').waitFor();
      await until(() => page.locator('body').getAttribute('class'), 'uilocked');
      assert.equal(await page.evaluate(() => document.getElementById('app').inert), true);
      // The cover takes the focus a moment after it shows.
      await page.waitForFunction(() => document.activeElement.id === 'uipin');
      // A linked phone can scan the cover's code.
      await page.waitForFunction(() => document.getElementById('uiqrimg').naturalWidth > 0);
      const locked = await world.shot(page, 'page-locked');
      await world.everyWidth(page, 'page-locked', async () => {
        // The cover reaches every edge of the window.
        const box = await page.locator('#uilock').boundingBox();
        const win = await page.evaluate(() => [window.innerWidth, window.innerHeight]);
        assert.deepEqual([box.x, box.y, box.width, box.height], [0, 0, win[0], win[1]]);
      });
      assert.match(readQr(locked), new RegExp('^velmounlock:1:' + computer + ':[0-9a-f]{32}$'));
      const state = await world.api('GET', '/api/state');
      assert.equal(state.json.uilocked, true);

      watcher.allow('status of 403', '/api/uilock/unlock');
      await page.fill('#uipin', '1357');
      await page.press('#uipin', 'Enter');
      await page.locator('#uierr').filter({ hasText: 'That PIN is not right.' }).waitFor();
      await until(() => page.inputValue('#uipin'), '');
      await world.shot(page, 'wrong-pin');

      await page.fill('#uipin', PIN);
      await page.press('#uipin', 'Enter');
      await page.locator('#uilock').waitFor({ state: 'hidden' });
      await until(() => page.locator('body').getAttribute('class'), '');
      assert.equal(await page.evaluate(() => document.getElementById('app').inert), false);
      await appOpen(page);
      await world.shot(page, 'page-unlocked');
    });
  } finally {
    await world.api('POST', '/api/uilock/config', { clear_pin: true });
  }
});

// The first lock right after a PIN is set, while setting it is still under way in the
// daemon: the cover's first read of the lock state is the one from before the PIN (held
// here as the read made before it), the PIN's answer comes after the cover is up. The
// cover then shows the field. A try that takes its time says "Checking…".
test('a lock while the new PIN is being set shows the PIN field; a running try says Checking…', async () => {
  try {
    await world.withPage(async (page) => {
      await page.goto(keyUrl(world));
      await appOpen(page);
      await page.click('#menu');
      await page.locator('#menupop').getByText('Security', { exact: true }).click();
      const box = page.locator('#pagelockbox');
      await box.getByRole('button', { name: 'Set a PIN' }).click();

      const before = await world.api('GET', '/api/uilock/state');
      assert.equal(before.json.has_pin, false);
      let setPin;
      const pinHeld = new Promise((resolve) => { setPin = resolve; });
      await page.route('**/api/uilock/config', async (route) => setPin([route, await route.fetch()]));
      await page.locator('.ask input[type="password"]').fill(PIN);
      await page.locator('.ask button[type="submit"]').click();
      const [held, answer] = await pinHeld;
      assert.equal(answer.status(), 200);
      // Every read of the lock's state is the one from before the PIN until the cover is up
      // without a field: the cover itself then holds the focus, and the field that appears
      // once the PIN's answer is in takes it from there.
      await page.route('**/api/uilock/state', (route) => route.fulfill({ status: 200, json: before.json }));
      await box.getByRole('button', { name: 'Lock now' }).click();
      await page.locator('#uilock').waitFor();
      await page.waitForFunction(() => document.getElementById('uipin').hidden
        && document.activeElement.id === 'uilock');
      await page.unroute('**/api/uilock/state');
      await held.fulfill({ response: answer });
      await page.unroute('**/api/uilock/config');
      await page.locator('#uipin').waitFor();
      await until(() => page.locator('#uilockform button[type="submit"]').isVisible(), true);
      await page.waitForFunction(() => document.activeElement.id === 'uipin');

      let tryRoute;
      const tryHeld = new Promise((resolve) => { tryRoute = resolve; });
      await page.route('**/api/uilock/unlock', (route) => tryRoute(route));
      await page.fill('#uipin', PIN);
      await page.press('#uipin', 'Enter');
      const running = await tryHeld;
      const submit = page.locator('#uilockform button[type="submit"]');
      await until(() => submit.textContent(), 'Checking…');
      await until(() => submit.isDisabled(), true);
      await world.shot(page, 'unlock-checking');
      await running.continue();
      await page.unroute('**/api/uilock/unlock');
      await page.locator('#uilock').waitFor({ state: 'hidden' });
      // The button is given its label back once the state read after the unlock is in.
      await page.waitForFunction(() => document.querySelector('#uilockform button[type="submit"]').textContent === 'Unlock');
      await until(() => submit.isDisabled(), false);
      await appOpen(page);
    });
  } finally {
    await world.api('POST', '/api/uilock/config', { clear_pin: true });
  }
});

test('the phone code: a wrong code, then the code the phone shows', async () => {
  assert.equal((await world.api('POST', '/api/mfa/set', { on: true })).status, 200);
  try {
    await world.withPage(async (page, watcher) => {
      await page.goto(keyUrl(world));
      await page.locator('#mfa').waitFor();
      await until(() => page.locator('#app').isHidden(), true);
      await until(() => page.locator('#unlock').isHidden(), true);
      assert.equal(await page.evaluate(() => document.activeElement.id), 'mfacode');
      await world.everyWidth(page, 'phone-code');

      const { code } = await world.stage.call('code', { device });
      const wrong = String((Number(code) + 500000) % 1000000).padStart(6, '0');
      watcher.allow('status of 403', '/api/mfa/verify');
      await page.fill('#mfacode', wrong.slice(0, 3) + ' ' + wrong.slice(3));
      await page.click('#mfaform button[type="submit"]');
      await page.locator('#mfaerr').filter({ hasText: 'That code is not right.' }).waitFor();
      await world.shot(page, 'phone-code-wrong');

      const fresh = await world.stage.call('code', { device });
      await page.fill('#mfacode', fresh.code);
      await page.press('#mfacode', 'Enter');
      await page.locator('#mfa').waitFor({ state: 'hidden' });
      await appOpen(page);
      const cookies = await page.context().cookies(world.base);
      assert.deepEqual(cookies.map((c) => c.name).sort(), ['velmod', 'velmod_s']);
      await world.shot(page, 'phone-code-passed');
    });
  } finally {
    assert.equal((await world.api('POST', '/api/mfa/set', { on: false })).status, 200);
  }
});

test('the key unlock after a restart with a sealed key: a wrong, then the right passphrase', async () => {
  const sealed = await world.stage.call('seal', { passphrase: PASSPHRASE });
  assert.match(sealed.recovery, /^([0-9a-f]{4}-){5}[0-9a-f]{4}$/);
  assert.equal((await world.stage.call('stop')).code, 0);
  await world.stage.call('start');

  await world.withPage(async (page, watcher) => {
    await page.goto(keyUrl(world));
    await page.locator('#unlock').waitFor();
    await until(() => page.locator('#app').isHidden(), true);
    await until(() => page.locator('#mfa').isHidden(), true);
    assert.equal(await page.evaluate(() => document.activeElement.id), 'secret');
    await world.everyWidth(page, 'key-sealed');

    // The wizard has no field for the passphrase: it sends to the page that has.
    watcher.allow('status of 423', '/api/setup/state');
    await page.goto(world.base + '/setup');
    await page.waitForURL(world.base + '/');
    await page.locator('#unlock').waitFor();
    await until(() => page.getByText('Something went wrong').count(), 0);

    watcher.allow('status of 403', '/api/unlock');
    await page.fill('#secret', 'not the passphrase');
    await page.press('#secret', 'Enter');
    await page.locator('#unlockerr').filter({ hasText: 'That is not right. Try your passphrase, or the recovery code.' }).waitFor();
    await world.shot(page, 'key-wrong-passphrase');

    await page.fill('#secret', PASSPHRASE);
    await page.press('#secret', 'Enter');
    await page.locator('#unlock').waitFor({ state: 'hidden' });
    await appOpen(page);
    await until(() => page.inputValue('#secret'), '');
    await world.shot(page, 'key-unlocked');
  });
});
