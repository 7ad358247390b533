'use strict';
// Contacts, the person menu and the lists: the side column's contacts mode (paging,
// chips, search, refreshes that repaint nothing), the contact form against a live phone
// that accepts, holds or refuses, the person menu, Starred, Calls, Scheduled, Blocked, a
// conversation's history, Contact info and the picture viewer. A real daemon, the stand-in
// phone kept live, Chromium.

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { World, dayHead, keyUrl, until, untilMatch } = require('./harness');

const HOUR = 3600000;
const DAY = 24 * HOUR;
const now = Date.now();
const sod = (() => { const d = new Date(now); d.setHours(0, 0, 0, 0); return d.getTime(); })();
const today = (f) => sod + Math.floor((now - sod) * f);
const back = (n) => sod - n * DAY + 10 * HOUR;

const ANN = '+15550100';
const BOB = '+16660000001';  // the book's "Bob Abbott" (c1)
const G1 = '+15550201';
const G2 = '+15550202';
const PNG = 'iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==';
const ann = (m) => Object.assign({ from: ANN, names: [[ANN, 'Ann Hist']], read: true }, m);

const MESSAGES = [
  ann({ body: 'Three days back', ts: back(3) }),
  ann({ body: 'Yesterday we spoke', ts: back(1), out: true }),
  ann({ body: 'Keep this one', ts: today(0.2), star: true }),
  ann({ body: 'Call me on +1 555 010 9999 tonight', ts: today(0.3) }),
  ann({ body: '', ts: today(0.4), att: 1, r: 501 }),
  ann({ body: 'Second picture', ts: today(0.5), att: 1, r: 502 }),
  ann({ body: '', ts: today(0.6), att: 1, r: 503 }),
  { from: BOB, body: 'Hi from Bob', ts: today(0.7), names: [[BOB, 'Bob Abbott']], read: true },
  { addrs: [G1, G2], body: 'Group dinner', ts: back(2), read: true, names: [[G1, 'Gia Group'], [G2, 'Hal Group']] },
];
// Ann's calls in the phone's own form: number, type (1 in, 2 out, 3 missed), date, seconds.
const CALLS = [
  { n: ANN, t: 3, d: today(0.1), s: 0 },
  { n: ANN, t: 2, d: back(1) + HOUR, s: 65 },
  { n: ANN, t: 1, d: back(3) + HOUR, s: 5 },
  { n: BOB, t: 1, d: today(0.05), s: 30 },
];

let world;
let device;
let seen = 0;  // the phone's actions looked at so far

before(async () => {
  world = new World('lists');
  await world.start();
  ({ device } = await world.stage.call('seed', { name: "Ann's phone", messages: MESSAGES, stay: true }));
  for (const [r, name] of [[501, 'one.png'], [502, 'two.png'], [503, 'three.png']]) {
    await world.stage.call('media', { device, r, parts: [{ mime: 'image/png', name, data: PNG }] });
  }
  // 197 cards and 3 empty ones.
  await world.stage.call('contacts', { device, count: 197, empty: 3 });
});

after(async () => { if (world) await world.close(); });

// The phone's next n actions (kind and args), in the order it got them.
async function nextActs(n) {
  const got = (await world.stage.call('received', { device, kind: 'Act', count: seen + n })).messages;
  assert.ok(got.length >= seen + n, 'the phone got ' + (got.length - seen) + ' of ' + n + ' actions');
  const fresh = got.slice(seen, seen + n).map((a) => [a.kind, a.args]);
  seen += n;
  return fresh;
}

async function rows(sql) { return (await world.stage.call('query', { sql })).rows; }

// The page in a side-column mode, every request it makes logged with its time.
async function open(page, mode) {
  await page.addInitScript((m) => {
    localStorage.setItem('velmo.mode', m);
    const real = window.fetch;
    window.sent = [];
    window.fetch = function (url, init) {
      window.sent.push({ url: String(url), t: performance.now() });
      return real.apply(this, [url, init]);
    };
  }, mode || 'messages');
  await page.goto(keyUrl(world));
  await page.locator('#threads .t').first().waitFor({ state: 'attached' });
}

const sideRows = (page) => page.locator('#sidecontacts .crow');
const contactsAnswer = (page, test) => page.waitForResponse((r) => r.url().includes('/api/contacts?') &&
  (!test || test(new URL(r.url()).searchParams)));

