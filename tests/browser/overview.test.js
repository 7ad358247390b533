'use strict';
// The Overview as a user meets it, against a real daemon, the stand-in download server and
// live stand-in phones that push every snapshot the page reads: the tiles with no phone and
// with one, a refresh that changes nothing touching no node, updates (checks, the
// installer's error, the bar elsewhere, the phone's own update), Find my phone, the team
// space, the call banner and the Call entries, and snapshots of the wrong shape.

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { World, dayWords, keyUrl, openBrowser, closeBrowser, watch, until, untilMatch, textIs, refreshed, pauseClock, REPORT_CSP } = require('./harness');

const ANN = '+15550001';
const TEAM_CID = '5eed0000000000000000000000c1c1e5';
const TEAM_NIGHT = '0000000000000000000000000000c0a2';
const LAT = 52.370216;
const LON = 4.895168;

let world;
let ann;     // the phone of the tests: live, its apps as new as this program
let bob;     // a second live phone whose apps are behind
let state;   // the daemon's first state document

before(async () => {
  world = new World('overview');
  // The update thread runs when the data folder says where the program came from.
  await world.start({ update_check: 'on' }, { no_proxy: '*', NO_PROXY: '*' });
  state = (await world.api('GET', '/api/state')).json;
  await world.stage.call('release', { version: state.version, build: state.build });
  await world.stage.call('stop');
  await world.stage.call('start');
});

after(async () => { if (world) await world.close(); });

const mm = (v) => v.split('.').slice(0, 2).join('.');
const newer = () => {
  const [a, b] = state.version.split('.').map(Number);
  return a + '.' + (b + 1) + '.0';
};
const tiles = (page) => page.locator('#checks > .chk').evaluateAll((n) => n.map((t) => t.querySelector(':scope > .lbl, :scope > .pbody > .lbl').textContent));
const phoneTile = (page) => page.locator('#checks [data-key="phone"]');
const updates = (page) => page.locator('#checks [data-key="upd"]');

// Light and dark at 760 px (one column: the Overview from the logo) and 761 px, each
// checked for sideways scroll.
async function shots(page, label, overview, show) {
  for (const scheme of ['light', 'dark']) {
    await page.emulateMedia({ colorScheme: scheme });
    for (const width of [760, 761]) {
      await page.setViewportSize({ width, height: 900 });
      if (overview && width === 760 && await page.locator('#logo').isVisible()) {
        // The logo gives the Overview the window; the click closes an open Find panel.
        const panel = await page.locator('#findpanel').count();
        await page.click('#logo');
        if (panel && !(await page.locator('#findpanel').count())) await page.locator('#checks [data-act="find"]').click();
      }
      if (show) await page.locator(show).first().scrollIntoViewIfNeeded();
      const [scroll, inner] = await page.evaluate(() => [document.documentElement.scrollWidth, window.innerWidth]);
      assert.ok(scroll <= inner, label + ' at ' + width + ' px, ' + scheme + ': ' + scroll + ' px wide');
      await world.shot(page, label + '-' + width + '-' + scheme);
    }
  }
  await page.emulateMedia({ colorScheme: 'light' });
  await page.setViewportSize({ width: 1280, height: 900 });
}

// Every request to a missing route fails the page's test.
function missingRoutes(page) {
  const missing = [];
  page.on('response', (r) => { if (r.status() === 404 && r.url().includes('/api/')) missing.push(r.url()); });
  return missing;
}

async function open(page) {
  await page.setViewportSize({ width: 1280, height: 900 });
  await page.goto(keyUrl(world));
  await page.locator('#checks > .chk').first().waitFor();
}

async function acts(device, kind, count) {
  const r = await world.stage.call('received', { device, kind: 'Act', count, timeout: 15 });
  return r.messages.filter((m) => !kind || m.kind === kind);
}

test('no phone: exactly two tiles; a new user with a phone sees three', async () => {
  await world.withPage(async (page) => {
    const missing = missingRoutes(page);
    await open(page);
    await page.locator('#status').filter({ hasText: 'No phone linked yet' }).waitFor();
    await page.waitForFunction(() => document.querySelectorAll('#checks > .chk').length === 2);
    assert.deepEqual(await tiles(page), ['Updates', 'Phone']);
    const phone = page.locator('#checks [data-key="nophone"]');
    await until(() => phone.locator('.val').textContent(), 'Not linked');
    await until(() => phone.locator('.line').textContent(), 'No phone is linked yet. Open the menu, choose Phones, and scan the code with Velmo Plus on your phone.');
    await shots(page, 'no-phone', true);

    ann = (await world.stage.call('seed', { name: "Ann's phone", stay: true, snapshots: true,
      apps: 'messaging=' + state.version + '+' + state.build + ',contacts=' + state.version + '+' + state.build,
      messages: [{ from: ANN, body: 'Hello there', names: [[ANN, 'Ann Smith']] }] })).device;
    await page.waitForFunction(() => document.querySelectorAll('#checks > .chk').length === 4);
    assert.deepEqual(await tiles(page), ['Updates', 'Phone', 'Velmo data', 'Velmo backup']);
    await page.click('#menu');
    await until(() => page.locator('#menupop [data-go="plus"]').isVisible(), true);
    await until(() => page.locator('#menupop [data-go="phones"]').isVisible(), true);
    await page.keyboard.press('Escape');
    assert.deepEqual(missing, []);
  });
});

