'use strict';
// The conversation list in the side column: the category chips, group and sort, the
// headings, paging, the empty states, the search with its operators, the matching
// messages, and text that stays text. A real daemon, stand-in phones, Chromium.

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { World, dayHead, keyUrl, until, resizeTo } = require('./harness');

const HOUR = 3600000;
const DAY = 24 * HOUR;
const now = Date.now();
const sod = (() => { const d = new Date(now); d.setHours(0, 0, 0, 0); return d.getTime(); })();
// A time today before now (f between 0 and 1), and a time n days back.
const today = (f) => sod + Math.floor((now - sod) * f);
const back = (n) => sod - n * DAY + 6 * HOUR;

// One phone's conversations: each kind a chip can pick, a group, attachments, unread and
// read, sent and received, several days, markup in a name and a body.
const MESSAGES = [
  { from: '+15550101', body: 'Lunch at noon? I will bring the photo', ts: today(0.5), att: 1, names: [['+15550101', 'Sam Baker']] },
  { from: '+15550101', body: 'Here it is', ts: today(0.6), names: [['+15550101', 'Sam Baker']] },
  { from: '+15550102', body: 'Ask Sam about the lake', ts: today(0.4), read: true, names: [['+15550102', 'Kim Lee']] },
  { from: '+15550102', body: 'Sam said the lake is warm', ts: today(0.7), out: true, read: true, names: [['+15550102', 'Kim Lee']] },
  { from: 'BANKCO', body: 'Payment received, your balance is 40.00', ts: back(1), read: true },
  { from: 'SHOPCO', body: '50% off sale this weekend, reply STOP to opt out', ts: back(2), read: true },
  { from: '+15550107', body: 'Your verification code is 482913', ts: today(0.3) },
  { addrs: ['+15550103', '+15550104'], body: 'Group dinner on Friday', ts: back(3), read: true,
    names: [['+15550103', 'Ann Group'], ['+15550104', 'Bo Group']] },
  { from: '+15550105', body: 'Old news from the archive', ts: back(5), read: true, names: [['+15550105', 'Archie']] },
  { from: '+15550106', body: 'Pinned hello', ts: back(6), read: true, names: [['+15550106', 'Pip Pinned']] },
  { from: '+15550108', body: '<img src=x onerror="window.hacked=1"> <b>not bold</b>', ts: back(7), read: true,
    names: [['+15550108', '<i>Eve</i> & co']] },
];
const PUSHED = JSON.stringify([
  { addrs: ['+15550105'], archived: true },
  { addrs: ['+15550106'], pinned: true },
]);

let world;

before(async () => {
  world = new World('list');
  await world.start();
  await world.stage.call('seed', {
    name: "Ann's phone", messages: MESSAGES, pushes: [{ kind: 'threads', data: PUSHED }],
  });
});

after(async () => { if (world) await world.close(); });

const names = (page) => page.locator('#threads .t .name').allTextContents();
const heads = (page) => page.locator('#threads .hdr').allTextContents();

async function open(page, list) {
  // The rules are stored once per page: a reload keeps what the page chose since.
  if (list) {
    await page.addInitScript((rules) => {
      if (sessionStorage.getItem('ruled')) return;
      sessionStorage.setItem('ruled', '1');
      localStorage.setItem('velmo-list', rules);
    }, JSON.stringify(list));
  }
  await page.goto(keyUrl(world));
  await page.locator('#threads .t').first().waitFor();
}

// Presses a chip and waits for the answer to the list it asked for. The answer may reach
// the page before the page draws it: what the list shows is read with until.
async function chip(page, label) {
  const answered = page.waitForResponse((r) => r.url().includes('/api/threads'));
  await page.locator('#chips .chip', { hasText: new RegExp('^' + label + '$') }).click();
  await answered;
}

async function search(page, text) {
  const answered = page.waitForResponse((r) => r.url().includes('/api/threads') &&
    new URL(r.url()).searchParams.get('q') === text);
  await page.locator('#search').fill(text);
  await answered;
}