async function searchSide(page, text) {
  const answered = contactsAnswer(page, (p) => p.get('q') === text);
  await page.locator('#sidecsearch').fill(text);
  await answered;
}

async function menuPath(page, labels) {
  for (const label of labels) await page.locator('.rowmenu .mi', { hasText: label }).first().click();
}

async function answer(page, question, button) {
  const head = page.locator('.ask h2');
  await head.waitFor();
  await until(() => head.textContent(), question);
  await page.locator('.ask button', { hasText: button }).click();
  // The next question may follow at once.
  await page.waitForFunction((q) => ![...document.querySelectorAll('.ask h2')].some((h) => h.textContent === q), question);
}

async function openChat(page, title) {
  await page.locator('#threads .t', { hasText: title }).first().click();
  await page.locator('#chat #title', { hasText: title }).waitFor();
  await page.locator('#msgs .m').first().waitFor();
}

// The Calls, Scheduled and Blocked lists read the phone's snapshot routes; without them
// on this build their entries are not shown and there is nothing to test.
async function snapshotsHere() {
  return (await world.api('GET', '/api/recents')).status === 200;
}

test('the side column: the stored mode, pages of 80, the chips, search after the last key, a refresh that repaints nothing', async () => {
  await world.withPage(async (page) => {
    await open(page, 'contacts');
    await sideRows(page).nth(79).waitFor();
    await until(() => page.locator('#side').getAttribute('class'), 'contacts-mode');
    await until(() => page.locator('#modebar [data-mode="contacts"]').getAttribute('aria-selected'), 'true');
    await until(() => sideRows(page).count(), 80);
    await until(() => page.locator('#cpnote').textContent(), '200 contacts');
    await until(() => page.locator('#cchips .chip').allTextContents(), ['All', 'No number', 'Empty (3)']);
    await world.everyWidth(page, 'contacts-mode');

    // Scrolling near the end loads 80 more, then the rest.
    for (const [offset, want] of [[80, 160], [160, 200]]) {
      const more = contactsAnswer(page, (p) => p.get('limit') === '80' && p.get('offset') === String(offset));
      await page.evaluate(() => { const b = document.getElementById('sidecontacts'); b.scrollTop = b.scrollHeight; });
      await more;
      await sideRows(page).nth(want - 1).waitFor();
      await until(() => sideRows(page).count(), want);
    }
    await until(() => sideRows(page).last().locator('.name').textContent(), '(No name)');

    // The chips: No number, then the empty cards with the clean-up offer.
    const chip = async (label, filter) => {
      const answered = contactsAnswer(page, (p) => p.get('filter') === filter);
      await page.locator('#cchips .chip', { hasText: label }).click();
      await answered;
      await until(() => page.locator('#cchips .chip[aria-pressed="true"]').textContent(), label);
    };
    await chip('No number', 'nonumber');
    await page.waitForFunction(() => document.querySelectorAll('#sidecontacts .crow').length === 25);
    await until(() => page.locator('#cpnote').textContent(), '25 contacts');
    await chip('Empty (3)', 'empty');
    await page.waitForFunction(() => document.querySelectorAll('#sidecontacts .crow').length === 3);
    await until(() => sideRows(page).locator('.name.noname').allTextContents(), ['(No name)', '(No name)', '(No name)']);
    await until(() => page.locator('#cpnote').textContent(), '3 contacts Delete 3 from your phone');
    await chip('All', '');

    // Keys typed together, then one more 100 ms later: one search, 150 ms after the last.
    const found = contactsAnswer(page, (p) => p.get('q') === 'Dev Abbott');
    const typed = await page.evaluate(() => new Promise((resolve) => {
      const box = document.getElementById('sidecsearch');
      const type = (text) => { box.value = text; box.dispatchEvent(new Event('input')); };
      window.sent = [];
      for (const text of ['D', 'De', 'Dev']) type(text);
      setTimeout(() => {
        type('Dev Abbott');
        resolve(performance.now());
      }, 100);
    }));
    await found;
    await sideRows(page).filter({ hasText: 'Dev Abbott' }).first().waitFor();
    const asked = (await page.evaluate(() => window.sent)).filter((s) => s.url.startsWith('/api/contacts?'));
    assert.deepEqual(asked.map((s) => new URL(s.url, 'http://x').searchParams.get('q')), ['Dev Abbott']);
    assert.ok(asked[0].t - typed >= 149, 'asked ' + (asked[0].t - typed) + ' ms after the last key');

    // The same list again, also after more rows were loaded: nothing on screen changes and
    // the scroll stays.
    await searchSide(page, '');
    await sideRows(page).nth(79).waitFor();
    const more = contactsAnswer(page, (p) => p.get('offset') === '80');
    await page.evaluate(() => { const b = document.getElementById('sidecontacts'); b.scrollTop = b.scrollHeight; });
    await more;
    await sideRows(page).nth(159).waitFor();
    await page.evaluate(() => {
      const b = document.getElementById('sidecontacts');
      b.scrollTop = 600;
      window.changes = 0;
      new MutationObserver((list) => { window.changes += list.length; })
        .observe(document.getElementById('contactpane'), { subtree: true, childList: true, attributes: true, characterData: true });
    });
    const again = contactsAnswer(page);
    await page.evaluate(() => document.dispatchEvent(new Event('velmo-changed')));
    await again;
    await page.evaluate(() => new Promise((resolve) => setTimeout(resolve, 100)));
    assert.deepEqual(await page.evaluate(() => [window.changes, document.getElementById('sidecontacts').scrollTop]), [0, 600]);
  });
});

