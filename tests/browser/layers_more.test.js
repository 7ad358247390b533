'use strict';
// The page's layers over one another and its menus: the call banner is behind a question; a
// notice that comes while the picture viewer is open is over it; the covers are named
// dialogs; Tab in an open menu or switcher stays in the page. A real daemon, the live
// stand-in phone, Chromium.

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { keyUrl, until, resizeTo } = require('./harness');
const {
  ANN, BOB, PIN, TYPED, OLA, LAYERS, startWorld, focusAt, middle, title, annMsg, bobRow, openAnn, menuPath, openViewer, shots,
} = require('./layers_common');

let world;
let device;

before(async () => { ({ world, device } = await startWorld('layers_more')); });
after(async () => { if (world) await world.close(); });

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
