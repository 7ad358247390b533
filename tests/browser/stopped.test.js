'use strict';
// With this computer's program stopped, the Overview's Phone tile shows only what the page
// knows: the phone's name and that its state is not known, none of the last state it was
// told (connected or not, the network, when it was last heard, the device chips). A real
// daemon, stopped under the page; the stand-in phone.

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { World, keyUrl } = require('./harness');

const NOT_ANSWERING = "Velmo Plus on this computer is not answering, so the phone's state is not known.";
let world;

before(async () => {
  world = new World('stopped');
  await world.start();
  await world.stage.call('seed', { name: "Ann's phone", messages: [
    { from: '+15550811', body: 'Hello', ts: Date.now() - 60000, read: true, names: [['+15550811', 'Ann Stopped']] },
  ] });
});

after(async () => { if (world) await world.close(); });

test("with the daemon stopped the Phone tile shows only the phone's name and that its state is not known", async () => {
  await world.withPage(async (page, watcher) => {
    await page.goto(keyUrl(world));
    await page.locator('#threads .t').first().waitFor();
    if (await page.locator('#logo').isVisible()) await page.click('#logo');
    const tile = page.locator('#checks [data-key="phone"]');
    // What the daemon said while it answered: the phone linked but not connected.
    await tile.locator('.kv td', { hasText: 'Disconnected' }).waitFor();
    await world.shot(page, 'tile-answering');

    watcher.allow('ERR_CONNECTION_REFUSED', '/api/', 1000);
    watcher.allow('ERR_CONNECTION_RESET', '/api/', 1000);
    watcher.allow('ERR_EMPTY_RESPONSE', '/api/', 1000);
    assert.equal((await world.stage.call('stop')).code, 0);
    await page.locator('#status').filter({ hasText: 'Velmo Plus is not running.' }).waitFor();
    await page.locator('#checks [data-key="phone"].off').waitFor();
    const shown = await tile.evaluate((t) => Array.from(t.querySelectorAll('.pbody > *')).map((n) => n.textContent).filter((l) => l));
    assert.deepEqual(shown, ['Phone', "Ann's phone", 'Find my phone ▾', NOT_ANSWERING]);
    for (const scheme of ['light', 'dark']) {
      await page.emulateMedia({ colorScheme: scheme });
      for (const width of [390, 1280]) {
        await page.setViewportSize({ width, height: 760 });
        if (!(await tile.isVisible())) await page.click('#logo');
        await tile.scrollIntoViewIfNeeded();
        await world.shot(page, 'tile-stopped-' + width + '-' + scheme);
      }
    }
  }, { viewport: { width: 1280, height: 760 } });
});