test('contact rows: a press opens the conversation, or a new message when there is none', async () => {
  await world.withPage(async (page) => {
    await open(page, 'contacts');
    await searchSide(page, 'Bob Abbott');
    await sideRows(page).filter({ hasText: 'Bob Abbott' }).first().click();
    await page.locator('#chat #title', { hasText: /^Bob Abbott$/ }).waitFor();
    await until(() => sideRows(page).filter({ hasText: 'Bob Abbott' }).first().getAttribute('aria-current'), 'true');

    // Cleo Abbott has no conversation: a new message to her, her name on its chip.
    await searchSide(page, 'Cleo Abbott');
    await sideRows(page).filter({ hasText: 'Cleo Abbott' }).first().click();
    await page.locator('#compose-new').waitFor();
    await until(() => page.locator('#chipsTo .chip').textContent(), 'Cleo Abbott×');
    await until(() => page.locator('#msgs').isVisible(), false);
  });
});

// The first rows of a list, each a button whose name begins with the title it shows (an
// avatar's letters before it would be read out first).
async function namedByTitle(page, where, rowSel, titleSel) {
  const titles = (await page.locator(where + ' ' + rowSel + ' ' + titleSel).allTextContents()).slice(0, 3);
  assert.ok(titles.length > 0, 'rows in ' + where);
  for (const title of titles) {
    const name = new RegExp('^' + title.replace(/[.*+?^${}()|[\]\\]/g, '\\$&') + '(\\s|$)');
    assert.ok(await page.locator(where).getByRole('button', { name }).count() > 0, where + ': a button named from "' + title + '"');
  }
}

test('rows with an avatar are read out by their names, never the avatar\'s letters', async () => {
  await world.withPage(async (page) => {
    await open(page, 'contacts');
    await sideRows(page).nth(2).waitFor();
    await namedByTitle(page, '#sidecontacts', '.crow', '.name');
    // The contacts view, beside the form.
    await page.locator('#sidecnew').click();
    await page.locator('#clist .crow').nth(2).waitFor();
    await namedByTitle(page, '#clist', '.crow', '.name');
    await page.locator('#ccancel').click();
    // The conversation list, and the messages matching a search.
    await page.locator('#modebar [data-mode="messages"]').click();
    await page.locator('#threads .t').nth(2).waitFor();
    await namedByTitle(page, '#threads', '.t', '.name');
    await page.locator('#search').fill('picture');
    await page.locator('#sact').selectOption('find');
    await page.locator('#new').click();
    await page.locator('#mslist .mitem').first().waitFor();
    await namedByTitle(page, '#mslist', '.mitem', '.name');
    await page.locator('#sact').selectOption('new');
    await page.locator('#search').fill('');
    // The switcher lists the conversations the side list has: all of them again.
    await page.locator('#threads .t').nth(2).waitFor();
    // The switcher of a narrow window.
    await openChat(page, 'Ann Hist');
    await page.setViewportSize({ width: 390, height: 760 });
    await page.locator('#switch').click();
    await page.locator('.switcher .sw').nth(2).waitFor();
    await namedByTitle(page, '.switcher', '.sw', '.name');
    await world.shot(page, 'switcher-named');
    // What a screen reader meets in a row: no letters of an avatar anywhere.
    assert.equal(await page.locator('.av:not([aria-hidden="true"])').count(), 0);
  });
});

