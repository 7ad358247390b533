'use strict';
// The edges of the page's layers: the press that closes one (a double click, a right click)
// acts on nothing behind it; a press inside one on a spot that takes no focus leaves the
// focus in it; Tab goes round a date field's inner fields without leaving it; a notice that
// comes while the picture viewer is open is over it; the covers are named dialogs; Tab in an
// open menu or switcher stays in the page; and a contact form's kept typing belongs to the
// phone it was typed for. A real daemon, the live stand-in phone, Chromium.

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { World, keyUrl, until, resizeTo } = require('./harness');

const ANN = '+15550811';
const BOB = '+15550812';
const PIN = '9753';
const TYPED = 'Typed before the layer opened';
const PNG = 'iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==';
const now = Date.now();
const ann = (m) => Object.assign({ from: ANN, names: [[ANN, 'Ann Layer']], read: true }, m);
const OLA = { id: 'k1', name: 'Ola Nordin', company: 'Nordin Boats', phones: [], emails: ['ola@example.org'], starred: false, rows: 2 };

let world;
let device;

before(async () => {
  world = new World('layers');
  await world.start();
  assert.equal((await world.api('POST', '/api/backup/auto', { on: false })).status, 200);
  ({ device } = await world.stage.call('seed', { name: "Ann's phone", stay: true, messages: [
    { from: BOB, body: 'Bob was here', ts: now - 7200000, read: true, names: [[BOB, 'Bob Layer']] },
    ann({ body: 'Mine, to edit', ts: now - 3600000, out: true }),
    ann({ body: 'A picture of the lake', ts: now - 1800000, att: 1, r: 801 }),
    ann({ body: 'The newest one', ts: now - 600000 }),
  ] }));
  await world.stage.call('media', { device, r: 801, parts: [{ mime: 'image/png', name: 'lake.png', data: PNG }] });
  await world.stage.call('contacts', { device, contacts: [OLA] });
});

after(async () => { if (world) await world.close(); });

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

test('the call banner is behind a question as the rest is; a notice that comes while the picture viewer is open is over it', async () => {
  await world.withPage(async (page) => {
    const posts = [];
    page.on('request', (r) => { if (r.method() === 'POST') posts.push(new URL(r.url()).pathname); });
    await page.goto(keyUrl(world));
    await openAnn(page);
    await world.stage.call('push', { device, kind: 'callstate', data: { s: 'ringing', name: 'Ann Layer', number: ANN } });
    const answer = page.locator('#callbar button', { hasText: 'Answer' });
    try {
      await answer.waitFor();
      await LAYERS[0][1](page);
      await page.locator('.backdrop').waitFor();
      assert.equal(await page.evaluate(() => !!document.getElementById('callbar').closest('[inert]')), true, 'the banner is not inert');
      // The banner is under the backdrop: the press answers the question, not the call.
      const [x, y] = await middle(answer);
      assert.equal(await page.evaluate(([px, py]) => !!document.elementFromPoint(px, py).closest('#callbar'), [x, y]), false);
      await page.mouse.click(x, y);
      await until(() => page.locator('.backdrop').count(), 0);
      assert.deepEqual(posts.filter((p) => p === '/api/callact'), [], 'the call was answered from behind the question');
    } finally {
      await world.stage.call('push', { device, kind: 'callstate', data: { s: 'idle' } });
    }
    await until(() => page.locator('#callbar').isHidden(), true);

    // "Send later" answered while its request is held; the viewer opens; the answer's
    // notice comes over it, takes the focus, and Esc closes the notice alone.
    await page.locator('#text').fill('Later, over the lake');
    let release;
    const held = new Promise((resolve) => { release = resolve; });
    await page.route('**/api/scheduled/add', async (route) => {
      await held;
      await route.continue();
    });
    try {
      await page.locator('button[aria-label="Send later"]').click();
      await page.locator('.ask button[type="submit"]').click();
      await until(() => page.locator('.backdrop').count(), 0);
      await openViewer(page);
      await page.locator('.viewer').waitFor();
      release();
      const ok = page.locator('.backdrop .ask button', { hasText: 'OK' });
      await ok.waitFor();
      const [x, y] = await middle(ok);
      // What is drawn there: the viewer, inert behind the notice, is hit-tested for this.
      assert.equal(await page.evaluate(([px, py]) => {
        const viewer = document.querySelector('.viewer');
        viewer.inert = false;
        const n = document.elementFromPoint(px, py);
        viewer.inert = true;
        return n ? n.closest('.backdrop, .viewer').className : '';
      }, [x, y]), 'backdrop', 'the notice is under the viewer');
      await shots(page, 'notice-over-viewer');
      await until(() => page.evaluate(focusAt, '.backdrop').then((a) => a.inside), true, 'the focus in the notice');
      await page.keyboard.press('Escape');
      await until(() => page.locator('.backdrop').count(), 0);
      assert.equal(await page.locator('.viewer').count(), 1, 'Esc on the notice closed the viewer too');
      await page.keyboard.press('Escape');
      await until(() => page.locator('.viewer').count(), 0);
    } finally {
      release();
      await page.unroute('**/api/scheduled/add');
    }
  }, { viewport: { width: 1280, height: 760 } });
});

