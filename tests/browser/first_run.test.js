'use strict';
// The first run as a new user meets it: the login link, the Overview with nothing
// linked, "Link your phone" into the wizard, a code renewed in place while the "Can't
// scan?" fold is open, pairing with the stand-in phone, back to the Overview. Then every
// visible control of the page does something (or is not shown) with no request going
// to a missing route, a stopped daemon is said on the status line, and each screen fits
// from 320 px up in light and dark.

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { World, keyUrl, readQr, until } = require('./harness');

let world;

before(async () => {
  world = new World('first-run');
  await world.start();
});

after(async () => { if (world) await world.close(); });

const everyWidth = (page, label, ready) => world.everyWidth(page, label, ready);

test('first run: the Overview leads to the wizard, the code renews in place, the phone links', async () => {
  const context = await world.browser();
  await context.addInitScript(() => { window.velmoNewCodeMs = 1500; });
  await world.withPage(async (page) => {
    await page.setViewportSize({ width: 1280, height: 760 });
    await page.goto(keyUrl(world));
    await page.locator('#status').filter({ hasText: 'No phone linked yet' }).waitFor();
    await until(() => page.locator('#emptyMsg').textContent(), 'Link your phone to see your messages here.');
    await everyWidth(page, 'overview-empty', async (width) => {
      // In a narrow window the side list says it, in a wide one the Overview.
      const where = width <= 760 ? '#linkline' : '#emptyMsg';
      await until(() => page.locator(where + ' a').isVisible(), true, where + ' at ' + width);
    });

    await page.locator('#emptyMsg').getByRole('link', { name: 'Link your phone' }).click();
    await page.waitForURL(world.base + '/setup');
    await page.getByRole('heading', { name: 'Link your phone' }).waitFor();
    const typed = page.locator('code.typed');
    await typed.waitFor({ state: 'attached' });

    // Open the fold, put the focus on it and scroll: a new code changes none of it.
    await page.setViewportSize({ width: 390, height: 600 });
    await page.locator('summary').click();
    await page.evaluate(() => {
      document.querySelector('img.qr').dataset.mark = 'first';
      window.scrollTo(0, 300);
    });
    const before = await page.evaluate(() => [window.scrollY, document.activeElement.tagName]);
    assert.equal(before[1], 'SUMMARY');
    const first = await typed.textContent();
    await page.waitForFunction((t) => document.querySelector('code.typed').textContent !== t, first);
    const afterRenew = await page.evaluate(() => ({
      open: document.querySelector('details').open,
      same: document.querySelector('img.qr').dataset.mark === 'first',
      focus: document.activeElement.tagName,
      y: window.scrollY,
      when: document.querySelector('.renew').textContent,
    }));
    assert.deepEqual({ ...afterRenew, when: undefined },
      { open: true, same: true, focus: 'SUMMARY', y: before[0], when: undefined });
    assert.match(afterRenew.when, /^A new code comes at .+\.$/);
    await world.shot(page, 'wizard-renewed-fold-open');

    // Hold the code still, then pair with it. The wait is set and the code read in one
    // go, so exactly one more new code comes (the one already asked for or the timer's),
    // and the one after it is ten minutes away.
    const held = await page.evaluate(() => {
      window.velmoNewCodeMs = 600000;
      return document.querySelector('code.typed').textContent;
    });
    await page.waitForFunction((t) => document.querySelector('code.typed').textContent !== t, held);
    await page.evaluate(() => window.scrollTo(0, 0));
    await page.setViewportSize({ width: 1280, height: 900 });
    await page.waitForFunction(() => {
      const qr = document.querySelector('img.qr');
      return qr && qr.complete && qr.naturalWidth > 0;
    });
    await everyWidth(page, 'wizard-link');
    await page.locator('img.qr').scrollIntoViewIfNeeded(); // below the loopback warning
    const shot = await world.shot(page, 'wizard-qr');
    // Read before the phone links: the comparison that follows replaces the code.
    const shown = await typed.textContent();
    const phone = await world.stage.call('offer_pair', { text: readQr(shot), name: 'Test phone' });
    assert.equal(shown, phone.typed);

    await page.getByRole('heading', { name: 'Do the numbers match?' }).waitFor();
    // The digits are read out one by one.
    await page.getByRole('img', { name: phone.sas.split('').join(' ') }).waitFor();
    await everyWidth(page, 'wizard-compare');
    await page.getByRole('button', { name: 'Yes, they match' }).click();
    await page.getByRole('heading', { name: 'You’re all set' }).waitFor();
    await everyWidth(page, 'wizard-done');
    await page.getByRole('button', { name: 'Open my messages' }).click();
    await page.waitForURL(world.base + '/');
    await page.locator('#status').filter({ hasText: 'Test phone' }).waitFor();
    await until(() => page.locator('#emptyMsg').textContent(), 'Pick a conversation.');
    await until(() => page.locator('#linkline').count(), 0);
    await world.shot(page, 'overview-linked');
  });
  await context.addInitScript(() => { window.velmoNewCodeMs = 0; });
});

// What a click changed that a user could see: the text, the address, questions, the
// focus, and which toggles are pressed or open.
const SEEN = () => document.body.innerText + '|' + location.href + '|' + document.querySelectorAll('.backdrop').length +
  '|' + (document.activeElement && document.activeElement.id) + '|' +
  Array.from(document.querySelectorAll('[aria-pressed="true"], [aria-expanded="true"]')).map((n) => n.textContent).join(',');
const seen = (page) => page.evaluate(SEEN);
const changed = (page, was, opts) => page.waitForFunction(`(${SEEN})() !== ${JSON.stringify(was)}`, null, opts);

