'use strict';
// Links in a message: a risky one is asked about with its warnings before the program
// opens it (Enter alone keeps it shut), a plain one opens at once, an e-mail address opens its menu cleaned. The
// daemon's PATH starts with a recording stand-in for the system opener.

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { World, keyUrl } = require('./harness');

const ANN = '+15550401';
let world;
let folder;
let record;

before(async () => {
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

test('a risky link asks first, a plain one opens at once, an e-mail address opens its menu cleaned', async () => {
  await world.withPage(async (page) => {
    await page.goto(keyUrl(world));
    await page.locator('#threads .t', { hasText: 'Ann Links' }).click();
    await page.locator('#msgs a.link').first().waitFor();

    await page.locator('#msgs a.link', { hasText: '192.0.2.1' }).click();
    const ask = page.locator('.ask');
    await ask.waitFor();
    assert.equal(await ask.locator('h2').textContent(), 'This link goes to 192.0.2.1 and looks risky:');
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
    assert.equal(await page.locator('.ask').count(), 0);

    await page.locator('#msgs a.link', { hasText: '192.0.2.1' }).click();
    await ask.locator('button', { hasText: 'Open anyway' }).click();
    assert.deepEqual((await waitOpened(2))[1], 'http://192.0.2.1:8080/');

    await page.locator('#msgs a.email').click();
    await page.locator('.rowmenu').waitFor();
    const cleaned = (await world.api('POST', '/api/cleanmail', { address: 'Ann.Links@Example.com' })).json.address;
    assert.equal(await page.locator('.rowmenu .mh').textContent(), cleaned);
    assert.deepEqual(await page.locator('.rowmenu .mi').allTextContents(), ['Email', 'Add to contacts', 'Copy address']);
  });
});