test('the contact form: a new contact waits for the phone, a refusal says why, Delete asks first', async () => {
  await world.withPage(async (page) => {
    try {
      await open(page, 'contacts');
      await world.stage.call('contact_mode', { device, mode: 'hold' });
      await page.locator('#sidecnew').click();
      await page.locator('#cform').waitFor();
      await until(() => page.locator('#cdel').isHidden(), true);
      assert.equal(await page.evaluate(() => document.activeElement.id), 'cname');

      // Nothing on it: refused here, nothing sent.
      await page.locator('#cform button[type="submit"]').click();
      await until(() => page.locator('#cerr').textContent(), 'A contact needs a name, a number or an email.');

      await page.locator('#cname').fill('  Zed Newman ');
      await page.locator('#cphones').fill('+1 555 0100; +1 555 0101,\n ,');
      await world.everyWidth(page, 'contact-form');
      await page.locator('#cform button[type="submit"]').click();
      assert.deepEqual(await nextActs(1),
        [['contact.save', '{"company":"","emails":[],"id":"","name":"Zed Newman","phones":["+1 555 0100","+1 555 0101"]}']]);
      await page.locator('#cform').waitFor({ state: 'hidden' });
      await page.locator('#cnote', { hasText: '200 contacts · 1 waiting for your phone' }).waitFor();

      // The phone accepts and pushes its new list: the card shows and nothing waits.
      await world.stage.call('contact_release', { device, mode: 'yes' });
      await page.locator('#cnote', { hasText: /^201 contacts$/ }).waitFor();
      const zed = page.locator('#clist .crow', { hasText: 'Zed Newman' });
      await until(() => zed.locator('.snip').textContent(), '+1 555 0100 · +1 555 0101');

      // A change the phone refuses: the form comes back with it, and the list names the contact.
      await world.stage.call('contact_mode', { device, mode: 'no', reason: 'This card is read-only' });
      await zed.click();
      await until(() => page.locator('#cphones').inputValue(), '+1 555 0100, +1 555 0101');
      await page.locator('#ccompany').fill('Acme');
      await page.locator('#cform button[type="submit"]').click();
      assert.deepEqual(await nextActs(1), [['contact.save',
        '{"company":"Acme","emails":[],"id":"new1","name":"Zed Newman","phones":["+1 555 0100","+1 555 0101"]}']]);
      await page.locator('#clist .refused', { hasText: 'Your phone did not accept your change to Zed Newman: This card is read-only' }).waitFor();
      await until(() => page.locator('#cerr').textContent(), 'Your phone did not accept this change: This card is read-only');
      await until(() => page.locator('#ccompany').inputValue(), 'Acme');

      // Delete asks; a cancel sends nothing.
      await world.stage.call('contact_mode', { device, mode: 'yes' });
      await zed.click();
      await until(() => page.locator('#cdel').isVisible(), true);
      await page.locator('#cdel').click();
      await answer(page, 'Delete Zed Newman from your phone?', 'Cancel');
      assert.deepEqual(await rows("SELECT count(*) FROM sync_acts WHERE kind='contact.delete'"), [[0]]);
      await page.locator('#cdel').click();
      await answer(page, 'Delete Zed Newman from your phone?', 'Delete');
      assert.deepEqual(await nextActs(1), [['contact.delete', '{"id":"new1"}']]);
      await page.locator('#cform').waitFor({ state: 'hidden' });
      await zed.waitFor({ state: 'detached' });
    } finally {
      // The phone as it was: held changes answered, the book of the other tests.
      await world.stage.call('contact_mode', { device, mode: 'yes' });
      await world.stage.call('contact_release', { device, mode: 'no' });
      await world.stage.call('contacts', { device, count: 197, empty: 3 });
    }
  });
});

test('"Add to contacts" on a number in a message opens the form with it, without Delete', async () => {
  await world.withPage(async (page) => {
    await open(page);
    await openChat(page, 'Ann Hist');
    await page.locator('#msgs a.rich.number').click();
    await menuPath(page, ['Add to contacts']);
    await page.locator('#cform').waitFor();
    await until(() => page.locator('#cphones').inputValue(), '+1 555 010 9999');
    await until(() => page.locator('#cname').inputValue(), '');
    await until(() => page.locator('#cdel').isHidden(), true);
  });
});