test('every visible control does something, none is dead, no request reaches a missing route', async () => {
  await world.withPage(async (page) => {
    const missing = [];
    page.on('response', (r) => { if (r.status() === 404) missing.push(r.url()); });
    // Each load starts from the list's default rules and mode, whatever an earlier press chose.
    await page.addInitScript(() => {
      localStorage.removeItem('velmo-list');
      localStorage.removeItem('velmo.mode');
    });
    await page.setViewportSize({ width: 1280, height: 760 });
    await page.goto(keyUrl(world));
    await page.locator('#status').filter({ hasText: 'Test phone' }).waitFor();

    for (const id of ['search', 'sortbtn', 'sact', 'new', 'chips', 'modebar']) {
      await until(() => page.locator('#' + id).isVisible(), true, id + ' is shown');
    }
    // Every control shown has a name.
    const nameless = await page.evaluate(() => Array.from(document.querySelectorAll('button, [role="button"], input, select'))
      .filter((n) => n.getClientRects().length && !(n.getAttribute('aria-label') || n.title ||
        n.textContent.trim() || (n.labels && n.labels.length)))
      .map((n) => n.outerHTML));
    assert.deepEqual(nameless, []);

    // The main menu: each entry shown opens something visible.
    await page.click('#menu');
    const entries = await page.locator('#menupop [data-go]:visible').evaluateAll((n) => n.map((x) => x.dataset.go));
    assert.ok(entries.length > 0);
    await page.keyboard.press('Escape');
    for (const go of entries) {
      await page.goto(keyUrl(world));
      await page.locator('#status').filter({ hasText: 'Test phone' }).waitFor();
      const was = await seen(page);
      await page.click('#menu');
      await page.click('#menupop [data-go="' + go + '"]');
      await changed(page, was);
      if (await page.locator('#settings').isVisible()) {
        const sec = await page.locator('#settings').getAttribute('data-sec');
        const text = await page.locator('#settings .pane > [data-sec="' + sec + '"]').innerText();
        assert.ok(text.trim().length > 0, 'settings section ' + sec + ' is not blank');
      }
      await world.shot(page, 'menu-' + go);
    }

    // The other controls of the frame, each from the About section (so that those
    // leading to the Overview change what is shown).
    await page.goto(keyUrl(world));
    await page.locator('#status').filter({ hasText: 'Test phone' }).waitFor();
    // Marks the frame's visible controls in document order; the count is the same on every load.
    const mark = () => page.evaluate(() => Array.from(document.querySelectorAll(
      '#app button, #app [role="button"], #app [role="tab"], #app a[href]'))
      // A toggle already pressed (the chip shown, the tab chosen) is left out: pressing it
      // again keeps it.
      .filter((n) => n.getClientRects().length && !n.closest('#menupop') && n.getAttribute('aria-pressed') !== 'true' &&
        n.getAttribute('aria-selected') !== 'true')
      .map((n, i) => { n.dataset.walk = String(i); return n.outerHTML.slice(0, 80); }));
    const count = (await mark()).length;
    assert.ok(count > 0);
    for (let i = 0; i < count; i++) {
      await page.goto(keyUrl(world));
      await page.locator('#status').filter({ hasText: 'Test phone' }).waitFor();
      const what = (await mark())[i];
      await page.click('#menu');
      await page.click('#menupop [data-go="about"]');
      const was = await seen(page);
      const control = page.locator('[data-walk="' + i + '"]');
      if (!(await control.isVisible())) continue;
      await control.click();
      await changed(page, was, { timeout: 5000 })
        .catch(() => assert.fail('the control does nothing: ' + what));
    }
    assert.deepEqual(missing, []);
  });
});

test('a stopped daemon is said on the status line, the Overview greys and disables its tiles, and all comes back with it', async () => {
  await world.withPage(async (page, watcher) => {
    await page.goto(keyUrl(world));
    await page.locator('#status').filter({ hasText: 'Test phone' }).waitFor();
    // The Overview's tiles and their controls: [greyed], [disabled], [dot classes] and the
    // tiles said disabled, each as read together.
    await page.getByRole('button', { name: 'Check for updates' }).waitFor();
    const looks = () => page.evaluate(() => [
      Array.from(document.querySelectorAll('#checks .chk')).map((t) => t.classList.contains('off')),
      Array.from(document.querySelectorAll('#checks .chk :is(button, input, select, textarea)')).map((c) => c.disabled),
      Array.from(document.querySelectorAll('#checks .chk .dot')).map((d) => d.className),
      document.querySelectorAll('#checks [aria-disabled="true"]').length]);
    const [tiles, controls, dots] = await looks();
    assert.ok(tiles.length >= 3 && controls.length > 0);
    assert.equal(tiles.some((off) => off), false);

    // Requests the page has in flight when the daemon stops, on any route, fail with it.
    await watcher.whileStopped(async () => {
      let stopped = false;
      try {
        const { code } = await world.stage.call('stop');
        stopped = true;
        assert.equal(code, 0);
        await page.locator('#status').filter({ hasText: 'Velmo Plus is not running. Start it with velmod start.' }).waitFor();
        await until(looks, [tiles.map(() => true), controls.map(() => true), dots.map(() => 'dot'), tiles.length],
          'every tile greyed, every control disabled, every dot plain');
        await world.shot(page, 'stopped');
      } finally {
        if (stopped) await world.stage.call('start');
      }
      await page.locator('#status').filter({ hasText: 'Test phone' }).waitFor();
    });
    await until(async () => (await looks()).slice(0, 2), [tiles, controls.map(() => false)], 'every tile and control back');
    await world.shot(page, 'started-again');
  });
});