test('a live phone: the state table, the chips and the data', async () => {
  await world.withPage(async (page) => {
    await open(page);
    const tile = phoneTile(page);
    await tile.locator('.kv').first().waitFor();
    await until(() => tile.locator('.pbody > .val').textContent(), "Ann's phone");
    const rows = await tile.locator('.pbody > .kv tr').evaluateAll((tr) => tr.map((r) => [r.cells[0].textContent, r.cells[1].textContent]));
    assert.deepEqual(rows.map((r) => r[0]), ['State', 'Since', 'Network', 'Last heard']);
    assert.equal(rows[0][1], 'Connected');
    assert.match(rows[1][1], new RegExp(`^${dayWords(world.started)} \\d\\d:\\d\\d$`));
    assert.equal(rows[2][1], 'on this network');
    await until(() => tile.locator('.dot').first().getAttribute('class'), 'dot ok');
    await until(() => tile.locator('.dchip').allTextContents(), ["Ann's phone · connected", 'This computer · on a network', 'Mailbox · off']);
    await untilMatch(() => tile.locator('.pbody > .line').textContent(), /^1 unread · 1 conversation loaded$/);
    const data = page.locator('#checks [data-key="data"]');
    await data.locator('summary').waitFor();
    await untilMatch(() => data.locator('summary').textContent(), /^1 messages · 0 attachments · 1 missed calls \(30 days\) · .+ on this computer$/);
    // The phone's apps are as new as this program, and nothing newer is published.
    await updates(page).locator('.line').filter({ hasText: 'Installed on this computer: ' + mm(state.version) +
      ' · on the phone: ' + mm(state.version) }).waitFor();
    await until(() => updates(page).locator('.vlog').getAttribute('aria-label'), 'What changed in each version');
    await shots(page, 'live-phone', true, '#checks .pbody');
  });
});

test('two refreshes with the same state change no node; the open Find panel and the focus stay', async () => {
  await world.withPage(async (page) => {
    await open(page);
    await page.locator('#checks [data-act="find"]').click();
    const panel = page.locator('#findpanel');
    await panel.locator('.fstate').filter({ hasText: 'heard' }).waitFor();
    await panel.getByRole('button', { name: 'Where is it' }).focus();
    // What changes with time alone is out of the way first: the tiles have settled, and a
    // first push has been drawn, so that the phone was heard a moment ago (the pushes
    // below keep it so).
    const templates = () => world.stage.call('push', { device: ann, kind: 'templates', data: [{ title: 'On my way', body: 'On my way, {first}!' }] });
    let settled = refreshed(page);
    await templates();
    await settled;
    await until(() => page.locator('#checks > .chk:not(.still)').count(), 0);
    await textIs(phoneTile(page).locator('.kv tr').filter({ hasText: 'Last heard' }).locator('td').last(), 'a moment ago');
    await page.evaluate(() => {
      window.changed = [];
      new MutationObserver((list) => {
        for (const m of list) window.changed.push(m.type + ' ' + (m.target.className || m.target.nodeName));
      }).observe(document.getElementById('checks'), { subtree: true, childList: true, attributes: true, characterData: true });
    });
    for (let i = 0; i < 2; i++) {
      // The same templates again: the change counter moves, nothing the Overview shows does.
      settled = refreshed(page);
      await templates();
      await settled;
    }
    assert.deepEqual(await page.evaluate(() => window.changed), []);
    await until(() => panel.isVisible(), true);
    assert.equal(await page.evaluate(() => document.activeElement.textContent), 'Where is it');
    // A click outside closes the panel; the button opens it again.
    await page.locator('#checks [data-key="upd"] .lbl').click();
    await panel.waitFor({ state: 'detached' });
    await until(() => page.locator('#checks [data-act="find"]').getAttribute('aria-expanded'), 'false');
  });
});

