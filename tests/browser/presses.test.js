'use strict';
// A press on a message's link shows at once that it was taken: a menu of the page (a
// street address, a number) opens in the click's own task, clear of the line pressed so
// that a second click still selects a word there; a web link and an e-mail address are
// drawn pressed while what they open is on its way (the double-click pause, the cleaned
// address). What a press has set going is called off when the reader goes on to another
// conversation first: no menu over it, the focus left in its message box, nothing opened.
// Links that open a menu say so, and what they are, to a screen reader. The page's clock
// is held, so the double-click pause ends when the test says; the daemon's PATH starts with
// a recording stand-in for the system opener.

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { World, keyUrl, until, resizeTo, pauseClock } = require('./harness');

const ANN = '+15550421';
const BO = '+15550422';
const SAFE = 'https://example.org/press/here';
const BO_LINK = 'https://example.net/bo';
const MAIL = 'Ann.Press@Example.com';
const NUMBER = '412555124';
const ADDRESS = '12 Smith Street';
const OWN = 'https://example.net/mine';
let world;
let folder;
let record;

before(async () => {
  folder = fs.mkdtempSync(path.join(os.tmpdir(), 'velmod-opener-'));
  record = path.join(folder, 'opened');
  const opener = path.join(folder, 'xdg-open');
  fs.writeFileSync(opener, '#!/bin/sh\nprintf "%s\\n" "$@" >> "' + record + '"\n');
  fs.chmodSync(opener, 0o755);
  world = new World('presses');
  await world.start(null, { PATH: folder + ':/usr/bin:/bin' });
  await world.stage.call('seed', { name: "Ann's phone", messages: [
    { from: BO, body: 'Bo here: ' + BO_LINK + ' or 412555125', ts: Date.now() - 90000, read: true, names: [[BO, 'Bo Press']] },
    { from: ANN, body: 'Read ' + SAFE + ' first', ts: Date.now() - 60000, read: true, names: [[ANN, 'Ann Press']] },
    { from: ANN, body: 'Or write to ' + MAIL + '.', ts: Date.now() - 50000, read: true },
    { from: ANN, body: 'Call ' + NUMBER + ' soon', ts: Date.now() - 40000, read: true },
    { from: ANN, body: "I'll be at " + ADDRESS + ' tomorrow', ts: Date.now() - 30000, read: true },
    { from: ANN, body: 'Mine: ' + OWN, ts: Date.now() - 20000, read: true, out: true },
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

// The links of Ann's messages, by kind.
function annLinks(page) {
  const link = (kind, text) => page.locator('#msgs a.rich.' + kind, { hasText: text });
  return { web: link('link', SAFE), email: link('email', MAIL), number: link('number', NUMBER), address: link('address', ADDRESS) };
}

async function openChat(page, title) {
  await page.locator('#threads .t', { hasText: title }).click();
  await page.locator('#chat #title', { hasText: title }).waitFor();
  await page.locator('#msgs .m').first().waitFor();
}

// The page with its clock installed and held: timers wait for page.clock.runFor.
async function heldPage(page) {
  await page.clock.install();
  await page.goto(keyUrl(world));
  await openChat(page, 'Ann Press');
  await annLinks(page).address.waitFor();
  await pauseClock(page, 1000);
}

// Every menu and question the page puts up from now on, by its heading, in order.
function recordShown() {
  window.shown = [];
  if (window.shownSeen) return;
  window.shownSeen = true;
  new MutationObserver((changes) => {
    for (const c of changes) {
      for (const n of c.addedNodes) {
        if (n.nodeType !== 1) continue;
        if (n.classList.contains('rowmenu')) window.shown.push('menu ' + (n.querySelector('.mh') || n).textContent);
        if (n.classList.contains('backdrop')) window.shown.push('question ' + n.querySelector('h2').textContent);
      }
    }
  }).observe(document.body, { childList: true });
}

// The link's box and the open menu's, as [top, bottom] pairs.
const boxes = (page, link) => link.evaluate((a) => {
  const m = document.querySelector('.rowmenu').getBoundingClientRect();
  const r = a.getBoundingClientRect();
  return [[r.top, r.bottom], [m.top, m.bottom]];
});

test('a press shows its answer in the click\'s own task: a menu at once, a link drawn pressed while it waits', async () => {
  await world.withPage(async (page) => {
    await heldPage(page);
    const links = annLinks(page);
    const cleaned = (await world.api('POST', '/api/cleanmail', { address: MAIL })).json.address;
    const before = opened().length;
    const got = {};
    for (const [kind, link] of Object.entries(links)) {
      // A listener on the link that runs right after the page's own, in the same task.
      await link.evaluate((a) => {
        window.afterClick = null;
        a.addEventListener('click', () => {
          window.afterClick = [a.classList.contains('pressed'), !!document.querySelector('.rowmenu')];
        }, { once: true });
      });
      await link.click();
      got[kind] = await page.evaluate(() => window.afterClick);
      if (kind === 'web') {
        // The pause is held: the link stays pressed, and nothing has opened yet.
        assert.equal(await link.evaluate((a) => a.classList.contains('pressed')), true);
        assert.deepEqual(opened().slice(before), []);
        await page.clock.runFor(600);
        assert.deepEqual((await waitOpened(before + 1)).slice(before), [SAFE]);
        await until(() => link.evaluate((a) => a.classList.contains('pressed')), false);
        continue;
      }
      const menu = page.locator('.rowmenu');
      await menu.waitFor();
      if (kind === 'email') await until(() => menu.locator('.mh').textContent(), cleaned);
      assert.equal(await link.evaluate((a) => a.classList.contains('pressed')), false, kind);
      // The line pressed stays clear: a second click lands on the link, not on the menu.
      const [line, box] = await boxes(page, link);
      assert.ok(box[1] <= line[0] || box[0] >= line[1], kind + ': the menu ' + box + ' covers the line ' + line);
      if (kind === 'address') await world.shot(page, 'address-menu-at-once');
      await page.keyboard.press('Escape');
      await menu.waitFor({ state: 'detached' });
    }
    // [drawn pressed, a menu shown] when the click's own task ends.
    assert.deepEqual(got, { web: [true, false], email: [true, false], number: [false, true], address: [false, true] });

    // A double click still selects a word of a link whose menu the first click opened.
    await page.evaluate(recordShown);
    await links.number.dblclick();
    await until(() => page.locator('.rowmenu').count(), 0);
    assert.equal(await page.evaluate(() => window.getSelection().toString().trim()), NUMBER);
    assert.deepEqual(await page.evaluate(() => window.shown), ['menu ' + NUMBER]);
  }, { viewport: { width: 1280, height: 760 } });
});

// The contrast of a link's words against the ground drawn under them (its own background
// and its ancestors', composed).
function linkContrast(a) {
  const canvas = document.createElement('canvas');
  canvas.width = canvas.height = 1;
  const cx = canvas.getContext('2d', { willReadFrequently: true });
  const rgba = (css) => {
    cx.clearRect(0, 0, 1, 1);
    cx.fillStyle = '#000';
    cx.fillStyle = css;
    cx.fillRect(0, 0, 1, 1);
    const d = cx.getImageData(0, 0, 1, 1).data;
    return [d[0], d[1], d[2], d[3] / 255];
  };
  const over = (top, under) => [0, 1, 2].map((i) => top[i] * top[3] + under[i] * (1 - top[3])).concat(1);
  const layers = [];
  for (let e = a; e; e = e.parentElement) {
    const c = rgba(getComputedStyle(e).backgroundColor);
    if (c[3] > 0) layers.push(c);
    if (c[3] >= 1) break;
  }
  let ground = [255, 255, 255, 1];
  for (let i = layers.length - 1; i >= 0; i--) ground = over(layers[i], ground);
  const lum = (c) => {
    const [r, g, b] = c.slice(0, 3).map((v) => {
      const x = v / 255;
      return x <= 0.03928 ? x / 12.92 : ((x + 0.055) / 1.055) ** 2.4;
    });
    return 0.2126 * r + 0.7152 * g + 0.0722 * b;
  };
  const [x, y] = [lum(over(rgba(getComputedStyle(a).color), ground)), lum(ground)];
  return Math.round(((Math.max(x, y) + 0.05) / (Math.min(x, y) + 0.05)) * 100) / 100;
}

test('a pressed link reads at 4.5:1 in the reader\'s bubbles and the user\'s own, light and dark', async () => {
  await world.withPage(async (page) => {
    await heldPage(page);
    const before = opened().length;
    const pressed = [annLinks(page).web, page.locator('#msgs a.rich.link', { hasText: OWN })];
    for (const link of pressed) await link.click();
    for (const scheme of ['light', 'dark']) {
      await page.emulateMedia({ colorScheme: scheme });
      for (const width of [390, 1280]) {
        await resizeTo(page, { width, height: 760 });
        for (const link of pressed) {
          await link.scrollIntoViewIfNeeded();
          assert.equal(await link.evaluate((a) => a.classList.contains('pressed')), true);
          const ratio = await link.evaluate(linkContrast);
          assert.ok(ratio >= 4.5, (await link.textContent()) + ', ' + scheme + ': ' + ratio + ':1');
        }
        await world.shot(page, 'pressed-' + width + '-' + scheme);
      }
    }
    await page.emulateMedia({ colorScheme: 'light' });
    await page.clock.runFor(600);
    // Both open once the pause is over (in either order: two requests on their way at once).
    assert.deepEqual((await waitOpened(before + 2)).slice(before).sort(), [OWN, SAFE].sort());
  }, { viewport: { width: 1280, height: 760 } });
});

// Each kind of link: how the press is made, and the answer held back while the reader
// goes on to another conversation (an e-mail address waits for its cleaned form).
const KINDS = [
  ['web', null],
  ['email', '/api/cleanmail'],
  ['number', null],
  ['address', null],
];

test('a press then another conversation within the pause opens nothing over it', async () => {
  await world.withPage(async (page) => {
    await heldPage(page);
    for (const [kind, held] of KINDS) {
      fs.rmSync(record, { force: true });
      const links = annLinks(page);
      await links[kind].waitFor();
      await page.evaluate(recordShown);
      let release = null;
      const answered = [];
      const isHeld = (u) => u.pathname === held;
      if (held) {
        await page.route(isHeld, (route) => { release = () => route.continue(); });
        page.on('requestfinished', (r) => { if (isHeld(new URL(r.url()))) answered.push(r); });
      }
      await links[kind].click();
      // What the press asks of the daemon is asked at once, and its answer held here.
      if (held) await until(() => release !== null, true, kind + ': asked at the press');
      // Bo's conversation, opened by a click on its row within the pause: a menu the press
      // opened at once is gone with Ann's conversation.
      await openChat(page, 'Bo Press');
      await until(() => page.evaluate(() => document.activeElement.id), 'text', kind);
      assert.equal(await page.locator('.rowmenu').count(), 0, kind);
      await page.evaluate(() => { window.shown = []; });
      if (held) {
        await release();
        await until(() => answered.length, 1, kind + ': the held answer arrived');
        await page.unroute(isHeld);
      }
      await page.clock.runFor(1000);
      assert.equal(await page.evaluate(() => document.activeElement.id), 'text', kind + ': the focus stays in the message box');
      // A press in Bo's conversation is the last thing shown, and the only thing opened.
      const bo = page.locator('#msgs a.rich.number', { hasText: '412555125' });
      await bo.focus();
      await page.keyboard.press('Enter');
      await page.locator('.rowmenu .mh').filter({ hasText: '412555125' }).waitFor();
      await page.keyboard.press('Escape');
      await page.locator('.rowmenu').waitFor({ state: 'detached' });
      const boLink = page.locator('#msgs a.rich.link', { hasText: BO_LINK });
      await boLink.focus();
      await page.keyboard.press('Enter');
      assert.deepEqual(await waitOpened(1), [BO_LINK], kind + ': opened');
      assert.deepEqual(await page.evaluate(() => window.shown), ['menu 412555125'], kind + ': shown');
      await openChat(page, 'Ann Press');
    }
    assert.equal(await page.locator('.ask').count(), 0);
  }, { viewport: { width: 1280, height: 760 } });
});

test('links that open a menu say what they are and that they open a menu; web links are links', async () => {
  await world.withPage(async (page) => {
    await page.goto(keyUrl(world));
    await openChat(page, 'Ann Press');
    const links = {
      web: page.getByRole('link', { name: SAFE, exact: true }),
      email: page.getByRole('button', { name: MAIL + ', email address', exact: true }),
      number: page.getByRole('button', { name: NUMBER + ', phone number', exact: true }),
      address: page.getByRole('button', { name: ADDRESS + ', street address', exact: true }),
    };
    for (const kind of ['email', 'number', 'address']) {
      await links[kind].waitFor();
      assert.equal(await links[kind].getAttribute('aria-haspopup'), 'menu', kind);
    }
    assert.equal(await links.web.getAttribute('aria-haspopup'), null);
    // Each says its menu is open while it is, and closed after.
    for (const kind of ['email', 'number', 'address']) {
      assert.equal(await links[kind].getAttribute('aria-expanded'), 'false', kind + ' before');
      await links[kind].focus();
      await page.keyboard.press('Enter');
      await page.locator('.rowmenu').waitFor();
      assert.equal(await links[kind].getAttribute('aria-expanded'), 'true', kind + ' while open');
      await page.keyboard.press('Escape');
      await page.locator('.rowmenu').waitFor({ state: 'detached' });
      assert.equal(await links[kind].getAttribute('aria-expanded'), 'false', kind + ' after');
    }
    // Every opener of a menu on the page says whether it is open.
    assert.deepEqual(await page.evaluate(() => Array.from(document.querySelectorAll('[aria-haspopup]'))
      .filter((n) => !n.hasAttribute('aria-expanded')).map((n) => n.outerHTML.slice(0, 80))), []);
    // Read out in the message as a screen reader meets them.
    const snap = await page.locator('#msgs').ariaSnapshot();
    for (const name of [MAIL + ', email address', NUMBER + ', phone number', ADDRESS + ', street address']) {
      assert.ok(snap.includes('button "' + name + '"'), name + ' in\n' + snap);
    }
    assert.ok(snap.includes('link "' + SAFE + '"'), snap);
  });
});
