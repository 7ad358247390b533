'use strict';
// What the user typed is kept until the phone takes it: a message scheduled, an edit of a
// message, a conversation's nickname and a post in the team space that the phone refuses,
// at once or after holding it, come back where the user takes them up again, with the
// phone's reason, in a line that names what was refused, at every width. A real daemon, the
// live stand-in phone refusing or holding its actions, Chromium.

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { World, keyUrl, until } = require('./harness');

const OMAR = '+15550700';
const LENA = '+15550702';
const REASON = 'Not allowed on this phone';
const now = Date.now();

let world;
let device;
let omarThread;
let lenaThread;

before(async () => {
  world = new World('typing_kept');
  await world.start();
  assert.equal((await world.api('POST', '/api/backup/auto', { on: false })).status, 200);
  ({ device } = await world.stage.call('seed', { name: "Ann's phone", stay: true, snapshots: true, messages: [
    { from: LENA, body: 'Hello from Lena', ts: now - 3 * 3600000, read: true, names: [[LENA, 'Lena Ek']] },
    { from: OMAR, body: 'See you at noon', ts: now - 2 * 3600000, read: true, names: [[OMAR, 'Omar Baker']] },
    { from: OMAR, body: 'My first words', ts: now - 3600000, read: true, out: true },
  ] }));
  const r = await world.api('GET', '/api/threads?limit=100');
  omarThread = r.json.threads.find((t) => t.title === 'Omar Baker').thread_id;
  lenaThread = r.json.threads.find((t) => t.title === 'Lena Ek').thread_id;
});

after(async () => { if (world) await world.close(); });

const text = (locator) => locator.evaluate((n) => n.textContent);
const focused = (page) => page.evaluate(() => {
  const a = document.activeElement;
  return a.id || a.getAttribute('aria-label') || a.tagName;
});
const row = (page, name) => page.locator('#threads .t', { hasText: name });
const team = (page) => page.locator('#checks [data-key="phone"] .team');
const teamBox = (page) => team(page).getByRole('textbox', { name: 'Write in # general' });
const lines = (page) => page.locator('#refused .refused').allTextContents();

// The number of actions the phone has got so far.
async function actsGot() {
  return (await world.stage.call('received', { device, kind: 'Act', count: 0 })).messages.length;
}

// Waits until the phone has got one action more than `before`.
async function phoneGot(before) {
  const got = (await world.stage.call('received', { device, kind: 'Act', count: before + 1 })).messages;
  assert.equal(got.length, before + 1, 'the actions the phone got');
  return got[before];
}

// The phone as each case finds it: it takes every action and holds none, Omar's
// conversation has no nickname.
async function phoneAsAtFirst() {
  await world.stage.call('answer_mode', { device, mode: 'yes' });
  await world.stage.call('act_release', { device, mode: 'no' });
  const got = await actsGot();
  assert.equal((await world.api('POST', '/api/thread/act', { thread_id: omarThread, act: 'nickname', name: '' })).status, 200);
  await phoneGot(got);
}

// A page at `width`, no draft kept from a case before.
async function openPage(page, width) {
  await page.addInitScript(() => {
    for (const key of Object.keys(localStorage)) if (key.startsWith('draft.')) localStorage.removeItem(key);
  });
  await page.setViewportSize({ width, height: 760 });
  await page.goto(keyUrl(world));
  await row(page, 'Omar Baker').waitFor();
}

// A conversation opened from the list (in one column, back to the list first).
async function openConversation(page, name) {
  if (await page.locator('#back').isVisible()) await page.locator('#back').click();
  if (await page.locator('#backhome').isVisible()) await page.locator('#backhome').click();
  await row(page, name).click();
  await until(() => page.locator('#chat #title').textContent(), name, 'the conversation open');
  await page.locator('#msgs .m').first().waitFor();
}

async function openOverview(page) {
  if (await page.locator('#back').isVisible()) await page.locator('#back').click();
  await page.locator('#logo').click();
  await teamBox(page).waitFor();
}

