'use strict';
// The edges of the page's layers, by the pointer and by the keyboard: the press that closes
// one (a double click, a right click) acts on nothing behind it, and the press that opens one
// leaves it open; a press inside one on a spot that takes no focus leaves the focus in it;
// Tab goes round a date field's inner fields without leaving it. A real daemon, the live
// stand-in phone, Chromium.

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { keyUrl, until, resizeTo } = require('./harness');
const {
  ANN, BOB, PIN, TYPED, OLA, LAYERS, startWorld, focusAt, middle, title, annMsg, bobRow, openAnn, menuPath, openViewer, shots,
} = require('./layers_common');

let world;
let device;

before(async () => { ({ world, device } = await startWorld('layers')); });
after(async () => { if (world) await world.close(); });

// [what, where it lands (over Send, over Bob's row), the press].
const PRESSES = [
  ['a double click', 'send', (page, x, y) => page.mouse.dblclick(x, y)],
  ['a triple click', 'send', (page, x, y) => page.mouse.click(x, y, { clickCount: 3 })],
  ['a right click', 'row', (page, x, y) => page.mouse.click(x, y, { button: 'right' })],
  ['a double right click', 'row', (page, x, y) => page.mouse.dblclick(x, y, { button: 'right' })],
];

test('the press that closes a layer, a double or a right click too, acts on nothing behind it', async () => {
  await world.withPage(async (page) => {
    const posts = [];
    page.on('request', (r) => { if (r.method() === 'POST') posts.push(new URL(r.url()).pathname); });
    await page.goto(keyUrl(world));
    await openAnn(page);
    await page.locator('#text').fill(TYPED);
    const bad = [];
    for (const [what, open, sel] of LAYERS) {
      for (const [how, spot, press] of PRESSES) {
        const label = how + ' on ' + what;
        await openAnn(page);
        // Each case starts with the text in the box, also after a case that sent it.
        if (await page.locator('#text').inputValue() !== TYPED) await page.locator('#text').fill(TYPED);
        await open(page);
        await page.locator(sel).last().waitFor();
        posts.length = 0;
        const [x, y] = await middle(spot === 'send' ? page.locator('#send') : bobRow(page));
        await press(page, x, y);
        // A right click on the viewer's ground leaves it open, as it may: Esc closes it.
        if (sel === '.viewer' && await page.locator(sel).count()) await page.keyboard.press('Escape');
        await until(() => page.locator('.backdrop, .viewer').count(), 0, label + ': still open');
        // What a press behind would have done: sent the text, opened Bob's row or its menu.
        const menus = await page.locator('.rowmenu').count();
        // The typing help's checks of the text in the box act on nothing.
        const got = [posts.filter((p) => !p.startsWith('/api/typing/')).join(' '), menus, await title(page).textContent(),
          await page.locator('#text').inputValue()];
        if (menus) await page.keyboard.press('Escape');
        if (got[0] || menus || got[2] !== 'Ann Layer' || got[3] !== TYPED) bad.push(label + ': ' + JSON.stringify(got));
        const at = await page.evaluate(focusAt, sel);
        if (!at.shown) bad.push(label + ': the focus is on ' + at.name);
      }
    }
    assert.deepEqual(bad, []);
    assert.equal(await annMsg(page, 'The newest one').count(), 1, 'a press behind moved the message to the trash');
  }, { viewport: { width: 1280, height: 760 } });
});

// [what opens a layer when pressed, the layer].
const OPENERS = [
  ['the picture', (page) => page.locator('#msgs img.pic').first(), '.viewer'],
  ['Call', (page) => page.locator('#chatbar button[aria-label="Call"]'), '.backdrop'],
  ['Send later', (page) => page.locator('button[aria-label="Send later"]'), '.backdrop'],
];

// [what, the clicks it makes, the press at x, y].
const tap = async (cdp, x, y) => {
  await cdp.send('Input.dispatchTouchEvent', { type: 'touchStart', touchPoints: [{ x, y }] });
  await cdp.send('Input.dispatchTouchEvent', { type: 'touchEnd', touchPoints: [] });
};
const OPENING_PRESSES = [
  ['a double click', 2, (page, x, y) => page.mouse.dblclick(x, y)],
  ['a triple click', 3, (page, x, y) => page.mouse.click(x, y, { clickCount: 3 })],
  ['a double tap', 2, async (page, x, y, cdp) => {
    await tap(cdp, x, y);
    await tap(cdp, x, y);
  }],
];