test('updates: check, the phone asked, the installer\'s error at once, the bar elsewhere, a refused release, a patch release', async () => {
  await world.withPage(async (page, watcher) => {
    const missing = missingRoutes(page);
    await open(page);
    const tile = updates(page);
    const check = tile.getByRole('button', { name: 'Check for updates' });
    await check.click();
    await tile.locator('.acts .note').filter({ hasText: 'You have the newest version.' }).waitFor({ timeout: 30000 });
    await until(() => tile.locator('.acts .note').textContent(), ' You have the newest version.');
    await until(() => check.isEnabled(), true);

    // A second phone whose apps are behind: chosen by its chip, it is asked to update.
    bob = (await world.stage.call('seed', { name: "Bob's phone", stay: true, apps: 'messaging=1.2.0+100,caller=1.2.0+100' })).device;
    // Ann's phone is chosen again after, whatever happens, for the tests that follow.
    const chip = phoneTile(page).getByRole('button', { name: "Bob's phone" });
    try {
      await chip.click();
      await tile.locator('.val').filter({ hasText: 'Phone apps are behind' }).waitFor();
      await until(() => chip.getAttribute('aria-pressed'), 'true');
      assert.equal(await page.evaluate(() => localStorage.getItem('velmo-phone')), bob);
      await until(() => tile.getByRole('button', { name: 'Check for updates' }).count(), 0);
      const ask = tile.getByRole('button', { name: 'Ask the phone to update' });
      await ask.click();
      await tile.getByText('Your phone has the update ready. Pick it up and tap Update on its screen or in its notification; the computer cannot approve it for you.').waitFor();
      assert.equal((await acts(bob, 'phone.update', 1)).length, 1);
      await world.stage.call('answer_mode', { device: bob, mode: 'no', reason: 'Not on mobile data' });
      await ask.click();
      await tile.getByText('Your phone said: Not on mobile data').waitFor();
      await world.shot(page, 'asked-phone');
    } finally {
      await world.stage.call('answer_mode', { device: bob, mode: 'yes' });
      await phoneTile(page).getByRole('button', { name: "Ann's phone" }).click();
    }
    await tile.getByRole('button', { name: 'Check for updates' }).waitFor();

    // A newer version is published.
    await world.stage.call('release', { version: newer(), build: state.build + 1 });
    await tile.getByRole('button', { name: 'Check for updates' }).click();
    await textIs(tile.locator('.acts .note').first(), ' Version ' + mm(newer()) + ' is available.').catch(async (e) => {
      const st = (await world.api('GET', '/api/state')).json;
      throw new Error(e.message + '\n' + JSON.stringify([st.update_outcome, st.update_published, st.update_checked_ms, st.update_why]));
    });
    const install = tile.getByRole('button', { name: 'Update to ' + mm(newer()) });
    await install.waitFor();
    await textIs(tile.locator('.val'), 'Published: ' + mm(newer()) + ' · update available');
    await shots(page, 'update-available', true);

    // Outside the Overview, the bar offers it.
    await page.locator('#threads .t', { hasText: 'Ann Smith' }).click();
    const bar = page.locator('#updatebar');
    await bar.filter({ hasText: 'Version ' + mm(newer()) + ' is available (you have ' + mm(state.version) + ').' }).waitFor();
    await until(() => bar.getByRole('button').textContent(), 'Update now');
    await world.shot(page, 'update-bar');
    await page.click('#logo');
    await bar.waitFor({ state: 'hidden' });

    // On this system the install ends with the system's error: said at once, with Try again.
    watcher.allow('500', '/api/update');
    const answered = page.waitForResponse((r) => r.url().endsWith('/api/update'));
    await install.click();
    const error = (await (await answered).json()).error;
    assert.equal((await answered).status(), 500);
    await tile.locator('p.err').filter({ hasText: error }).waitFor({ timeout: 3000 });
    await tile.getByRole('button', { name: 'Try again' }).and(page.locator(':enabled')).waitFor();
    await textIs(tile.locator('.val'), 'Published: ' + mm(newer()) + ' · update available');
    await world.shot(page, 'update-failed');
    await page.locator('#threads .t', { hasText: 'Ann Smith' }).click();
    await bar.filter({ hasText: error }).waitFor();
    await until(() => bar.getByRole('button').textContent(), 'Try again');

    // The server answers with a release it refuses: the page says why (it reached the server),
    // no longer offers it, and does not call this computer up to date.
    await page.click('#logo');
    const signed = 'the release list is not signed by the release key; nothing was changed';
    await world.stage.call('release', { version: newer(), build: state.build + 1, other_key: true });
    await world.api('POST', '/api/update/check', { force: true });
    await tile.locator('.acts .note').filter({ hasText: '(' + signed + ')' }).waitFor({ timeout: 30000 });
    assert.equal(await tile.getByRole('button', { name: 'Update to ' + mm(newer()) }).count(), 0);
    assert.doesNotMatch(await tile.locator('.line').textContent(), /up to date/);
    await tile.getByRole('button', { name: 'Check for updates' }).click();
    await textIs(tile.locator('.acts .note').first(), ' T' + signed.slice(1) + '.', 30000);

    // A patch release reads as its whole version, not as the version installed.
    const patch = state.version.split('.').slice(0, 2).join('.') + '.1';
    await world.stage.call('release', { version: patch, build: state.build + 1 });
    await tile.getByRole('button', { name: 'Check for updates' }).click();
    await textIs(tile.locator('.acts .note').first(), ' Version ' + patch + ' is available.', 30000);
    await textIs(tile.locator('.val'), 'Published: ' + patch + ' · update available');
    assert.deepEqual(missing, []);
  });
});