const sorted = (page) => async () => (await names(page)).sort();

test('the chips filter the list and archived rows carry their mark', async () => {
  await world.withPage(async (page) => {
    await open(page);
    const all = await names(page);
    assert.equal(all[0], 'Pip Pinned', 'the pinned conversation leads');
    assert.ok(!all.includes('Archie'), 'the archived conversation is not in the list');
    await until(() => page.locator('#chips .chip.on').textContent(), 'All');

    const cases = [
      ['Unread', ['Sam Baker', '+15550107']],
      ['Groups', ['Ann Group, Bo Group']],
      ['Codes', ['+15550107']],
      ['Transactions', ['BANKCO']],
      ['Promotions', ['SHOPCO']],
      ['Business', ['BANKCO', 'SHOPCO']],
      ['Archived', ['Archie']],
    ];
    for (const [label, want] of cases) {
      await chip(page, label);
      await until(sorted(page), want.slice().sort(), label);
      await until(() => page.locator('#chips .chip[aria-pressed="true"]').textContent(), label);
    }
    // Still on Archived: every row the server sends is marked.
    await until(() => page.locator('#threads .t .tag').allTextContents(), ['Archived']);
    await chip(page, 'Messages');
    const personal = async () => {
      const shown = await names(page);
      return ['Sam Baker', 'Kim Lee', 'Pip Pinned'].filter((n) => !shown.includes(n))
        .concat(['BANKCO', 'SHOPCO', '+15550107', 'Archie'].filter((n) => shown.includes(n)));
    };
    await until(personal, [], 'Messages: people only');
    await chip(page, 'All');

    // The chips are one Tab stop, the pressed one; the arrows, Home and End move among
    // them (round the ends) and Enter presses.
    const focused = () => page.evaluate(() => (document.activeElement.closest('#chips') ? document.activeElement.textContent : null));
    await page.locator('#new').focus();
    await page.keyboard.press('Tab');
    assert.equal(await focused(), 'All');
    const moves = [['ArrowRight', 'Messages'], ['End', 'Archived'], ['ArrowRight', 'All'], ['ArrowLeft', 'Archived'],
      ['Home', 'All'], ['ArrowDown', 'Messages'], ['ArrowRight', 'Codes']];
    for (const [key, want] of moves) {
      await page.keyboard.press(key);
      assert.equal(await focused(), want, key);
    }
    const answered = page.waitForResponse((r) => r.url().includes('/api/threads'));
    await page.keyboard.press('Enter');
    await answered;
    await until(() => page.locator('#chips .chip[aria-pressed="true"]').textContent(), 'Codes');
    assert.deepEqual(await page.locator('#chips .chip').evaluateAll((bs) => bs.filter((b) => b.tabIndex === 0).map((b) => b.textContent)),
      ['Codes']);
    await page.keyboard.press('Tab');
    assert.equal(await focused(), null);
    await page.keyboard.press('Shift+Tab');
    assert.equal(await focused(), 'Codes');
    await world.shot(page, 'chips-keys');
    await page.keyboard.press('Home');
    await page.keyboard.press('Enter');
    await page.locator('#chips .chip.on', { hasText: /^All$/ }).waitFor();
  });
});

// A pointer press on the chip that shows half under the row's faded end presses it, with
// the mouse and with a finger, in a narrow window and a narrower one: the row is not scrolled
// under the held button.
const UNDER_FADE = [
  ['a click', 390, (page, x, y) => page.mouse.click(x, y)],
  ['a click', 320, (page, x, y) => page.mouse.click(x, y)],
  ['a tap', 390, async (page, x, y, cdp) => {
    await cdp.send('Input.dispatchTouchEvent', { type: 'touchStart', touchPoints: [{ x, y }] });
    await cdp.send('Input.dispatchTouchEvent', { type: 'touchEnd', touchPoints: [] });
  }],
];

