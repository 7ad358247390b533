'use strict';
// The table of keyboard actions that focus_kept.test.js (1280 px, light) and
// focus_kept_narrow.test.js (760 px, dark) run, each against a daemon of its own: after each
// action the focus is not on the page's body but on an element that can be seen, with a
// ring that reads at 3:1, where the action leads (the view a choice opened, the control
// that opened it, the chip pressed, the next row after a removed one, the row Back returns
// to), and the next Tab goes on from there. A real daemon whose home folder is a temporary
// one, the live stand-in phone, Chromium.

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { World, keyUrl, until, resizeTo } = require('./harness');

const now = Date.now();
const HOUR = 3600000;
const ANN = '+15550811';
const BOB = '+15550812';
const FAR = '+16660000036';   // the number of "Person 36", far down the side list
const ann = (m) => Object.assign({ from: ANN, names: [[ANN, 'Ann Keys']], read: true }, m);

// The book: Ann, a card with no number, then sixty people, so that Person 36 is the 38th row.
const BOOK = [
  { id: 'k1', name: 'Ann Keys', company: '', phones: [ANN], emails: ['ann@example.com'], starred: false, rows: 3 },
  { id: 'k2', name: 'Nina Nonumber', company: '', phones: [], emails: ['nina@example.com'], starred: false, rows: 2 },
].concat(Array.from({ length: 60 }, (x, i) => {
  const n = String(i + 1).padStart(2, '0');
  return { id: 'p' + n, name: 'Person ' + n, company: '', phones: ['+166600000' + n], emails: [], starred: false, rows: 2 };
}));

let world;
let device;
let home;

async function setUp(name) {
  home = fs.mkdtempSync(path.join(os.tmpdir(), 'velmod-home-'));
  world = new World(name);
  await world.start(null, { HOME: home, XDG_DOCUMENTS_DIR: '' });
  ({ device } = await world.stage.call('seed', { name: "Ann's phone", stay: true, messages: [
    ann({ body: 'The first text', ts: now - 5 * HOUR }),
    ann({ body: 'My answer', ts: now - 4 * HOUR, out: true }),
    ann({ body: 'Keep this one', ts: now - 3 * HOUR, star: true }),
    { from: BOB, body: 'Bob says hello', ts: now - 2 * HOUR, read: true, names: [[BOB, 'Bob Keys']] },
    { from: FAR, body: 'Hello from far down', ts: now - HOUR, read: true, names: [[FAR, 'Person 36']] },
  ] }));
  await world.stage.call('contacts', { device, contacts: BOOK });
  await world.stage.call('phone_lists', { device, calls_allowed: '1', calls: [
    { n: ANN, t: 3, d: now - 90 * 60000, s: 0 },
    { n: ANN, t: 1, d: now - 150 * 60000, s: 42 },
    { n: BOB, t: 2, d: now - 200 * 60000, s: 7 },
  ] });
}

async function tearDown() {
  if (world) await world.close();
  if (home) fs.rmSync(home, { recursive: true, force: true });
}

// The conversation a case archived, put back after it.
let archived = null;

// Blocked numbers and scheduled texts of their own for each run, so that what one run
// removed does not shape the next.
let batch = 0;
async function freshLists() {
  batch += 1;
  const b = String(batch);
  await world.stage.call('phone_lists', { device,
    blocked: ['1', '2', '3'].map((k) => ({ address: '+1444' + b + '00' + k, reason: 'blocked', ts: now - 86400000 })),
    scheduled: ['1', '2', '3'].map((k) => ({ id: batch * 10 + Number(k), addrs: [BOB], body: 'Later ' + b + k,
      when: now + Number(k) * HOUR, repeat: '' })),
  });
}

