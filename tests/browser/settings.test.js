'use strict';
// The settings, section by section, against a real daemon and the stand-in phone:
// appearance that persists, the phones (unlink asks, a second phone links through the
// pairing box), notifications, the typing help and the links' programs, the page lock,
// the dead-man days and the resync question, the phone code, the key seal (its recovery
// code once, a wrong passphrase refused, the right one taking it off), and About's removal
// questions with the uninstall recorded by stand-in system tools on the daemon's PATH.

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { World, keyUrl, readQr, until, untilMatch } = require('./harness');

const ANN = '+15550001';
const PASS = 'correct horse battery';
let world;
let folder;  // the stand-in system tools, and the HOME the daemon is given
let ann;

before(async () => {
  folder = fs.mkdtempSync(path.join(os.tmpdir(), 'velmod-tools-'));
  // systemd-run records what it was asked to run, and runs nothing.
  const tool = path.join(folder, 'systemd-run');
  fs.writeFileSync(tool, '#!/bin/sh\nprintf "%s\\n" "$*" >> "' + path.join(folder, 'ran') + '"\n');
  fs.chmodSync(tool, 0o755);
  world = new World('settings');
  await world.start(null, { PATH: folder + ':/usr/bin:/bin', HOME: folder, XDG_DATA_HOME: path.join(folder, 'share') });
  ann = (await world.stage.call('seed', { name: "Ann's phone", messages: [
    { from: ANN, body: 'Hello there', names: [[ANN, 'Ann Smith']] },
    { from: ANN, body: 'Restored long ago', ts: Date.now() - 86400000 * 400, read: true },
  ] })).device;
});

after(async () => {
  if (world) await world.close();
  fs.rmSync(folder, { recursive: true, force: true });
});

async function section(page, go) {
  await page.click('#menu');
  await page.click('#menupop [data-go="' + go + '"]');
  await page.locator('#settings').waitFor();
}

async function open(page, go) {
  await page.setViewportSize({ width: 1280, height: 900 });
  await page.goto(keyUrl(world));
  await page.locator('#status').filter({ hasText: "Ann's phone" }).waitFor();
  if (go) await section(page, go);
}

// Light and dark at 760 and 761 px, checked for sideways scroll.
async function shots(page, label) {
  for (const scheme of ['light', 'dark']) {
    await page.emulateMedia({ colorScheme: scheme });
    for (const width of [760, 761]) {
      await page.setViewportSize({ width, height: 900 });
      const [scroll, inner] = await page.evaluate(() => [document.documentElement.scrollWidth, window.innerWidth]);
      assert.ok(scroll <= inner, label + ' at ' + width + ' px, ' + scheme + ': ' + scroll + ' px wide');
      await world.shot(page, label + '-' + width + '-' + scheme);
    }
  }
  await page.emulateMedia({ colorScheme: 'light' });
  await page.setViewportSize({ width: 1280, height: 900 });
}

const dialog = (page) => page.getByRole('dialog');
const ran = () => {
  const file = path.join(folder, 'ran');
  return fs.existsSync(file) ? fs.readFileSync(file, 'utf8').split('\n').filter((l) => l) : [];
};

