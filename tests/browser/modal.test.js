'use strict';
// Questions, dialogs, the picture viewer and the covers hold the keyboard and the pointer:
// while one is open, Tab and Shift+Tab go round inside it, nothing behind it takes the
// focus, a key or a press, and a message typed in the box behind it is not sent; once it
// closes the focus is on something shown. And the forms keep what was typed when Esc leaves
// them: a half-typed new contact comes back with the next "+", as the new message and
// Remote access come back. A real daemon, the live stand-in phone, Chromium.

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { World, keyUrl, until } = require('./harness');

const ANN = '+15550711';
const BOB = '+15550712';
const PIN = '8642';
const TYPED = 'Typed before the question opened';
const PNG = 'iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==';
const now = Date.now();
const ann = (m) => Object.assign({ from: ANN, names: [[ANN, 'Ann Modal']], read: true }, m);

let world;
let device;
let home;  // the daemon's home folder, which the folder picker shows

before(async () => {
  home = fs.mkdtempSync(path.join(os.tmpdir(), 'velmod-home-'));
  fs.mkdirSync(path.join(home, 'Backups'));
  world = new World('modal');
  await world.start(null, { HOME: home, XDG_DOCUMENTS_DIR: '' });
  assert.equal((await world.api('POST', '/api/backup/auto', { on: false })).status, 200);
  ({ device } = await world.stage.call('seed', { name: "Ann's phone", stay: true, messages: [
    { from: BOB, body: 'Bob was here', ts: now - 7200000, read: true, names: [[BOB, 'Bob Modal']] },
    ann({ body: 'Mine, to edit', ts: now - 3600000, out: true }),
    ann({ body: 'A picture of the lake', ts: now - 1800000, att: 1, r: 701 }),
    ann({ body: 'The newest one', ts: now - 600000 }),
  ] }));
  await world.stage.call('media', { device, r: 701, parts: [{ mime: 'image/png', name: 'lake.png', data: PNG }] });
});

after(async () => {
  if (world) await world.close();
  if (home) fs.rmSync(home, { recursive: true, force: true });
});

const count = async (body) => (await world.stage.call('query', { sql: 'SELECT count(*) FROM messages WHERE body = ?', args: [body] })).rows[0][0];

// Where the focus is: inside the layer `sel`, on the composer behind it, and as a user names it.
function focusAt(sel) {
  const a = document.activeElement;
  const layer = [...document.querySelectorAll(sel)].pop();
  const shown = !!a && a !== document.body && a.getClientRects().length > 0 && !a.closest('[inert]');
  return {
    inside: !!layer && layer.contains(a),
    composer: !!a && (a.id === 'send' || a.id === 'text'),
    shown,
    name: !a || a === document.body ? 'the body' : a.tagName.toLowerCase() + (a.id ? '#' + a.id : '') + ' ' +
      (a.getAttribute('aria-label') || a.textContent.trim()).slice(0, 40),
  };
}

// Tab 20 times and Shift+Tab 20 times: the focus stays in the layer. Where it lands on the
// message box or Send behind it, Enter is pressed, as the user who found the fault did.
async function tabsStayIn(page, sel, what) {
  const out = [];
  for (const key of ['Tab', 'Shift+Tab']) {
    for (let i = 1; i <= 20; i++) {
      await page.keyboard.press(key);
      const at = await page.evaluate(focusAt, sel);
      if (!at.inside) out.push(key + ' ' + i + ': ' + at.name);
      if (at.composer) await page.keyboard.press('Enter');
    }
  }
  assert.deepEqual(out, [], what + ': the focus left it');
}

// The middle of what `locator` shows, for a press made there with the pointer.
async function middle(locator) {
  const b = await locator.boundingBox();
  return [b.x + b.width / 2, b.y + b.height / 2];
}

const title = (page) => page.locator('#chat #title');
const annMsg = (page, text) => page.locator('#msgs .m', { hasText: text });

