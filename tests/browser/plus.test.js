'use strict';
// Remote access against a real daemon, the relay stand-in (plus/tests/relay_standin.py)
// and the Plus stand-in phone (tests/e2e/plus_phone.py): the service settings, sign-in,
// the link code drawn as a QR picture (read back with zbarimg), the phone's approval
// arriving through the long poll, the six-digit code and the unlink question.

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const crypto = require('node:crypto');
const path = require('node:path');
const { spawn, execFileSync } = require('node:child_process');
const { World, keyUrl, readQr, REPO, until } = require('./harness');

let world;
let relay;
const relayKey = {};

function startRelay() {
  const { privateKey, publicKey } = crypto.generateKeyPairSync('x25519');
  relayKey.secret = privateKey.export({ type: 'pkcs8', format: 'der' }).subarray(-32).toString('hex');
  relayKey.public = publicKey.export({ type: 'spki', format: 'der' }).subarray(-32).toString('hex');
  const proc = spawn('/usr/bin/python3', [path.join(REPO, 'plus', 'tests', 'relay_standin.py'), relayKey.secret, '{}'],
    { stdio: ['ignore', 'pipe', 'inherit'] });
  return new Promise((resolve) => {
    proc.stdout.once('data', (d) => resolve({ proc, port: parseInt(String(d), 10) }));
  });
}

before(async () => {
  relay = await startRelay();
  world = new World('plus');
  await world.start({ name: 'Browser PC' });
  await world.stage.call('seed', { name: "Ann's phone", messages: [{ from: '+15550001', body: 'Hello there' }] });
});

after(async () => {
  if (world) await world.close();
  if (relay) relay.proc.kill();
});

// Asks for a link code in the Plus card and waits until its picture has loaded.
async function showLinkCode(page, box) {
  await box.getByRole('button', { name: 'Link to my phone (show a code)' }).click();
  const img = box.locator('img[alt="QR code to scan with your phone"]');
  await img.waitFor();
  await page.waitForFunction(() => {
    const i = document.querySelector('#plusbox img');
    return i && i.complete && i.naturalWidth > 0;
  });
  return img;
}

test('remote access: settings, sign-in, QR code, approval through the long poll, code, unlink', async () => {
  await world.withPage(async (page) => {
    await page.setViewportSize({ width: 1280, height: 900 });
    await page.goto(keyUrl(world));
    await page.locator('#status').filter({ hasText: "Ann's phone" }).waitFor();
    await page.click('#menu');
    await page.click('#menupop [data-go="plus"]');
    const box = page.locator('#plusbox');
    await box.getByText('Not connected').waitFor();
    await world.shot(page, 'not-set-up');

    await box.locator('input[placeholder="host:port"]').fill('127.0.0.1:' + relay.port);
    await box.locator('input[placeholder="Service key (64 hex digits)"]').fill(relayKey.public);
    await box.getByRole('button', { name: 'Save' }).click();
    await box.locator('input[placeholder="Your phone number"]').fill('+1 555 0100');
    await box.getByRole('button', { name: 'Sign in' }).click();
    const img = await showLinkCode(page, box);
    const file = await world.shot(page, 'link-code');
    const shown = readQr(file);
    assert.ok(shown.startsWith('velmo-plus-link:v2:scan:'), shown);
    assert.ok(shown.endsWith(':Computer (Browser PC)'), shown);
    assert.equal(shown, (await world.api('GET', '/api/plus/qr.txt')).json.text);

    // The phone scans and approves; the page learns it through its long poll.
    const out = execFileSync('/usr/bin/python3', [path.join(REPO, 'tests', 'e2e', 'plus_phone.py'), 'approve',
      String(relay.port), relayKey.public, shown], { encoding: 'utf8' });
    const code = JSON.parse(out).code;
    await box.getByText('Approved. Type the 6-digit code your phone shows; it changes every 30 seconds.').waitFor();
    await world.shot(page, 'approved');
    await box.locator('input[placeholder="123 456"]').fill(code.slice(0, 3) + ' ' + code.slice(3));
    await box.getByRole('button', { name: 'Confirm' }).click();
    await box.getByText('Connected', { exact: true }).waitFor();
    await world.shot(page, 'connected');

    await box.getByRole('button', { name: 'Unlink from my phone' }).click();
    await page.getByRole('dialog').getByRole('button').last().click();
    await box.getByRole('button', { name: 'Link to my phone (show a code)' }).waitFor();
    assert.equal((await world.api('GET', '/api/plus/status')).json.link, 'none');
  });
});

test('the link code stays on screen while the card is drawn again', async () => {
  await world.withPage(async (page) => {
    await page.setViewportSize({ width: 1280, height: 900 });
    await page.goto(keyUrl(world));
    await page.click('#menu');
    await page.click('#menupop [data-go="plus"]');
    const box = page.locator('#plusbox');
    const img = await showLinkCode(page, box);
    const shown = await img.getAttribute('src');

    // The relay goes away: the card is drawn again, with the connection's trouble in it,
    // while the same code is showing.
    relay.proc.kill();
    await box.locator('.pluserr').filter({ hasText: /Plus connection lost|Cannot reach/ }).waitFor();
    assert.equal((await world.api('GET', '/api/plus/status')).json.link, 'waiting');
    await until(() => img.getAttribute('src'), shown);
    assert.ok(await img.evaluate((i) => i.complete && i.naturalWidth > 0));
    const file = await world.shot(page, 'link-code-kept');
    assert.equal(readQr(file), (await world.api('GET', '/api/plus/qr.txt')).json.text);
  });
});
