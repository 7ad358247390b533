'use strict';
// Where the focus is and whether it can be seen: after an item of a menu is chosen by
// keyboard the focus is on what opened the menu, or on what the item acted on, never on
// the page's body; a focused link's ring reads at 3:1 against the bubble behind it, in
// the user's own bubbles and in the others', light and dark; a Typing help or Spelling
// radio keeps the focus when the page is drawn again for a new text. A real daemon, the
// live stand-in phone, Chromium.

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { World, keyUrl, until } = require('./harness');

const ANN = '+15550611';
const BOB = '+15550612';
const IN_TEXT = 'Look at https://example.org/in when you can';
const OWN_TEXT = 'Mine is https://example.net/own for now';
let world;
let phone;

before(async () => {
  world = new World('focus');
  await world.start();
  phone = await world.stage.call('seed', { name: "Ann's phone", stay: true, messages: [
    { from: BOB, body: 'Bob was here', ts: Date.now() - 7200000, read: true, names: [[BOB, 'Bob Focus']] },
    { from: ANN, body: IN_TEXT, ts: Date.now() - 3600000, read: true, names: [[ANN, 'Ann Focus']] },
    { from: ANN, body: OWN_TEXT, ts: Date.now() - 3500000, read: true, out: true },
  ] });
  const context = await world.browser();
  await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: world.base });
});

after(async () => { if (world) await world.close(); });

async function openAnn(page) {
  await page.goto(keyUrl(world));
  await page.locator('#threads .t', { hasText: 'Ann Focus' }).click();
  await page.locator('#msgs .m', { hasText: OWN_TEXT }).waitFor();
}

// What has the focus, as a user would name it.
function focusName() {
  const a = document.activeElement;
  if (a.classList.contains('t')) return 'row ' + a.querySelector('.name').textContent;
  if (a.classList.contains('m')) return 'message ' + a.querySelector('.body').textContent;
  return (a.getAttribute('role') || a.tagName.toLowerCase()) + ' ' + (a.getAttribute('aria-label') || a.textContent.trim());
}

// ↓ through the open menu to the item labelled `label` (opening the sub-menus named on
// the way), then Enter.
async function choose(page, path) {
  for (const label of path) {
    for (let i = 0; i < 30; i++) {
      const at = await page.evaluate(() => document.activeElement.textContent);
      if (at === label) break;
      await page.keyboard.press('ArrowDown');
    }
    assert.equal(await page.evaluate(() => document.activeElement.textContent), label);
    await page.keyboard.press('Enter');
  }
}

const inMsg = (page) => page.locator('#msgs .m.in', { hasText: IN_TEXT });
// A right click on the message beside its text (on its link the link would be what opened the menu).
const besideText = { button: 'right', position: { x: 5, y: 15 } };

// [what, how the menu is opened, the items chosen, the state the choice leads to, where the focus must be]
const CHOICES = [
  ['"⋯ More" → Pin to top', async (page) => {
    await page.getByRole('button', { name: 'More' }).focus();
    await page.keyboard.press('Enter');
  }, ['Pin to top'], (page) => page.locator('#threads .hdr', { hasText: 'Pinned' }).waitFor(), 'button More'],
  ["a row's Shift+F10 → Mark as unread", async (page) => {
    await page.locator('#threads .t', { hasText: 'Bob Focus' }).focus();
    await page.keyboard.press('Shift+F10');
  }, ['Mark as unread'], (page) => page.locator('#threads .t.unread', { hasText: 'Bob Focus' }).waitFor(), 'row Bob Focus'],
  ['the message menu → Copy', (page) => inMsg(page).click(besideText), ['Copy'],
    async (page) => assert.equal(await page.evaluate(() => navigator.clipboard.readText()), IN_TEXT), 'message ' + IN_TEXT],
  ['the message menu → Manage › Star', (page) => inMsg(page).click(besideText), ['Manage ›', 'Star'],
    (page) => page.locator('#msgs .m.starred', { hasText: IN_TEXT }).waitFor(), 'message ' + IN_TEXT],
  ['a link\'s Shift+F10 → Copy', async (page) => {
    await page.getByRole('link', { name: 'https://example.net/own' }).focus();
    await page.keyboard.press('Shift+F10');
  }, ['Copy'], async (page) => assert.equal(await page.evaluate(() => navigator.clipboard.readText()), OWN_TEXT),
  'link https://example.net/own'],
  ['"Move to trash…", then Esc on its question', (page) => inMsg(page).click(besideText), ['Move to trash…'],
    async (page) => {
      await page.locator('.ask').waitFor();
      await page.keyboard.press('Escape');
      await page.locator('.ask').waitFor({ state: 'detached' });
    }, 'message ' + IN_TEXT],
];

