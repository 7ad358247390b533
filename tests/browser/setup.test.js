'use strict';
// The setup wizard: the management screen with a phone linked, and linking a phone by
// its QR code: the code is read back from the screenshot, the stand-in phone pairs with
// that offer, the six digits shown are those the phone shows, and confirming reaches
// the all-set screen.

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { World, keyUrl, readQr, until, untilMatch, pauseClock } = require('./harness');

let world;
// The daemon's own XDG folders: where the installer would put the menu entry and the
// sign-in link, empty until a test puts them there.
const xdg = fs.mkdtempSync(path.join(os.tmpdir(), 'velmod-xdg-'));
const MENU_ENTRY = path.join(xdg, 'data', 'applications', 'velmomessaging.desktop');
const UNIT = path.join(xdg, 'data', 'systemd', 'user', 'velmod.service');
const WANTS = path.join(xdg, 'config', 'systemd', 'user', 'default.target.wants', 'velmod.service');

before(async () => {
  world = new World('setup');
  await world.start(null, { XDG_DATA_HOME: path.join(xdg, 'data'), XDG_CONFIG_HOME: path.join(xdg, 'config'),
    XDG_DATA_DIRS: path.join(xdg, 'system') });
  await world.stage.call('seed', { name: "Ann's phone", messages: [{ from: '+15550001', body: 'Hello there' }] });
});

after(async () => {
  if (world) await world.close();
  fs.rmSync(xdg, { recursive: true, force: true });
});

test('with a phone linked, /setup opens on the management screen', async () => {
  await world.withPage(async (page) => {
    await page.goto(keyUrl(world, '/setup'));
    assert.equal(new URL(page.url()).pathname, '/setup');
    await page.getByRole('heading', { name: 'Velmo Plus' }).waitFor();
    assert.equal(await page.title(), 'Velmo Plus Setup');
    await until(() => page.locator('#steps li').count(), 0);
    await until(() => page.locator('.phone span').textContent(), "Ann's phone");
    await until(() => page.locator('.phone button').textContent(), 'Unlink');
    await world.shot(page, 'manage');

    // An in-page question, never the browser's: Esc answers no.
    await page.locator('.phone button').click();
    await page.getByText("Unlink Ann's phone? This computer will forget its messages. Your phone keeps everything.").waitFor();
    assert.equal(await page.evaluate(() => document.activeElement.textContent), 'Cancel');
    await world.shot(page, 'manage-unlink-question');
    await page.keyboard.press('Escape');
    await page.locator('.backdrop').waitFor({ state: 'detached' });
    assert.equal((await world.api('GET', '/api/state')).json.phones.length, 1);

    // While it is up Tab stays in it, a press on its text leaves the focus in it, and the
    // press that closes it (a double or triple click on its backdrop) reaches nothing behind
    // it.
    for (const [how, press] of [['a double click', (x, y) => page.mouse.dblclick(x, y)],
      ['a triple click', (x, y) => page.mouse.click(x, y, { clickCount: 3 })]]) {
      await page.locator('.phone button').click();
      await page.locator('.backdrop').waitFor();
      for (const key of ['Tab', 'Tab', 'Tab', 'Shift+Tab', 'Shift+Tab', 'Shift+Tab']) {
        await page.keyboard.press(key);
        assert.equal(await page.evaluate(() => !!document.activeElement.closest('.backdrop')), true, key + ' left the question');
      }
      await page.locator('.backdrop p').click();
      assert.equal(await page.evaluate(() => !!document.activeElement.closest('.backdrop')), true, 'a press on its text');
      // The left end of "Open my messages", beside the question's box.
      const b = await page.locator('button', { hasText: 'Open my messages' }).boundingBox();
      const x = b.x + 12;
      assert.equal(await page.evaluate(([px, py]) => document.elementFromPoint(px, py).className, [x, b.y + b.height / 2]), 'backdrop');
      await press(x, b.y + b.height / 2);
      await page.locator('.backdrop').waitFor({ state: 'detached' });
      assert.equal(new URL(page.url()).pathname, '/setup', how + ' opened the messages from behind the question');
    }
  });
});