test('Contact info for one number in the contacts, and for a group', async () => {
  await world.withPage(async (page) => {
    await open(page);
    await openChat(page, 'Bob Abbott');
    await page.locator('#chatbar button[aria-label="Contact"]').click();
    await page.locator('#cinfobody .cinfo h3').waitFor();
    await until(() => page.locator('#cinfobody h3').textContent(), 'Bob Abbott');
    await until(() => page.locator('#cinfobody .addr').allTextContents(), [BOB]);
    await until(() => page.locator('#cinfobody button').allTextContents(), ['Message', 'History', 'Edit contact']);
    await page.locator('#cinfobody button', { hasText: 'Edit contact' }).click();
    await until(() => page.locator('#cname').inputValue(), 'Bob Abbott');
    await until(() => page.locator('#cdel').isVisible(), true);

    await openChat(page, 'Gia Group');
    await page.locator('#chatbar button[aria-label="Contact"]').click();
    await page.locator('#cinfobody .cinfo h3').waitFor();
    await until(() => page.locator('#cinfobody .fine').textContent(), '2 people');
    assert.deepEqual((await page.locator('#cinfobody .addr').allTextContents()).sort(), [G1, G2]);

    // Ann is not in the contacts.
    await openChat(page, 'Ann Hist');
    await page.locator('#chatbar button[aria-label="Contact"]').click();
    await page.locator('#cinfobody .cinfo h3').waitFor();
    await until(() => page.locator('#cinfobody .fine').textContent(), 'This number is not in your contacts.');
    await page.locator('#cinfobody button', { hasText: 'Add as contact' }).click();
    await until(() => page.locator('#cphones').inputValue(), ANN);
  });
});

test('Starred lists the starred messages and opens their conversation', async () => {
  await world.withPage(async (page) => {
    await open(page);
    await page.locator('#menu').click();
    await page.locator('#menupop [data-go="starred"]').click();
    await page.locator('#histlist .lrow').first().waitFor();
    await until(() => page.locator('#histtitle').textContent(), 'Starred');
    await until(() => page.locator('#histnote').textContent(), '1 starred message');
    await until(() => page.locator('#histlist .lrow .name').allTextContents(), ['Ann Hist']);
    await until(() => page.locator('#histlist .lrow .text').allTextContents(), ['Keep this one']);
    await world.everyWidth(page, 'starred');
    await page.locator('#histlist .lrow').click();
    await page.locator('#chat #title', { hasText: /^Ann Hist$/ }).waitFor();
  });
});

test('History: the call-log notes, day headings, call words and lengths, chips that filter without a request', async () => {
  await world.withPage(async (page) => {
    await world.stage.call('phone_lists', { device, calls_allowed: '0' });
    await open(page);
    await openChat(page, 'Ann Hist');
    const opened = () => page.locator('#chatbar button[aria-label="History"]').click();
    await opened();
    await page.locator('#histlist .hrow').first().waitFor();
    await until(() => page.locator('#histtitle').textContent(), 'Ann Hist');
    await until(() => page.locator('#histnote').textContent(), '7 items · calls appear here once your phone has sent ' +
      'its call log (allow the call log for Velmo Messages on the phone)');

    await world.stage.call('phone_lists', { device, calls_allowed: '1', calls: CALLS });
    let asked = 0;
    page.on('request', (r) => { if (r.url().includes('/api/history?')) asked += 1; });
    await page.locator('#back5').evaluate((b) => b.click());
    await openChat(page, 'Ann Hist');
    await opened();
    await page.locator('#histnote', { hasText: /^10 items$/ }).waitFor();
    const heads = await page.locator('#histlist .hday').allTextContents();
    // Named at the moment they are drawn (a run across midnight names them a day on).
    const named = [dayHead(today(0.7)), dayHead(back(1))].filter(Boolean);
    assert.deepEqual(heads.slice(0, named.length), named);
    assert.equal(heads.length, 3);
    const calls = page.locator('#histlist .hrow.call');
    await until(() => calls.locator('.name').allTextContents(), ['Missed call', 'Outgoing call', 'Incoming call']);
    await until(() => calls.nth(0).getAttribute('class'), 'hrow call missed');
    await untilMatch(() => calls.nth(1).locator('.when').textContent(), / · 1 min 5 s$/);
    await untilMatch(() => calls.nth(2).locator('.when').textContent(), / · 5 s$/);
    await until(() => calls.locator('.ic').allTextContents(), ['↶', '↗', '↙']);
    const texts = page.locator('#histlist .hrow.sms');
    await until(() => texts.count(), 7);
    await untilMatch(() => texts.filter({ hasText: 'Yesterday we spoke' }).locator('.when').textContent(), / · Sent$/);
    await page.locator('#histlist .hrow.sms img.pic').first().waitFor();
    await world.everyWidth(page, 'history');

    const before = asked;
    const chip = (label) => page.locator('#histchips .chip', { hasText: new RegExp('^' + label + '$') }).click();
    await chip('Messages');
    await until(() => page.locator('#histlist .hrow.call').count(), 0);
    await until(() => texts.count(), 7);
    await chip('Calls');
    await until(() => calls.count(), 3);
    await until(() => texts.count(), 0);
    await until(() => page.locator('#histchips .chip[aria-pressed="true"]').textContent(), 'Calls');
    await chip('All');
    await until(() => page.locator('#histlist .hrow').count(), 10);
    assert.equal(asked, before, 'the chips asked the daemon again');
  });
});