// What each place does: `type` gives the phone what the user typed, `elsewhere` takes the
// user on while the phone holds it, `line` is the line that names it, `back` takes the
// typing up again from that line (or finds it where it came back by itself) and checks it
// is there with the reason, the focus on it, and `giveUp` gives it up again.
const TYPED = {
  sched: 'Call me about the boat',
  edit: 'My better words',
  nick: 'Captain',
  team: 'Lights are off on pier 3',
};
const PLACES = {
  sched: {
    async type(page) {
      await openConversation(page, 'Omar Baker');
      await page.locator('#text').fill(TYPED.sched);
      await page.getByRole('button', { name: 'Send later' }).click();
      // A time well ahead: the suggestion (the next full hour) is refused in an hour's last
      // seconds, and this must not depend on the time of day.
      const at = new Date(Date.now() + 86400000);
      const two = (n) => String(n).padStart(2, '0');
      await page.locator('.ask input').fill(at.getFullYear() + '-' + two(at.getMonth() + 1) + '-' + two(at.getDate()) + 'T09:30');
      await page.locator('.ask button', { hasText: 'Schedule' }).click();
      await page.locator('.ask h2', { hasText: /^Scheduled\. / }).waitFor();
      await page.locator('.ask button', { hasText: 'OK' }).click();
    },
    elsewhere: (page) => openConversation(page, 'Lena Ek'),
    line: 'Your phone did not schedule your message to Omar Baker: ' + REASON + '. It is back in the box. Open',
    async back(page, name, stayed) {
      if (!stayed) await page.locator('#refused').getByRole('button', { name: 'Open Omar Baker' }).click();
      await until(() => page.locator('#chat #title').textContent(), 'Omar Baker', name + ': the conversation');
      await until(() => page.locator('#text').inputValue(), TYPED.sched, name + ': the box');
      if (!stayed) await until(() => focused(page), 'text', name + ': the focus');
    },
    async giveUp(page) {
      await page.locator('#text').fill('');
    },
  },
  edit: {
    async type(page) {
      await openConversation(page, 'Omar Baker');
      await page.locator('#msgs .m.out', { hasText: 'My first words' }).click({ button: 'right' });
      await page.locator('.rowmenu .mi', { hasText: 'Edit…' }).click();
      await page.locator('.ask textarea').fill(TYPED.edit);
      await page.locator('.ask button', { hasText: 'Save' }).click();
      await page.locator('.ask').waitFor({ state: 'detached' });
    },
    elsewhere: (page) => openConversation(page, 'Lena Ek'),
    line: 'Your phone did not accept your edit of a message to Omar Baker: ' + REASON + ' Edit again',
    async back(page, name) {
      await page.locator('#refused').getByRole('button', { name: 'Edit your message to Omar Baker again' }).click();
      await until(() => page.locator('.ask textarea').inputValue(), TYPED.edit, name + ': the question');
      await until(() => text(page.locator('.ask p.err')), 'Your phone did not accept this edit: ' + REASON,
        name + ': its line');
      await until(() => focused(page), 'Edit message', name + ': the focus');
    },
    async giveUp(page) {
      await page.locator('.ask button', { hasText: 'Cancel' }).click();
    },
  },
  nick: {
    async type(page) {
      if (await page.locator('#back').isVisible()) await page.locator('#back').click();
      await row(page, 'Omar Baker').click({ button: 'right' });
      await page.locator('.rowmenu .mi', { hasText: 'Manage' }).first().click();
      await page.locator('.rowmenu .mi', { hasText: 'Nickname…' }).first().click();
      await page.locator('.ask input').fill(TYPED.nick);
      await page.locator('.ask button', { hasText: 'Save' }).click();
      await page.locator('.ask').waitFor({ state: 'detached' });
    },
    elsewhere: (page) => openConversation(page, 'Lena Ek'),
    line: 'Your phone did not accept the nickname Captain for Omar Baker: ' + REASON + ' Edit again',
    async back(page, name) {
      await page.locator('#refused').getByRole('button', { name: 'Edit the nickname of Omar Baker again' }).click();
      await until(() => page.locator('.ask input').inputValue(), TYPED.nick, name + ': the question');
      await until(() => text(page.locator('.ask p.err')), 'Your phone did not accept this nickname: ' + REASON,
        name + ': its line');
      await until(() => focused(page), 'Nickname', name + ': the focus');
    },
    async giveUp(page) {
      await page.locator('.ask button', { hasText: 'Cancel' }).click();
    },
  },
  team: {
    async type(page) {
      await openOverview(page);
      await teamBox(page).fill(TYPED.team);
      await team(page).getByRole('button', { name: 'Send' }).click();
    },
    elsewhere: (page) => openConversation(page, 'Omar Baker'),
    line: 'Your phone did not post your message in #\u00a0general: ' + REASON + '. It is back in the box. Open',
    async back(page, name, stayed) {
      if (!stayed) await page.locator('#refused').getByRole('button', { name: 'Open the team space' }).click();
      await until(() => teamBox(page).inputValue(), TYPED.team, name + ': the box');
      await until(() => text(team(page).locator('.acts .err')),
        'Your phone did not post your message in #\u00a0general: ' + REASON + '. It is back in the box.', name + ': its note');
      if (!stayed) await until(() => focused(page), 'Write in # general', name + ': the focus');
    },
    async giveUp(page) {
      await teamBox(page).fill('');
      await until(() => team(page).locator('.acts .err').count(), 0, 'the note once the box is emptied');
    },
  },
};