test('/setup#first links a phone by its QR code', async () => {
  await world.withPage(async (page) => {
    // No new code comes while the test reads this one (first_run covers the renewal).
    await page.addInitScript(() => { window.velmoNewCodeMs = 600000; });
    // The key is taken on the main page, so that /setup#first is a fresh load: the
    // wizard reads the fragment when it starts.
    await page.goto(keyUrl(world));
    await page.goto(world.base + '/setup#first');
    await page.getByRole('heading', { name: 'Link your phone' }).waitFor();
    await page.waitForFunction(() => {
      const qr = document.querySelector('img.qr');
      return qr && qr.complete && qr.naturalWidth > 0;
    });
    assert.deepEqual(await page.locator('#steps li').evaluateAll((li) => li.map((x) => x.className)), ['now', '']);
    // The test daemon listens on loopback only: the page says so rather than "open".
    await untilMatch(() => page.locator('.portstate').textContent(), /^⚠ The phone port listens on 127\.0\.0\.1 only, this computer's own loopback address/);
    await page.locator('img.qr').scrollIntoViewIfNeeded(); // below the loopback warning
    const shot = await world.shot(page, 'link-qr');

    const text = readQr(shot);
    assert.ok(text.startsWith('velmolink:1:'), text);
    // Read before the phone links: the comparison that follows replaces the code.
    const shown = await page.locator('code.typed').textContent();
    const phone = await world.stage.call('offer_pair', { text, name: 'Test phone' });
    assert.equal(phone.port, world.daemon.phone_port);
    assert.equal(shown, phone.typed);

    await page.getByRole('heading', { name: 'Do the numbers match?' }).waitFor();
    await until(() => page.locator('.digits').textContent(), phone.sas);
    await page.getByText('Test phone is showing six numbers. They should be exactly these:').waitFor();
    await world.shot(page, 'link-compare');

    await page.getByRole('button', { name: 'Yes, they match' }).click();
    await page.getByRole('heading', { name: 'You’re all set' }).waitFor();
    await until(() => page.locator('p.ok').textContent(), 'Test phone is linked.');
    assert.deepEqual(await page.locator('#steps li').evaluateAll((li) => li.map((x) => x.className)), ['done', 'now']);
    await world.shot(page, 'link-done');
    assert.deepEqual(await world.stage.call('pair_result'), { ok: true, paired: true, error: null });

    // "Open my messages" goes to the main page, which knows both phones.
    await page.getByRole('button', { name: 'Open my messages' }).click();
    await page.waitForURL(world.base + '/');
    await page.locator('#status2').filter({ hasText: 'Also linked: Test phone (offline)' }).waitFor();
    await world.shot(page, 'main-page-after-setup');
  });
});

test('the linking code in sight at 1280×800 and 390 px; the all-set screen says only what this install does', async () => {
  await world.withPage(async (page) => {
    await page.goto(keyUrl(world));
    for (const scheme of ['light', 'dark']) {
      await page.emulateMedia({ colorScheme: scheme });
      for (const [width, height] of [[1280, 800], [390, 844]]) {
        await page.setViewportSize({ width, height });
        await page.goto(world.base + '/setup#first');
        await page.reload();
        await page.getByRole('heading', { name: 'Link your phone' }).waitFor();
        await page.waitForFunction(() => {
          const qr = document.querySelector('img.qr');
          return qr && qr.complete && qr.naturalWidth > 0;
        });
        const [scroll, inner, bottom] = await page.evaluate(() => [document.documentElement.scrollWidth,
          window.innerWidth, document.querySelector('img.qr').getBoundingClientRect().bottom]);
        assert.ok(scroll <= inner, width + ' px: ' + scroll + ' px wide');
        // In a wide window the whole code is above the fold, beside the steps.
        if (width === 1280) assert.ok(bottom <= height, 'the code ends at ' + bottom + ' px of ' + height);
        await world.shot(page, 'link-' + width + '-' + scheme);
      }
    }
    await page.emulateMedia({ colorScheme: 'light' });

    // Nothing installed (run from a build): neither line. Then the menu entry, then also
    // the service enabled at sign-in.
    const said = async (want, label) => {
      await page.goto(world.base + '/setup#done');
      await page.reload();
      await page.getByRole('heading', { name: 'You’re all set' }).waitFor();
      await until(() => page.locator('#stage p.dim').allTextContents(), want);
      await world.shot(page, 'done-' + label);
    };
    await page.setViewportSize({ width: 390, height: 844 });
    await said([], 'not-installed');
    fs.mkdirSync(path.dirname(MENU_ENTRY), { recursive: true });
    fs.writeFileSync(MENU_ENTRY, '[Desktop Entry]\n');
    await said(['You will find it in your applications menu.'], 'menu');
    fs.mkdirSync(path.dirname(UNIT), { recursive: true });
    fs.writeFileSync(UNIT, '[Unit]\n');
    fs.mkdirSync(path.dirname(WANTS), { recursive: true });
    fs.symlinkSync(UNIT, WANTS);
    await page.setViewportSize({ width: 1280, height: 800 });
    await said(['Velmo Plus starts by itself when you sign in. You will find it in your applications menu.'], 'installed');
    // A link left behind by a removed unit does not start anything.
    fs.rmSync(UNIT);
    await said(['You will find it in your applications menu.'], 'unit-removed');
  });
});

test('a new code due while a phone is at the comparison brings the comparison, and the phone links', async () => {
  await world.withPage(async (page) => {
    // Only the wizard's first read of the state is answered, and its clock stands still
    // once the code shows: the new code it asks for after 80 s is what finds the phone
    // at the comparison.
    const held = [];
    let reads = 0;
    const isState = (u) => u.pathname === '/api/state';
    let holding = true;
    await page.route(isState, (route) => (holding && ++reads > 1 ? held.push(route) : route.continue()));
    await page.clock.install();
    // The key as the cookie the main page would have left, so the wizard is the first page.
    await page.context().addCookies([{ name: 'velmod', value: world.daemon.token, domain: '127.0.0.1', path: '/' }]);
    await page.goto(world.base + '/setup#first');
    await page.getByRole('heading', { name: 'Link your phone' }).waitFor();
    await page.locator('code.typed').filter({ hasText: /./ }).waitFor({ state: 'attached' });
    await pauseClock(page, 1000);

    const { text } = (await world.api('GET', '/api/pair/qr.txt')).json;
    const phone = await world.stage.call('offer_pair', { text, name: 'Other phone' });
    for (;;) {
      const { pairing } = (await world.api('GET', '/api/state')).json;
      if (pairing.kind === 'confirm') break;
      assert.equal(pairing.kind, 'waiting');
    }
    await page.clock.fastForward(80000);
    await page.getByRole('heading', { name: 'Do the numbers match?' }).waitFor();
    await until(() => page.locator('.digits').textContent(), phone.sas);
    await world.shot(page, 'renewed-into-compare');

    await page.clock.resume();
    holding = false;
    for (const route of held) await route.continue();
    await page.unroute(isState);
    await page.getByRole('button', { name: 'Yes, they match' }).click();
    await page.getByRole('heading', { name: 'You’re all set' }).waitFor();
    assert.deepEqual(await world.stage.call('pair_result'), { ok: true, paired: true, error: null });
  });
});

// The wizard at the comparison with a stand-in phone (`yes`: its answer, null for one
// given later): the code the wizard showed, and the phone.
async function atComparison(page, name, yes) {
  await page.addInitScript(() => { window.velmoNewCodeMs = 600000; });
  // The key as the cookie the main page would have left: the wizard is the only page
  // loaded (leaving the main page at once could cut off its manifest's load).
  await page.context().addCookies([{ name: 'velmod', value: world.daemon.token, domain: '127.0.0.1', path: '/' }]);
  await page.goto(world.base + '/setup#first');
  await page.getByRole('heading', { name: 'Link your phone' }).waitFor();
  await page.locator('code.typed').filter({ hasText: /./ }).waitFor({ state: 'attached' });
  const typed = await page.locator('code.typed').textContent();
  const { text } = (await world.api('GET', '/api/pair/qr.txt')).json;
  const phone = await world.stage.call('offer_pair', { text, name, yes: yes === undefined ? true : yes });
  await page.getByRole('heading', { name: 'Do the numbers match?' }).waitFor();
  await until(() => page.locator('.digits').textContent(), phone.sas);
  return { typed, phone };
}

const isPath = (p) => (r) => new URL(r.url()).pathname === p;

test('after No the refused comparison never comes back: the next code request brings a fresh code', async () => {
  await world.withPage(async (page) => {
    const { typed } = await atComparison(page, 'Not my phone');
    const started = page.waitForResponse(isPath('/api/pair/start'));
    await page.getByRole('button', { name: 'No' }).click();
    const offer = await (await started).json();
    assert.equal(offer.kind, 'waiting');
    assert.notEqual(offer.typed, typed);
    // The wizard's first look at the pairing after the new code still finds it waiting.
    const looked = await page.waitForResponse(isPath('/api/state'));
    assert.equal((await looked.json()).pairing.kind, 'waiting');
    await page.getByRole('heading', { name: 'Link your phone' }).waitFor();
    await page.locator('code.typed').filter({ hasText: offer.typed }).waitFor({ state: 'attached' });
    await until(() => page.getByRole('heading', { name: 'Do the numbers match?' }).count(), 0);
    assert.deepEqual(await world.stage.call('pair_result'), { ok: true, paired: false, error: null });
    assert.equal((await world.api('GET', '/api/state')).json.pairing.typed, offer.typed);
  });
});

// The user's Yes linked nothing: the comparison had ended before it came, or the phone
// refused after it. Either way the wizard says so over a new code.
test('a Yes that links nothing says so, and a new code follows', async () => {
  const cases = [
    {
      name: 'ended before the Yes', // a `velmod pair` in a terminal interrupted while the digits show
      phoneSays: true,
      before: async () => assert.equal((await world.api('POST', '/api/pair/cancel')).status, 200),
      after: async () => {},
      said: 'The comparison had already ended, so nothing was linked. Try again with the new code.',
      shots: 'comparison-ended',
    },
    {
      name: 'the phone says no after the Yes',
      phoneSays: null,
      before: async () => {},
      after: async (page) => {
        await page.getByRole('heading', { name: 'Almost there…' }).waitFor();
        await world.stage.call('phone_answer', { yes: false });
      },
      said: 'The codes were not confirmed on both devices. Nothing was linked; try again with the new code.',
      shots: 'phone-refused',
    },
  ];
  for (const c of cases) {
    await world.withPage(async (page, watcher) => {
      watcher.allow('409', '/api/pair/confirm');
      const linked = (await world.api('GET', '/api/state')).json.phones.length;
      const { typed } = await atComparison(page, 'Slow phone', c.phoneSays);
      await c.before();
      await page.getByRole('button', { name: 'Yes, they match' }).click();
      await c.after(page);
      await page.getByText(c.said).waitFor();
      await page.getByRole('heading', { name: 'Link your phone' }).waitFor();
      await page.waitForFunction((old) => {
        const code = document.querySelector('code.typed');
        const qr = document.querySelector('img.qr');
        return code && code.textContent && code.textContent !== old && qr && qr.complete && qr.naturalWidth > 0;
      }, typed);
      assert.deepEqual(await world.stage.call('pair_result'), { ok: true, paired: false, error: null }, c.name);
      assert.equal((await world.api('GET', '/api/state')).json.pairing.kind, 'waiting', c.name);
      assert.equal((await world.api('GET', '/api/state')).json.phones.length, linked, c.name);
      await world.shot(page, c.shots);
      if (c.phoneSays) await world.everyWidth(page, c.shots);
    });
  }
});