// Where the focus is and how it looks: what a user would call it, whether it is the body,
// whether it has a box inside the window, whether its ring is drawn and reads at 3:1 against
// what is behind it; and the element that Tab must reach next, as the page's order has it
// (the first control after it that takes the focus by Tab), named the same way. A name
// holds the element's place (the ids around it), so one drawn again in its place counts as
// the same.
function focusNow() {
  const a = document.activeElement;
  if (!a || a === document.body) return { body: true };
  const r = a.getBoundingClientRect();
  const onScreen = r.width > 0 && r.height > 0 && r.bottom > 0 && r.right > 0 && r.top < innerHeight && r.left < innerWidth;
  const st = getComputedStyle(a);
  const canvas = document.createElement('canvas');
  canvas.width = canvas.height = 1;
  const cx = canvas.getContext('2d', { willReadFrequently: true });
  const rgb = (css) => {
    cx.clearRect(0, 0, 1, 1);
    cx.fillStyle = '#fff';
    cx.fillRect(0, 0, 1, 1);
    cx.fillStyle = css;
    cx.fillRect(0, 0, 1, 1);
    return Array.from(cx.getImageData(0, 0, 1, 1).data.slice(0, 3));
  };
  const lum = (c) => {
    const [x, y, z] = c.map((v) => {
      const s = v / 255;
      return s <= 0.03928 ? s / 12.92 : ((s + 0.055) / 1.055) ** 2.4;
    });
    return 0.2126 * x + 0.7152 * y + 0.0722 * z;
  };
  // The ring is drawn outside the element: what is behind it is the first ground up the tree.
  let ground = 'rgb(255, 255, 255)';
  for (let n = a.parentElement; n; n = n.parentElement) {
    const bg = getComputedStyle(n).backgroundColor;
    if (bg && bg !== 'transparent' && !/rgba\(.*, 0\)$/.test(bg)) {
      ground = bg;
      break;
    }
  }
  const [ring, back] = [lum(rgb(st.outlineColor)), lum(rgb(ground))];
  const ratio = Math.round(((Math.max(ring, back) + 0.05) / (Math.min(ring, back) + 0.05)) * 100) / 100;
  const ringShown = a.matches(':focus-visible') && st.outlineStyle !== 'none' && parseFloat(st.outlineWidth) >= 2;

  // The Tab order: controls that take the focus by Tab, shown, in document order; of a
  // group of radio buttons only the chosen one (else the first).
  const all = Array.from(document.querySelectorAll('a[href], button, input, select, textarea, summary, [tabindex]'));
  const radios = new Map();
  const stops = all.filter((n) => {
    if (n.tabIndex < 0 || n.disabled || n.closest('[inert]') || !n.getClientRects().length) return false;
    if (getComputedStyle(n).visibility === 'hidden' || (n.tagName === 'INPUT' && n.type === 'hidden')) return false;
    if (n.type === 'radio' && n.name) {
      const group = Array.from(document.getElementsByName(n.name)).filter((x) => x.getClientRects().length);
      const chosen = group.find((x) => x.checked) || group[0];
      if (n !== chosen || radios.has(n.name)) return false;
      radios.set(n.name, true);
    }
    return true;
  });
  const next = stops.find((n) => a.compareDocumentPosition(n) & Node.DOCUMENT_POSITION_FOLLOWING && !a.contains(n));
  const name = (n) => {
    const ids = [];
    for (let p = n.parentElement; p; p = p.parentElement) if (p.id) ids.unshift('#' + p.id);
    const text = (n.getAttribute('aria-label') || n.textContent || n.value || n.placeholder || '').trim().slice(0, 40);
    return (n.id ? '#' + n.id + ' ' : '') + text + ' (' + n.tagName.toLowerCase() + ' in ' + ids.join(' ') + ')';
  };
  return {
    body: false, onScreen, ringShown, ratio, name: name(a), next: next ? name(next) : null,
    first: stops.length ? name(stops[0]) : null,
  };
}