test('the press that opens a layer, a double or triple click or a double tap too, leaves it open', async () => {
  await world.withPage(async (page) => {
    // Every press's release reaches this count first, those the page drops too: once it
    // has them all, what they did is done.
    await page.addInitScript(() => {
      window.releases = 0;
      window.addEventListener('mouseup', () => { window.releases++; }, true);
    });
    const posts = [];
    page.on('request', (r) => { if (r.method() === 'POST') posts.push(new URL(r.url()).pathname); });
    await page.goto(keyUrl(world));
    const cdp = await page.context().newCDPSession(page);
    const bad = [];
    for (const [how, clicks, press] of OPENING_PRESSES) {
      if (how === 'a double tap') await cdp.send('Emulation.setTouchEmulationEnabled', { enabled: true, maxTouchPoints: 1 });
      for (const [what, opener, sel] of OPENERS) {
        const label = how + ' on ' + what;
        await openAnn(page);
        await page.locator('#text').fill(what === 'Send later' ? TYPED : '');
        if (what === 'the picture') {
          await page.waitForFunction(() => [...document.querySelectorAll('#msgs img.pic')].some((i) => i.complete && i.naturalWidth === 1));
        }
        const [x, y] = await middle(opener(page));
        await page.evaluate(() => { window.releases = 0; });
        posts.length = 0;
        await press(page, x, y, cdp);
        await until(() => page.evaluate(() => window.releases), clicks, label + ': its releases');
        const open = await page.locator(sel).count();
        if (open !== 1) bad.push(label + ': ' + open + ' layers open');
        const sent = posts.filter((p) => !p.startsWith('/api/typing/') && p !== '/api/read');
        if (sent.length) bad.push(label + ': ' + sent.join(' '));
        if (how === 'a double click') await shots(page, 'opened-by-double-click-' + what.replace(/\W+/g, '-').toLowerCase());
        for (let i = 0; i < 3 && await page.locator('.backdrop, .viewer').count(); i++) await page.keyboard.press('Escape');
        await until(() => page.locator('.backdrop, .viewer').count(), 0, label + ': closed by Esc');
      }
    }
    await cdp.send('Emulation.setTouchEmulationEnabled', { enabled: false });
    await page.locator('#text').fill('');
    assert.deepEqual(bad, []);
  }, { viewport: { width: 1280, height: 760 } });
});

// [what, how it opens, the layer, a spot in it that takes no focus, whether Esc closes it].
const SPOTS = [
  ['a question', LAYERS[0][1], '.backdrop', '.ask h2', true],
  ['a notice', LAYERS[2][1], '.backdrop', '.ask h2', true],
  ['a question with a text box ("Edit…")', (page) => menuPath(page, annMsg(page, 'Mine, to edit'), ['Edit…']), '.backdrop', '.ask h2', true],
  ['the keyboard shortcuts', LAYERS[3][1], '.backdrop', '.ask h2', true],
  ['the picture viewer', openViewer, '.viewer', '.viewer .cap', true],
  ['the page-lock cover', async (page) => {
    assert.equal((await world.api('POST', '/api/uilock/lock', {})).status, 200);
    await page.locator('#uilock').waitFor();
    await page.waitForFunction(() => document.activeElement.id === 'uipin');
  }, '#uilock', '#uilock h2', false],
];

test('a press inside a layer on a spot that takes no focus keeps the focus in it: Tab goes round it, Esc closes it', async () => {
  assert.equal((await world.api('POST', '/api/uilock/config', { pin: PIN })).status, 200);
  try {
    await world.withPage(async (page) => {
      await page.goto(keyUrl(world));
      const bad = [];
      for (const [what, open, sel, spot, escCloses] of SPOTS) {
        await openAnn(page);
        await open(page);
        await page.locator(spot).click();
        let at = await page.evaluate(focusAt, sel);
        if (!at.inside) bad.push(what + ': the press put the focus on ' + at.name);
        for (const key of ['Tab', 'Tab', 'Shift+Tab', 'Shift+Tab', 'Shift+Tab']) {
          await page.keyboard.press(key);
          at = await page.evaluate(focusAt, sel);
          if (!at.inside) bad.push(what + ': ' + key + ' put the focus on ' + at.name);
        }
        await page.locator(spot).click();
        if (escCloses) {
          await page.keyboard.press('Escape');
          const left = await page.locator(sel).count();
          if (left) {
            bad.push(what + ': Esc did not close it');
            await page.keyboard.press('Escape');
            if (await page.locator(sel).count()) await page.mouse.click(2, 2);
          }
        } else {
          await page.fill('#uipin', PIN);
          await page.press('#uipin', 'Enter');
          await page.locator('#uilock').waitFor({ state: 'hidden' });
        }
        await until(() => page.locator('.backdrop, .viewer').count(), 0, what + ': still open');
      }
      assert.deepEqual(bad, []);
    }, { viewport: { width: 1280, height: 760 } });
  } finally {
    if ((await world.api('GET', '/api/state')).json.uilocked) await world.api('POST', '/api/uilock/unlock', { pin: PIN });
    await world.api('POST', '/api/uilock/config', { clear_pin: true });
  }
});