test('the covers are named modal dialogs', async () => {
  await world.withPage(async (page) => {
    await page.goto(keyUrl(world));
    await page.locator('#threads .t').first().waitFor();
    // [cover, its name]: each a dialog, modal, named by its own text.
    const covers = await page.evaluate(() => ['unlock', 'mfa', 'uilock'].map((id) => {
      const n = document.getElementById(id);
      const box = n.matches('[role="dialog"]') ? n : n.querySelector('[role="dialog"]');
      if (!box) return [id, 'no dialog'];
      const by = box.getAttribute('aria-labelledby');
      const name = by ? by.split(/\s+/).map((i) => (document.getElementById(i) || { textContent: '' }).textContent).join(' ').trim()
        : box.getAttribute('aria-label') || '';
      return [id, box.getAttribute('aria-modal'), name ? 'named' : 'no name'];
    }));
    assert.deepEqual(covers, [['unlock', 'true', 'named'], ['mfa', 'true', 'named'], ['uilock', 'true', 'named']]);
  });
  // The phone-code cover as a screen reader finds it.
  assert.equal((await world.api('POST', '/api/mfa/set', { on: true })).status, 200);
  try {
    await world.withPage(async (page) => {
      await page.goto(keyUrl(world));
      const cover = page.getByRole('dialog', { name: /code/i });
      await cover.waitFor();
      await page.waitForFunction(() => document.activeElement.id === 'mfacode');
      assert.equal(await cover.evaluate((n) => n.contains(document.activeElement)), true);
    });
  } finally {
    assert.equal((await world.api('POST', '/api/mfa/set', { on: false })).status, 200);
  }
});

// [what, window width, how it opens, the pop-up]. Tab and Shift+Tab from inside it keep the
// focus on something the page shows, never off the page.
const POPUPS = [
  ['the switcher', 390, async (page) => {
    await openAnn(page);
    await page.locator('#switch').click();
  }, '.switcher'],
  ["a conversation's menu from the keyboard", 1280, async (page) => {
    await bobRow(page).focus();
    await page.keyboard.press('Shift+F10');
  }, '.rowmenu'],
  ['the main menu', 1280, async (page) => {
    await page.locator('#menu').focus();
    await page.keyboard.press('ArrowDown');
  }, '#menupop'],
  ['the group-and-sort pop-up', 1280, (page) => page.locator('#sortbtn').click(), '#viewpop'],
];

test('Tab in an open menu, pop-up or switcher stays in the page', async () => {
  await world.withPage(async (page) => {
    await page.goto(keyUrl(world));
    await bobRow(page).waitFor();
    const out = [];
    for (const [what, width, open, sel] of POPUPS) {
      for (const key of ['Tab', 'Shift+Tab']) {
        await resizeTo(page, { width, height: 760 });
        await page.keyboard.press('Escape');
        await open(page);
        await page.locator(sel).first().waitFor();
        // A resize closes menus: the shots are taken at the width the case runs at.
        if (key === 'Tab') {
          for (const scheme of ['light', 'dark']) {
            await page.emulateMedia({ colorScheme: scheme });
            await world.shot(page, 'popup-' + POPUPS.findIndex((p) => p[0] === what) + '-' + width + '-' + scheme);
          }
          await page.emulateMedia({ colorScheme: 'light' });
        }
        await until(() => page.evaluate((s) => document.querySelector(s).contains(document.activeElement), sel), true, what + ': focus');
        // Once round what it holds, and on past its ends.
        const stops = await page.evaluate((s) => [...document.querySelectorAll(s)].pop()
          .querySelectorAll('button, [href], input, select, textarea, [tabindex]').length, sel);
        for (let i = 1; i <= stops + 2; i++) {
          await page.keyboard.press(key);
          const at = await page.evaluate(focusAt, sel);
          if (!at.shown) out.push(what + ', ' + key + ' ' + i + ': ' + at.name);
          if (!at.inside) break;
        }
      }
    }
    assert.deepEqual(out, []);
  }, { viewport: { width: 1280, height: 760 } });
});

