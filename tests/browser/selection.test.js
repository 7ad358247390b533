'use strict';
// Text inside a message's links can be selected and copied: a drag across a link, or a
// double or triple click on it, selects its text and leaves nothing open (a menu of the
// page that the first click opened goes again at the second); Ctrl+C copies the
// selection and a right click on it leaves the browser its own menu; a plain click still
// opens a safe link, asks about a risky one, and opens the menu of an e-mail address, a
// number or a street address. Those three carry no address of their own either: a middle
// click opens their menu, no second copy of the page, and pastes nothing. The daemon's PATH starts with a recording
// stand-in for the system opener.

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { World, keyUrl, until, resizeTo } = require('./harness');

const ANN = '+15550411';
const SAFE = 'https://example.org/walks/long-path';
const RISKY = 'http://192.0.2.1:8080/';
let world;
let folder;
let record;

before(async () => {
  folder = fs.mkdtempSync(path.join(os.tmpdir(), 'velmod-opener-'));
  record = path.join(folder, 'opened');
  const opener = path.join(folder, 'xdg-open');
  fs.writeFileSync(opener, '#!/bin/sh\nprintf "%s\\n" "$@" >> "' + record + '"\n');
  fs.chmodSync(opener, 0o755);
  world = new World('selection');
  await world.start(null, { PATH: folder + ':/usr/bin:/bin' });
  await world.stage.call('seed', { name: "Ann's phone", messages: [
    { from: ANN, body: 'Read ' + SAFE + ' first', ts: Date.now() - 60000, read: true, names: [[ANN, 'Ann Select']] },
    { from: ANN, body: 'Old router page ' + RISKY + ' today', ts: Date.now() - 50000, read: true },
    { from: ANN, body: 'Or write to Ann.Select@Example.com.', ts: Date.now() - 40000, read: true },
    { from: ANN, body: 'Call 412555123 soon', ts: Date.now() - 30000, read: true },
    { from: ANN, body: "I'll be at 12 Smith Street tomorrow", ts: Date.now() - 20000, read: true },
  ] });
});

after(async () => {
  if (world) await world.close();
  fs.rmSync(folder, { recursive: true, force: true });
});

const opened = () => (fs.existsSync(record) ? fs.readFileSync(record, 'utf8').split('\n').filter((l) => l) : []);

async function waitOpened(n) {
  for (let i = 0; i < 100 && opened().length < n; i++) await new Promise((r) => setTimeout(r, 100));
  return opened();
}

// Every menu and question the page puts up from now on, by its heading, in order, with
// the phase of the test (window.phase) it came in and the one it went in.
function recordShown() {
  window.shown = [];
  window.phase = '';
  const up = new Map();
  new MutationObserver((changes) => {
    for (const c of changes) {
      for (const n of c.addedNodes) {
        if (n.nodeType !== 1) continue;
        let what = null;
        if (n.classList.contains('rowmenu')) what = 'menu ' + (n.querySelector('.mh') || n).textContent;
        if (n.classList.contains('backdrop')) what = 'question ' + n.querySelector('h2').textContent;
        if (!what) continue;
        const entry = { what, phase: window.phase, gone: null };
        window.shown.push(entry);
        up.set(n, entry);
      }
      for (const n of c.removedNodes) {
        if (up.has(n)) up.get(n).gone = window.phase;
        up.delete(n);
      }
    }
  }).observe(document.body, { childList: true });
}

// What was shown and stayed: a menu of the page opens at the first click of a double or
// triple click and goes again at its second, within the gesture.
async function lasting(page) {
  const shown = await page.evaluate(() => window.shown);
  const flash = (e) => / (double|triple) click$/.test(e.phase) && e.gone === e.phase && e.what.startsWith('menu ');
  return shown.filter((e) => !flash(e)).map((e) => e.what);
}

// A drag from the link's first letter to its last.
async function drag(page, link) {
  const b = await link.boundingBox();
  const y = b.y + b.height / 2;
  await page.mouse.move(b.x + 2, y);
  await page.mouse.down();
  await page.mouse.move(b.x + b.width / 2, y, { steps: 4 });
  await page.mouse.move(b.x + b.width - 2, y, { steps: 4 });
  await page.mouse.up();
}

const GESTURES = [
  ['drag', drag],
  ['double click', (page, link) => link.dblclick()],
  ['triple click', (page, link) => link.click({ clickCount: 3 })],
];

const selected = (page) => page.evaluate(() => window.getSelection().toString());