test("a press on a chip half under the row's faded end presses it", async () => {
  await world.withPage(async (page) => {
    await open(page);
    const cdp = await page.context().newCDPSession(page);
    const bad = [];
    for (const [how, width, press] of UNDER_FADE) {
      if (how === 'a tap') await cdp.send('Emulation.setTouchEmulationEnabled', { enabled: true, maxTouchPoints: 1 });
      await resizeTo(page, { width, height: 760 });
      await page.locator('#chips .chip', { hasText: /^All$/ }).click();
      await page.locator('#chips .chip.on', { hasText: /^All$/ }).waitFor();
      const hit = await page.evaluate(() => {
        const box = document.getElementById('chips');
        box.scrollLeft = 0;
        document.activeElement.blur();
        const q = box.getBoundingClientRect();
        const fade = q.right - 28;
        for (const b of box.children) {
          const r = b.getBoundingClientRect();
          if (r.left < fade - 4 && r.right > fade + 4) return { text: b.textContent, x: Math.min(r.right - 3, q.right - 6), y: r.top + r.height / 2 };
        }
        return null;
      });
      if (!hit) {
        bad.push(how + ' at ' + width + ' px: no chip half under the fade');
        continue;
      }
      await press(page, hit.x, hit.y, cdp);
      const label = how + ' on ' + hit.text + ' at ' + width + ' px';
      await until(() => page.locator('#chips .chip[aria-pressed="true"]').textContent(), hit.text, label, 10000).catch(() => bad.push(label));
      await world.shot(page, 'chip-under-fade-' + width + '-' + how.replace(/\W+/g, '-'));
    }
    await cdp.send('Emulation.setTouchEmulationEnabled', { enabled: false });
    await page.locator('#chips .chip', { hasText: /^All$/ }).click();
    await page.locator('#chips .chip.on', { hasText: /^All$/ }).waitFor();
    assert.deepEqual(bad, []);
  }, { viewport: { width: 390, height: 760 } });
});

test('grouping by day and direction heads each run; name and oldest sorts are kept across a reload', async () => {
  await world.withPage(async (page) => {
    await open(page, { cat: null, group: 'direction', sort: 'newest' });
    const h = await heads(page);
    assert.equal(h[0], 'Pinned');
    assert.ok(h.includes(`${dayHead(today(0.6))} · Received · Unread`), h.join(' | '));
    assert.ok(h.includes(`${dayHead(today(0.7))} · Sent`), h.join(' | '));
    if (dayHead(back(1))) assert.ok(h.includes(`${dayHead(back(1))} · Received`), h.join(' | '));
    await until(() => page.locator('#sortbtn.on').count(), 0);

    // Sort by name, no grouping: pinned first, then by name.
    await page.locator('#sortbtn').click();
    await until(() => page.locator('#sortbtn').getAttribute('aria-expanded'), 'true');
    await page.locator('#viewpop input[value="none"]').check();
    await page.locator('#viewpop input[value="name"]').check();
    await page.keyboard.press('Escape');
    await until(() => page.locator('#viewpop').isHidden(), true);
    // Without grouping the list already has these two headings while it is still sorted by
    // time: the wait is for the name order itself.
    await page.waitForFunction(() => {
      const rest = [...document.querySelectorAll('#threads .t .name')].slice(1).map((n) => n.textContent.toLowerCase());
      return rest.length > 1 && rest.every((n, i) => i === 0 || rest[i - 1] <= n) &&
        document.querySelectorAll('#threads .hdr').length === 2;
    });
    const byName = await names(page);
    assert.equal(byName[0], 'Pip Pinned');
    const rest = byName.slice(1).map((n) => n.toLowerCase());
    assert.deepEqual(rest, rest.slice().sort());
    assert.deepEqual(await heads(page), ['Pinned', 'Other conversations']);
    await until(() => page.locator('#sortbtn.on').count(), 1);

    // Kept across a reload.
    await page.reload();
    await page.locator('#threads .t').first().waitFor();
    assert.deepEqual(await names(page), byName);
    await until(() => page.locator('#sortbtn.on').count(), 1);
    await page.locator('#sortbtn').click();
    await until(() => page.locator('#viewpop input[value="name"]').isChecked(), true);

    // Oldest first.
    await page.locator('#viewpop input[value="oldest"]').check();
    await page.locator('#brand').click({ position: { x: 4, y: 4 } });
    await until(() => page.locator('#viewpop').isHidden(), true);
    await page.waitForFunction(() => document.querySelectorAll('#threads .t .name')[1].textContent === '<i>Eve</i> & co');
    await world.shot(page, 'oldest-first');
  });
});