test('Find my phone: ring and stop, where it is, two test messages, offline', async () => {
  await world.withPage(async (page) => {
    await open(page);
    await page.locator('#checks [data-act="find"]').click();
    const panel = page.locator('#findpanel');
    const msg = panel.locator('.fmsg');
    const before = (await acts(ann)).length;

    await panel.getByRole('button', { name: 'Ring it' }).click();
    await msg.filter({ hasText: 'It is ringing at full volume. Unlock the phone or tap Stop to end it.' }).waitFor();
    await panel.locator('.fstate').filter({ hasText: 'ringing now' }).waitFor();
    const ring = (await acts(ann, null, before + 1))[before];
    assert.deepEqual([ring.kind, JSON.parse(ring.args)], ['phone.find.ring', { secs: 30 }]);
    await panel.getByRole('button', { name: 'Stop ringing' }).click();
    await msg.filter({ hasText: /^Stopped\.$/ }).waitFor();
    await world.shot(page, 'find-stopped');

    await world.stage.call('position', { device: ann, lat: LAT, lon: LON, acc: 11.6 });
    await panel.getByRole('button', { name: 'Where is it' }).click();
    await msg.filter({ hasText: /^Found it\.$/ }).waitFor({ timeout: 20000 });
    await textIs(panel.locator('.floc'), 'Last seen at 52.37022, 4.89517 (within 12 m), just now. Open map (opens OpenStreetMap)');
    const map = panel.getByRole('link', { name: 'Open map' });
    await until(() => map.getAttribute('href'), 'https://www.openstreetmap.org/?mlat=' + LAT + '&mlon=' + LON + '#map=17/' + LAT + '/' + LON);
    await until(() => map.getAttribute('target'), '_blank');
    await until(() => map.getAttribute('rel'), 'noopener noreferrer');
    await shots(page, 'find-found', true, '#findpanel');

    // A position that is not two finite numbers gives no link: each follows a good one.
    const good = '{"lat":' + LAT + ',"lon":' + LON + ',"acc":11.6,"ts":';
    for (const loc of ['{"lat":"52.37","lon":4.89}', '{"lat":1e400,"lon":4.89}', '{"lat":52.37,"lon":null}']) {
      await world.stage.call('push', { device: ann, kind: 'find', data: '{"net":"wifi","loc":' + good + Date.now() + '}}' });
      await panel.locator('.floc').waitFor();
      await world.stage.call('push', { device: ann, kind: 'find', data: '{"net":"wifi","loc":' + loc + '}' });
      await panel.locator('.floc').waitFor({ state: 'detached' });
    }

    const pings = (await acts(ann)).length;
    await panel.getByRole('button', { name: 'Test connection' }).click();
    await msg.filter({ hasText: /^2 of 2 test messages answered \(\d+\.\d s, \d+\.\d s\) · via .+\.$/ }).waitFor({ timeout: 30000 });
    const sent = (await acts(ann, null, pings + 2)).slice(pings);
    assert.deepEqual(sent.map((a) => [a.kind, a.args]), [['phone.find.ping', '{"secs":30}'], ['phone.find.ping', '{"secs":30}']]);

    // Bob's phone goes offline: its state line says so and its buttons are disabled. (The
    // open panel covers the phone chips: it is closed to choose, and opened again.) Ann's
    // phone is chosen again after, whatever happens, for the tests that follow.
    try {
      await page.locator('#checks [data-act="find"]').click();
      await phoneTile(page).getByRole('button', { name: "Bob's phone" }).click();
      await world.stage.call('hang', { device: bob });
      await page.locator('#checks [data-act="find"]').click();
      await textIs(panel.locator('.fstate'), 'The phone is offline. It will answer when it is back.');
      const names = ['Ring it', 'Stop ringing', 'Where is it', 'Test connection'];
      await until(() => Promise.all(names.map((name) => panel.getByRole('button', { name }).isDisabled())),
        names.map(() => true), 'every button disabled: ' + names.join(', '));
      await shots(page, 'find-offline', true, '#findpanel');
    } finally {
      await page.evaluate((id) => localStorage.setItem('velmo-phone', id), ann);
    }
  });
});

