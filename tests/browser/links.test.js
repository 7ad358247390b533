'use strict';
// Links in a message: a risky one is asked about with its warnings before the program
// opens it (Enter alone keeps it shut), a plain one opens at once, an e-mail address opens its menu cleaned. The
// daemon's PATH starts with a recording stand-in for the system opener. Every way of
// opening a link goes through the same question: a stand-in web host on loopback sees
// no request from the browser.

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const http = require('node:http');
const os = require('node:os');
const path = require('node:path');
const { World, keyUrl, until } = require('./harness');

const ANN = '+15550401';
let world;
let folder;
let record;
let host;
const hits = [];

before(async () => {
  host = http.createServer((req, res) => {
    hits.push(req.url);
    res.end('stand-in host');
  });
  await new Promise((resolve) => host.listen(0, '127.0.0.1', resolve));
  folder = fs.mkdtempSync(path.join(os.tmpdir(), 'velmod-opener-'));
  record = path.join(folder, 'opened');
  const opener = path.join(folder, 'xdg-open');
  fs.writeFileSync(opener, '#!/bin/sh\nprintf "%s\\n" "$@" >> "' + record + '"\n');
  fs.chmodSync(opener, 0o755);
  world = new World('links');
  await world.start(null, { PATH: folder + ':/usr/bin:/bin' });
  await world.stage.call('seed', { name: "Ann's phone", messages: [
    { from: ANN, body: 'Old router page http://192.0.2.1:8080/ today', ts: Date.now() - 60000, read: true, names: [[ANN, 'Ann Links']] },
    { from: ANN, body: 'Plain one https://example.org/a and write to Ann.Links@Example.com.', ts: Date.now() - 30000, read: true },
    { from: ANN, body: 'Your account needs you: ' + risky(), ts: Date.now() - 20000, read: true },
  ] });
});

after(async () => {
  if (world) await world.close();
  if (host) await new Promise((resolve) => host.close(resolve));
  fs.rmSync(folder, { recursive: true, force: true });
});

const risky = () => 'http://127.0.0.1:' + host.address().port + '/account?id=1';

const opened = () => (fs.existsSync(record) ? fs.readFileSync(record, 'utf8').split('\n').filter((l) => l) : []);

async function waitOpened(n) {
  for (let i = 0; i < 100 && opened().length < n; i++) await new Promise((r) => setTimeout(r, 100));
  return opened();
}

test('a risky link asks first, a plain one opens at once, an e-mail address opens its menu cleaned', async () => {
  await world.withPage(async (page) => {
    await page.goto(keyUrl(world));
    await page.locator('#threads .t', { hasText: 'Ann Links' }).click();
    await page.locator('#msgs a.link').first().waitFor();

    await page.locator('#msgs a.link', { hasText: '192.0.2.1' }).click();
    const ask = page.locator('.ask');
    await ask.waitFor();
    await until(() => ask.locator('h2').textContent(), 'This link goes to 192.0.2.1 and looks risky:');
    const lines = await ask.locator('p').allTextContents();
    assert.equal(lines.length, 4, lines.join(' | '));
    assert.ok(lines.slice(0, 3).every((l) => l.startsWith('• ')), lines.join(' | '));
    assert.equal(lines[3], 'Open it anyway?');
    await world.shot(page, 'risky');
    // The safe answer is the primary, focused button: Enter opens nothing.
    const primary = (name) => ask.getByRole('button', { name }).evaluate((b) =>
      [b.classList.contains('primary'), b === document.activeElement]);
    assert.deepEqual([await primary('Cancel'), await primary('Open anyway')], [[true, true], [false, false]]);
    await page.keyboard.press('Enter');
    await ask.waitFor({ state: 'detached' });

    // A plain link opens at once, and is the first thing opened.
    await page.locator('#msgs a.link', { hasText: 'example.org' }).click();
    assert.deepEqual(await waitOpened(1), ['https://example.org/a']);
    await until(() => page.locator('.ask').count(), 0);

    await page.locator('#msgs a.link', { hasText: '192.0.2.1' }).click();
    await ask.locator('button', { hasText: 'Open anyway' }).click();
    assert.deepEqual((await waitOpened(2))[1], 'http://192.0.2.1:8080/');

    await page.locator('#msgs a.email').click();
    await page.locator('.rowmenu').waitFor();
    const cleaned = (await world.api('POST', '/api/cleanmail', { address: 'Ann.Links@Example.com' })).json.address;
    await until(() => page.locator('.rowmenu .mh').textContent(), cleaned);
    await until(() => page.locator('.rowmenu .mi').allTextContents(), ['Email', 'Add to contacts', 'Copy address']);
  });
});

// Each way a browser offers to open a link, pressed on a risky one.
const WAYS = [
  ['click', (link) => link.click()],
  ['Ctrl+click', (link) => link.click({ modifiers: ['Control'] })],
  ['middle click', (link) => link.click({ button: 'middle' })],
  ['Enter', async (link) => { await link.focus(); await link.press('Enter'); }],
  ['Shift+click', (link) => link.click({ modifiers: ['Shift'] })],
];

test('every way of opening a risky link asks first; the browser never goes there by itself', async () => {
  await world.withPage(async (page) => {
    const tabs = [];
    page.context().on('page', (p) => tabs.push(p.url()));
    await page.goto(keyUrl(world));
    await page.locator('#threads .t', { hasText: 'Ann Links' }).click();
    // A named link that takes the focus, with no address of its own for the browser.
    const link = page.getByRole('link', { name: risky() });
    await link.waitFor();
    const ask = page.locator('.ask');
    const before = opened().length;
    for (const [way, press] of WAYS) {
      // Whichever comes first: the question, or the browser reaching the host.
      const reached = new Promise((resolve) => host.once('request', resolve));
      await press(link);
      await Promise.race([ask.waitFor(), reached]);
      assert.deepEqual([hits, tabs], [[], []], way);
      await until(() => ask.locator('h2').textContent(), 'This link goes to 127.0.0.1 and looks risky:', way);
      assert.deepEqual([hits, tabs], [[], []], way);
      await ask.getByRole('button', { name: 'Cancel' }).click();
      await ask.waitFor({ state: 'detached' });
    }
    assert.equal(opened().length, before);
    assert.deepEqual(await link.evaluate((a) => [a.hasAttribute('href'), a.tabIndex]), [false, 0]);
    await link.focus();
    await world.everyWidth(page, 'risky-link', null);

    // "Open anyway" hands it to the program chosen in Settings, and only then.
    await link.click({ button: 'middle' });
    await ask.getByRole('button', { name: 'Open anyway' }).click();
    assert.equal((await waitOpened(before + 1))[before], risky());
    assert.deepEqual([hits, tabs], [[], []]);
  });
});