test('a search ranks names and numbers, then message text; operators; the matching messages', async () => {
  await world.withPage(async (page) => {
    await open(page, { cat: null, group: 'direction', sort: 'newest' });
    await page.keyboard.press('Control+K');
    assert.equal(await page.evaluate(() => document.activeElement.id), 'search');

    await search(page, 'sam');
    await until(() => heads(page), ['Name or number', 'In messages']);
    await until(() => names(page), ['Sam Baker', 'Kim Lee']);
    await until(() => page.locator('#threads .t', { hasText: 'Kim Lee' }).locator('.tag').textContent(), '2 matches');
    assert.ok((await page.locator('#threads .t mark').allTextContents()).every((m) => m.toLowerCase() === 'sam'));
    await world.everyWidth(page, 'search', null);

    // The same search sorted by oldest: no headings.
    await page.locator('#sortbtn').click();
    const again = page.waitForResponse((r) => r.url().includes('/api/threads'));
    await page.locator('#viewpop input[value="oldest"]').check();
    await again;
    await page.keyboard.press('Escape');
    await page.waitForFunction(() => document.querySelectorAll('#threads .hdr').length === 0);
    assert.equal((await names(page)).length, 2);
    await page.locator('#sortbtn').click();
    await page.locator('#viewpop input[value="newest"]').check();
    await page.keyboard.press('Escape');

    // Operators.
    await search(page, 'from:sam has:photo');
    await until(() => heads(page), ['Matches']);
    await until(() => names(page), ['Sam Baker']);

    // Enter in find mode (the button beside the search box set to open the matches): the
    // messages matching the words, marked.
    await page.locator('#sact').selectOption('find');
    await search(page, 'lake warm');
    await page.locator('#search').press('Enter');
    await page.locator('#msearch').waitFor();
    await until(() => page.locator('#mstitle').textContent(), 'Messages matching “lake warm”');
    await page.locator('#msnote').filter({ hasText: 'best match first' }).waitFor();
    await until(() => page.locator('#msnote').textContent(), '1 conversation, best match first');
    await until(() => page.locator('#mslist mark').allTextContents(), ['lake', 'warm', 'lake']);
    await world.shot(page, 'matches');
    await page.locator('#back7').click();
    await search(page, 'zzzqqq');
    await until(() => page.locator('#threads .none').textContent(), 'Nothing found.');
    await search(page, '');
  });
});

// Typing on while a search is under way calls that search off, so that searches never stack
// on the daemon (a long search of a large copy: here each answer is held back until the test
// lets it go). One search is in flight at a time, each one the page moved past is called off,
// and the list drawn is that of the text typed last.
test('typing on calls off the search the page moved past: one in flight at a time', async () => {
  await world.withPage(async (page) => {
    await open(page, { cat: null, group: 'direction', sort: 'newest' });
    const isSearch = (url) => url.pathname === '/api/threads' && (url.searchParams.get('q') || '') !== '';
    const held = [];
    const calledOff = new Set();
    page.on('requestfailed', (r) => { if (isSearch(new URL(r.url()))) calledOff.add(r); });
    await page.route(isSearch, (route) => { held.push(route); });
    const typed = 'lake';
    for (let i = 0; i < typed.length; i++) {
      await page.locator('#search').press(typed[i]);
      await until(() => held.length, i + 1, 'searches asked');
    }
    await until(() => calledOff.size, typed.length - 1, 'searches called off');
    assert.deepEqual(held.filter((r) => !calledOff.has(r.request())).map((r) => new URL(r.request().url()).searchParams.get('q')),
      [typed], 'the searches in flight');
    // The searches called off cannot go on; the one in flight does.
    for (const route of held) await route.continue().catch(() => {});
    await page.unroute(isSearch);
    // The list of "lake": Kim Lee's message holds it, and Sam Baker's name comes close.
    await until(() => names(page), ['Kim Lee', 'Sam Baker']);
    await search(page, '');
  });
});

