'use strict';
// The Overview's Updates tile says the phone's apps are behind only when they are older
// than this program: by build number when both have one, else by version, compared as
// numbers part by part as the daemon compares them. Each case is a phone that announced
// its apps to a real daemon, chosen on the page. Chromium.

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { World, keyUrl, until } = require('./harness');

let world;
let state;

before(async () => {
  world = new World('phone_apps');
  await world.start();
  assert.equal((await world.api('POST', '/api/backup/auto', { on: false })).status, 200);
  state = (await world.api('GET', '/api/state')).json;
});

after(async () => { if (world) await world.close(); });

test('phone apps ahead, behind or level, with and without build numbers: only older ones are behind', async () => {
  const [major, minor, patch] = state.version.split('.').map(Number);
  const v = (a, b, c) => [a, b, c].join('.');
  const build = state.build;
  // [what, the apps the phone announces, behind].
  const CASES = [
    ['a minor version ahead', 'messaging=' + v(major, minor + 1, 0), false],
    ['a major version ahead', 'messaging=' + (major + 1) + '.0', false],
    ['a minor version behind', 'messaging=' + v(major, minor - 1, 9), true],
    ['a major version behind', 'messaging=' + v(major - 1, minor + 5, 0), true],
    ['the same version', 'messaging=' + state.version, false],
    ['a patch ahead', 'messaging=' + v(major, minor, patch + 1), false],
    ['the same version written with a tag', 'messaging=v' + state.version + '-beta', false],
    ['one app ahead and one behind', 'messaging=' + v(major, minor + 1, 0) + ',contacts=' + v(major, minor - 1, 0), true],
    ['a build ahead', 'messaging=' + state.version + '+' + (build + 1), false],
    ['a build behind', 'messaging=' + state.version + '+' + (build - 1), true],
    ['the same build', 'messaging=' + state.version + '+' + build, false],
    ['a build ahead under an older version', 'messaging=' + v(major, minor - 1, 0) + '+' + (build + 1), false],
    ['a build that is no number, the version ahead', 'messaging=' + v(major, minor + 1, 0) + '+x', false],
  ];
  // Two numbers 1 and N (N of 100 or more) are read as 1, N / 10, N % 10.
  if (major === 1 && minor * 10 + patch >= 100) {
    CASES.push(['the same version in two numbers', 'messaging=1.' + (minor * 10 + patch), false]);
  }
  const wrong = [];
  for (const [what, apps, behind] of CASES) {
    const { device } = await world.stage.call('seed', { name: what, apps });
    await world.withPage(async (page) => {
      await page.addInitScript((id) => localStorage.setItem('velmo-phone', id), device);
      await page.setViewportSize({ width: 1280, height: 760 });
      await page.goto(keyUrl(world));
      const tile = page.locator('#checks [data-key="upd"]');
      await tile.locator('.line', { hasText: 'on the phone' }).waitFor();
      const value = await tile.locator('.val').textContent();
      const dot = await tile.locator('.dot').getAttribute('class');
      // Behind, the dot asks for a look; else it says how the network is.
      const got = [value === 'Phone apps are behind', dot === 'dot warn'];
      const want = [behind, behind];
      if (JSON.stringify(got) !== JSON.stringify(want)) wrong.push(what + ' (' + apps + '): ' + JSON.stringify([value, dot]));
    });
  }
  assert.deepEqual(wrong, []);
});