test('Find my phone: no answer gives the 12-second text, on the page\'s clock', async () => {
  const context = await openBrowser({ width: 1280, height: 900 });
  try {
    await context.addInitScript(REPORT_CSP);
    const page = await context.newPage();
    const watcher = watch(page);
    await page.clock.install();
    await page.goto(keyUrl(world));
    await page.locator('#checks [data-act="find"]').click();
    await world.stage.call('answer_mode', { device: ann, mode: 'none' });
    const panel = page.locator('#findpanel');
    await panel.getByRole('button', { name: 'Ring it' }).click();
    await panel.locator('.fmsg').filter({ hasText: /^Ringing… \d+ s$/ }).waitFor();
    await page.clock.runFor(13000);
    await panel.locator('.fmsg').filter({ hasText: 'The phone did not answer in 12 seconds. It may be off, out of coverage, or Velmo Messages may be stopped on it.' }).waitFor();
    await until(() => panel.getByRole('button', { name: 'Ring it' }).isEnabled(), true);
    await page.close();
    assert.deepEqual(watcher.problems, []);
  } finally {
    await world.stage.call('answer_mode', { device: ann, mode: 'yes' });
    await closeBrowser(context);
  }
});

test('team space and calls: a post, the banner\'s Answer, its clock, idle, the Call entries', async () => {
  await world.withPage(async (page) => {
    await open(page);
    const team = phoneTile(page).locator('.team');
    await team.locator('.val').filter({ hasText: 'Harbour Crew · admin' }).waitFor();
    await until(() => team.locator('.line').textContent(), 'Messages are deleted after 30 days.');
    await untilMatch(() => team.locator('.post .fine').first().textContent(), new RegExp(`^Rosa · ${dayWords(world.started - 600000)} \\d\\d:\\d\\d$`));
    await until(() => team.locator('.post > div:last-child').first().textContent(), 'The boat leaves at six.');
    await team.getByRole('button', { name: '# night-shift' }).click();
    await until(() => team.getByText('No messages in this channel yet.').isVisible(), true);
    const box = team.getByRole('textbox', { name: 'Write in # night-shift' });
    await box.fill('Lights are off on pier 3');
    const before = (await acts(ann)).length;
    await team.getByRole('button', { name: 'Send' }).click();
    await team.locator('.note').filter({ hasText: 'Sent through your phone.' }).waitFor();
    await until(() => box.inputValue(), '');
    const post = (await acts(ann, null, before + 1))[before];
    assert.equal(post.kind, 'circle.post');
    assert.deepEqual(JSON.parse(post.args), { ch: TEAM_NIGHT, cid: TEAM_CID, text: 'Lights are off on pier 3' });
    await team.locator('.post').filter({ hasText: 'Lights are off on pier 3' }).filter({ hasText: /^You · / }).waitFor({ timeout: 20000 });
    await shots(page, 'team', true);

    // A call rings: Answer goes to the phone, which says the call is on.
    const bar = page.locator('#callbar');
    await world.stage.call('push', { device: ann, kind: 'callstate', data: { s: 'ringing', name: 'Ann Smith', number: ANN } });
    await bar.filter({ hasText: 'Ann Smith is calling' }).waitFor();
    await world.shot(page, 'call-ringing');
    const calls = (await acts(ann)).length;
    await bar.getByRole('button', { name: 'Answer' }).click();
    await bar.filter({ hasText: /^On call with Ann Smith\s+·\s+0:0\d/ }).waitFor();
    assert.equal((await acts(ann, null, calls + 1))[calls].kind, 'call.answer');

    // 65 s reported a second before: the clock counts from 65 s and the report's age, then
    // ticks a second on its own: later reads of the call state are held until it ticked.
    await page.evaluate(() => {
      window.callTexts = [];
      const what = () => document.querySelector('#callbar .what');
      new MutationObserver(() => { if (what()) window.callTexts.push(what().textContent); })
        .observe(document.getElementById('callbar'), { subtree: true, childList: true, characterData: true });
    });
    const isCallstate = (url) => new URL(url).pathname === '/api/callstate';
    let held = null;
    let release = () => {};
    // Once the route is taken away, a request it was still handing on is handed on by the
    // browser's own fallback, and its continue() answers that it was handled already.
    const holding = [];
    let unrouted = false;
    const hold = (route) => {
      const go = (held || Promise.resolve()).then(() => route.continue()).catch((e) => { if (!unrouted) throw e; });
      holding.push(go);
      return go;
    };
    await page.route(isCallstate, hold);
    const answers = [];
    page.on('response', (r) => { if (isCallstate(r.url())) answers.push(r); });
    // Reported a second ago (written as the phone's session writes it), then a change
    // through the API that the page hears of: it reads the call state written.
    const thread = (await world.api('GET', '/api/contact/thread?numbers=' + encodeURIComponent(ANN))).json.thread_id;
    const read = page.waitForResponse(async (r) => r.url().endsWith('/api/callstate') && (await r.json()).secs === 65);
    await world.stage.call('query', { write: true, sql: 'INSERT OR REPLACE INTO sync_pushed(device,kind,data,ts) VALUES(?,?,?,?)',
      args: [ann, 'callstate', JSON.stringify({ s: 'active', name: 'Ann Smith', number: ANN, secs: 65 }), Date.now() - 1000] });
    await world.api('POST', '/api/read', { thread_id: thread });
    const answered = await read;
    held = new Promise((resolve) => { release = resolve; });
    const answer = await answered.json();
    const readAt = Date.now();
    const clock = (s) => 'On call with Ann Smith  ·  ' + Math.floor(s / 60) + ':' + String(s % 60).padStart(2, '0');
    const secsOf = (t) => { const m = /·  (\d+):(\d\d)$/.exec(t); return m ? Number(m[1]) * 60 + Number(m[2]) : -1; };
    // The first clock drawn from it: 65 s and the report's age when read, and at most the
    // whole seconds since then more.
    const from = Math.round(65 + (answer.now - answer.ts) / 1000);
    const drawn = (await page.waitForFunction((f) => window.callTexts.find((t) => {
      const m = /·  (\d+):(\d\d)$/.exec(t);
      return m && Number(m[1]) * 60 + Number(m[2]) >= f;
    }), from)).jsonValue();
    const first = secsOf(await drawn);
    assert.ok(first >= from && first <= from + Math.ceil((Date.now() - readAt) / 1000) + 1, first + ' s drawn, ' + from + ' s read');
    try {
      await page.waitForFunction((t) => window.callTexts.includes(t), clock(first + 1));
      assert.deepEqual(answers.slice(answers.indexOf(answered) + 1), [], 'no later answer of the call state before the tick');
    } finally {
      release();
      await Promise.all(holding);
      unrouted = true;
      await page.unroute(isCallstate, hold);
    }
    const texts = await page.evaluate(() => window.callTexts);
    assert.ok(texts.indexOf(clock(first + 1)) > texts.indexOf(clock(first)), texts.join(' | '));
    await world.shot(page, 'call-active');

    await world.stage.call('push', { device: ann, kind: 'callstate', data: { s: 'idle' } });
    await bar.waitFor({ state: 'hidden' });

    // Call from the list's menu and from the conversation's bar.
    const placed = (await acts(ann)).length;
    await page.locator('#threads .t', { hasText: 'Ann Smith' }).click({ button: 'right' });
    await page.locator('.rowmenu').getByRole('menuitem', { name: 'Call' }).click();
    await page.getByRole('dialog').getByText('Ring Ann Smith from your phone?').waitFor();
    await page.getByRole('dialog').getByRole('button', { name: 'Ring' }).click();
    // The phone says it dials: the call bar comes in above the page and moves it down, so
    // the next click waits for it (else it can land where the button was).
    await bar.filter({ hasText: 'Calling ' + ANN }).waitFor();
    // While the conversation's messages are on their way, Call is off: it has no number to
    // ring yet (a press did nothing).
    let letThrough = () => {};
    const loaded = new Promise((resolve) => { letThrough = resolve; });
    const isThread = (url) => new URL(url).pathname === '/api/thread';
    const handed = [];
    await page.route(isThread, (route) => { const go = loaded.then(() => route.continue()); handed.push(go); return go; });
    const callButton = page.getByRole('button', { name: 'Call', exact: true });
    try {
      await page.locator('#threads .t', { hasText: 'Ann Smith' }).click();
      await until(() => callButton.isDisabled(), true);
    } finally {
      letThrough();
      await Promise.all(handed);
      await page.unroute(isThread);
    }
    await callButton.click();
    await page.getByRole('dialog').getByRole('button', { name: 'Ring' }).click();
    const rung = (await acts(ann, null, placed + 2)).slice(placed);
    assert.deepEqual(rung.map((a) => [a.kind, a.args]), [['call.place', '{"num":"' + ANN + '"}'], ['call.place', '{"num":"' + ANN + '"}']]);
    await bar.filter({ hasText: 'Calling ' + ANN }).waitFor();
    await world.stage.call('push', { device: ann, kind: 'callstate', data: { s: 'idle' } });
    await bar.waitFor({ state: 'hidden' });
  });
});

