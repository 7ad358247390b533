'use strict';
// The way in: the page asking for the key, the key link, the login page from
// `velmod open` (once only), and the text a page shows when it has lost its key.

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { World, keyUrl, until, untilMatch } = require('./harness');

const LOST = 'This page lost its key. Run “velmod open” again.';

let world;

before(async () => {
  world = new World('way-in');
  await world.start();
  await world.stage.call('seed', {
    name: "Ann's phone",
    messages: [{ from: '+15550001', body: 'Hello there' }, { from: '+15550002', body: 'Are you coming?' }],
  });
});

after(async () => { if (world) await world.close(); });

async function appOpen(page) {
  await page.locator('#status').filter({ hasText: "Ann's phone is offline" }).waitFor();
  await until(() => page.locator('#app').isVisible(), true);
  await until(() => page.locator('#home h1').textContent(), 'Velmo Plus (Alpha)');
}

test('without the key cookie, / and /setup ask for the key and load no script', async () => {
  await world.withPage(async (page) => {
    for (const where of ['/', '/setup']) {
      const scripts = [];
      page.on('request', (r) => { if (r.resourceType() === 'script') scripts.push(r.url()); });
      const r = await page.goto(world.base + where);
      assert.equal(r.status(), 200);
      assert.equal(await page.title(), 'Velmo Plus');
      await until(() => page.locator('body').getAttribute('class'), 'need-token');
      await until(() => page.locator('h1').textContent(), 'Velmo Plus');
      await until(() => page.locator('p code').textContent(), 'velmod open');
      await untilMatch(() => page.locator('p').textContent(), /stops other websites from reading your messages\.$/);
      assert.deepEqual(scripts, []);
      await world.shot(page, 'need-token' + where.replace('/', '-'));
    }
  });
});

test('/?t=<key> answers with the key cookie and a redirect, and the app opens', async () => {
  await world.withPage(async (page) => {
    const r = await page.goto(keyUrl(world));
    const first = r.request().redirectedFrom();
    assert.ok(first, 'the key link redirects');
    assert.equal((await first.response()).status(), 302);
    assert.equal(new URL(page.url()).search, '', 'the key leaves the address bar');
    await appOpen(page);
    const cookies = await page.context().cookies(world.base);
    assert.deepEqual(cookies.map((c) => [c.name, c.httpOnly, c.sameSite]), [['velmod', true, 'Strict']]);
    await world.shot(page, 'app-by-key');
  });
});

test('`velmod open` gives the browser a login page that opens the page once; used again it asks for the key', async () => {
  const opened = await world.stage.call('velmod_open');
  assert.equal(opened.code, 0);
  // The browser's command line, which every account can read, holds a file of the data
  // folder, not the login code.
  const url = new URL(opened.url);
  assert.equal(url.protocol, 'file:');
  assert.match(url.pathname, /\/open-[0-9a-f]{32}\.html$/);
  assert.equal(url.search, '');
  assert.equal(opened.printed.trim(), world.base + '/', 'the printed address carries no code');

  await world.withPage(async (page) => {
    await page.goto(opened.url);
    await page.waitForURL(world.base + '/');
    await appOpen(page);
    await world.shot(page, 'app-by-login-page');
  });
  await world.withPage(async (page) => {
    await page.goto(opened.url);
    await page.waitForURL((u) => u.origin === world.base);
    await page.locator('body.need-token').waitFor();
    await world.shot(page, 'login-page-used-again');
  });
});

// The headers of the page's first request to `path` as the browser sent them (cookies
// included), once it has gone out: its answer may be far off (a long poll).
async function sentHeaders(page, path) {
  const cdp = await page.context().newCDPSession(page);
  await cdp.send('Network.enable');
  // Chromium tells of a request and of the headers it sent in two events, in either order.
  const ids = new Set();
  const sent = new Map();
  return new Promise((resolve) => {
    cdp.on('Network.requestWillBeSent', (e) => {
      if (new URL(e.request.url).pathname !== path) return;
      ids.add(e.requestId);
      if (sent.has(e.requestId)) resolve(sent.get(e.requestId));
    });
    cdp.on('Network.requestWillBeSentExtraInfo', (e) => {
      sent.set(e.requestId, e.headers);
      if (ids.has(e.requestId)) resolve(e.headers);
    });
  });
}

test('a page that loses its key cookie says so at its next refresh', async () => {
  await world.withPage(async (page, watcher) => {
    // The long poll the page starts once its first state is drawn goes out with the key
    // first: what this test awaits is the refresh that the poll wakes.
    const polling = sentHeaders(page, '/api/poll');
    await page.goto(keyUrl(world));
    await appOpen(page);
    assert.ok(Object.keys(await polling).some((h) => h.toLowerCase() === 'cookie'), 'the long poll went out without the key');
    await page.context().clearCookies();
    // From here every request of the page is refused, and the browser logs each 401: the
    // refresh's, and those of what the page may still be loading from its start (the update
    // check, the Plus card's team).
    watcher.allow('status of 401', '/api/', 100);
    // Another client's change wakes the page's long poll; its refresh has no key now.
    assert.equal((await world.api('POST', '/api/pair/start')).status, 200);
    await page.getByText(LOST, { exact: true }).waitFor();
    await until(() => page.locator('body').innerText(), LOST);
    await world.shot(page, 'lost-key');
    await world.api('POST', '/api/pair/cancel');
  });
});