// The page afresh at a width, in a side-column mode; nothing kept from an earlier case (the
// page's storage is emptied before each load: see focusTable).
async function open(page, width, mode) {
  await resizeTo(page, { width, height: 760 });
  await page.goto(keyUrl(world));
  await page.locator('#threads .t').first().waitFor();
  if (mode === 'contacts') {
    await page.locator('#modebar [data-mode="contacts"]').click();
    await page.locator('#sidecontacts .crow').nth(40).waitFor();
  }
}

// ↓ on the focused menu button opens the main menu; ↓ to the entry, then Enter.
async function mainMenu(page, label) {
  await page.locator('#menu').focus();
  await page.keyboard.press('ArrowDown');
  await choose(page, [label]);
}

// ↓ through an open menu to each label in turn, Enter on each.
async function choose(page, labels) {
  for (const label of labels) {
    for (let i = 0; i < 30; i++) {
      if (await page.evaluate(() => document.activeElement.textContent) === label) break;
      await page.keyboard.press('ArrowDown');
    }
    assert.equal(await page.evaluate(() => document.activeElement.textContent), label);
    await page.keyboard.press('Enter');
  }
}

// Focus on an element by keyboard's means (as Tab would reach it), then Enter.
async function press(page, locator, key) {
  await locator.focus();
  await page.keyboard.press(key || 'Enter');
}

const sideRow = (page, name) => page.locator('#sidecontacts .crow', { hasText: name }).first();
const histView = (page, title, note) => async () => {
  await until(() => page.locator('#histtitle').textContent(), title);
  if (note) await page.locator('#histnote', { hasText: note }).waitFor();
  await page.waitForFunction(() => !document.getElementById('histlist').hasAttribute('aria-busy'));
};
// A settings section is drawn once its first control is in.
const settingsView = (page, title) => async () => {
  await until(() => page.locator('#settitle').textContent(), title);
  await page.waitForFunction(() => {
    const sec = document.getElementById('settings').dataset.sec;
    return !!document.querySelector('#settings .pane > [data-sec="' + sec + '"]').querySelector('button, input, select, textarea');
  });
};
const question = async (page, key) => {
  await page.locator('.ask').waitFor();
  await page.keyboard.press(key);
  await page.locator('.ask').waitFor({ state: 'detached' });
};

// Where the focus must be: a test of the focused element, read in the page.
const within = (id) => [(sel) => document.getElementById(sel).contains(document.activeElement), id, 'in #' + id];
const is = (sel) => [(s) => document.activeElement === document.querySelector(s), sel, sel];
const pressedChip = (box, label) => [([b, l]) => {
  const a = document.activeElement;
  return a.parentElement === document.getElementById(b) && a.textContent === l && a.getAttribute('aria-pressed') === 'true';
}, [box, label], 'the pressed chip ' + label];
const inRowOf = (box, text) => [([b, t]) => {
  const a = document.activeElement;
  const row = a.closest('#' + b + ' > *, #' + b + ' .crow');
  return !!row && row.textContent.includes(t);
}, [box, text], 'the row of ' + text];

