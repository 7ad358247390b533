'use strict';
// What the tests of the page's layers share: a daemon with Ann's phone linked (her messages,
// a picture, a contact), and the helpers that open, press and look at layers.

const assert = require('node:assert/strict');
const { World } = require('./harness');

const ANN = '+15550811';
const BOB = '+15550812';
const PIN = '9753';
const TYPED = 'Typed before the layer opened';
const PNG = 'iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==';
const now = Date.now();
const ann = (m) => Object.assign({ from: ANN, names: [[ANN, 'Ann Layer']], read: true }, m);
const OLA = { id: 'k1', name: 'Ola Nordin', company: 'Nordin Boats', phones: [], emails: ['ola@example.org'], starred: false, rows: 2 };

let world;

// A daemon with Ann's phone linked: four messages (one a picture) and the contact Ola Nordin.
async function startWorld(name) {
  world = new World(name);
  await world.start();
  assert.equal((await world.api('POST', '/api/backup/auto', { on: false })).status, 200);
  const { device } = await world.stage.call('seed', { name: "Ann's phone", stay: true, messages: [
    { from: BOB, body: 'Bob was here', ts: now - 7200000, read: true, names: [[BOB, 'Bob Layer']] },
    ann({ body: 'Mine, to edit', ts: now - 3600000, out: true }),
    ann({ body: 'A picture of the lake', ts: now - 1800000, att: 1, r: 801 }),
    ann({ body: 'The newest one', ts: now - 600000 }),
  ] });
  await world.stage.call('media', { device, r: 801, parts: [{ mime: 'image/png', name: 'lake.png', data: PNG }] });
  await world.stage.call('contacts', { device, contacts: [OLA] });
  return { world, device };
}

// Where the focus is: inside the last layer matching `sel`, and as a user names it.
function focusAt(sel) {
  const a = document.activeElement;
  const layer = [...document.querySelectorAll(sel)].pop();
  const shown = !!a && a !== document.body && a.getClientRects().length > 0 && !a.closest('[inert]');
  return {
    inside: !!layer && layer.contains(a),
    shown,
    name: !a || a === document.body ? 'the body' : a.tagName.toLowerCase() + (a.id ? '#' + a.id : '') + ' ' +
      (a.getAttribute('aria-label') || a.textContent.trim()).slice(0, 40),
  };
}

async function middle(locator) {
  const b = await locator.boundingBox();
  return [b.x + b.width / 2, b.y + b.height / 2];
}

const title = (page) => page.locator('#chat #title');
const annMsg = (page, text) => page.locator('#msgs .m', { hasText: text });
const bobRow = (page) => page.locator('#threads .t', { hasText: 'Bob Layer' });

async function openAnn(page) {
  if (await title(page).isVisible() && (await title(page).textContent()) === 'Ann Layer') return;
  await page.locator('#threads .t', { hasText: 'Ann Layer' }).click();
  await page.locator('#chat #title', { hasText: 'Ann Layer' }).waitFor();
  await annMsg(page, 'The newest one').waitFor();
}

async function menuPath(page, opener, labels) {
  await opener.click({ button: 'right', position: { x: 5, y: 12 } });
  for (const label of labels) await page.locator('.rowmenu .mi', { hasText: label }).first().click();
}

async function openViewer(page) {
  await page.waitForFunction(() => [...document.querySelectorAll('#msgs img.pic')].some((i) => i.complete && i.naturalWidth === 1));
  await page.locator('#msgs img.pic').first().click();
}

// Screenshots of what is open at 390 and 1280 px, light and dark.
async function shots(page, label) {
  const size = page.viewportSize();
  for (const scheme of ['light', 'dark']) {
    await page.emulateMedia({ colorScheme: scheme });
    for (const width of [390, 1280]) {
      await page.setViewportSize({ width, height: 760 });
      await world.shot(page, label + '-' + width + '-' + scheme);
    }
  }
  await page.emulateMedia({ colorScheme: 'light' });
  await page.setViewportSize(size);
}

// [what, how it opens, the layer]. Each opens in Ann's conversation, TYPED in its box.
const LAYERS = [
  ['a red question ("Move to trash…")', (page) => menuPath(page, annMsg(page, 'The newest one'), ['Move to trash…']), '.backdrop'],
  ['a question ("Ring … from your phone?")', (page) => page.locator('#chatbar button[aria-label="Call"]').click(), '.backdrop'],
  ['a notice (Manage › Details)', (page) => menuPath(page, annMsg(page, 'The newest one'), ['Manage', 'Details']), '.backdrop'],
  ['the keyboard shortcuts', async (page) => {
    await annMsg(page, 'The newest one').focus();
    await page.keyboard.press('?');
  }, '.backdrop'],
  ['the picture viewer', openViewer, '.viewer'],
];

module.exports = {
  ANN, BOB, PIN, TYPED, OLA, LAYERS, startWorld, focusAt, middle, title, annMsg, bobRow, openAnn, menuPath, openViewer, shots,
};