test('the picture viewer steps through the pictures with wrap-around and Esc closes only it', async () => {
  await world.withPage(async (page) => {
    await open(page);
    await openChat(page, 'Ann Hist');
    await page.waitForFunction(() => [...document.querySelectorAll('#msgs img.pic')].filter((i) => i.complete &&
      i.naturalWidth === 1).length === 3);
    await page.locator('#msgs img.pic').first().click();
    const cap = page.locator('.viewer .cap');
    await until(() => cap.textContent(), '1 of 3 · one.png');
    await until(() => page.locator('.viewer button[title="Previous picture"]').count(), 1);
    await until(() => page.locator('.viewer a[title="Save this picture"]').getAttribute('download'), 'one.png');
    for (const [key, want] of [['ArrowLeft', '3 of 3 · three.png'], ['ArrowRight', '1 of 3 · one.png'],
      ['ArrowRight', '2 of 3 · two.png']]) {
      await page.keyboard.press(key);
      await until(() => cap.textContent(), want);
    }
    await page.locator('.viewer button[title="Next picture"]').click();
    await until(() => cap.textContent(), '3 of 3 · three.png');
    await page.keyboard.press('Escape');
    await page.locator('.viewer').waitFor({ state: 'detached' });
    await until(() => page.locator('#chat').isVisible(), true, 'Esc went no further than the viewer');
    // A press on the backdrop closes it too.
    await page.locator('#msgs img.pic').nth(1).click();
    await page.locator('.viewer').click({ position: { x: 5, y: 5 } });
    await page.locator('.viewer').waitFor({ state: 'detached' });
  });
});

test('Calls: the chips, the refused call log, and a press that asks and then rings', async (t) => {
  if (!(await snapshotsHere())) return t.skip('the phone snapshot routes are not in this build');
  await world.withPage(async (page) => {
    // A phone that keeps its call log to itself.
    await world.stage.call('query', { write: true, sql: "DELETE FROM sync_pushed WHERE kind='calls'" });
    await world.stage.call('phone_lists', { device, calls_allowed: '0' });
    await open(page);
    await page.locator('#menu').click();
    await page.locator('#menupop [data-go="calls"]').click();
    await page.locator('#histnote', { hasText: 'Your phone does not share its call log. Allow Call log for Velmo ' +
      'Messages in the phone\'s settings.' }).waitFor();

    await world.stage.call('phone_lists', { device, calls_allowed: '1', calls: CALLS });
    await page.locator('#menu').click();
    await page.locator('#menupop [data-go="calls"]').click();
    await page.locator('#histnote', { hasText: '4 calls · click one to ring it back from your phone' }).waitFor();
    await until(() => page.locator('#histchips .chip').allTextContents(), ['All', 'Missed', 'Received', 'Dialled']);
    await until(() => page.locator('#histlist .lrow .name').allTextContents(), ['Ann Hist', 'Bob Abbott', 'Ann Hist', 'Ann Hist']);
    await until(() => page.locator('#histlist .lrow .text').nth(2).textContent(), 'Dialled · 1 min 5 s · ' + ANN);

    const missed = page.waitForResponse((r) => r.url().includes('/api/recents?') && r.url().includes('what=missed'));
    await page.locator('#histchips .chip', { hasText: /^Missed$/ }).click();
    await missed;
    await page.locator('#histnote', { hasText: /^1 call · / }).waitFor();
    await until(() => page.locator('#histchips .chip[aria-pressed="true"]').textContent(), 'Missed');
    await page.locator('#histchips .chip', { hasText: /^All$/ }).click();
    await page.locator('#histnote', { hasText: /^4 calls/ }).waitFor();

    await page.locator('#histlist .lrow', { hasText: 'Bob Abbott' }).click();
    await answer(page, 'Ring Bob Abbott from your phone?', 'Ring');
    assert.deepEqual(await nextActs(1), [['call.place', '{"num":"' + BOB + '"}']]);
    await page.locator('#histnote', { hasText: 'Asked your phone to ring Bob Abbott.' }).waitFor();
    await world.shot(page, 'calls');
  });
});