test('snapshots of the wrong shape are drawn as far as they go, and never throw', async () => {
  await world.withPage(async (page) => {
    await open(page);
    await page.locator('#checks [data-act="find"]').click();
    // The phone sends its snapshots in order: the team space, waited for, goes last.
    const bad = {
      find: { net: 5, battery: '80', charging: 'yes', ringing: 1, loc: { lat: '52.37', lon: 4.89, acc: '5', ts: 'now' } },
      callstate: { s: 5, name: {}, number: 7, secs: 'x' },
      team: { cid: TEAM_CID, name: 7, role: ['x'], expire_days: '30', channels: [5, null, { id: 9 }, { id: TEAM_NIGHT, name: { x: 1 } }],
        posts: { [TEAM_NIGHT]: [3, { text: { a: 1 }, ts: 'yesterday', mine: 'yes', name: 5, from: '+15550999' }] } },
    };
    try {
      for (const [kind, data] of Object.entries(bad)) await world.stage.call('push', { device: ann, kind, data });
      const team = phoneTile(page).locator('.team');
      await team.locator('.val').filter({ hasText: /^member$/ }).waitFor({ timeout: 15000 });
      await textIs(team.locator('.line'), 'Messages are kept until deleted.');
      await until(() => team.locator('.chip').allTextContents(), ['# ' + TEAM_NIGHT], 'the channels');
      await until(() => team.locator('.post').allTextContents(), ['+15550999'], 'the posts');
      await page.locator('#findpanel .fstate').filter({ hasText: /^heard just now$/ }).waitFor();
      await until(() => page.locator('#findpanel .floc').count(), 0);
      await until(() => page.locator('#callbar').isHidden(), true);
      for (const [kind, data] of [['find', '"somewhere"'], ['callstate', '[{"s":"ringing"}]'], ['team', '[1,2]'], ['team', '{"channels":5}']]) {
        await world.stage.call('push', { device: ann, kind, data });
      }
      await team.locator('.val').filter({ hasText: 'Not set up' }).waitFor({ timeout: 15000 });
      await until(() => page.locator('#callbar').isHidden(), true);
      await world.shot(page, 'bad-snapshots');
    } finally {
      await world.stage.call('snapshots', { device: ann });
    }
  });
});

