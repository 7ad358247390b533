'use strict';
// The page's frame: narrow (760 px) and wide (761 px) in light and dark, the forced
// theme, reduced motion, the static frame with scripts blocked, every element the page
// program looks up, and the manifest's bytes.

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { World, keyUrl, until } = require('./harness');

const MANIFEST = '{"name":"Velmo Plus on this computer","short_name":"Velmo Plus","start_url":"/","scope":"/",' +
  '"display":"standalone","background_color":"#fbfbfd","theme_color":"#2A7A45","icons":[{"src":"/icon.svg",' +
  '"sizes":"any","type":"image/svg+xml","purpose":"any"}]}\n';

// Every id of the main page, in document order.
const IDS = [
  'unlock', 'unlockform', 'secret', 'unlockerr', 'uilock', 'uilockform', 'uilocktitle', 'uipin', 'uierr', 'uiqr',
  'uiqrimg', 'mfa', 'mfaform', 'mfacode', 'mfaerr', 'app', 'callbar', 'refused', 'side', 'brand', 'logo', 'logoword',
  'menu', 'menupop', 'modebar', 'search', 'sortbtn', 'sact', 'new', 'chips', 'viewpop', 'status', 'copybar',
  'copyfill', 'copytext', 'updatebar', 'storebar', 'threads', 'contactpane', 'sidecsearch', 'sidecnew', 'cchips',
  'cpnote', 'cprefused', 'sidecontacts', 'main', 'empty', 'backhome', 'home', 'homegrid', 'homemain', 'checks',
  'emptyMsg', 'homeside', 'chat', 'strip', 'back', 'stripav', 'stripid', 'title', 'stripsub', 'switch', 'msgs',
  'composer', 'text', 'send', 'compose-new', 'back2', 'newform', 'toarea', 'chipsTo', 'to', 'people', 'newfrom',
  'newtext', 'newerr', 'msearch', 'back7', 'mstitle', 'msnote', 'mslist', 'history', 'back5', 'histtitle', 'histchips',
  'histnote', 'histlist', 'cinfo', 'back6', 'cinfobody', 'contacts', 'back4', 'cnew', 'csearch', 'cnote', 'cform',
  'cname', 'ccompany', 'cphones', 'cemails', 'ccancel', 'cdel', 'cerr', 'clist', 'settings', 'back3', 'settitle',
  'lookbox', 'phones', 'pairbox', 'notebox', 'pagelockbox', 'mfabox', 'keylockbox', 'plusbox', 'about', 'ver',
  'removebox',
];

const PALETTE = { light: 'rgb(251, 251, 253)', dark: 'rgb(18, 19, 22)' };

let world;

before(async () => {
  world = new World('layout');
  await world.start();
  await world.stage.call('seed', { name: "Ann's phone", messages: [{ from: '+15550001', body: 'Hello there' }] });
});

after(async () => { if (world) await world.close(); });

const shown = (page, sel) => page.locator(sel).evaluate((n) => getComputedStyle(n).display !== 'none');
const background = (page) => page.evaluate(() => getComputedStyle(document.body).backgroundColor);

for (const scheme of ['light', 'dark']) {
  test('760 px is one column and 761 px two, in ' + scheme, async () => {
    await world.withPage(async (page) => {
      await page.emulateMedia({ colorScheme: scheme });
      await page.setViewportSize({ width: 761, height: 700 });
      await page.goto(keyUrl(world));
      await page.locator('#status').filter({ hasText: 'is offline' }).waitFor();
      assert.equal(await background(page), PALETTE[scheme]);
      assert.equal(await shown(page, '#side'), true);
      assert.equal(await shown(page, '#main'), true);
      assert.equal(await shown(page, '#backhome'), false);
      const side = await page.locator('#side').boundingBox();
      assert.ok(side.width >= 260 && side.width <= 340, 'side column ' + side.width);
      await world.shot(page, 'wide-761-' + scheme);

      await page.setViewportSize({ width: 760, height: 700 });
      assert.equal(await shown(page, '#side'), true);
      assert.equal(await shown(page, '#main'), false);
      assert.equal((await page.locator('#side').boundingBox()).width, 760);
      await world.shot(page, 'narrow-760-' + scheme);

      // The logo gives the Overview the whole window; "Back" returns to the list.
      await page.click('#logo');
      assert.equal(await shown(page, '#side'), false);
      assert.equal(await shown(page, '#main'), true);
      assert.equal(await shown(page, '#backhome'), true);
      await world.shot(page, 'narrow-760-overview-' + scheme);
      await page.click('#backhome');
      assert.equal(await shown(page, '#side'), true);
      assert.equal(await shown(page, '#main'), false);
    });
  });
}