test('Scheduled: texts already sent are hidden, malformed items are counted as unreadable, Cancel removes the row', async (t) => {
  if (!(await snapshotsHere())) return t.skip('the phone snapshot routes are not in this build');
  await world.withPage(async (page) => {
    await world.stage.call('phone_lists', {
      device,
      scheduled: [
        { id: 1, addrs: [ANN], body: 'Gone already', when: now - 120000 },
        { id: 2, addrs: [ANN, G1], body: 'Later today', when: now + 2 * HOUR },
        { id: 3, addrs: [ANN], body: 'Every week', when: now - DAY, repeat: 'weekly' },
        'not an item',
        { id: 4, addrs: ANN, body: 7, when: now + 3 * HOUR },
      ],
    });
    await open(page);
    await page.locator('#menu').click();
    await page.locator('#menupop [data-go="scheduled"]').click();
    await page.locator('#histnote', { hasText: '2 waiting to be sent · 2 scheduled messages from your phone could not be read' }).waitFor();
    await until(() => page.locator('#histlist .lrow .name').allTextContents(), [ANN + ', ' + G1, ANN]);
    await until(() => page.locator('#histlist .lrow .text').allTextContents(), ['Later today', 'Every week']);
    await untilMatch(() => page.locator('#histlist .lrow .when').nth(1).textContent(), / · repeats weekly$/);
    await world.shot(page, 'scheduled');

    await page.locator('#histlist .lrow', { hasText: 'Later today' }).locator('button', { hasText: 'Cancel' }).click();
    assert.deepEqual(await nextActs(1), [['sched.cancel', '{"id":2}']]);
    await page.locator('#histlist .lrow', { hasText: 'Later today' }).waitFor({ state: 'detached' });
    await untilMatch(() => page.locator('#histnote').textContent(), /^1 waiting to be sent · 2 scheduled/);
  });
});

test('Blocked: Unblock sends thread.unblock; a failure enables the button again with the message', async (t) => {
  if (!(await snapshotsHere())) return t.skip('the phone snapshot routes are not in this build');
  await world.withPage(async (page, watcher) => {
    const when = back(4);
    await world.stage.call('phone_lists', {
      device,
      blocked: [{ address: '+15550400', reason: 'spam', ts: when }, { address: '+15550401', reason: 5, ts: 'x' }, 'junk',
        { address: 7 }],
    });
    await open(page);
    await page.locator('#menu').click();
    await page.locator('#menupop [data-go="blocked"]').click();
    await page.locator('#histnote', { hasText: '2 blocked numbers' }).waitFor();
    const texts = await page.locator('#histlist .lrow .text').allTextContents();
    assert.match(texts[0], /^reported as spam · /);
    assert.equal(texts[1], 'blocked');
    await world.shot(page, 'blocked');

    const row = page.locator('#histlist .lrow', { hasText: '+15550400' });
    const unblock = row.locator('button', { hasText: 'Unblock' });
    await world.stage.call('query', { write: true, sql: 'CREATE TRIGGER no_acts BEFORE INSERT ON sync_acts ' +
      "BEGIN SELECT RAISE(ABORT, 'the store is full'); END" });
    try {
      watcher.allow('500', '/api/blocked/unblock');
      await unblock.click();
      await row.locator('.err', { hasText: 'the store is full' }).waitFor();
      await until(() => unblock.isEnabled(), true);
    } finally {
      await world.stage.call('query', { write: true, sql: 'DROP TRIGGER no_acts' });
    }
    await unblock.click();
    assert.deepEqual(await nextActs(1), [['thread.unblock', '{"addrs":["+15550400"]}']]);
    await row.waitFor({ state: 'detached' });
    await until(() => page.locator('#histnote').textContent(), '1 blocked number');
  });
});