// A second phone is linked here, last, with a contact of its own.
test("a contact form's kept typing belongs to its phone; an untouched form is not kept; a kept edit gives way to the phone's change", async () => {
  const { device: bob } = await world.stage.call('seed', { name: "Bob's phone", stay: true });
  await world.stage.call('contacts', { device: bob, contacts: [
    { id: 'p1', name: 'Pia Berg', company: '', phones: ['+15550899'], emails: [], starred: false, rows: 2 },
  ] });
  const fields = (page) => Promise.all(['#cname', '#ccompany', '#cphones', '#cemails'].map((s) => page.locator(s).inputValue()));
  const choose = async (page, name) => {
    for (let i = 0; i < 3 && !(await page.locator('#empty').isVisible()); i++) await page.keyboard.press('Escape');
    await page.locator('#empty').waitFor();
    const chip = page.locator('#checks [data-key="phone"]').getByRole('button', { name });
    await chip.click();
    await until(() => chip.getAttribute('aria-pressed'), 'true');
  };
  const plus = async (page) => {
    await page.locator('#modebar [data-mode="contacts"]').click();
    await page.locator('#sidecnew').click();
    await page.locator('#cform').waitFor();
  };
  const ola = async (page) => {
    await page.locator('#modebar [data-mode="contacts"]').click();
    await page.locator('#sidecontacts .crow', { hasText: 'Ola Nordin' }).click();
    await until(() => page.locator('#cname').inputValue(), 'Ola Nordin');
  };
  const esc = async (page) => {
    for (let i = 0; i < 3 && !(await page.locator('#empty').isVisible()); i++) await page.keyboard.press('Escape');
    await page.locator('#empty').waitFor();
  };
  // [what, what is done on Ann's phone, what is done then, how the form opens again, what it holds].
  const CASES = [
    ['a new contact typed on one phone, "+" on the other', async (page) => {
      await plus(page);
      await page.locator('#cname').fill('Rosa Marquez');
    }, (page) => choose(page, "Bob's phone"), plus, ['', '', '', '']],
    ['the same, back on the phone it was typed for', async () => {}, (page) => choose(page, "Ann's phone"), plus,
      ['Rosa Marquez', '', '', '']],
    ['"Add as contact" left untouched, then "+"', async (page) => {
      await page.locator('#ccancel').click();
      await page.locator('#modebar [data-mode="messages"]').click();
      await menuPath(page, bobRow(page), ['Contact info']);
      await page.locator('#cinfobody button', { hasText: 'Add as contact' }).click();
      await until(() => page.locator('#cphones').inputValue(), BOB);
    }, async () => {}, plus, ['', '', '', '']],
    ["a contact's kept edit, changed on the phone meanwhile", async (page) => {
      await ola(page);
      await page.locator('#ccompany').fill('Nordin Sails');
    }, async (page) => {
      await world.stage.call('contacts', { device, contacts: [Object.assign({}, OLA, { emails: ['ola@nordin.example'] })] });
      await page.locator('#modebar [data-mode="contacts"]').click();
      await page.locator('#sidecontacts .crow', { hasText: 'ola@nordin.example' }).waitFor();
    }, ola, ['Ola Nordin', 'Nordin Boats', '', 'ola@nordin.example']],
  ];
  await world.withPage(async (page) => {
    await page.goto(keyUrl(world));
    await page.locator('#checks [data-key="phone"]').getByRole('button', { name: "Bob's phone" }).waitFor();
    await choose(page, "Ann's phone");
    const bad = [];
    for (const [what, typed, between, reopen, want] of CASES) {
      await typed(page);
      await esc(page);
      await between(page);
      await reopen(page);
      const got = await fields(page);
      if (JSON.stringify(got) !== JSON.stringify(want)) bad.push(what + ': ' + JSON.stringify(got));
      if (what.startsWith('a contact')) await shots(page, 'contact-changed-meanwhile');
    }
    assert.deepEqual(bad, []);

    // Saved while the phone changed or deleted the contact under the open form, the lists
    // showing it or filtered so that they do not: asked first, Cancel the default. "Cancel"
    // saves nothing and shows the contact as the phone has it now, or the typing when the
    // phone deleted it; "Save" of a deleted contact saves it as a new one.
    const saves = [];
    page.on('request', (r) => { if (new URL(r.url()).pathname === '/api/contacts/save') saves.push(JSON.parse(r.postData())); });
    const filter = async (text) => {
      for (const box of ['#sidecsearch', '#csearch']) if (await page.locator(box).isVisible()) await page.locator(box).fill(text);
    };
    const MAJ = { id: 'k2', name: 'Maj Lund', company: '', phones: ['+15550877'], emails: [], starred: false, rows: 2 };
    const asPhone = (emails) => Object.assign({}, OLA, { emails: [emails] });
    // [what, the lists' filter, the phone's contacts then, the question, the answer, the form after
    // (null: closed), what was saved].
    const SAVES = [
      ['changed, shown in the lists', '', [asPhone('ola@third.example')], 'Your phone changed Ola Nordin since you began.\nSave yours over it?',
        'Cancel', ['Ola Nordin', 'Nordin Boats', '', 'ola@third.example'], []],
      ['changed, filtered out of the lists', 'Maj', [asPhone('ola@fourth.example'), MAJ], 'Your phone changed Ola Nordin since you began.\nSave yours over it?',
        'Cancel', ['Ola Nordin', 'Nordin Boats', '', 'ola@fourth.example'], []],
      ['deleted', '', [MAJ], 'Your phone deleted Ola Nordin since you began.\nSave it as a new contact?',
        'Cancel', ['Ola Nordin', 'Nordin Sails', '', 'ola@fourth.example'], []],
      ['deleted, saved as a new one', '', [MAJ], 'Your phone deleted Ola Nordin since you began.\nSave it as a new contact?',
        'Save', null, [{ id: '', name: 'Ola Nordin', company: 'Nordin Sails', phones: [], emails: ['ola@fourth.example'] }]],
    ];
    const daemonHas = async () => (await world.api('GET', '/api/contacts')).json.contacts.map((c) => c.id + ' ' + c.emails.join(',')).sort();
    const wrong = [];
    for (const [what, typed, contacts, question, answer, after, saved] of SAVES) {
      saves.length = 0;
      await page.locator('#ccompany').fill('Nordin Sails');
      await filter(typed);
      await world.stage.call('contacts', { device, contacts });
      await until(daemonHas, contacts.map((c) => c.id + ' ' + c.emails.join(',')).sort(), what + ': the phone\'s contacts in the daemon');
      // Shown in the lists: as the phone has it now.
      const ola = contacts.find((c) => c.id === OLA.id);
      const row = page.locator('#sidecontacts .crow', { hasText: ola ? ola.emails[0] : OLA.name });
      if (!typed) await row.waitFor({ state: ola ? 'visible' : 'detached' });
      await page.locator('#cform button[type="submit"]').click();
      const asked = page.locator('.backdrop .ask', { hasText: question.split('\n')[0] });
      await until(async () => (await asked.count()) > 0 || saves.length > 0, true, what + ': asked or saved');
      if (!(await asked.count())) {
        wrong.push(what + ': saved unasked ' + JSON.stringify(saves));
        break;
      }
      const text = (await asked.locator('h2, p').allTextContents()).join('\n');
      if (text !== question) wrong.push(what + ': asked ' + JSON.stringify(text));
      const first = await page.evaluate(() => document.activeElement.textContent);
      if (first !== 'Cancel') wrong.push(what + ': ' + first + ' is the default');
      if (what === 'changed, filtered out of the lists' || what === 'deleted') await shots(page, 'contact-save-' + what.replace(/\W+/g, '-'));
      await asked.getByRole('button', { name: answer }).click();
      if (after) await until(() => fields(page), after, what + ': the form');
      else await page.locator('#cform').waitFor({ state: 'hidden' });
      await until(() => saves.slice(), saved, what + ': saved');
      await filter('');
    }
    await world.stage.call('contacts', { device, contacts: [OLA] });
    assert.deepEqual(wrong, []);
  }, { viewport: { width: 1280, height: 760 } });
});