// [what, widths, mode of the side column, what is done first (by any means), the keyboard
// action, the state it leads to, where the focus must be then, what puts back what the case
// changed]
const CASES = [
  // The main menu: each entry, by ↓ and Enter.
  ['☰ Select conversations', [1280, 760], null, null, (p) => mainMenu(p, 'Select conversations'),
    (p) => p.locator('#selbar').waitFor(), within('threads')],
  ['☰ Archived', [1280, 760], null, null, (p) => mainMenu(p, 'Archived'),
    (p) => p.locator('#chips .chip[aria-pressed="true"]', { hasText: 'Archived' }).waitFor(), pressedChip('chips', 'Archived')],
  ['☰ Starred', [1280, 760], null, null, (p) => mainMenu(p, 'Starred'), (p) => histView(p, 'Starred', '1 starred')(), within('history')],
  ['☰ Scheduled', [1280, 760], null, freshLists, (p) => mainMenu(p, 'Scheduled'), (p) => histView(p, 'Scheduled', 'waiting')(),
    within('history')],
  ['☰ Calls', [1280, 760], null, null, (p) => mainMenu(p, 'Calls'), (p) => histView(p, 'Calls', '3 calls')(), within('history')],
  ['☰ Blocked', [1280, 760], null, freshLists, (p) => mainMenu(p, 'Blocked'), (p) => histView(p, 'Blocked', 'blocked numbers')(),
    within('history')],
  ['☰ Contacts', [1280, 760], null, null, (p) => mainMenu(p, 'Contacts'), (p) => p.locator('#contactpane').waitFor(),
    is('#sidecsearch')],
  ['☰ Phones', [1280, 760], null, null, (p) => mainMenu(p, 'Phones'), (p) => settingsView(p, 'Phones')(), within('settings')],
  ['☰ Remote access', [1280, 760], null, null, (p) => mainMenu(p, 'Remote access'), (p) => settingsView(p, 'Remote access')(),
    within('settings')],
  ['☰ Appearance', [1280, 760], null, null, (p) => mainMenu(p, 'Appearance'), (p) => settingsView(p, 'Appearance')(),
    within('settings')],
  ['☰ Notifications', [1280, 760], null, null, (p) => mainMenu(p, 'Notifications'), (p) => settingsView(p, 'Notifications')(),
    within('settings')],
  ['☰ Security', [1280, 760], null, null, (p) => mainMenu(p, 'Security'), (p) => settingsView(p, 'Security')(),
    within('settings')],
  ['☰ About', [1280, 760], null, null, (p) => mainMenu(p, 'About'), (p) => settingsView(p, 'About')(), within('settings')],
  ['☰ Mark all as read, Esc', [1280, 760], null, null, (p) => mainMenu(p, 'Mark all as read'), (p) => question(p, 'Escape'),
    is('#menu')],
  ['☰ Mark all as read, OK', [1280, 760], null, null, (p) => mainMenu(p, 'Mark all as read'), (p) => question(p, 'Enter'),
    is('#menu')],
  ['☰ Keyboard shortcuts, Close', [1280, 760], null, null, (p) => mainMenu(p, 'Keyboard shortcuts'),
    (p) => question(p, 'Enter'), is('#menu')],

  // Buttons that remove their row: the next row takes the focus, else the one before.
  ['Blocked → Unblock', [1280, 760], null, async (p) => {
    await freshLists();
    await mainMenu(p, 'Blocked');
    await histView(p, 'Blocked', '3 blocked numbers')();
  }, (p) => press(p, p.locator('#histlist .lrow').nth(0).getByRole('button', { name: 'Unblock' })),
  (p) => p.locator('#histnote', { hasText: '2 blocked numbers' }).waitFor(), inRowOf('histlist', '+1444')],
  ['Blocked → Unblock of the last row', [1280], null, async (p) => {
    await freshLists();
    await mainMenu(p, 'Blocked');
    await histView(p, 'Blocked', '3 blocked numbers')();
  }, (p) => press(p, p.locator('#histlist .lrow').nth(2).getByRole('button', { name: 'Unblock' })),
  (p) => p.locator('#histnote', { hasText: '2 blocked numbers' }).waitFor(), inRowOf('histlist', '002')],
  // The last row removed: the list keeps the focus and says it is empty.
  ['Blocked → Unblock of the only row', [1280, 760], null, async (p) => {
    batch += 1;
    await world.stage.call('phone_lists', { device, blocked: [{ address: '+1555' + batch + '0001', reason: 'blocked', ts: now }] });
    await mainMenu(p, 'Blocked');
    await histView(p, 'Blocked', '1 blocked number')();
  }, (p) => press(p, p.locator('#histlist .lrow').getByRole('button', { name: 'Unblock' })),
  (p) => p.locator('#histlist .none', { hasText: 'Nothing is blocked.' }).waitFor(), is('#histlist')],
  ['Scheduled → Cancel of the only row', [1280, 760], null, async (p) => {
    batch += 1;
    await world.stage.call('phone_lists', { device, scheduled: [{ id: batch * 10, addrs: [BOB], body: 'Only ' + batch,
      when: now + HOUR, repeat: '' }] });
    await mainMenu(p, 'Scheduled');
    await histView(p, 'Scheduled', '1 waiting')();
  }, (p) => press(p, p.locator('#histlist .lrow').getByRole('button', { name: 'Cancel' })),
  (p) => p.locator('#histlist .none', { hasText: 'Nothing is scheduled.' }).waitFor(), is('#histlist')],
  ['☰ Archived → the only row\'s menu → Unarchive', [1280, 760], null, async (p) => {
    archived = await p.locator('#threads .t', { hasText: 'Bob Keys' }).getAttribute('data-id');
    assert.equal((await world.api('POST', '/api/thread/act', { thread_id: Number(archived), act: 'archive' })).status, 200);
    await p.locator('#threads .t', { hasText: 'Bob Keys' }).waitFor({ state: 'detached' });
    await mainMenu(p, 'Archived');
    await p.locator('#threads .t', { hasText: 'Bob Keys' }).waitFor();
  }, async (p) => {
    await press(p, p.locator('#threads .t', { hasText: 'Bob Keys' }), 'Shift+F10');
    await p.locator('.rowmenu').waitFor();
    await choose(p, ['Unarchive']);
  }, (p) => p.locator('#threads .none', { hasText: 'No archived conversations.' }).waitFor(), is('#threads'),
  () => archived && world.api('POST', '/api/thread/act', { thread_id: Number(archived), act: 'unarchive' })],
  ['Scheduled → Cancel', [1280, 760], null, async (p) => {
    await freshLists();
    await mainMenu(p, 'Scheduled');
    await histView(p, 'Scheduled', '3 waiting')();
  }, (p) => press(p, p.locator('#histlist .lrow').nth(0).getByRole('button', { name: 'Cancel' })),
  (p) => p.locator('#histnote', { hasText: '2 waiting' }).waitFor(), inRowOf('histlist', 'Later')],

  // Chips drawn again after a press keep the focus.
  ['contacts side list: "No number"', [1280, 760], 'contacts', null,
    (p) => press(p, p.locator('#cchips .chip', { hasText: 'No number' })),
    (p) => until(() => p.locator('#sidecontacts .crow .name').allTextContents(), ['Nina Nonumber']),
    pressedChip('cchips', 'No number')],
  ['a history: "Messages"', [1280, 760], null, async (p) => {
    await p.locator('#threads .t', { hasText: 'Ann Keys' }).click();
    await p.locator('#chatbar button[aria-label="History"]').click();
    await histView(p, 'Ann Keys', 'items')();
  }, (p) => press(p, p.locator('#histchips .chip', { hasText: /^Messages$/ })),
  (p) => p.locator('#histchips .chip[aria-pressed="true"]', { hasText: 'Messages' }).waitFor(), pressedChip('histchips', 'Messages')],
  ['the Calls list: "Missed"', [1280, 760], null, async (p) => {
    await mainMenu(p, 'Calls');
    await histView(p, 'Calls', '3 calls')();
  }, (p) => press(p, p.locator('#histchips .chip', { hasText: 'Missed' })),
  (p) => p.locator('#histnote', { hasText: '1 call' }).waitFor(), pressedChip('histchips', 'Missed')],
  ['a history: "Save as Markdown"', [1280, 760], null, async (p) => {
    await p.locator('#threads .t', { hasText: 'Ann Keys' }).click();
    await p.locator('#chatbar button[aria-label="History"]').click();
    await histView(p, 'Ann Keys', 'items')();
  }, (p) => press(p, p.locator('#histchips .chip', { hasText: 'Save as Markdown' })),
  (p) => p.locator('#histchips .saved a').waitFor(), is('#histchips .chip[title^="Writes"]')],

  // The list's chips scroll sideways and fade at their end: one reached by → is seen whole,
  // ring and all, clear of the fade.
  ...[['Unread', 4], ['Promotions', 7]].map(([label, steps]) => ['the list\'s chips: → to ' + label, [1280, 760], null, null,
    async (p) => {
      await press(p, p.locator('#chips .chip[aria-pressed="true"]'), 'Home');
      for (let i = 0; i < steps; i++) await p.keyboard.press('ArrowRight');
    }, (p) => p.waitForFunction((l) => document.activeElement.textContent === l, label), [(l) => {
      const a = document.activeElement;
      const r = a.getBoundingClientRect();
      const q = document.getElementById('chips').getBoundingClientRect();
      return a.textContent === l && r.left - 2 >= q.left && r.right + 2 <= q.right - 28;
    }, label, 'the chip ' + label + ' clear of the row\'s fade']]),

  // Contacts.
  ['Back from a contact far down the side list', [760], 'contacts', null, async (p) => {
    await press(p, sideRow(p, 'Person 36'));
    await p.locator('#chat #title', { hasText: 'Person 36' }).waitFor();
    await press(p, p.locator('#back'));
  }, (p) => p.locator('#contactpane').waitFor(), inRowOf('sidecontacts', 'Person 36')],
  ['Esc from a contact far down the side list', [1280], 'contacts', null, async (p) => {
    await press(p, sideRow(p, 'Person 36'));
    await p.locator('#chat #title', { hasText: 'Person 36' }).waitFor();
    await p.locator('#msgs .m').first().waitFor();
    await p.keyboard.press('Escape');
  }, (p) => p.locator('#empty').waitFor(), inRowOf('sidecontacts', 'Person 36')],
  ['the contact form\'s Cancel', [1280, 760], 'contacts', null, async (p) => {
    await press(p, sideRow(p, 'Nina Nonumber'));
    await p.locator('#cform').waitFor();
    await press(p, p.locator('#ccancel'));
  }, (p) => p.locator('#cform').waitFor({ state: 'hidden' }), null],
  ['person menu → Manage › Favourite, OK', [1280, 760], 'contacts', null, async (p) => {
    await press(p, sideRow(p, 'Person 05'), 'Shift+F10');
    await p.locator('.rowmenu').waitFor();
    await choose(p, ['Manage ›', 'Favourite']);
  }, (p) => question(p, 'Enter'), inRowOf('sidecontacts', 'Person 05')],
  ['person menu → History', [1280, 760], 'contacts', null, async (p) => {
    await press(p, sideRow(p, 'Ann Keys'), 'Shift+F10');
    await p.locator('.rowmenu').waitFor();
    await choose(p, ['History']);
  }, (p) => histView(p, 'Ann Keys', 'items')(), within('history')],
  ...[[1280, 'Person 10', 'Person 11'], [760, 'Person 20', 'Person 21']].map(([w, gone, next]) => [
    'person menu → More › Delete contact…, Delete', [w], 'contacts', null, async (p) => {
      await press(p, sideRow(p, gone), 'Shift+F10');
      await p.locator('.rowmenu').waitFor();
      await choose(p, ['More ›', 'Delete contact…']);
      // The question starts on Cancel: Tab to Delete.
      await p.locator('.ask').waitFor();
      await p.keyboard.press('Tab');
      await question(p, 'Enter');
    }, (p) => sideRow(p, gone).waitFor({ state: 'detached' }), inRowOf('sidecontacts', next)]),
  ['"+" in the contacts view, then the form\'s Cancel', [1280, 760], null, async (p) => {
    await mainMenu(p, 'Contacts');
    await p.locator('#sidecnew').click();
    await p.locator('#cform').waitFor();
  }, async (p) => {
    await press(p, p.locator('#cnew'));
    await press(p, p.locator('#ccancel'));
  }, (p) => p.locator('#cform').waitFor({ state: 'hidden' }), is('#cnew')],

  // Others that take their view or row away.
  ['a row\'s menu → History', [1280, 760], null, null, async (p) => {
    await press(p, p.locator('#threads .t', { hasText: 'Ann Keys' }), 'Shift+F10');
    await p.locator('.rowmenu').waitFor();
    await choose(p, ['History']);
  }, (p) => histView(p, 'Ann Keys', 'items')(), within('history')],
  ['a row\'s menu → Contact info, then its History', [1280, 760], null, async (p) => {
    await press(p, p.locator('#threads .t', { hasText: 'Ann Keys' }), 'Shift+F10');
    await p.locator('.rowmenu').waitFor();
    await choose(p, ['Contact info']);
    await p.locator('#cinfobody .cinfo').waitFor();
  }, (p) => press(p, p.locator('#cinfobody').getByRole('button', { name: 'History' })),
  (p) => histView(p, 'Ann Keys', 'items')(), within('history')],
  ['selecting, then the bar\'s Cancel', [1280, 760], null, async (p) => {
    await mainMenu(p, 'Select conversations');
    await press(p, p.locator('#threads .t').first(), 'Space');
    await p.locator('#selbar .count', { hasText: '1 selected' }).waitFor();
  }, (p) => press(p, p.locator('#selbar').getByRole('button', { name: 'Cancel' })),
  (p) => p.locator('#selbar').waitFor({ state: 'hidden' }), inRowOf('threads', 'Person 36')],
  ['selecting, then the bar\'s Read', [1280, 760], null, async (p) => {
    await mainMenu(p, 'Select conversations');
    await press(p, p.locator('#threads .t').nth(1), 'Space');
    await p.locator('#selbar .count', { hasText: '1 selected' }).waitFor();
  }, (p) => press(p, p.locator('#selbar').getByRole('button', { name: 'Read', exact: true })),
  (p) => p.locator('#selbar').waitFor({ state: 'hidden' }), inRowOf('threads', 'Bob Keys')],
  ['☰ Starred, then Esc', [1280, 760], null, async (p) => {
    await mainMenu(p, 'Starred');
    await histView(p, 'Starred', '1 starred')();
  }, (p) => p.keyboard.press('Escape'), (p) => p.locator('#history').waitFor({ state: 'hidden' }), is('#menu')],
  ['☰ Starred, then Back', [760], null, async (p) => {
    await mainMenu(p, 'Starred');
    await histView(p, 'Starred', '1 starred')();
  }, (p) => press(p, p.locator('#back5')), (p) => p.locator('#history').waitFor({ state: 'hidden' }), is('#menu')],
  ['the Overview\'s Back', [760], null, async (p) => {
    await press(p, p.locator('#logo'));
    await p.locator('#backhome').waitFor();
  }, (p) => press(p, p.locator('#backhome')), (p) => p.locator('#side').waitFor(), is('#logo')],
  ['the matching messages, then Back', [760], null, async (p) => {
    await p.locator('#sact').selectOption('find');
    await p.locator('#search').fill('hello');
    await press(p, p.locator('#search'));
    await p.locator('#msnote', { hasText: 'best match first' }).waitFor();
  }, (p) => press(p, p.locator('#back7')), (p) => p.locator('#msearch').waitFor({ state: 'hidden' }), is('#search')],
  ['the call banner\'s Answer', [1280, 760], null, async (p) => {
    await world.stage.call('push', { device, kind: 'callstate', data: { s: 'ringing', name: 'Ann Keys', number: ANN } });
    await p.locator('#callbar', { hasText: 'Ann Keys is calling' }).waitFor();
  }, (p) => press(p, p.locator('#callbar').getByRole('button', { name: 'Answer' })),
  (p) => p.locator('#callbar', { hasText: 'On call with' }).waitFor(), is('#callbar button[data-id="hangup"]'),
  () => world.stage.call('push', { device, kind: 'callstate', data: { s: 'idle' } })],
  ['the call banner\'s Hang up', [1280, 760], null, async (p) => {
    await world.stage.call('push', { device, kind: 'callstate', data: { s: 'active', name: 'Ann Keys', number: ANN, secs: 3 } });
    await p.locator('#callbar', { hasText: 'On call with' }).waitFor();
  }, (p) => press(p, p.locator('#callbar').getByRole('button', { name: 'Hang up' })),
  (p) => p.locator('#callbar').waitFor({ state: 'hidden' }), null,
  () => world.stage.call('push', { device, kind: 'callstate', data: { s: 'idle' } })],
  ['the page lock\'s Unlock', [1280, 760], null, async (p) => {
    assert.equal((await world.api('POST', '/api/uilock/config', { pin: '2468' })).status, 200);
    await mainMenu(p, 'Security');
    await settingsView(p, 'Security')();
  }, async (p) => {
    await press(p, p.locator('#pagelockbox').getByRole('button', { name: 'Lock now' }));
    await p.waitForFunction(() => document.activeElement.id === 'uipin');
    await p.keyboard.type('2468');
    await p.keyboard.press('Enter');
  }, (p) => p.locator('#uilock').waitFor({ state: 'hidden' }), within('settings'),
  () => world.api('POST', '/api/uilock/config', { clear_pin: true })],
];