test('appearance: theme and size persist, applied at once', async () => {
  await world.withPage(async (page) => {
    await page.goto(keyUrl(world));
    await page.evaluate(() => localStorage.clear());
    await open(page, 'look');
    const box = page.locator('#lookbox');
    await until(() => box.locator('[aria-pressed="true"]').allTextContents(), ['Match this computer', 'Normal']);
    await shots(page, 'look');
    await box.getByRole('button', { name: 'Dark' }).click();
    await box.getByRole('button', { name: 'Larger' }).click();
    await until(() => page.locator('html').getAttribute('data-theme'), 'dark');
    await until(() => page.locator('html').getAttribute('data-size'), 'large');
    await until(() => box.locator('[aria-pressed="true"]').allTextContents(), ['Dark', 'Larger']);
  });
  await world.withPage(async (page) => {
    await open(page, 'look');
    // A new page of the same browser: the choices stayed.
    await until(() => page.locator('html').getAttribute('data-theme'), 'dark');
    await until(() => page.locator('html').getAttribute('data-size'), 'large');
    await until(() => page.locator('#lookbox [aria-pressed="true"]').allTextContents(), ['Dark', 'Larger']);
    await world.shot(page, 'look-dark-larger');
    await page.locator('#lookbox').getByRole('button', { name: 'Match this computer' }).click();
    await page.locator('#lookbox').getByRole('button', { name: 'Normal' }).click();
    await until(() => page.locator('html').getAttribute('data-theme'), null);
    await until(() => page.locator('html').getAttribute('data-size'), 'normal');
    assert.equal(await page.evaluate(() => localStorage.getItem('velmo-theme')), 'system');
  });
});

test('phones: unlink asks; a second phone links through the pairing box', async () => {
  await world.withPage(async (page) => {
    await open(page, 'phones');
    const phones = page.locator('#phones');
    await phones.getByText("Ann's phone").waitFor();
    await shots(page, 'phones');
    await phones.getByRole('button', { name: 'Unlink and erase this copy' }).click();
    await dialog(page).getByText("Unlink Ann's phone? The messages copied to this computer will be erased. Your phone keeps everything.").waitFor();
    assert.equal(await page.evaluate(() => document.activeElement.textContent), 'Cancel');
    await dialog(page).getByRole('button', { name: 'Cancel' }).click();
    assert.equal((await world.api('GET', '/api/state')).json.phones.length, 1);

    const box = page.locator('#pairbox');
    await box.getByRole('button', { name: 'Link another phone' }).click();
    await box.getByRole('heading', { name: 'Scan this with your phone' }).waitFor();
    const qr = box.getByRole('img', { name: 'Pairing code' });
    await page.waitForFunction(() => {
      const img = document.querySelector('#pairbox img');
      return img && img.complete && img.naturalWidth > 0;
    });
    const offer = (await world.api('GET', '/api/state')).json.pairing;
    await until(() => box.locator('.typedcode').textContent(), offer.typed);
    await shots(page, 'pair-waiting');
    const shot = await world.shot(page, 'pair-qr');
    assert.ok(await qr.isVisible());
    const phone = await world.stage.call('offer_pair', { text: readQr(shot), name: 'Test phone' });
    await box.getByRole('heading', { name: 'Do the numbers match?' }).waitFor();
    await until(() => box.getByText('Test phone should show the same six digits:').isVisible(), true);
    await until(() => box.locator('.typedcode').textContent(), phone.sas);
    await world.shot(page, 'pair-confirm');
    await box.getByRole('button', { name: 'They match' }).click();
    await box.getByText('Linked to Test phone.').waitFor();
    assert.deepEqual(await world.stage.call('pair_result'), { ok: true, paired: true, error: null });
    // The cards are drawn from the next state read, which can come after the box's answer.
    await phones.locator('.phonecard b', { hasText: 'Test phone' }).waitFor();
    await until(() => phones.locator('.phonecard b').allTextContents(), ["Ann's phone", 'Test phone']);
    await until(() => box.getByRole('button', { name: 'Link another phone' }).isVisible(), true);

    // Unlinking the new phone, on yes. Its card says the unlink is under way until the
    // answer (held back here, as a long erase of a large copy keeps it), its button held.
    let unlinking = null;
    await page.route('**/api/unlink', (route) => { unlinking = route; });
    await phones.locator('.phonecard', { hasText: 'Test phone' }).getByRole('button').click();
    await dialog(page).getByRole('button', { name: 'Unlink' }).click();
    const working = phones.locator('.phonecard', { hasText: 'Test phone' });
    await working.getByRole('button', { name: 'Unlinking and erasing this copy…' }).waitFor();
    assert.equal(await working.getAttribute('aria-busy'), 'true');
    assert.equal(await working.getByRole('button').getAttribute('aria-disabled'), 'true');
    await until(() => unlinking !== null, true, 'the unlink asked');
    await unlinking.continue();
    await page.unroute('**/api/unlink');
    await phones.locator('.phonecard', { hasText: 'Test phone' }).waitFor({ state: 'detached' });
    assert.equal((await world.api('GET', '/api/state')).json.phones.length, 1);
  });
});