async function openAnn(page) {
  if (await title(page).isVisible() && (await title(page).textContent()) === 'Ann Modal') return;
  await page.locator('#threads .t', { hasText: 'Ann Modal' }).click();
  await page.locator('#chat #title', { hasText: 'Ann Modal' }).waitFor();
  await annMsg(page, 'The newest one').waitFor();
}

async function menuPath(page, opener, labels) {
  await opener.click({ button: 'right', position: { x: 5, y: 12 } });
  for (const label of labels) await page.locator('.rowmenu .mi', { hasText: label }).first().click();
}

// Screenshots of what is open at 390 and 1280 px, light and dark.
async function shots(page, label) {
  for (const scheme of ['light', 'dark']) {
    await page.emulateMedia({ colorScheme: scheme });
    for (const width of [390, 1280]) {
      await page.setViewportSize({ width, height: 760 });
      await world.shot(page, label + '-' + width + '-' + scheme);
    }
  }
  await page.emulateMedia({ colorScheme: 'light' });
  await page.setViewportSize({ width: 1280, height: 760 });
}

// [what, how it opens, the layer, where a press with the pointer behind it lands, whether
// that press closes it (a press on a question's backdrop answers Cancel), how it is closed
// otherwise]. Each opens in Ann's conversation, with TYPED in the message box.
const KINDS = [
  ['a red question ("Move to trash…")', (page) => menuPath(page, annMsg(page, 'The newest one'), ['Move to trash…']),
    '.backdrop', 'send', true],
  ['a question ("Ring … from your phone?")', (page) => page.locator('#chatbar button[aria-label="Call"]').click(),
    '.backdrop', 'send', true],
  ['a notice (Manage › Details)', (page) => menuPath(page, annMsg(page, 'The newest one'), ['Manage', 'Details']),
    '.backdrop', 'row', true],
  ['a question with a text box ("Edit message")', (page) => menuPath(page, annMsg(page, 'Mine, to edit'), ['Edit…']),
    '.backdrop', 'send', true],
  ['a question with a date ("Send later")', (page) => page.locator('button[aria-label="Send later"]').click(),
    '.backdrop', 'row', true],
  ['the keyboard shortcuts', async (page) => {
    await annMsg(page, 'The newest one').focus();
    await page.keyboard.press('?');
  }, '.backdrop', 'send', true],
  ['the picture viewer', async (page) => {
    const pic = page.locator('#msgs img.pic');
    await page.waitForFunction(() => [...document.querySelectorAll('#msgs img.pic')].some((i) => i.complete && i.naturalWidth === 1));
    await pic.first().click();
  }, '.viewer', 'row', true],
  ['the page-lock cover over an open question', async (page) => {
    await menuPath(page, annMsg(page, 'The newest one'), ['Move to trash…']);
    await page.locator('.backdrop').waitFor();
    assert.equal((await world.api('POST', '/api/uilock/lock', {})).status, 200);
    await page.locator('#uilock').waitFor();
    await page.waitForFunction(() => document.activeElement.id === 'uipin');
  }, '#uilock', 'send', false, async (page) => {
    await page.fill('#uipin', PIN);
    await page.press('#uipin', 'Enter');
    await page.locator('#uilock').waitFor({ state: 'hidden' });
    // The question it covered has the focus back, and keeps Tab to itself again.
    await until(() => page.evaluate(() => document.activeElement.textContent), 'Cancel', 'the focus after the unlock');
    await tabsStayIn(page, '.backdrop', 'the question after the unlock');
    await page.keyboard.press('Escape');
  }],
];