test('the person menu: Favourite, Merge, Delete contact, and cleaning three empty cards', async () => {
  await world.stage.call('contacts', {
    device,
    contacts: [
      { id: 'k1', name: 'Kim Lee', phones: ['+16660000901'], emails: ['kim@example.com'], rows: 3 },
      { id: 'k2', name: ' kim lee', phones: ['+16660000902'], rows: 2 },
      { id: 'k3', name: 'Kim Leeds', phones: ['+16660000903'], rows: 2 },
    ],
    empty: 3,
  });
  await world.withPage(async (page) => {
    await open(page, 'contacts');
    await page.locator('#cpnote', { hasText: /^6 contacts$/ }).waitFor();
    const menuOf = async (name) => {
      await sideRows(page).filter({ has: page.locator('.name', { hasText: new RegExp('^' + name + '$') }) }).click({ button: 'right' });
      await page.locator('.rowmenu').waitFor();
    };

    await menuOf('Kim Lee');
    await until(() => page.locator('.rowmenu .mh').textContent(), 'Kim Lee');
    const items = await page.locator('.rowmenu > .mi').allTextContents();
    for (const want of ['Contact info', 'History', 'Email kim@example.com', 'Manage ›', 'More ›']) assert.ok(items.includes(want), want);
    await menuPath(page, ['Manage', 'Favourite']);
    await answer(page, 'Added to favourites (the phone applies it shortly).', 'OK');
    assert.deepEqual(await nextActs(1), [['contact.star', '{"id":"k1","on":true}']]);

    await menuOf('Kim Lee');
    await menuPath(page, ['More', 'Merge same-name contacts…']);
    await answer(page, 'Join 1 other card named Kim Lee into this one on your phone? Nothing is deleted; the phone can ' +
      'split them again.', 'Join');
    assert.deepEqual(await nextActs(1), [['contact.merge', '{"ids":["k1","k2"]}']]);
    await answer(page, 'The phone applies the merge shortly.', 'OK');
    await page.locator('#cpnote', { hasText: /^5 contacts$/ }).waitFor();

    await menuOf('Kim Leeds');
    await menuPath(page, ['More', 'Delete contact…']);
    await answer(page, 'Delete Kim Leeds from your phone?', 'Delete');
    assert.deepEqual(await nextActs(1), [['contact.delete', '{"id":"k3"}']]);
    await page.locator('#cpnote', { hasText: /^4 contacts$/ }).waitFor();

    // The empty cards: three deletes one after another, then the note.
    await page.locator('#cchips .chip', { hasText: 'Empty (3)' }).click();
    const clean = page.locator('#cpnote button', { hasText: 'Delete 3 from your phone' });
    await clean.click();
    await answer(page, 'Delete up to 100 empty contact cards from your phone? They hold no name, number, email or other ' +
      'detail. This cannot be undone.', 'Delete');
    assert.deepEqual(await nextActs(3), [['contact.delete', '{"id":"e0"}'], ['contact.delete', '{"id":"e1"}'],
      ['contact.delete', '{"id":"e2"}']]);
    await page.locator('#cpnote', { hasText: 'Asked your phone to delete 3.' }).waitFor();
    // Looked at again a moment later: the phone has deleted them.
    await page.locator('#cchips .chip', { hasText: 'Empty' }).waitFor({ state: 'detached' });
  });
});

test('a malformed contacts push draws what it can', async () => {
  await world.stage.call('contacts', {
    device,
    contacts: [5, 'text', null, [1], { id: 'm1', name: 'Mal Formed', company: 9, phones: '+15550500', emails: [3, 'mal@example.com'] },
      { id: 7, name: ['x'], phones: [null, '+15550501'], starred: 'yes' }],
  });
  await world.withPage(async (page) => {
    await open(page, 'contacts');
    await page.locator('#sidecontacts .crow', { hasText: 'Mal Formed' }).waitFor();
    await until(() => page.locator('#sidecontacts .crow', { hasText: 'Mal Formed' }).locator('.snip').textContent(), 'mal@example.com');
    await until(() => page.locator('#sidecontacts .crow .name', { hasText: '+15550501' }).count(), 1);
    await page.locator('#sidecontacts .crow', { hasText: 'Mal Formed' }).click({ button: 'right' });
    await page.locator('.rowmenu .mi', { hasText: 'Email mal@example.com' }).waitFor();
    await page.keyboard.press('Escape');
    await page.locator('#menu').click();
    await page.locator('#menupop [data-go="contacts"]').click();
    await page.locator('#sidecnew').click();
    await page.locator('#clist .crow', { hasText: 'Mal Formed' }).waitFor();
  });
});