test('notifications, typing help and the programs links open in', async () => {
  const context = await world.browser();
  await context.grantPermissions(['notifications'], { origin: world.base });
  await world.withPage(async (page) => {
    await open(page, 'notes');
    const box = page.locator('#notebox');
    const notify = box.getByRole('switch', { name: 'Notify me of new texts' });
    await until(() => notify.getAttribute('aria-checked'), 'false');
    await notify.click();
    await box.getByRole('switch', { name: 'Notify me of new texts', checked: true }).waitFor();
    assert.equal(await page.evaluate(() => localStorage.getItem('note')), '1');
    const text = box.getByRole('switch', { name: 'Show the text in the notification' });
    await text.click();
    await box.getByRole('switch', { name: 'Show the text in the notification', checked: true }).waitFor();
    assert.equal(await page.evaluate(() => localStorage.getItem('notetext')), '1');

    // The typing help's routes come with the composer: until then its card is not shown.
    const typing = await world.api('GET', '/api/typing/level');
    if (typing.status === 404) {
      await until(() => box.getByRole('heading', { name: 'Typing help' }).count(), 0);
    } else {
      const level = box.getByRole('radiogroup', { name: 'Typing help' });
      await level.waitFor();
      await until(() => level.getByRole('radio', { checked: true }).getAttribute('value'), typing.json.level);
      await level.getByRole('radio', { name: 'Suggest spellings' }).check();
      await page.waitForFunction(() => fetch('/api/typing/level').then((r) => r.json()).then((j) => j.level === 'suggest'));
      const region = box.getByRole('radiogroup', { name: 'Spelling' });
      assert.match(await region.getByRole('radio', { checked: true }).evaluate((r) => r.parentNode.textContent), /^Automatic: .+, from your phone$/);
      await region.getByRole('radio', { name: 'British English' }).check();
      await page.waitForFunction(() => fetch('/api/typing/region').then((r) => r.json()).then((j) => j.region === 'GB'));
    }

    const web = box.getByRole('combobox', { name: 'Other web links' });
    await web.waitFor();
    const choices = await web.locator('option').evaluateAll((o) => o.map((x) => [x.value, x.textContent, x.disabled]));
    assert.deepEqual(choices[0], ['', "This computer's default", false]);
    const youtube = await box.getByRole('combobox', { name: 'YouTube links' }).locator('option').count();
    assert.ok(youtube >= choices.length, 'players join the browsers for YouTube links');
    for (const [, label, disabled] of choices.slice(1)) assert.equal(label.endsWith(' — not installed'), disabled, label);
    const usable = choices.slice(1).find((c) => !c[2]);
    if (usable) {
      await web.selectOption(usable[0]);
      await page.waitForFunction((id) => fetch('/api/openwith').then((r) => r.json()).then((j) => j.web === id), usable[0]);
    }
    await shots(page, 'notes');

    await notify.click();
    await box.getByRole('switch', { name: 'Notify me of new texts', checked: false }).waitFor();
    assert.equal(await page.evaluate(() => localStorage.getItem('note')), '0');
    await until(() => box.getByRole('switch', { name: 'Show the text in the notification' }).count(), 0);
  });
  await context.clearPermissions();
});