test('a question, a dialog, the picture viewer or a cover holds the focus; nothing behind it takes a key or a press', async () => {
  assert.equal((await world.api('POST', '/api/uilock/config', { pin: PIN })).status, 200);
  try {
    await world.withPage(async (page) => {
      const sends = [];
      page.on('request', (r) => { if (r.method() === 'POST' && new URL(r.url()).pathname === '/api/send') sends.push(r.postData()); });
      await page.goto(keyUrl(world));
      await openAnn(page);
      await page.locator('#text').fill(TYPED);
      const row = page.locator('#threads .t', { hasText: 'Bob Modal' });
      let n = 0;
      for (const [what, open, sel, spot, pressCloses, close] of KINDS) {
        n += 1;
        await openAnn(page);
        await open(page);
        const layer = page.locator(sel).last();
        await layer.waitFor();
        await shots(page, 'layer-' + n);

        await tabsStayIn(page, sel, what);
        // Keys that act on the page behind: the next conversation, the search box, find.
        for (const key of ['Alt+ArrowDown', 'Control+k', 'Control+f']) {
          await page.keyboard.press(key);
          assert.ok((await page.evaluate(focusAt, sel)).inside, what + ': ' + key + ' took the focus out');
        }
        assert.equal(await title(page).textContent(), 'Ann Modal', what + ': a key behind it opened another conversation');
        assert.equal(await page.locator('#findbar').isVisible().catch(() => false), false, what + ': Ctrl+F opened the find bar behind it');

        // A press on Send or on Bob's row, where they are under the layer.
        const [x, y] = await middle(spot === 'send' ? page.locator('#send') : row);
        await page.mouse.click(x, y);
        if (!pressCloses) {
          await layer.waitFor();
          assert.ok((await page.evaluate(focusAt, sel)).inside, what + ': the press took the focus out');
          const [rx, ry] = await middle(row);
          await page.mouse.click(rx, ry);
          await layer.waitFor();
          await close(page);
        }
        await page.waitForFunction((s) => !document.querySelector(s + ':not([hidden])'), sel);
        await until(() => page.locator('.backdrop, .viewer').count(), 0, what + ': still open');
        assert.equal(await title(page).textContent(), 'Ann Modal', what + ': the press behind it opened another conversation');
        const at = await page.evaluate(focusAt, sel);
        assert.ok(at.shown, what + ': once closed the focus is on ' + at.name);
        assert.deepEqual(sends, [], what + ': a message was sent from behind it');
        assert.equal(await page.locator('#text').inputValue(), TYPED, what + ': the message box lost its text');
      }

      // The text was never sent: sent now, it is stored once.
      await page.locator('#text').focus();
      await page.keyboard.press('Enter');
      await until(() => count(TYPED), 1, 'the message sent on purpose');
      assert.equal(sends.length, 1);
    }, { viewport: { width: 1280, height: 760 } });
  } finally {
    if ((await world.api('GET', '/api/state')).json.uilocked) await world.api('POST', '/api/uilock/unlock', { pin: PIN });
    await world.api('POST', '/api/uilock/config', { clear_pin: true });
  }
});

test('the folder picker holds the focus over the Overview', async () => {
  await world.withPage(async (page) => {
    await page.goto(keyUrl(world));
    const folder = page.locator('#checks [data-key="backup"]').getByRole('combobox', { name: 'Backup folder' });
    await until(() => folder.locator('option').allTextContents(), ['This computer (Velmo folder)', 'Choose a folder…']);
    await folder.selectOption({ label: 'Choose a folder…' });
    const picker = page.locator('.backdrop');
    await picker.locator('.fslist .fsitem').first().waitFor();
    await shots(page, 'folder-picker');
    await tabsStayIn(page, '.backdrop', 'the folder picker');
    const [x, y] = await middle(page.locator('#threads .t', { hasText: 'Bob Modal' }));
    await page.mouse.click(x, y);
    await picker.waitFor({ state: 'detached' });
    await until(() => page.locator('#empty').isVisible(), true, 'the press behind it opened a conversation');
    const at = await page.evaluate(focusAt, '.backdrop');
    assert.ok(at.shown, 'once closed the focus is on ' + at.name);
  }, { viewport: { width: 1280, height: 760 } });
});