test('a forced theme wins over the system, and its removal follows the system again', async () => {
  await world.withPage(async (page) => {
    await page.emulateMedia({ colorScheme: 'light' });
    await page.goto(keyUrl(world));
    await page.evaluate(() => localStorage.setItem('velmo-theme', 'dark'));
    await page.reload();
    await page.locator('#status').filter({ hasText: 'is offline' }).waitFor();
    await until(() => page.locator('html').getAttribute('data-theme'), 'dark');
    assert.equal(await background(page), PALETTE.dark);
    await world.shot(page, 'forced-dark');
    await page.evaluate(() => document.documentElement.removeAttribute('data-theme'));
    assert.equal(await background(page), PALETTE.light);
    await page.evaluate(() => localStorage.clear());
  });
});

test('reduced motion stills the tiles and the waiting animations', async () => {
  await world.withPage(async (page) => {
    await page.goto(keyUrl(world));
    await page.locator('#status').filter({ hasText: 'is offline' }).waitFor();
    const animations = () => page.evaluate(() => {
      const tile = document.createElement('div');
      tile.className = 'chk';
      document.getElementById('checks').append(tile);
      const fill = document.getElementById('copyfill');
      fill.classList.add('waiting');
      const names = [getComputedStyle(tile).animationName, getComputedStyle(fill).animationName];
      tile.remove();
      fill.classList.remove('waiting');
      return names;
    });
    assert.deepEqual(await animations(), ['rise', 'slide']);
    await page.emulateMedia({ reducedMotion: 'reduce' });
    assert.deepEqual(await animations(), ['none', 'none']);
  });
});

test('with scripts blocked the page shows only its static frame', async () => {
  await world.withPage(async (page) => {
    await page.goto(keyUrl(world));
    const cdp = await page.context().newCDPSession(page);
    await cdp.send('Emulation.setScriptExecutionDisabled', { value: true });
    await page.reload();
    const ids = await page.evaluate(() => Array.from(document.querySelectorAll('[id]'), (n) => n.id));
    assert.deepEqual(ids, IDS);
    for (const id of ['unlock', 'uilock', 'mfa', 'chat', 'compose-new', 'msearch', 'history', 'cinfo', 'contacts', 'settings',
      'menupop', 'viewpop', 'copybar', 'callbar', 'updatebar', 'storebar', 'contactpane']) {
      await until(() => page.locator('#' + id).isHidden(), true, id + ' is hidden');
    }
    await until(() => page.locator('#empty').isVisible(), true);
    await until(() => page.locator('#emptyMsg').textContent(), 'Pick a conversation.');
    await until(() => page.locator('#status').textContent(), '');
    await until(() => page.locator('html').getAttribute('lang'), 'en');
    await until(() => page.locator('#checks').textContent(), '');
    await world.shot(page, 'no-script');
    await cdp.send('Emulation.setScriptExecutionDisabled', { value: false });
  });
});

test('the manifest is the compact JSON and a line feed, and the page links it and the icon', async () => {
  await world.withPage(async (page) => {
    const r = await page.request.get(world.base + '/manifest.webmanifest');
    assert.equal(r.status(), 200);
    assert.equal(r.headers()['content-type'], 'application/manifest+json');
    assert.deepEqual(await r.body(), Buffer.from(MANIFEST, 'utf8'));
    const icon = await page.request.get(world.base + '/icon.svg');
    assert.equal(icon.headers()['content-type'], 'image/svg+xml');
    assert.match((await icon.text()), /viewBox="0 0 108 108" width="512" height="512"/);

    await page.goto(keyUrl(world));
    await until(() => page.locator('link[rel="manifest"]').getAttribute('href'), '/manifest.webmanifest');
    await until(() => page.locator('link[rel="icon"]').getAttribute('type'), 'image/svg+xml');
    await until(() => page.locator('meta[name="theme-color"]').getAttribute('content'), '#2A7A45');
    // The window title counts the unread messages.
    await page.waitForFunction(() => document.title === '(1) Velmo Plus (Alpha)');
  });
});