// One case at one width: what is wrong with where the focus is after it, and after a Tab.
async function runCase(page, width, [what, , mode, setup, act, settled, want, cleanup]) {
  const wrong = [];
  try {
    await open(page, width, mode);
    if (setup) await setup(page);
    await act(page);
    await settled(page);
    // The focus settles where the action leads (some answers come later).
    let got;
    const end = Date.now() + 15000;
    for (;;) {
      got = await page.evaluate(focusNow);
      const there = !got.body && (!want || await page.evaluate(want[0], want[1]));
      if (there || Date.now() > end) break;
      await page.waitForTimeout(50);
    }
    if (got.body) return [what + ': the focus is on the body'];
    if (want && !await page.evaluate(want[0], want[1])) wrong.push(what + ': the focus is on ' + got.name + ', not ' + want[2]);
    if (!got.onScreen) wrong.push(what + ': ' + got.name + ' has the focus but no box in the window');
    if (!got.ringShown) wrong.push(what + ': ' + got.name + ' shows no ring');
    else if (got.ratio < 3) wrong.push(what + ': the ring of ' + got.name + ' reads at ' + got.ratio + ':1');
    await world.shot(page, 'focus-' + width + '-' + what.replace(/\W+/g, '-').replace(/^-|-$/g, '').toLowerCase());
    // Tab goes on to the next stop; from the page's last one it leaves the page, or goes
    // round to its first.
    const from = await page.evaluate(focusNow);
    await page.keyboard.press('Tab');
    const to = await page.evaluate(focusNow);
    if (from.next === null ? !to.body && to.name !== from.first : to.name !== from.next) {
      wrong.push(what + ': Tab from ' + from.name + ' went to ' + (to.body ? 'the body' : to.name) + ', not ' + from.next);
    }
  } finally {
    if (cleanup) await cleanup();
  }
  return wrong;
}

// Registers the table's test at one width and colour scheme; `name` names the screenshots' folder.
function focusTable(name, width, scheme) {
  before(() => setUp(name));
  after(tearDown);
  test('after a keyboard action the focus is seen where the action leads, and Tab goes on from there, at ' + width +
    ' px, ' + scheme, async () => {
    await world.withPage(async (page) => {
      await page.emulateMedia({ colorScheme: scheme });
      // Each case starts from the defaults: the page's storage is emptied before each load.
      await page.addInitScript(() => localStorage.clear());
      const wrong = [];
      for (const c of CASES) if (c[1].includes(width)) wrong.push(...await runCase(page, width, c));
      assert.deepEqual(wrong, []);
    }, { viewport: { width, height: 760 } });
  });
}

module.exports = { focusTable };