test('the phone-code cover holds the focus', async () => {
  assert.equal((await world.api('POST', '/api/mfa/set', { on: true })).status, 200);
  try {
    await world.withPage(async (page) => {
      await page.goto(keyUrl(world));
      await page.locator('#mfa').waitFor();
      await page.waitForFunction(() => document.activeElement.id === 'mfacode');
      await tabsStayIn(page, '#mfa', 'the phone-code cover');
      await page.keyboard.press('?');
      await until(() => page.locator('.backdrop').count(), 0, 'the shortcuts opened over the cover');
      const { code } = await world.stage.call('code', { device });
      await page.fill('#mfacode', code);
      await page.press('#mfacode', 'Enter');
      await page.locator('#mfa').waitFor({ state: 'hidden' });
      await page.locator('#threads .t').first().waitFor();
    });
  } finally {
    assert.equal((await world.api('POST', '/api/mfa/set', { on: false })).status, 200);
  }
});

// The contact form and the forms that share its rule for Esc. [what, how it opens again, the
// fields and what is typed into them, what is done before Esc]. Ola has no number: a press
// on her row opens her form.
const ola = (page) => page.locator('#sidecontacts .crow', { hasText: 'Ola Nordin' }).click();
const FORMS = [
  ['a new contact', (page) => page.locator('#sidecnew').click(),
    [['#cname', 'Rosa Marquez'], ['#ccompany', ''], ['#cphones', '+1 555 0101, +1 555 0102'], ['#cemails', 'rosa.marq']]],
  ["a new contact, another contact's form opened meanwhile", (page) => page.locator('#sidecnew').click(),
    [['#cname', 'Sam Ortiz'], ['#ccompany', 'Ortiz Tiles'], ['#cphones', ''], ['#cemails', '']], async (page) => {
      await ola(page);
      await until(() => page.locator('#cname').inputValue(), 'Ola Nordin');
    }],
  ["a contact's unsaved change", ola, [['#ccompany', 'Nordin Boats']]],
  ['the new message', (page) => page.keyboard.press('Alt+n'), [['#newtext', 'Half a new message']]],
  ['Remote access', async (page) => {
    await page.locator('#menu').click();
    await page.locator('#menupop [data-go="plus"]').click();
  }, [['#plusbox input[aria-label="host:port"]', 'relay.example:44']]],
];

test('Esc leaves a half-typed form as it is: the next "+" shows the new contact again, as other forms do', async () => {
  await world.stage.call('contacts', { device, contacts: [
    { id: 'k1', name: 'Ola Nordin', company: '', phones: [], emails: ['ola@example.org'], starred: false, rows: 2 },
  ] });
  await world.withPage(async (page) => {
    await page.addInitScript(() => localStorage.setItem('velmo.mode', 'contacts'));
    await page.goto(keyUrl(world));
    await page.locator('#sidecontacts .crow', { hasText: 'Ola Nordin' }).waitFor();
    for (const [what, open, fields, between] of FORMS) {
      await open(page);
      for (const [sel, text] of fields) await page.locator(sel).fill(text);
      if (between) await between(page);
      // Esc closes a strip of the typing help first, where one is open; then it goes back.
      for (let i = 0; i < 3 && !(await page.locator('#empty').isVisible()); i++) await page.keyboard.press('Escape');
      await until(() => page.locator('#empty').isVisible(), true, what + ': Esc went back to the Overview');
      await open(page);
      for (const [sel, text] of fields) await until(() => page.locator(sel).inputValue(), text, what + ': ' + sel);
      if (what === 'a new contact') await shots(page, 'contact-kept');
    }
    // Cancel throws a new contact away: the next "+" is empty.
    await page.locator('#sidecnew').click();
    await until(() => page.locator('#cname').inputValue(), 'Sam Ortiz');
    await page.locator('#ccancel').click();
    await page.locator('#cform').waitFor({ state: 'hidden' });
    await page.locator('#sidecnew').click();
    await page.locator('#cform').waitFor();
    assert.deepEqual(await Promise.all(['#cname', '#ccompany', '#cphones', '#cemails'].map((s) => page.locator(s).inputValue())),
      ['', '', '', '']);
  }, { viewport: { width: 1280, height: 760 } });
});
