'use strict';
// Every menu and pop-up of the page fits the window, short windows too (760×420, 320×480,
// 1280×480): it lies inside the window, or scrolls inside itself, and each of its items,
// once the arrow keys or Tab reach it, is in sight and under the pointer at its own place.
// The menus are found by walking the page, not named here: in each view, every control
// that says it opens a pop-up is pressed, and every other control that takes the focus gets
// Shift+F10 (the context menus); each menu is looked at with its sub-menus open. A real
// daemon, the live stand-in phone, Chromium.

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { World, keyUrl, resizeTo } = require('./harness');
const { walkKit } = require('./focus_rule');

const ANN = '+15550931';
const now = Date.now();
const PNG = 'iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==';
const BOOK = [
  { id: 'f1', name: 'Ann Fit', company: 'Fit Boats', phones: [ANN], emails: ['ann@example.com'], starred: false, rows: 3 },
].concat(Array.from({ length: 8 }, (x, i) => ({ id: 'g' + i, name: 'Person ' + i, company: '', phones: ['+16662000' + i + '0'],
  emails: [], starred: false, rows: 2 })));
let world;
let device;

before(async () => {
  world = new World('menus_fit');
  await world.start();
  const ann = (m) => Object.assign({ from: ANN, names: [[ANN, 'Ann Fit']], read: true }, m);
  ({ device } = await world.stage.call('seed', { name: "Ann's phone", stay: true, snapshots: true, messages: [
    ann({ body: 'Mine: https://example.net/fit', ts: now - 4 * 3600000, out: true }),
    ann({ body: 'A picture of the lake', ts: now - 3 * 3600000, att: 1, r: 931 }),
    ann({ body: 'Call 412555124 or write to ann.fit@example.com', ts: now - 2 * 3600000 }),
    ann({ body: "I'll be at 12 Smith Street, read https://example.org/fit first", ts: now - 3600000 }),
  ] }));
  await world.stage.call('media', { device, r: 931, parts: [{ mime: 'image/png', name: 'lake.png', data: PNG }] });
  await world.stage.call('contacts', { device, contacts: BOOK });
});
after(async () => { if (world) await world.close(); });

// The views the menus open from: [name, how the page comes to it from a fresh load].
const VIEWS = [
  ['the conversation list', () => {}],
  ['the Overview', async (page) => {
    if (!await page.locator('#empty').isVisible()) await page.locator('#logo').click();
  }],
  ["Ann's conversation", async (page) => {
    await page.locator('#threads .t', { hasText: 'Ann Fit' }).click();
    await page.locator('#msgs .m', { hasText: 'Smith Street' }).waitFor();
  }],
  ['the contacts', async (page) => {
    await page.locator('#modebar [data-mode="contacts"]').click();
    await page.locator('#sidecontacts .crow', { hasText: 'Ann Fit' }).waitFor();
  }],
  ['a new message', (page) => page.locator('#new').click()],
];

// Whether each open menu or pop-up, and each of its items once focused, is inside the window
// and under the pointer where it stands.
function fits() {
  const W = window.__walk;
  const bad = [];
  const items = [];
  for (const o of W.overlays()) {
    const node = o.node;
    if (!node) continue;
    const box = o.modal ? node.querySelector('[role="dialog"]') || node : node;
    const out = (r) => r.top < -1 || r.left < -1 || r.bottom > innerHeight + 1 || r.right > innerWidth + 1;
    const r = box.getBoundingClientRect();
    if (out(r) && !W.scrolled(box)) bad.push(o.sig + ' runs out of the window: ' + [r.left, r.top, r.right, r.bottom].map(Math.round).join(','));
    for (const item of node.querySelectorAll('button, a[href], input, select, textarea, [tabindex="0"]')) {
      if (!W.vis(item) || item.disabled) continue;
      item.focus();
      const q = item.getBoundingClientRect();
      const hit = document.elementFromPoint(q.left + q.width / 2, q.top + q.height / 2);
      const name = W.nameOf(item);
      items.push(name);
      if (out(q) || !hit || !(hit === item || item.contains(hit))) {
        bad.push(o.sig + ': "' + name + '" is out of sight or reach once focused: ' + [q.left, q.top, q.right, q.bottom].map(Math.round).join(','));
      }
    }
  }
  return { bad, items };
}