// A route handler that takes the answer of the first request `wanted` accepts at once and
// gives it to the page only once `release()` is called; `inFlight` resolves when it has been
// taken, `given()` once it has been given. Other requests go on as they are.
function heldAnswer(wanted) {
  let release = () => {};
  const gate = new Promise((resolve) => { release = resolve; });
  let fetched = () => {};
  const inFlight = new Promise((resolve) => { fetched = resolve; });
  let holding = null;
  const hold = (route) => {
    if (holding || !wanted(route)) return route.continue();
    holding = route.fetch().then((response) => {
      fetched();
      return gate.then(() => route.fulfill({ response }));
    });
    return holding;
  };
  return { hold, inFlight, release: () => release(), given: () => holding };
}

// A change of the team space while a read of it is in flight: that read's answer is from
// before the change, and the team space is read again after it, within its 8 s, with no
// other reason to read. The page's clock stands still from the first read on, so that no
// timer of the page (such as its 30-second redraw) reads it by chance: the 8 s are run on
// it, and the page's long poll sees the change as it comes.
test('team space: a change while its read is in flight is read after that read', async () => {
  const context = await openBrowser({ width: 1280, height: 900 });
  const isTeam = (url) => new URL(url).pathname === '/api/team';
  // The first read after the hold is armed: its answer is taken at once and given later.
  const { hold, inFlight, release, given } = heldAnswer(() => true);
  let page;
  try {
    await context.addInitScript(REPORT_CSP);
    page = await context.newPage();
    const watcher = watch(page);
    await page.clock.install();
    await page.goto(keyUrl(world));
    const team = phoneTile(page).locator('.team');
    await textIs(team.locator('.val'), 'Harbour Crew · admin');
    await pauseClock(page, 100);
    await page.route(isTeam, hold);
    // The first read drew the team space, which asked for the next read 8 s after it.
    await page.clock.runFor(8000);
    await inFlight;

    // The phone changes its team space; the page's refresh for it (the next long poll
    // starts once it has settled) asks for a read while this one is in flight.
    const polled = [];
    page.on('request', (r) => { if (new URL(r.url()).pathname === '/api/poll') polled.push(new URL(r.url()).searchParams.get('v')); });
    const before = String((await world.api('GET', '/api/state')).json.v);
    await world.stage.call('push', { device: ann, kind: 'team', data: { cid: TEAM_CID, name: 'Night Watch', brand: '', role: 'admin',
      expire_days: 30, channels: [{ id: TEAM_NIGHT, name: 'night-shift' }], posts: {} } });
    await until(async () => {
      const v = String((await world.api('GET', '/api/state')).json.v);
      return v !== before && polled[polled.length - 1] === v;
    }, true, 'the page has refreshed for the change');

    release();
    await given();
    // The answer from before the change changes nothing; the read after it is due 8 s on.
    const released = await page.evaluate(() => Date.now());
    await until(async () => {
      if (await page.evaluate(() => Date.now()) < released + 8000) await page.clock.runFor(500);
      return team.locator('.val').textContent();
    }, 'Night Watch · admin');
    await world.shot(page, 'team-changed');
    await page.unrouteAll({ behavior: 'wait' });
    await page.close();
    assert.deepEqual(watcher.problems, []);
  } finally {
    release();
    if (page && !page.isClosed()) {
      await page.unrouteAll({ behavior: 'wait' });
      await page.close();
    }
    await closeBrowser(context);
    await world.stage.call('snapshots', { device: ann });
  }
});