test('after a menu item chosen by keyboard the focus is on what opened the menu or what the item acted on', async () => {
  await world.withPage(async (page) => {
    await openAnn(page);
    for (const [what, open, path, done, want] of CHOICES) {
      await open(page);
      await page.locator('.rowmenu').waitFor();
      await choose(page, path);
      await page.locator('.rowmenu').waitFor({ state: 'detached' });
      await done(page);
      await until(() => page.evaluate(focusName), want, what);
    }
    await world.shot(page, 'focus-after-menus');
  }, { viewport: { width: 1280, height: 760 } });
});

// The focused element's ring against the bubble or banner behind it, by the WCAG contrast formula.
function ringContrast() {
  const a = document.activeElement;
  const st = getComputedStyle(a);
  const canvas = document.createElement('canvas');
  canvas.width = canvas.height = 1;
  const cx = canvas.getContext('2d', { willReadFrequently: true });
  const rgb = (css) => {
    cx.clearRect(0, 0, 1, 1);
    cx.fillStyle = css;
    cx.fillRect(0, 0, 1, 1);
    return Array.from(cx.getImageData(0, 0, 1, 1).data.slice(0, 3));
  };
  const lum = (c) => {
    const [r, g, b] = c.map((v) => {
      const s = v / 255;
      return s <= 0.03928 ? s / 12.92 : ((s + 0.055) / 1.055) ** 2.4;
    });
    return 0.2126 * r + 0.7152 * g + 0.0722 * b;
  };
  const [x, y] = [lum(rgb(st.outlineColor)), lum(rgb(getComputedStyle(a.closest('.m, #callbar')).backgroundColor))];
  return { visible: a.matches(':focus-visible') && st.outlineStyle !== 'none' && parseFloat(st.outlineWidth) >= 2,
    ratio: Math.round(((Math.max(x, y) + 0.05) / (Math.min(x, y) + 0.05)) * 100) / 100 };
}

test("a focused link's ring reads at 3:1 against its bubble, own and incoming, light and dark", async () => {
  await world.withPage(async (page) => {
    await openAnn(page);
    for (const scheme of ['light', 'dark']) {
      await page.emulateMedia({ colorScheme: scheme });
      for (const width of [390, 1280]) {
        await page.setViewportSize({ width, height: 760 });
        if (!(await page.locator('#msgs').isVisible())) await page.locator('#threads .t', { hasText: 'Ann Focus' }).click();
        for (const [kind, name] of [['own', 'https://example.net/own'], ['incoming', 'https://example.org/in']]) {
          // Reached by Tab from the link before it, as a keyboard user reaches it.
          const links = page.locator('#msgs a.rich');
          await links.first().focus();
          for (let i = 0; i < 5 && await page.evaluate(() => document.activeElement.textContent) !== name; i++) {
            await page.keyboard.press(kind === 'own' ? 'Tab' : 'Shift+Tab');
          }
          assert.equal(await page.evaluate(() => document.activeElement.textContent), name);
          const ring = await page.evaluate(ringContrast);
          assert.ok(ring.visible, kind + ', ' + scheme + ': a ring is drawn');
          assert.ok(ring.ratio >= 3, kind + ', ' + scheme + ': the ring reads at ' + ring.ratio + ':1');
          await world.shot(page, 'ring-' + kind + '-' + width + '-' + scheme);
        }
      }
    }
  }, { viewport: { width: 1280, height: 760 } });
});