test('selecting a link opens nothing and its text can be copied; a plain click still opens or asks', async () => {
  const context = await world.browser();
  await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: world.base });
  await world.withPage(async (page) => {
    await page.goto(keyUrl(world));
    await page.locator('#threads .t', { hasText: 'Ann Select' }).click();
    const links = {
      safe: page.getByRole('link', { name: SAFE }),
      risky: page.getByRole('link', { name: RISKY }),
      email: page.getByRole('button', { name: 'Ann.Select@Example.com, email address', exact: true }),
      number: page.getByRole('button', { name: '412555123, phone number', exact: true }),
      address: page.getByRole('button', { name: '12 Smith Street, street address', exact: true }),
    };
    await links.address.waitFor();
    await page.evaluate(recordShown);
    const before = opened().length;

    for (const [kind, link] of Object.entries(links)) {
      const text = await link.textContent();
      for (const [gesture, act] of GESTURES) {
        await page.evaluate(() => window.getSelection().removeAllRanges());
        await page.evaluate((p) => { window.phase = p; }, kind + ' ' + gesture);
        await act(page, link);
        const got = await selected(page);
        // A triple click selects the whole line, the link with it.
        const held = gesture === 'triple click' ? got.includes(text) : got.trim().length > 1 && text.includes(got.trim());
        assert.ok(held, kind + ', ' + gesture + ': selected "' + got + '" of "' + text + '"');
      }
      if (kind === 'safe') {
        // The browser's own keys copy the selection, and its own menu is left to it there.
        await page.evaluate(() => window.getSelection().removeAllRanges());
        await drag(page, link);
        const got = await selected(page);
        await page.keyboard.press('Control+c');
        assert.equal(await page.evaluate(() => navigator.clipboard.readText()), got);
        await world.shot(page, 'link-selected');
        await page.evaluate(() => {
          window.menuLeft = null;
          window.addEventListener('contextmenu', (ev) => { window.menuLeft = !ev.defaultPrevented; }, { once: true });
        });
        const b = await link.boundingBox();
        await page.mouse.click(b.x + b.width / 2, b.y + b.height / 2, { button: 'right' });
        await page.waitForFunction(() => window.menuLeft !== null);
        assert.equal(await page.evaluate(() => window.menuLeft), true, "the browser's own menu on the selection");
      }
    }

    // Plain presses, in order: each opens what it should, and nothing above opened anything
    // that stayed.
    await page.evaluate(() => window.getSelection().removeAllRanges());
    await page.evaluate(() => { window.phase = 'presses'; });
    await links.safe.click();
    assert.deepEqual((await waitOpened(before + 1)).slice(before), [SAFE]);
    await links.risky.click();
    await page.locator('.ask').waitFor();
    await page.locator('.ask').getByRole('button', { name: 'Cancel' }).click();
    await page.locator('.ask').waitFor({ state: 'detached' });
    for (const kind of ['email', 'number', 'address']) {
      await links[kind].click();
      await page.locator('.rowmenu').waitFor();
      await page.keyboard.press('Escape');
      await page.locator('.rowmenu').waitFor({ state: 'detached' });
    }
    const cleaned = (await world.api('POST', '/api/cleanmail', { address: 'Ann.Select@Example.com' })).json.address;
    assert.deepEqual(await lasting(page), ['question This link goes to 192.0.2.1 and looks risky:',
      'menu ' + cleaned, 'menu 412555123', 'menu 12 Smith Street']);
    // Enter on a focused link still opens it at once.
    await links.safe.focus();
    await page.keyboard.press('Enter');
    assert.deepEqual((await waitOpened(before + 2)).slice(before), [SAFE, SAFE]);
  });
});

test('e-mail, number and address links carry no address: a middle click opens their menu, never a second page', async () => {
  await world.withPage(async (page) => {
    const tabs = [];
    page.context().on('page', (p) => tabs.push(p.url()));
    await page.goto(keyUrl(world));
    await page.locator('#threads .t', { hasText: 'Ann Select' }).click();
    const cleaned = (await world.api('POST', '/api/cleanmail', { address: 'Ann.Select@Example.com' })).json.address;
    // Some text selected, for the browser to paste on a middle click; the message box has the focus.
    await page.locator('#msgs .m', { hasText: 'Call 412555123 soon' }).click({ clickCount: 3 });
    const box = page.locator('#text');
    await box.focus();
    await page.getByRole('link', { name: RISKY }).click({ button: 'middle' });
    await page.locator('.ask').getByRole('button', { name: 'Cancel' }).click();
    await page.locator('.ask').waitFor({ state: 'detached' });
    assert.equal(await box.inputValue(), '', 'a middle click on a web link pastes nothing');
    for (const [name, head] of [['Ann.Select@Example.com, email address', cleaned], ['412555123, phone number', '412555123'],
      ['12 Smith Street, street address', '12 Smith Street']]) {
      const link = page.getByRole('button', { name, exact: true });
      await link.waitFor();
      assert.deepEqual(await link.evaluate((a) => [a.hasAttribute('href'), a.tabIndex]), [false, 0], name);
      await box.focus();
      await link.click({ button: 'middle' });
      await page.locator('.rowmenu .mh').filter({ hasText: head }).waitFor();
      assert.equal(await box.inputValue(), '', 'a middle click on ' + name + ' pastes nothing');
      await page.keyboard.press('Escape');
      await page.locator('.rowmenu').waitFor({ state: 'detached' });
      // By keyboard: Enter opens the menu with the focus in it, Esc gives it back.
      await link.focus();
      await page.keyboard.press('Enter');
      await page.locator('.rowmenu .mh').filter({ hasText: head }).waitFor();
      await until(() => page.evaluate(() => document.activeElement.getAttribute('role')), 'menuitem', name);
      await page.keyboard.press('Escape');
      await page.locator('.rowmenu').waitFor({ state: 'detached' });
      await until(() => link.evaluate((a) => a === document.activeElement), true, name + ' has the focus back');
    }
    assert.deepEqual(tabs, []);
    // The menu of an address opened by keyboard, light and dark, narrow and wide.
    for (const scheme of ['light', 'dark']) {
      await page.emulateMedia({ colorScheme: scheme });
      for (const width of [390, 1280]) {
        await resizeTo(page, { width, height: 760 });
        const link = page.getByRole('button', { name: '12 Smith Street, street address', exact: true });
        await link.focus();
        await page.keyboard.press('Enter');
        await page.locator('.rowmenu').waitFor();
        await world.shot(page, 'address-menu-' + width + '-' + scheme);
        await page.keyboard.press('Escape');
        await page.locator('.rowmenu').waitFor({ state: 'detached' });
      }
    }
  }, { viewport: { width: 1280, height: 760 } });
});