test('names and bodies holding markup show as plain characters', async () => {
  await world.withPage(async (page) => {
    await open(page);
    const row = page.locator('#threads .t', { hasText: '<i>Eve</i> & co' });
    await row.waitFor();
    await until(() => row.locator('.snip').textContent(), '↙ <img src=x onerror="window.hacked=1"> <b>not bold</b>');
    await until(() => page.locator('#threads img, #threads b, #threads i').count(), 0);
    assert.equal(await page.evaluate(() => window.hacked), undefined);
  });
});

test('the conversation menu and the list at every width, light and dark', async () => {
  await world.withPage(async (page) => {
    await open(page, { cat: null, group: 'direction', sort: 'newest' });
    await world.everyWidth(page, 'list', null);
    const row = page.locator('#threads .t', { hasText: 'Kim Lee' });
    await row.click({ button: 'right' });
    const menu = page.locator('.rowmenu');
    await menu.waitFor();
    await until(() => menu.locator(':scope > .mi').allTextContents(), ['Select', 'Call', 'Contact info', 'History', 'Mark as unread', 'Pin to top', 'Archive', 'Manage ›', 'More ›']);
    await menu.locator('.mi', { hasText: 'Manage' }).click();
    await until(() => menu.locator('.sub .mi').allTextContents(), ['Mute for 1 hour', 'Mute for 8 hours',
      'Mute for 1 week', 'Mute for ever', 'Copy number', 'Nickname…', 'Export conversation (text)…']);
    await world.shot(page, 'menu');
    const download = page.waitForEvent('download');
    await menu.locator('.mi', { hasText: 'Export conversation (text)…' }).click();
    const file = await download;
    assert.equal(file.suggestedFilename(), 'Kim Lee.txt');
    const text = require('node:fs').readFileSync(await file.path(), 'utf8');
    assert.match(text, /^Kim Lee\n\n\[.+\] Kim Lee: Ask Sam about the lake\n\[.+\] Me: Sam said the lake is warm\n$/);
  });
});

// The row with the focus: its name, and whether it lies wholly inside the list's view.
const focusedRow = (page) => page.evaluate(() => {
  const row = document.activeElement;
  const list = document.getElementById('threads');
  if (!row || row.parentNode !== list) return null;
  const r = row.getBoundingClientRect();
  const v = list.getBoundingClientRect();
  return [row.querySelector('.name').textContent, r.top >= v.top - 0.5 && r.bottom <= v.bottom + 0.5];
});

// The heading the row of that name stands under.
const headOf = (page, name) => page.evaluate((n) => {
  const row = [...document.querySelectorAll('#threads .t')].find((t) => t.querySelector('.name').textContent === n);
  let h = row && row.previousElementSibling;
  while (h && !h.classList.contains('hdr')) h = h.previousElementSibling;
  return h ? h.textContent : null;
}, name);

// By keyboard: the Menu key on the focused row, ↓ to the item, Enter.
async function rowMenuItem(page, label) {
  await page.keyboard.press('ContextMenu');
  await page.locator('.rowmenu').waitFor();
  for (let i = 0; i < 12; i++) {
    if (await page.evaluate(() => document.activeElement.textContent) === label) break;
    await page.keyboard.press('ArrowDown');
  }
  await until(() => page.evaluate(() => document.activeElement.textContent), label);
  await page.keyboard.press('Enter');
}