test("the call banner's buttons show a ring at 3:1 against the banner, ringing and on a call, light and dark", async () => {
  await world.withPage(async (page) => {
    await openAnn(page);
    await page.emulateMedia({ reducedMotion: 'reduce' });
    const bar = page.locator('#callbar');
    try {
      for (const [state, text, name] of [['ringing', 'Ann Focus is calling', 'Answer'], ['dialing', 'Calling Ann Focus', 'Hang up']]) {
        await world.stage.call('push', { device: phone.device, kind: 'callstate', data: { s: state, name: 'Ann Focus', number: ANN } });
        await bar.filter({ hasText: text }).waitFor();
        for (const scheme of ['light', 'dark']) {
          await page.emulateMedia({ colorScheme: scheme });
          await page.locator('#text').focus();
          await page.keyboard.press('Shift+Tab');
          await bar.getByRole('button', { name }).focus();
          const ring = await page.evaluate(ringContrast);
          assert.ok(ring.visible, state + ', ' + scheme + ': a ring is drawn');
          assert.ok(ring.ratio >= 3, state + ', ' + scheme + ': the ring reads at ' + ring.ratio + ':1');
          await world.shot(page, 'ring-call-' + state + '-' + scheme);
        }
      }
    } finally {
      await world.stage.call('push', { device: phone.device, kind: 'callstate', data: { s: 'idle' } });
    }
    await bar.waitFor({ state: 'hidden' });
  }, { viewport: { width: 1280, height: 760 } });
});

test('a Typing help or Spelling radio keeps the focus when texts arrive after a change', async () => {
  await world.withPage(async (page) => {
    await page.goto(keyUrl(world));
    await page.locator('#threads .t').first().waitFor();
    await page.click('#menu');
    await page.click('#menupop [data-go="notes"]');
    const before = [(await world.api('GET', '/api/typing/level')).json, (await world.api('GET', '/api/typing/region')).json];
    try {
      let n = 0;
      for (const [group, route] of [['Typing help', '/api/typing/level'], ['Spelling', '/api/typing/region']]) {
        const radios = page.getByRole('radiogroup', { name: group }).getByRole('radio');
        await radios.first().waitFor();
        // The chosen one takes the focus; ↓ chooses the next, twice.
        const at = await radios.evaluateAll((rs) => rs.findIndex((r) => r.checked));
        await radios.nth(at).focus();
        for (const step of [1, 2]) {
          await page.keyboard.press('ArrowDown');
          const want = await radios.evaluateAll((rs, k) => rs[k].value, (at + step) % await radios.count());
          const key = route.endsWith('level') ? 'level' : 'region';
          for (let i = 0; i < 50 && (await world.api('GET', route)).json[key] !== want; i++) await new Promise((r) => setTimeout(r, 100));
          // Two texts arrive, each one a refresh that draws the card again from the routes.
          for (let k = 0; k < 2; k++) {
            n += 1;
            const drawn = page.waitForResponse((r) => r.url().endsWith(route));
            await world.stage.call('send', { device: phone.device, messages: [{ from: ANN, body: 'Text number ' + n }] });
            await drawn;
          }
          const held = await radios.evaluateAll((rs) => rs.map((r) => [r.value, r.checked, r === document.activeElement]));
          assert.deepEqual(held.filter((h) => h[1] || h[2]), [[want, true, true]],
            group + ' after ' + step + ' change(s); the focus on ' + await page.evaluate(focusName));
        }
        await world.shot(page, 'radio-kept-' + group.replace(/\W+/g, '-').toLowerCase());
      }
    } finally {
      await world.api('POST', '/api/typing/level', { level: before[0].level });
      await world.api('POST', '/api/typing/region', { region: before[1].region });
    }
  }, { viewport: { width: 1280, height: 760 } });
});
