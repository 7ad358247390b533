'use strict';
// What the page says about the things a backup does not hold, against a real daemon and
// the live stand-in phone: pictures fetched from the phone (shown in a conversation, not
// counted in the data tile, left out of a backup made with Back up now), people whose names
// only the phone knows (a restore says how many show as numbers), and a long history whose
// count agrees with its Markdown export.

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { World, keyUrl, until, untilMatch } = require('./harness');

const ANN = '+15550100';
const BOB = '+15550111';
const CAT = '+15550122';
const PNG = 'iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==';
const now = Date.now();
const LONG = 3000;  // the messages of Cat's conversation: as many as the History screen asks for
const CALLS = 13;

let world;
let device;
let home;

before(async () => {
  home = fs.mkdtempSync(path.join(os.tmpdir(), 'velmod-home-'));
  fs.mkdirSync(path.join(home, 'Backups'));
  world = new World('media_backup');
  await world.start(null, { HOME: home, XDG_DOCUMENTS_DIR: '' });
  const messages = [
    { from: ANN, body: '', ts: now - 3 * 3600000, att: 1, r: 701, read: true, names: [[ANN, 'Ann Pics']] },
    { from: ANN, body: 'And the view', ts: now - 2 * 3600000, att: 1, r: 702, read: true },
    { from: BOB, body: 'Bob has no name here', ts: now - 3600000, read: true },
  ];
  for (let i = 0; i < LONG; i += 1) {
    messages.push({ from: CAT, body: 'Long talk ' + i, ts: now - 90 * 86400000 + i * 60000, read: true, out: i % 2 === 1,
      names: i === 0 ? [[CAT, 'Cat Long']] : undefined });
  }
  ({ device } = await world.stage.call('seed', { name: "Ann's phone", messages, stay: true }));
  for (const [r, name] of [[701, 'beach.png'], [702, 'view.png']]) {
    await world.stage.call('media', { device, r, parts: [{ mime: 'image/png', name, data: PNG }] });
  }
  const calls = [];
  for (let i = 0; i < CALLS; i += 1) calls.push({ n: CAT, t: 1 + (i % 3), d: now - 100 * 86400000 + i * 3600000, s: 20 });
  await world.stage.call('phone_lists', { device, calls_allowed: '1', calls });
});

after(async () => {
  if (world) await world.close();
  if (home) fs.rmSync(home, { recursive: true, force: true });
});

const dataTile = (page) => page.locator('#checks [data-key="data"]');
const backupTile = (page) => page.locator('#checks [data-key="backup"]');
const note = (page) => backupTile(page).locator('p.note, p.err').last();

async function overview(page) {
  await page.setViewportSize({ width: 1280, height: 900 });
  await page.goto(keyUrl(world));
  await dataTile(page).locator('.cells').waitFor();
  await backupTile(page).locator('.kv td', { hasText: /^(no backups here yet|newest .*)$/ }).first().waitFor();
}

test('fetched pictures: not counted, not backed up, and the page says so; a restore names what it cannot', async () => {
  await world.withPage(async (page) => {
    // The pictures are fetched when the conversation shows them.
    await page.setViewportSize({ width: 1280, height: 900 });
    await page.goto(keyUrl(world));
    await page.locator('#threads .t', { hasText: 'Ann Pics' }).click();
    await page.waitForFunction(() => [...document.querySelectorAll('#msgs img.pic')].filter((i) => i.complete &&
      i.naturalWidth === 1).length === 2);

    await overview(page);
    const cell = async (label) => dataTile(page).locator('.cell', { has: page.locator('span', { hasText: new RegExp('^' + label + '$') }) })
      .locator('b').textContent();
    assert.equal(await cell('Pictures'), '0');
    assert.equal(await cell('Attachment size'), '0 B');
    const said = dataTile(page).locator('p.fetched');
    await untilMatch(() => said.textContent(), /^Not counted here: 2 pictures and files fetched from your phone \(.+\)\. Backups do not hold them; your phone keeps the originals\.$/);
    await world.everyWidthInView(page, 'data-tile', '#checks [data-key="data"]');

    // Back up now into the home folder: the result says what stayed out.
    const folder = backupTile(page).getByRole('combobox', { name: 'Backup folder' });
    await folder.selectOption({ label: 'Choose a folder…' });
    const picker = page.locator('.ask[role="dialog"]');
    await picker.locator('.fsitem', { hasText: 'Backups' }).click();
    await picker.locator('p.fine', { hasText: fs.realpathSync(path.join(home, 'Backups')) }).waitFor();
    await picker.getByRole('button', { name: 'Use this folder' }).click();
    await picker.waitFor({ state: 'detached' });
    await backupTile(page).getByRole('button', { name: 'Back up now' }).click();
    await note(page).filter({ hasText: /^Saved / }).waitFor();
    await untilMatch(() => note(page).textContent(), new RegExp('^Saved velmo\\d{8}-\\d{6}\\.velmobak \\(sealed with this computer’s key\\): ' +
      '3,003 messages, 0 attachments\\. 2 pictures and files fetched from your phone are not in it; your phone keeps the originals\\.$'));
    await world.everyWidthInView(page, 'backup-said', '#checks [data-key="backup"]');

    // Restored over itself: nothing new, and Bob, whose name no phone sent, shows as a number.
    const restoreFrom = backupTile(page).getByRole('combobox', { name: 'Restore from…' });
    await restoreFrom.locator('option').nth(1).waitFor({ state: 'attached' });
    await restoreFrom.selectOption({ index: 1 });
    await backupTile(page).getByRole('button', { name: 'Restore' }).click();
    await page.locator('.ask[role="dialog"]').getByRole('button', { name: 'Restore' }).click();
    await note(page).filter({ hasText: /^Restored / }).waitFor();
    await until(() => note(page).textContent(), 'Restored 0 messages (3,003 already here, 0 attachments). 1 person shows as a ' +
      'number: backups hold no contact names, so names come back when your phone sends its contacts.');
    await world.everyWidthInView(page, 'restore-said', '#checks [data-key="backup"]');
  });
});

test('a history longer than the screen shows: its count is the whole history, as the export counts it', async () => {
  await world.withPage(async (page) => {
    await page.setViewportSize({ width: 1280, height: 900 });
    await page.goto(keyUrl(world));
    await page.locator('#threads .t', { hasText: 'Cat Long' }).click();
    await page.locator('#title', { hasText: 'Cat Long' }).waitFor();
    await page.locator('#chatbar button[aria-label="History"]').click();
    await page.locator('#histlist .hrow').first().waitFor();
    const total = LONG + CALLS;
    await until(() => page.locator('#histnote').textContent(), total + ' items · the newest ' + LONG + ' are shown');
    await until(() => page.locator('#histlist .hrow').count(), LONG);
    const { rows } = await world.stage.call('query', { sql: "SELECT thread_id FROM messages WHERE body = 'Long talk 0'" });
    const exported = await world.api('GET', '/api/history/export?id=' + rows[0][0] + '&tz=0');
    assert.match(exported.text, new RegExp('\\n' + total + ' items, exported from Velmo Plus on '));
    await world.everyWidth(page, 'history-count', async () => { await page.locator('#histnote').scrollIntoViewIfNeeded(); });
  });
});