test('security: idle minutes, the PIN, the dead-man days and the resync question', async () => {
  await world.withPage(async (page, watcher) => {
    const resyncs = [];
    page.on('request', (r) => { if (r.url().endsWith('/api/resync')) resyncs.push(r.url()); });
    await open(page, 'security');
    const lock = page.locator('#pagelockbox');
    const idle = lock.getByRole('combobox', { name: 'Lock after' });
    await idle.selectOption('5');
    await page.waitForFunction(() => fetch('/api/uilock/state').then((r) => r.json()).then((j) => j.idle_min === 5));

    // A PIN of three characters is refused by the daemon, and said.
    watcher.allow('400', '/api/uilock/config');
    await lock.getByRole('button', { name: 'Set a PIN' }).click();
    await dialog(page).getByRole('textbox', { name: 'New PIN' }).fill('123');
    await dialog(page).getByRole('button', { name: 'Set PIN' }).click();
    await dialog(page).getByRole('button', { name: 'OK' }).waitFor();
    await untilMatch(() => dialog(page).locator('h2').textContent(), /4/);
    await dialog(page).getByRole('button', { name: 'OK' }).click();
    await lock.getByRole('button', { name: 'Set a PIN' }).click();
    await dialog(page).getByRole('textbox', { name: 'New PIN' }).fill('2468');
    await dialog(page).getByRole('button', { name: 'Set PIN' }).click();
    await lock.getByRole('button', { name: 'Change the PIN' }).waitFor();
    assert.equal((await world.api('GET', '/api/uilock/state')).json.has_pin, true);
    await lock.getByRole('button', { name: 'Remove the PIN' }).click();
    await dialog(page).getByText('Remove the PIN? The page can then only be unlocked with the phone.').waitFor();
    await dialog(page).getByRole('button', { name: 'Remove' }).click();
    await lock.getByRole('button', { name: 'Set a PIN' }).waitFor();
    await idle.selectOption('0');
    await page.waitForFunction(() => fetch('/api/uilock/state').then((r) => r.json()).then((j) => j.idle_min === 0));

    const days = lock.getByRole('combobox', { name: 'Erase the copy when the phone has been away for' });
    await days.selectOption('30');
    await page.waitForFunction(() => fetch('/api/deadman').then((r) => r.json()).then((j) => j.days === 30));
    await shots(page, 'security');
    await days.selectOption('0');
    await page.waitForFunction(() => fetch('/api/deadman').then((r) => r.json()).then((j) => j.days === 0));

    // The resync: a cancel sends nothing; a yes erases what came from the phone and keeps
    // the history restored here, while the phone copies again.
    await world.stage.call('query', { write: true, sql: "UPDATE messages SET provider_kind='sms', provider_id=NULL WHERE body='Restored long ago'" });
    const erase = lock.getByRole('button', { name: 'Erase this copy and copy it again now' });
    await erase.click();
    await dialog(page).getByText('Erase the messages copied to this computer and copy them again from the phone? Your phone keeps everything.').waitFor();
    await dialog(page).getByRole('button', { name: 'Cancel' }).click();
    assert.deepEqual(resyncs, []);
    await erase.click();
    const erased = page.waitForResponse((r) => r.url().endsWith('/api/resync'));
    await dialog(page).getByRole('button', { name: 'Erase' }).click();
    assert.equal((await erased).status(), 200);
    assert.equal(resyncs.length, 1);
    const left = (await world.stage.call('query', { sql: 'SELECT body FROM messages' })).rows;
    assert.deepEqual(left, [['Restored long ago']]);
    await page.locator('#threads .t', { hasText: 'Restored long ago' }).waitFor();
    assert.equal((await world.api('GET', '/api/state')).json.phones.length, 1);
  });
});