test('every menu and pop-up fits short windows, and each item is in sight and reach once focused', async () => {
  await world.withPage(async (page) => {
    await page.addInitScript(() => localStorage.clear());
    await page.addInitScript(walkKit);
    const bad = [];
    const seen = new Set();
    let shots = 0;
    for (const [width, height] of [[760, 420], [320, 480], [1280, 480]]) {
      await resizeTo(page, { width, height });
      let deleteSeen = false;
      const bases = new Set();
      for (const [view, go] of VIEWS) {
        const fresh = async () => {
          await page.goto(keyUrl(world));
          await page.locator('#threads .t').first().waitFor();
          await go(page);
          await page.evaluate(() => window.__walk.settle());
          return page.evaluate(() => window.__walk.state());
        };
        const base = await fresh();
        // In a wide window the list and the Overview are one view.
        if (bases.has(base.sig)) continue;
        bases.add(base.sig);
        const regions = await page.evaluate(() => window.__walk.describe());
        // Whatever opens a pop-up, and one of each kind of the other controls that take the focus.
        const tries = [];
        for (const [, controls] of regions) {
          for (const [kind, i, name, tag, clickOnly, field, , , opens] of controls) {
            if (i > 0) continue;
            if (opens) tries.push([kind, i, name, field ? 'click' : 'Enter']);
            else if (!clickOnly && !/^(BUTTON|INPUT|SELECT|TEXTAREA|SUMMARY)$/.test(tag)) tries.push([kind, i, name, 'Shift+F10']);
            else if (clickOnly && tag === 'IMG') tries.push([kind, i, name, 'right']);
          }
        }
        for (const [kind, i, name, how] of tries) {
          if ((await page.evaluate(() => window.__walk.state())).sig !== base.sig && (await fresh()).sig !== base.sig) {
            bad.push(width + '×' + height + ', ' + view + ': the view could not be had again');
            break;
          }
          if (how === 'right' || how === 'click') {
            const at = await page.evaluate(([k, n]) => window.__walk.spot(k, n), [kind, i]);
            if (!at) continue;
            await page.mouse.click(at.x, at.y, how === 'right' ? { button: 'right' } : {});
          } else {
            if (!await page.evaluate(([k, n]) => window.__walk.focus(k, n), [kind, i])) continue;
            await page.keyboard.press(how);
          }
          // Settled, and with its sub-menus open (see focus_rule.js).
          const got = await page.evaluate(() => window.__walk.after('open', null));
          if (!got.state.overlays.length) continue;
          const what = got.state.overlays.join(' | ');
          const fit = await page.evaluate(fits);
          for (const b of fit.bad) bad.push(width + '×' + height + ', ' + view + ', ' + how + ' on "' + name + '": ' + b);
          if (fit.items.includes('Delete contact…')) deleteSeen = true;
          if (!seen.has(what + width)) {
            seen.add(what + width);
            shots += 1;
            if (shots <= 40) await world.shot(page, 'menu-' + width + 'x' + height + '-' + what.replace(/\W+/g, '-').slice(0, 40));
          }
          await page.keyboard.press('Escape');
        }
      }
      assert.ok(deleteSeen, width + '×' + height + ': the person menu with "More" open was looked at');
    }
    assert.deepEqual(bad, []);
  });
});

test('a menu naming a long unbroken name stays as narrow as the others, its heading cut', async () => {
  const LONG = { id: 'l1', name: 'Annabel' + 'X'.repeat(300), company: '', phones: ['+16662000999'], emails: [], starred: false, rows: 2 };
  await world.stage.call('contacts', { device, contacts: BOOK.concat(LONG) });
  const bad = [];
  try {
    for (const [width, height] of [[1280, 760], [320, 480]]) {
      await world.withPage(async (page) => {
        await page.setViewportSize({ width, height });
        await page.goto(keyUrl(world));
        await page.locator('#modebar [data-mode="contacts"]').click();
        const row = page.locator('#sidecontacts .crow', { hasText: 'Annabel' });
        await row.click({ button: 'right' });
        const menu = page.locator('.rowmenu');
        await menu.waitFor();
        const [w, inner] = await menu.evaluate((m) => [m.getBoundingClientRect().width, window.innerWidth]);
        if (w > 320 || w > inner - 8) bad.push(width + ' px: the person menu is ' + Math.round(w) + ' px wide');
      });
    }
  } finally {
    await world.stage.call('contacts', { device, contacts: BOOK });
  }
  assert.deepEqual(bad, []);
});