test('typing the phone refuses, at once or after holding it, comes back with the reason, and a line names what was refused', async () => {
  // [place, width, how the phone answers, the actions queued after it while it is held].
  const CASES = [];
  for (const place of Object.keys(PLACES)) {
    for (const width of [1280, 390]) for (const mode of ['no', 'hold']) CASES.push([place, width, mode, 0]);
  }
  // More actions than the daemon lists as recent come after the one refused.
  CASES.push(['edit', 1280, 'hold', 11]);
  const shot = new Set();
  const wrong = [];
  for (const [place, width, mode, more] of CASES) {
    const how = mode === 'no' ? ' refused at once' : ' held, then refused' + (more ? ' behind ' + more + ' more' : '');
    const name = place + how + ' at ' + width + ' px';
    const p = PLACES[place];
    await phoneAsAtFirst();
    await world.stage.call('answer_mode', { device, mode, reason: REASON });
    const got = await actsGot();
    await world.withPage(async (page) => {
      await openPage(page, width);
      await p.type(page);
      await phoneGot(got);
      if (mode === 'hold') {
        assert.deepEqual(await lines(page), [], name + ': a line while the phone holds it');
        await p.elsewhere(page);
        for (let i = 0; i < more; i++) {
          assert.equal((await world.api('POST', '/api/thread/act', { thread_id: lenaThread, act: 'vip' })).status, 200);
          await phoneGot(got + 1 + i);
        }
        assert.equal((await world.stage.call('act_release', { device, mode: 'no', reason: REASON })).answered, 1 + more, name);
      }
      // Where the user is, a line names what the phone refused, and why.
      await until(() => lines(page), [p.line], name + ': the line');
      const [scroll, inner] = await page.evaluate(() => [document.documentElement.scrollWidth, window.innerWidth]);
      assert.ok(scroll <= inner, name + ': the page is ' + scroll + ' px wide');
      if (!shot.has(place)) await world.everyWidth(page, place + '-refused');
      shot.add(place);
      await page.setViewportSize({ width, height: 760 });
      // The typing comes back (by itself, where the user still is, else from the line).
      await p.back(page, name, mode === 'no' && (place === 'sched' || place === 'team'));
      if (!shot.has(place + ' back')) {
        if (place === 'team') await world.everyWidthInView(page, place + '-back', '#checks .team textarea');
        else await world.everyWidth(page, place + '-back');
      }
      shot.add(place + ' back');
      await page.setViewportSize({ width, height: 760 });
      // Given up, the line goes.
      await p.giveUp(page);
      await until(() => lines(page), [], name + ': the line once given up');
    }).catch((e) => {
      const said = String(e.message).split('\n')[0];
      wrong.push(said.startsWith(name) ? said : name + ': ' + said);
    });
  }
  await phoneAsAtFirst();
  assert.deepEqual(wrong, []);
});

// A refusal that comes while the page reads a change it was woken for: the page's reads of
// what it awaits come after the version the next long poll waits past, so the refusal is
// heard (not only at the change after). The page's state read is held until the refusal is
// in, and the reads the page made before it are answered first.
test('a refusal that comes while the page reads another change is heard', async () => {
  await phoneAsAtFirst();
  await world.stage.call('answer_mode', { device, mode: 'hold', reason: REASON });
  const got = await actsGot();
  await world.withPage(async (page) => {
    // The page's reads of the actions' answers still in flight, and a wait for them.
    await page.addInitScript(() => {
      const fetched = window.fetch;
      let open = 0;
      let waiting = [];
      window.actsAnswered = () => (open ? new Promise((resolve) => waiting.push(resolve)) : Promise.resolve());
      window.fetch = function (url, init) {
        if (!String(url).startsWith('/api/acts')) return fetched.call(this, url, init);
        open += 1;
        const done = () => {
          open -= 1;
          if (!open) waiting.splice(0).forEach((resolve) => resolve());
        };
        const answer = fetched.call(this, url, init);
        answer.then(done, done);
        return answer;
      };
    });
    await openPage(page, 1280);
    await PLACES.nick.type(page);
    await phoneGot(got);
    let caught;
    const stateAsked = new Promise((resolve) => { caught = resolve; });
    let go;
    const released = new Promise((resolve) => { go = resolve; });
    let hold = true;
    await page.route('**/api/state', async (route) => {
      if (hold) {
        hold = false;
        caught();
        await released;
      }
      await route.continue();
    });
    // Another change wakes the page, whose state read is held.
    await world.stage.call('push', { device, kind: 'templates', data: ['On my way'] });
    await stateAsked;
    await page.evaluate(() => new Promise((resolve) => setTimeout(resolve, 0)).then(() => window.actsAnswered()));
    // The phone refuses meanwhile; once the daemon has it, the state read goes on.
    const before = (await world.api('GET', '/api/state')).json.v;
    assert.equal((await world.stage.call('act_release', { device, mode: 'no', reason: REASON })).answered, 1);
    await until(async () => (await world.api('GET', '/api/state')).json.v !== before, true, 'the refusal in the daemon');
    go();
    await until(() => lines(page), [PLACES.nick.line], 'the line');
    await PLACES.nick.back(page, 'the nickname');
    await PLACES.nick.giveUp(page);
    await until(() => lines(page), [], 'the line once given up');
  });
  await phoneAsAtFirst();
});