// The find answer and the action's last line belong to the phone they were read for: with
// Bob's phone chosen nothing of Ann's shows, not even an answer for Ann that was still on
// its way when Bob's phone was chosen.
test('Find my phone: another phone chosen shows nothing of the first one\'s answers', async () => {
  await world.withPage(async (page) => {
    const isFind = (url) => new URL(url).pathname === '/api/find';
    // The first read for Ann's phone after the hold is armed is answered later.
    const { hold, inFlight, release, given } = heldAnswer((route) => route.request().headers()['x-phone'] === ann);
    await open(page);
    await until(() => phoneTile(page).locator('.pbody > .val').textContent(), "Ann's phone");
    const toggle = page.locator('#checks [data-act="find"]');
    const panel = page.locator('#findpanel');
    try {
      await toggle.click();
      await panel.locator('.fstate').filter({ hasText: /heard just now$/ }).waitFor();
      await panel.getByRole('button', { name: 'Stop ringing' }).click();
      await panel.locator('.fmsg').filter({ hasText: /^Stopped\.$/ }).waitFor();

      await page.route(isFind, hold);
      await toggle.click();
      await toggle.click();
      await inFlight;
      // Bob's phone (offline since an earlier test) is chosen while Ann's answer is on its way.
      await toggle.click();
      await phoneTile(page).getByRole('button', { name: "Bob's phone" }).click();
      await page.evaluate(() => {
        window.findTexts = [];
        const text = (s) => { const n = document.querySelector('#findpanel ' + s); return n && n.textContent; };
        new MutationObserver(() => window.findTexts.push([text('.fstate'), text('.fmsg')]))
          .observe(document.getElementById('checks'), { subtree: true, childList: true, characterData: true, attributes: true });
      });
      await toggle.click();
      release();
      await given();
      await textIs(panel.locator('.fstate'), 'The phone is offline. It will answer when it is back.');
      await textIs(panel.locator('.fmsg'), '');
      const shown = await page.evaluate(() => window.findTexts);
      assert.deepEqual(shown.filter(([state, msg]) => msg || /heard/.test(state || '')), [], 'nothing of Ann\'s phone');
      await world.shot(page, 'find-other-phone');
    } finally {
      release();
      await page.unrouteAll({ behavior: 'wait' });
      await page.evaluate((id) => localStorage.setItem('velmo-phone', id), ann);
    }
  });
});

// ---- a daemon of its own, restarted ----

// The time of the phone's last session is kept only while the program runs; the time it
// was last heard is stored. After a restart the tile says when the phone was last
// connected from that, and says the rest is not known, not that it never was.
test('after a restart a phone that was connected says when, not "not yet"', async () => {
  const own = new World('overview-restart');
  try {
    await own.start();
    await own.stage.call('seed', { name: 'Cal\'s phone', messages: [{ from: ANN, body: 'Hello again' }] });
    const table = (page, sel) => page.locator('#checks [data-key="phone"] ' + sel).evaluateAll((tr) =>
      Object.fromEntries(tr.map((r) => [r.cells[0].textContent, r.cells[1].textContent])));
    const look = async (label) => {
      await own.withPage(async (page) => {
        await page.setViewportSize({ width: 1280, height: 900 });
        await page.goto(keyUrl(own));
        await page.locator('#checks [data-key="phone"] .pbody > .kv').waitFor();
        await page.locator('#checks [data-key="phone"] summary').click();
        label.rows = await table(page, '.pbody > .kv tr');
        label.details = await table(page, '.fold .kv tr');
        await own.shot(page, label.name);
      });
    };
    const before = { name: 'offline-before-restart' };
    await look(before);
    assert.match(before.rows['Last connected'], new RegExp(`^${dayWords(own.started)} \\d\\d:\\d\\d over `));
    assert.notEqual(before.details['Connected by'], 'not yet');

    assert.equal((await own.stage.call('stop')).code, 0);
    await own.stage.call('start');
    const phone = (await own.api('GET', '/api/state')).json.phones[0];
    assert.deepEqual([phone.last_session_ms, phone.state], [0, 'offline']);
    assert.ok(phone.last_seen > 0);
    const after = { name: 'offline-after-restart' };
    await look(after);
    // Heard, and so connected, at the stored time, which the Since line also tells.
    assert.match(after.rows['Last connected'], new RegExp(`^${dayWords(own.started)} \\d\\d:\\d\\d$`));
    assert.equal(after.rows['Last connected'], after.rows.Since);
    assert.match(after.rows['Last heard'], /^(a moment|\d+ min) ago$/);
    assert.deepEqual([after.details['Connected by'], after.details.Phone], ['not known', 'not known']);
  } finally {
    await own.close();
  }
});