test('Pin to top and Unpin by keyboard keep the focused row in the list\'s view', async () => {
  let id = null;
  try {
    await world.withPage(async (page) => {
      await open(page, { cat: null, group: 'direction', sort: 'newest' });
      for (const width of [760, 1280]) {
        await page.setViewportSize({ width, height: 760 });
        const list = page.locator('#threads');
        await until(() => list.evaluate((b) => b.scrollHeight > b.clientHeight + 200), true, 'a list longer than its view');
        // The last row, reached by keyboard: the list scrolls down to it, the pinned rows
        // go out of view above.
        const last = page.locator('#threads .t').last();
        const name = await last.locator('.name').textContent();
        id = await last.getAttribute('data-id');
        await last.focus();
        await until(() => focusedRow(page), [name, true]);
        assert.ok(await list.evaluate((b) => b.scrollTop > 0));
        await rowMenuItem(page, 'Pin to top');
        await until(() => headOf(page, name), 'Pinned');
        await until(() => focusedRow(page), [name, true], 'the pinned row in view at ' + width + ' px');
        assert.equal(await page.locator('#threads .hdr', { hasText: /^Pinned$/ }).evaluate((h) => {
          const r = h.getBoundingClientRect();
          return r.top >= document.getElementById('threads').getBoundingClientRect().top - 0.5;
        }), true, 'its heading in view too');
        await world.shot(page, 'pinned-' + width);
        // Back down: Unpin from the top of the list.
        await list.evaluate((b) => { b.scrollTop = 0; });
        await rowMenuItem(page, 'Unpin');
        await until(async () => (await headOf(page, name)) !== 'Pinned', true, 'unpinned');
        await until(() => focusedRow(page), [name, true], 'the unpinned row in view at ' + width + ' px');
        await world.shot(page, 'unpinned-' + width);
      }
    }, { viewport: { width: 1280, height: 760 } });
  } finally {
    if (id !== null) await world.api('POST', '/api/thread/act', { thread_id: Number(id), act: 'unpin' });
  }
});

// ---- a second daemon: the first copy, the empty list, paging ----

test('placeholder rows during the first copy, then the empty states, then paging by 60', async () => {
  const second = new World('list-paging');
  try {
    await second.start();
    const copying = await second.stage.call('seed', { name: 'Copying phone', messages: [], copying: 500 });
    await second.withPage(async (page) => {
      await page.goto(keyUrl(second));
      await page.locator('#status').filter({ hasText: 'Copying from' }).waitFor();
      // The status bar comes from the state, the rows from the list's own answer: wait for both.
      await page.locator('#threads .skel').first().waitFor();
      await until(() => page.locator('#threads .skel').count(), 8);
      await second.shot(page, 'first-copy');
      await second.stage.call('finish_copy', { device: copying.device });
      await page.locator('#threads .none').filter({ hasText: 'No conversations yet.' }).waitFor();
      await until(() => page.locator('#threads .skel').count(), 0);
      await page.locator('#search').fill('anything');
      await page.locator('#threads .none').filter({ hasText: 'Nothing found.' }).waitFor();
    });

    await second.stage.call('seed_many', { name: 'Busy phone', count: 150 });
    await second.withPage(async (page) => {
      const limits = [];
      page.on('request', (r) => {
        const u = new URL(r.url());
        if (u.pathname === '/api/threads') limits.push(Number(u.searchParams.get('limit')));
      });
      await page.goto(keyUrl(second));
      await page.waitForFunction(() => document.querySelectorAll('#threads .t').length === 60);
      const toEnd = () => page.locator('#threads').evaluate((b) => { b.scrollTop = b.scrollHeight; });
      await toEnd();
      await page.waitForFunction(() => document.querySelectorAll('#threads .t').length === 120);
      await toEnd();
      await page.waitForFunction(() => document.querySelectorAll('#threads .t').length === 150);
      await toEnd();
      // A pause in which a request for more than there is would go out: none must.
      await page.waitForTimeout(400);
      assert.deepEqual([...new Set(limits)], [60, 120, 180]);
    });
  } finally {
    await second.close();
  }
});