test('Tab and Shift+Tab go through the inner fields of the date in "Send later" and stay in the question', async () => {
  await world.withPage(async (page) => {
    await page.goto(keyUrl(world));
    await openAnn(page);
    await page.locator('#text').fill(TYPED);
    await page.locator('button[aria-label="Send later"]').click();
    const field = page.locator('.ask input[type="datetime-local"]');
    await field.waitFor();
    await shots(page, 'send-later');
    const out = [];
    // From each place: the date field (its first inner field, and one further in), and a button.
    for (const [from, start] of [['the date', () => field.focus()], ['the date clicked', () => field.click()],
      ['Schedule', () => page.locator('.ask button[type="submit"]').focus()]]) {
      for (const key of ['Shift+Tab', 'Tab']) {
        await start();
        for (let i = 1; i <= 8; i++) {
          await page.keyboard.press(key);
          const at = await page.evaluate(focusAt, '.backdrop');
          if (!at.inside) out.push(from + ', ' + key + ' ' + i + ': ' + at.name);
        }
      }
    }
    // Shift+Tab from an inner field further in (the year, after the month and the day) goes
    // to the field before it, in the same date.
    const box = await field.boundingBox();
    await field.click({ position: { x: 64, y: box.height / 2 } });
    await page.keyboard.press('Shift+Tab');
    if (!(await field.evaluate((n) => n === document.activeElement))) {
      out.push('Shift+Tab in the middle of the date went to ' + (await page.evaluate(focusAt, '.backdrop')).name);
    }
    assert.deepEqual(out, []);
    await page.keyboard.press('Escape');
    await until(() => page.locator('.backdrop').count(), 0);
    assert.equal(await page.locator('#text').inputValue(), TYPED);
  }, { viewport: { width: 1280, height: 760 } });
});


// [the layer, where its text is (a press there is no press on its ground)]. Every layer
// with a ground of its own: the page's questions, notices and dialogs, the picture viewer,
// and the setup page's question.
const GROUNDS = LAYERS.map(([what, open, sel]) => [what, open, sel, sel === '.viewer' ? '.viewer .cap' : '.backdrop h2'])
  .concat([['the setup page\'s question ("Unlink …?")', async (page) => {
    await page.goto(keyUrl(world, '/setup'));
    await page.getByRole('button', { name: 'Unlink' }).click();
  }, '.backdrop', '.backdrop p']]);

test('a layer closes on a press that starts and ends on its ground, not on a drag from its text that ends there', async () => {
  await world.withPage(async (page) => {
    await page.goto(keyUrl(world));
    const bad = [];
    for (const [what, open, sel, text] of GROUNDS) {
      if (!page.url().includes('/setup')) await openAnn(page);
      await open(page);
      await page.locator(sel).last().waitFor();
      const [tx, ty] = await middle(page.locator(text).last());
      // The ground: a corner of the window, which the layer covers and its box does not.
      const [gx, gy] = [6, 6];
      assert.equal(await page.evaluate(([x, y, s]) => document.elementFromPoint(x, y) === [...document.querySelectorAll(s)].pop(),
        [gx, gy, sel]), true, what + ': the corner is its ground');
      // Each press's events are handled once its release has been sent: what a press that
      // must leave the layer up did is there to read then (nothing is waited for).
      for (const [how, from, to] of [['a drag from its text to its ground', [tx, ty], [gx, gy]],
        ['a drag from its ground to its text', [gx, gy], [tx, ty]]]) {
        await page.mouse.move(...from);
        await page.mouse.down();
        await page.mouse.move(...to, { steps: 4 });
        await page.mouse.up();
        if (!await page.locator(sel).count()) {
          bad.push(what + ': ' + how + ' closed it');
          await open(page);
          await page.locator(sel).last().waitFor();
        }
      }
      await page.mouse.click(gx, gy);
      await until(() => page.locator(sel).count(), 0, what + ': a press on its ground did not close it');
    }
    await world.shot(page, 'ground-setup-after');
    assert.deepEqual(bad, []);
  }, { viewport: { width: 1280, height: 760 } });
});