test('security: the phone code, and the key seal with its recovery code', async () => {
  await world.withPage(async (page, watcher) => {
    await open(page, 'security');
    const code = page.locator('#mfabox').getByRole('switch', { name: 'Ask for a code from your phone' });
    await code.click();
    await page.locator('#mfabox').getByRole('switch', { name: 'Ask for a code from your phone', checked: true }).waitFor();
    assert.equal((await world.api('GET', '/api/state')).json.mfa, true);
    await world.shot(page, 'phone-code-on');
    await page.locator('#mfabox').getByRole('switch').click();
    await page.locator('#mfabox').getByRole('switch', { name: 'Ask for a code from your phone', checked: false }).waitFor();
    assert.equal((await world.api('GET', '/api/state')).json.mfa, false);

    const key = page.locator('#keylockbox');
    await key.getByRole('textbox', { name: 'New passphrase or PIN (6 or more characters)' }).fill(PASS);
    await key.getByRole('button', { name: 'Lock with this passphrase' }).click();
    await key.getByText('The key is now sealed. Write down this recovery code', { exact: false }).waitFor();
    const recovery = await key.locator('.typedcode').textContent();
    assert.ok(recovery.length >= 10, recovery);
    await shots(page, 'seal-recovery');
    await key.getByRole('button', { name: 'I have saved it' }).click();
    await key.getByText('The key is sealed. After a restart the program waits for your passphrase or PIN before it talks to your phone.').waitFor();
    await until(() => key.locator('.typedcode').count(), 0);

    // Removing it asks for the passphrase: a wrong one is refused and the seal stays.
    watcher.allow('403', '/api/lock/remove', 40);
    await key.getByRole('button', { name: 'Remove the passphrase' }).click();
    await dialog(page).getByRole('heading', { name: 'Remove the passphrase?' }).waitFor();
    await dialog(page).getByRole('textbox').fill('not it at all');
    await dialog(page).getByRole('button', { name: 'Remove' }).click();
    await key.locator('.err').filter({ hasText: /./ }).waitFor();
    assert.equal((await world.api('GET', '/api/state')).json.protected, true);
    await world.shot(page, 'seal-wrong-passphrase');
    // The daemon holds back after a wrong try: the right one is tried until it is let in.
    for (let i = 0; i < 30; i++) {
      await key.getByRole('button', { name: 'Remove the passphrase' }).click();
      await dialog(page).getByRole('textbox').fill(PASS);
      const answer = page.waitForResponse((r) => r.url().endsWith('/api/lock/remove'));
      await dialog(page).getByRole('button', { name: 'Remove' }).click();
      if ((await answer).status() === 200) break;
      await page.waitForTimeout(1000);
    }
    await key.getByRole('button', { name: 'Lock with this passphrase' }).waitFor();
    assert.equal((await world.api('GET', '/api/state')).json.protected, false);
  });
});

test('about: the version, and the removal questions with the uninstall recorded', async () => {
  await world.withPage(async (page) => {
    await world.stage.call('write', { name: 'install.sh', text: '#!/bin/sh\nexit 0\n' });
    await open(page, 'about');
    const st = (await world.api('GET', '/api/state')).json;
    await until(() => page.locator('#about').textContent(), 'Velmo Plus for computer ' + st.version.split('.').slice(0, 2).join('.'));
    const box = page.locator('#removebox');
    await shots(page, 'about');

    await box.getByRole('button', { name: 'Remove, keep my copy of the messages' }).click();
    await dialog(page).getByText('Remove Velmo Plus from this computer? The messages copied here are kept.').waitFor();
    await dialog(page).getByRole('button', { name: 'Cancel' }).click();
    assert.deepEqual(ran(), []);
    const home = world.daemon.home;
    const expect = (purge) => '--user --quiet --collect --setenv=VELMOD_HOME=' + home + ' sh ' + path.join(home, 'install.sh') +
      ' --uninstall' + (purge ? ' --purge --yes' : '');

    await box.getByRole('button', { name: 'Remove, keep my copy of the messages' }).click();
    await dialog(page).getByRole('button', { name: 'Remove' }).click();
    await until(ran, [expect(false)], 'the removal run');

    await box.getByRole('button', { name: 'Remove everything' }).click();
    await dialog(page).getByText("Remove Velmo Plus and erase this computer's copy of your messages? Your phone keeps everything.").waitFor();
    await dialog(page).getByRole('button', { name: 'Remove' }).click();
    await until(ran, [expect(false), expect(true)], 'the removal runs');
  });
});
