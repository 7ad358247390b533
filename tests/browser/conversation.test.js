'use strict';
// The conversation: reading (the newest 50, read marks to the phone, older messages, the
// jump to a new one), sending as another client (waiting, cancelled, queued, sent, refused
// and tried again), message and conversation actions reaching the live stand-in phone,
// rich text, the find bar and the narrow window's switcher. A real daemon, Chromium.

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { World, keyUrl, until, untilMatch } = require('./harness');

const HOUR = 3600000;
const now = Date.now();
const ANN = '+15550201';
const RICH = [
  "I'll be at 12 Smith Street tomorrow",
  'Meet at 5 Old Mill Lane',
  'Call 412555123 or 1415555123 or 1 415 555 1234',
  '<b>not bold</b> <script>window.hacked=1</script>',
  'Your verification code is 482913',
];

let world;
let phone;
let annThread;

// Ann's conversation: 60 older messages, then the rich ones, the newest unread.
function annMessages() {
  const out = [];
  for (let i = 0; i < 60; i++) {
    out.push({ from: ANN, body: 'Older message ' + (i + 1), ts: now - 10 * HOUR + i * 60000, read: true, out: i % 3 === 0,
      names: [[ANN, 'Ann Reader']] });
  }
  RICH.forEach((body, i) => out.push({ from: ANN, body, ts: now - HOUR + i * 60000, read: i < 3, names: [[ANN, 'Ann Reader']] }));
  out.push({ from: ANN, body: 'Your verification code is 771234', ts: now - 20 * 60000, out: true, read: true });
  return out;
}

before(async () => {
  world = new World('conversation');
  await world.start();
  const others = [];
  for (let i = 0; i < 4; i++) {
    others.push({ from: '+1555030' + i, body: 'Hello from number ' + i, ts: now - (20 + i) * HOUR, read: true,
      names: [['+1555030' + i, 'Other ' + i]] });
  }
  others.push({ from: '+15550999', body: 'a.'.repeat(10000), ts: now - 30 * HOUR, read: true, names: [['+15550999', 'Hostile']] });
  phone = await world.stage.call('seed', { name: "Ann's phone", messages: annMessages().concat(others), stay: true });
  const r = await world.api('GET', '/api/threads?limit=100');
  annThread = r.json.threads.find((t) => t.title === 'Ann Reader').thread_id;
});

after(async () => { if (world) await world.close(); });

const bubbles = (page) => page.locator('#msgs .m');
const lastMeta = (page) => page.locator('#msgs .meta').last();

// Each page starts from the list's default rules.
async function fresh(page) {
  await page.addInitScript(() => localStorage.removeItem('velmo-list'));
  await page.goto(keyUrl(world));
}

async function openAnn(page) {
  await fresh(page);
  await page.locator('#threads .t', { hasText: 'Ann Reader' }).click();
  await page.locator('#chat').waitFor();
  await page.locator('#msgs .m').first().waitFor();
}

test('opening shows the newest 50, marks it read on the phone, loads older ones in place, and jumps to new ones', async () => {
  await world.withPage(async (page) => {
    await fresh(page);
    const row = page.locator('#threads .t', { hasText: 'Ann Reader' });
    await until(() => row.locator('.badge').textContent(), '2');
    await row.click();
    await page.locator('#msgs .m').first().waitFor();
    await until(() => bubbles(page).count(), 50);
    await until(() => page.locator('#title').textContent(), 'Ann Reader');
    await row.locator('.badge').waitFor({ state: 'detached' });
    const reads = await world.stage.call('received', { device: phone.device, kind: 'Read', count: 1 });
    assert.ok(reads.messages.length >= 1);

    // Older messages: the first bubble drawn stays where it was on the screen.
    const first = page.locator('#msgs .m').first();
    const firstId = await first.getAttribute('data-id');
    // Up to the top as the reader goes there, with the wheel: a scroll of the page's own
    // (scrollTop set) is not the reader's, and a redraw before its scroll event was seen
    // put the list back at its newest message, so the older ones were never asked for.
    const msgs = await page.locator('#msgs').boundingBox();
    await page.mouse.move(msgs.x + 50, msgs.y + 50);
    await page.mouse.wheel(0, -100000);
    await page.waitForFunction(() => document.querySelectorAll('#msgs .m').length === 66);
    const kept = page.locator('#msgs .m[data-id="' + firstId + '"]');
    const box = await kept.boundingBox();
    const list = await page.locator('#msgs').boundingBox();
    assert.ok(box.y > list.y, 'the message read before is still in view, not pushed above: ' + box.y);

    // Scrolled up, a new incoming message shows the jump button and does not move the list.
    await page.mouse.move(list.x + 50, list.y + 50);
    const before = await page.locator('#msgs').evaluate((b) => b.scrollTop);
    assert.ok(before > 0, 'the list can scroll up');
    await page.mouse.wheel(0, -200);
    // A wheel's scroll may be animated: the position once it has moved and stood still.
    await page.waitForFunction((was) => document.querySelector('#msgs').scrollTop < was, before);
    const top = await page.locator('#msgs').evaluate((b) => new Promise((resolve) => {
      let last = b.scrollTop, still = 0;
      const look = () => {
        if (b.scrollTop === last) still += 1; else { still = 0; last = b.scrollTop; }
        if (still >= 5) resolve(last); else requestAnimationFrame(look);
      };
      requestAnimationFrame(look);
    }));
    await world.stage.call('send', { device: phone.device, messages: [{ from: ANN, body: 'Are you there?' }] });
    await page.locator('#jump').waitFor();
    await until(() => page.locator('#jump').textContent(), '↓ New message');
    assert.equal(await page.locator('#msgs').evaluate((b) => b.scrollTop), top);
    await world.shot(page, 'jump');
    await page.locator('#jump').click();
    await until(() => page.locator('#jump').isHidden(), true);
  });
});

test('a send waits for the phone and can be cancelled; taken, it is queued, then sent; refused, it can be tried again', async () => {
  await world.withPage(async (page) => {
    try {
      await openAnn(page);
      await world.stage.call('answer_mode', { device: phone.device, mode: 'none' });
      const sent = await world.api('POST', '/api/send', { thread_id: annThread, body: 'First try' });
      assert.equal(sent.status, 200, sent.text);
      await lastMeta(page).filter({ hasText: 'Waiting for your phone' }).waitFor();
      await lastMeta(page).getByRole('button', { name: 'Cancel' }).click();
      await page.locator('#msgs .m', { hasText: 'First try' }).waitFor({ state: 'detached' });

      await world.stage.call('answer_mode', { device: phone.device, mode: 'yes' });
      await world.api('POST', '/api/send', { thread_id: annThread, body: 'Second try' });
      await lastMeta(page).filter({ hasText: 'Queued on your phone' }).waitFor();
      const cmd = (await world.stage.call('received', { device: phone.device, kind: 'Cmd', count: 1 })).messages.pop();
      await world.stage.call('send', { device: phone.device, messages: [{ addrs: [ANN], body: 'Second try', out: true, st: 'sent', cmd: cmd.id }] });
      await lastMeta(page).filter({ hasText: /· Sent$/ }).waitFor();

      await world.stage.call('answer_mode', { device: phone.device, mode: 'no', reason: 'no signal' });
      await world.api('POST', '/api/send', { thread_id: annThread, body: 'Third try' });
      await lastMeta(page).filter({ hasText: 'Not sent — no signal' }).waitFor();
      await world.shot(page, 'refused');
      await world.stage.call('answer_mode', { device: phone.device, mode: 'none' });
      await lastMeta(page).getByRole('button', { name: 'Try again' }).click();
      await lastMeta(page).filter({ hasText: 'Waiting for your phone' }).waitFor();
      await lastMeta(page).getByRole('button', { name: 'Cancel' }).click();
    } finally {
      await world.stage.call('answer_mode', { device: phone.device, mode: 'yes' });
    }
  });
});

// The last action the phone got, waiting for it.
async function lastAct(count) {
  const got = await world.stage.call('received', { device: phone.device, kind: 'Act', count });
  return got.messages[got.messages.length - 1];
}

test('message actions reach the phone: react and unreact, edit, star, trash, delete for everyone', async () => {
  await world.withPage(async (page) => {
    await openAnn(page);
    let acts = (await world.stage.call('received', { device: phone.device, kind: 'Act' })).messages.length;
    const target = page.locator('#msgs .m.in', { hasText: 'Meet at 5 Old Mill Lane' });
    const menuItem = async (path) => {
      await target.click({ button: 'right' });
      for (const label of path.slice(0, -1)) await page.locator('.rowmenu .mi', { hasText: label }).first().click();
      await page.locator('.rowmenu .mi', { hasText: path[path.length - 1] }).first().click();
    };
    await menuItem(['React', '👍']);
    let act = await lastAct(++acts);
    assert.equal(act.kind, 'msg.react', JSON.stringify(act));
    // The phone's next copy carries the reaction as the user's own.
    const ref = JSON.parse(act.args).r;
    await world.stage.call('react', { device: phone.device, r: ref, by: '', emoji: '👍' });
    await target.locator('.reacts .mine', { hasText: '👍' }).waitFor();
    await target.click({ button: 'right' });
    await page.locator('.rowmenu .mi', { hasText: 'React' }).click();
    await until(() => page.locator('.rowmenu .sub .mi').first().textContent(), '✓ 👍');
    await page.locator('.rowmenu .sub .mi').first().click();
    act = await lastAct(++acts);
    assert.equal(act.kind, 'msg.react', JSON.stringify(act));
    assert.deepEqual(JSON.parse(act.args), { emoji: '👍', on: false, r: ref });

    await menuItem(['Manage', 'Star']);
    assert.equal((await lastAct(++acts)).kind, 'msg.star');
    await page.locator('#msgs .m.starred', { hasText: 'Meet at 5 Old Mill Lane' }).waitFor();

    const mine = page.locator('#msgs .m.out', { hasText: 'code is 771234' });
    await mine.click({ button: 'right' });
    await page.locator('.rowmenu .mi', { hasText: 'Edit…' }).click();
    await page.locator('.ask textarea').fill('Edited words');
    await page.locator('.ask button', { hasText: 'Save' }).click();
    act = await lastAct(++acts);
    assert.equal(act.kind, 'msg.edit', JSON.stringify(act));
    assert.equal(JSON.parse(act.args).text, 'Edited words');

    await mine.click({ button: 'right' });
    await page.locator('.rowmenu .mi', { hasText: 'Delete for everyone…' }).click();
    await page.locator('.ask button', { hasText: 'Delete' }).click();
    assert.equal((await lastAct(++acts)).kind, 'msg.delete_own');

    await target.click({ button: 'right' });
    await page.locator('.rowmenu .mi', { hasText: 'Move to trash…' }).click();
    await untilMatch(() => page.locator('.ask h2').textContent(), /Move this message to the trash on your phone too\?/);
    await page.locator('.ask button', { hasText: 'Move' }).click();
    assert.equal((await lastAct(++acts)).kind, 'msg.trash');
    await target.waitFor({ state: 'detached' });
  });
});

test('conversation actions: pin, mute, archive and back, nickname, unread and read, mark all read, block three, delete asked', async () => {
  await world.withPage(async (page) => {
    await fresh(page);
    let acts = (await world.stage.call('received', { device: phone.device, kind: 'Act' })).messages.length;
    const row = (name) => page.locator('#threads .t', { hasText: name });
    const menu = async (name, path) => {
      await row(name).click({ button: 'right' });
      for (const label of path) await page.locator('.rowmenu .mi', { hasText: label }).first().click();
    };
    await menu('Other 3', ['Pin to top']);
    assert.equal((await lastAct(++acts)).kind, 'thread.pin');
    await page.locator('#threads .hdr', { hasText: 'Pinned' }).waitFor();
    await until(() => page.locator('#threads .t .name').first().textContent(), 'Other 3');

    await menu('Other 2', ['Manage', 'Mute for 1 hour']);
    const mute = await lastAct(++acts);
    assert.equal(mute.kind, 'thread.mute');
    assert.equal(JSON.parse(mute.args).ms, 3600000);

    await menu('Other 1', ['Archive']);
    assert.equal((await lastAct(++acts)).kind, 'thread.archive');
    await row('Other 1').waitFor({ state: 'detached' });
    await page.locator('#chips .chip', { hasText: 'Archived' }).click();
    await menu('Other 1', ['Unarchive']);
    const back = await lastAct(++acts);
    assert.equal(back.kind, 'thread.archive');
    assert.equal(JSON.parse(back.args).on, false);
    await row('Other 1').waitFor({ state: 'detached' });
    await page.locator('#chips .chip', { hasText: /^All$/ }).click();
    await row('Other 1').waitFor();

    await menu('Other 0', ['Manage', 'Nickname…']);
    await page.locator('.ask input').fill('Zero');
    await page.locator('.ask button', { hasText: 'Save' }).click();
    assert.equal((await lastAct(++acts)).kind, 'thread.nickname');
    await row('Zero').waitFor();

    await menu('Zero', ['Mark as unread']);
    assert.equal((await lastAct(++acts)).kind, 'thread.unread');
    await row('Zero').locator('.badge').waitFor();
    await menu('Zero', ['Mark as read']);
    await row('Zero').locator('.badge').waitFor({ state: 'detached' });

    await page.click('#menu');
    await page.click('#menupop [data-go="readall"]');
    await page.locator('.ask button', { hasText: 'Mark all read' }).click();
    await page.waitForFunction(() => !document.querySelector('#threads .badge'));

    // Three selected, blocked after one question.
    await page.click('#menu');
    await page.click('#menupop [data-go="select"]');
    await page.locator('#selbar').waitFor();
    await until(() => page.locator('#selbar button', { hasText: 'Block' }).isDisabled(), true);
    for (const n of ['Zero', 'Other 1', 'Other 2']) await row(n).click();
    await until(() => page.locator('#selbar .count').textContent(), '3 selected');
    await world.everyWidth(page, 'selection', null);
    await page.locator('#selbar button', { hasText: 'Block' }).click();
    await until(() => page.locator('.ask h2').textContent(), 'Block 3 senders? Their messages stop arriving on your phone and here.');
    await page.locator('.ask button.red').click();
    const blocks = (await world.stage.call('received', { device: phone.device, kind: 'Act', count: acts + 3 })).messages.slice(-3);
    assert.deepEqual(blocks.map((a) => a.kind), ['thread.block', 'thread.block', 'thread.block']);
    acts += 3;
    await page.locator('#selbar').waitFor({ state: 'hidden' });

    // Delete asks; a cancel sends nothing.
    await menu('Other 3', ['More', 'Delete from this computer only…']);
    await page.locator('.ask button', { hasText: 'Cancel' }).click();
    // A pause in which a delete sent after all would reach the phone: none must.
    await page.waitForTimeout(300);
    assert.equal((await world.stage.call('received', { device: phone.device, kind: 'Act' })).messages.length, acts);
  });
});

test('rich text: addresses, numbers, markup as text, the code button on incoming messages only', async () => {
  await world.withPage(async (page) => {
    await openAnn(page);
    const bubble = (text) => page.locator('#msgs .m', { hasText: text });
    await until(() => bubble('Smith Street').locator('a.address').allTextContents(), ['12 Smith Street']);
    await until(() => bubble('Old Mill Lane').locator('a').count(), 0);
    await until(() => bubble('Call 412555123').locator('a.number').allTextContents(), ['412555123', '1 415 555 1234']);
    const markup = bubble('not bold');
    await until(() => markup.locator('.body').textContent(), '<b>not bold</b> <script>window.hacked=1</script>');
    assert.equal(await page.evaluate(() => window.hacked), undefined);
    await until(() => bubble('code is 482913').locator('button.code').textContent(), 'Copy 482913');
    await until(() => bubble('code is 771234').locator('button.code').count(), 0);

    await bubble('Smith Street').locator('a.address').click();
    await until(() => page.locator('.rowmenu .mi').allTextContents(), ['Directions in OpenStreetMap', 'Show on the map', 'Copy address', 'Map I use: OpenStreetMap ›']);
    await page.keyboard.press('Escape');
    await openAnn(page);

    // A body built against the patterns (a long run that almost makes an e-mail address)
    // is drawn whole, as plain text. How long it takes is measured by bench/page.js (rich).
    await page.locator('#threads .t', { hasText: 'Hostile' }).click();
    const hostile = page.locator('#msgs .m', { hasText: 'a.a.a.' });
    await until(() => hostile.locator('.body').textContent(), 'a.'.repeat(10000));
    assert.equal(await hostile.locator('a').count(), 0);
  });
});

test('find bar, switcher in a narrow window, screenshots', async () => {
  await world.withPage(async (page) => {
    await openAnn(page);
    await page.keyboard.press('Control+f');
    await page.locator('#findbar input').fill('older');
    await page.locator('#findbar .count').filter({ hasText: '1/' }).waitFor();
    // Moving to a mark near the top may load older messages (and more marks): the count
    // always tells the marks drawn.
    const count = async () => {
      const [text, marks] = await page.evaluate(() => [document.querySelector('#findbar .count').textContent,
        document.querySelectorAll('#msgs mark').length]);
      const [at, total] = text.split('/').map(Number);
      assert.equal(total, marks);
      return at;
    };
    assert.equal(await count(), 1);
    await page.keyboard.press('Enter');
    assert.equal(await count(), 2);
    await page.keyboard.press('Shift+Enter');
    assert.equal(await count(), 1);
    await until(() => page.locator('#msgs mark.cur').count(), 1);
    await world.shot(page, 'find');
    await page.locator('#findbar button[aria-label="Close find"]').click();
    await until(() => page.locator('#msgs mark').count(), 0);

    await world.everyWidth(page, 'conversation', null);
    await page.setViewportSize({ width: 760, height: 760 });
    await page.locator('#switch').click();
    // Other 3 is still listed (the others were blocked above).
    await page.locator('.switcher input').fill('other 3');
    await until(() => page.locator('.switcher .sw .name').allTextContents(), ['Other 3']);
    await world.shot(page, 'switcher');
    await page.locator('.switcher .sw').click();
    await page.locator('#title', { hasText: 'Other 3' }).waitFor();
  });
});

test('a pressed action that fails says why instead of looking done', async () => {
  await world.withPage(async (page, watcher) => {
    await fresh(page);
    // The store refuses to pin anything for a while.
    await world.stage.call('query', { write: true, sql: 'CREATE TRIGGER no_pin BEFORE UPDATE OF pinned ON threads ' +
      "BEGIN SELECT RAISE(ABORT, 'pinning is refused here'); END" });
    try {
      watcher.allow('500', '/api/thread/act');
      await page.locator('#threads .t', { hasText: 'Hostile' }).click({ button: 'right' });
      await page.locator('.rowmenu .mi', { hasText: 'Pin to top' }).click();
      const said = page.locator('.ask h2');
      await said.waitFor();
      await untilMatch(() => said.textContent(), /pinning is refused here/);
      await world.shot(page, 'action-failed');
      await page.locator('.ask button', { hasText: 'OK' }).click();
      assert.equal(await page.locator('#threads .hdr', { hasText: 'Pinned' }).count() > 0 &&
        await page.locator('#threads .t .name').first().textContent() === 'Hostile', false, 'nothing was pinned');
    } finally {
      await world.stage.call('query', { sql: 'DROP TRIGGER no_pin', write: true });
    }
  });
});

test('a picture from the phone is fetched when its message is first drawn', async () => {
  await world.withPage(async (page) => {
    const png = 'iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==';
    await world.stage.call('media', { device: phone.device, r: 9001, parts: [{ mime: 'image/png', name: 'dot.png', data: png }] });
    await world.stage.call('send', { device: phone.device, messages: [{ from: ANN, body: 'A picture', att: 1, r: 9001 }] });
    await openAnn(page);
    const pic = page.locator('#msgs .m', { hasText: 'A picture' }).locator('img.pic');
    await pic.waitFor();
    await until(() => pic.getAttribute('alt'), 'dot.png');
    await page.waitForFunction(() => { const i = document.querySelector('#msgs img.pic'); return i && i.complete && i.naturalWidth === 1; });
  });
});

test('a picture whose pieces the computer refuses says why', async () => {
  await world.withPage(async (page) => {
    await world.stage.call('media', { device: phone.device, r: 9101, parts: [{ mime: 'image/png', name: 'bad.png', text: 'x', damaged: true }] });
    await world.stage.call('send', { device: phone.device, messages: [{ from: ANN, body: 'A damaged picture', att: 1, r: 9101 }] });
    await openAnn(page);
    const part = page.locator('#msgs .m', { hasText: 'A damaged picture' }).locator('.part');
    await until(() => part.textContent(), 'Picture not available: damaged piece');
    await world.shot(page, 'picture-refused');
  });
});

// What the phone said, as `box` shows it: each piece in a <bdi> of its own, with whether the
// page's own words after it on its line still come after it (to its right).
function phoneWords(box) {
  return box.evaluate((node) => Array.from(node.querySelectorAll('bdi')).map((b) => {
    const right = b.getBoundingClientRect().right;
    let next = b.nextSibling;
    while (next && next.nodeType === Node.TEXT_NODE && !next.textContent.trim()) next = next.nextSibling;
    let x = Infinity;
    if (next && next.nodeType === Node.TEXT_NODE) {
      const at = next.textContent.search(/\S/);
      const r = document.createRange();
      r.setStart(next, at);
      r.setEnd(next, at + 1);
      x = r.getBoundingClientRect().left;
    } else if (next) {
      x = next.getBoundingClientRect().left;
    }
    return [b.textContent, x >= right - 1];
  }));
}

test("the phone's reasons and names around attachments and sends keep to themselves", async () => {
  // Each with a right-to-left override, and a pop of an isolate that would end the one around it.
  const PDI = '\u2069';
  const RLO = '\u202e';
  await world.withPage(async (page) => {
    await world.stage.call('media', { device: phone.device, r: 9201, parts: [], err: 'not here' + PDI + RLO + ' any more' });
    await world.stage.call('media', { device: phone.device, r: 9202,
      parts: [{ mime: 'image/png', name: 'p.png', text: 'x', err: 'deleted' + PDI + RLO + ' here' }] });
    await world.stage.call('media', { device: phone.device, r: 9203,
      parts: [{ mime: 'application/pdf', name: 'plan' + RLO + PDI + '.pdf', text: 'x', err: 'no' + PDI + RLO + ' room' }] });
    await world.stage.call('send', { device: phone.device, messages: [
      { from: ANN, body: 'A list refused', att: 1, r: 9201 },
      { from: ANN, body: 'A picture refused', att: 1, r: 9202 },
      { from: ANN, body: 'A file refused', att: 1, r: 9203 }] });
    await openAnn(page);
    const list = page.locator('#msgs .m', { hasText: 'A list refused' }).locator('.att');
    await until(() => list.textContent(), '📎 1 attachment — open on your phone (not here' + RLO + ' any more)');
    const picture = page.locator('#msgs .m', { hasText: 'A picture refused' }).locator('.part');
    await until(() => picture.textContent(), 'Picture not available: deleted' + RLO + ' here');
    const file = page.locator('#msgs .m', { hasText: 'A file refused' }).locator('button.file');
    await until(() => file.textContent(), '📎 plan' + RLO + '.pdf · 1 KB');
    assert.deepEqual(await phoneWords(file), [['plan' + RLO + '.pdf', true]], 'the file name');
    await file.click();
    await until(() => file.textContent(), '📎 plan' + RLO + '.pdf · 1 KB — no' + RLO + ' room');
    assert.deepEqual(await phoneWords(file), [['plan' + RLO + '.pdf', true], ['no' + RLO + ' room', true]], 'the file');
    assert.deepEqual(await phoneWords(picture), [['deleted' + RLO + ' here', true]], 'the picture');
    assert.deepEqual(await phoneWords(list), [['not here' + RLO + ' any more', true]], 'the list');

    // A send the phone refuses: its reason, then the page's "Try again".
    try {
      await world.stage.call('answer_mode', { device: phone.device, mode: 'no', reason: 'no' + PDI + RLO + ' signal' });
      await world.api('POST', '/api/send', { thread_id: annThread, body: 'Refused with a reason' });
      await lastMeta(page).filter({ hasText: 'Not sent — no' + RLO + ' signal' }).waitFor();
      assert.deepEqual(await phoneWords(lastMeta(page)), [['no' + RLO + ' signal', true]], 'the send');
      await world.shot(page, 'reasons-isolated');
    } finally {
      await world.stage.call('answer_mode', { device: phone.device, mode: 'yes' });
    }
  });
});

test('Esc closes the innermost open thing only; with nothing open it goes back to the Overview', async () => {
  await world.withPage(async (page) => {
    await openAnn(page);
    const chat = page.locator('#chat');
    // [what opens it, what is open, where the focus goes back to]
    const cases = [
      ['the find bar', () => page.keyboard.press('Control+f'), '#findbar', '#text'],
      ["a number's menu", async () => {
        // Taken to by the wheel, as a reader goes there (a scroll of the page's own leaves the
        // list following its newest message, and the strip's change then takes it back there).
        await wheelTo(page, page.locator('#msgs .m', { has: page.locator('a.number') }).first());
        await page.locator('#msgs a.number').first().click();
      }, '.rowmenu', '#msgs a.number'],
      ['the next-word strip', async () => {
        await page.locator('#text').click();
        await page.keyboard.type('see you ', { delay: 40 });
      }, '#chat .next', '#text'],
      ['the emoji panel', () => page.getByRole('button', { name: 'Emoji' }).click(), '#composer .emoji', '[aria-label="Emoji"]'],
      ['the quick replies', () => page.getByRole('button', { name: 'Quick replies' }).click(), '#composer .quick',
        '[aria-label="Quick replies"]'],
    ];
    for (const [what, opening, open, focus] of cases) {
      await opening();
      await page.locator(open).first().waitFor();
      await world.shot(page, 'esc-' + what.replace(/\W+/g, '-'));
      await page.keyboard.press('Escape');
      await page.locator(open).first().waitFor({ state: 'hidden' });
      await until(() => chat.isVisible(), true, 'Esc in ' + what + ' left the conversation');
      assert.equal(await page.evaluate((sel) => document.activeElement === document.querySelector(sel), focus), true,
        'the focus after ' + what);
    }
    await page.locator('#text').fill('');
    await page.keyboard.press('Escape');
    await chat.waitFor({ state: 'hidden' });
    await until(() => page.locator('#empty').isVisible(), true);
  });
});

test("the strip shrinking as the reader scrolls up keeps the messages in place: a press there ends on the number it began on", async () => {
  // Also when the page is busy for a while between the reader's wheel and the frame that
  // draws its scroll, and when the list changes in between (an answer from the daemon drawn
  // before that frame): that scroll is still the reader's.
  for (const [busyMs, changed] of [[0, false], [1000, false], [0, true]]) {
    await world.withPage(async (page) => {
      await openAnn(page);
      const strip = page.locator('#strip');
      assert.equal(await strip.evaluate((s) => s.classList.contains('compact')), false, 'at the newest message, the full strip');
      // The reader scrolls up to the number, far enough from the newest message for the strip
      // to shrink; it has not shrunk yet when the press comes.
      const at = await page.evaluate(([busy, change]) => {
        const box = document.getElementById('msgs');
        const a = box.querySelector('a.number');
        const y = a.getBoundingClientRect().top - box.getBoundingClientRect().top + box.scrollTop;
        box.dispatchEvent(new WheelEvent('wheel', { bubbles: true, deltaY: -100 }));
        box.scrollTop = Math.min(y - 40, box.scrollHeight - box.clientHeight - 200);
        const r = a.getBoundingClientRect();
        const v = box.getBoundingClientRect();
        for (const t = Date.now(); Date.now() - t < busy;);
        if (change) {
          const n = document.createElement('i');
          box.append(n);
          n.remove();
        }
        return { x: r.left + r.width / 2, y: r.top + r.height / 2, inView: r.top >= v.top && r.bottom <= v.bottom };
      }, [busyMs, changed]);
      assert.equal(at.inView, true, 'the number in view');
      await page.mouse.move(at.x, at.y);
      await page.mouse.down();
      await page.waitForFunction(() => document.getElementById('strip').classList.contains('compact'));
      await page.mouse.up();
      await page.locator('.rowmenu').waitFor();
      assert.equal(await page.locator('#msgs .m.sel').count(), 0, 'no message selected');
      if (!busyMs && !changed) await world.shot(page, 'strip-shrunk-under-a-press');
      await page.keyboard.press('Escape');
      await page.locator('.rowmenu').waitFor({ state: 'hidden' });
    });
  }
});

test('a send from a conversation opened at a search match brings the new message into view', async () => {
  for (const width of [390, 1280]) {
    await world.withPage(async (page) => {
      await fresh(page);
      await page.locator('#search').fill('older');
      // The search's list once drawn (its row marks the word), not the list before it.
      const found = page.locator('#threads .t', { hasText: 'Ann Reader' }).filter({ has: page.locator('mark', { hasText: /^older$/i }) });
      await found.waitFor();
      await found.click();
      await page.locator('#findbar .count').filter({ hasText: /^1\// }).waitFor();
      const body = 'Sent from a match at ' + width;
      await page.locator('#text').fill(body);
      await page.locator('#text').press('Enter');
      const sent = page.locator('#msgs .m.out', { hasText: body });
      await sent.waitFor();
      // Settled at the bottom: the new bubble and its status line are inside the list's view.
      await page.waitForFunction((text) => {
        const list = document.getElementById('msgs');
        const b = Array.from(list.querySelectorAll('.m.out')).find((n) => n.textContent.includes(text));
        const r = b && b.getBoundingClientRect();
        const v = list.getBoundingClientRect();
        return r && r.top >= v.top - 1 && r.bottom <= v.bottom + 1 && list.scrollHeight - list.scrollTop - list.clientHeight < 2;
      }, body);
      await world.shot(page, 'sent-from-match-' + width);
    }, { viewport: { width, height: 760 } });
  }
});

test('a picture this browser cannot decode is offered as its file', async () => {
  await world.withPage(async (page) => {
    await world.stage.call('media', { device: phone.device, r: 9002,
      parts: [{ mime: 'image/jpeg', name: 'scan.jpg', text: 'these bytes are no picture' }] });
    await world.stage.call('send', { device: phone.device, messages: [{ from: ANN, body: 'A broken picture', att: 1, r: 9002 }] });
    await openAnn(page);
    const part = page.locator('#msgs .m', { hasText: 'A broken picture' }).locator('.part');
    await part.locator('button.file', { hasText: '📎 scan.jpg · 1 KB' }).waitFor();
    await until(() => part.locator('img').count(), 0);
    await world.shot(page, 'undecodable-picture');
  });
});

test('an incoming call shows over whatever is open at every width, readable, with Answer and Decline in reach', async () => {
  await world.withPage(async (page) => {
    await openAnn(page);
    const bar = page.locator('#callbar');
    await world.stage.call('push', { device: phone.device, kind: 'callstate', data: { s: 'ringing', name: 'Ann Reader', number: ANN } });
    await bar.filter({ hasText: 'Ann Reader is calling' }).waitFor();
    // The banner's text against its ground, at whatever point of its pulse.
    const contrast = () => bar.evaluate((b) => {
      const rgb = (c) => c.match(/[\d.]+/g).slice(0, 3).map(Number);
      const lum = (c) => {
        const [r, g, bl] = rgb(c).map((v) => { const s = v / 255; return s <= 0.03928 ? s / 12.92 : ((s + 0.055) / 1.055) ** 2.4; });
        return 0.2126 * r + 0.7152 * g + 0.0722 * bl;
      };
      const st = getComputedStyle(b);
      const [a, c] = [lum(st.color), lum(st.backgroundColor)];
      return [(Math.max(a, c) + 0.05) / (Math.min(a, c) + 0.05), Number(st.opacity)];
    });
    const inView = (loc) => loc.evaluate((n) => {
      const r = n.getBoundingClientRect();
      return r.width > 0 && r.top >= 0 && r.left >= 0 && r.bottom <= innerHeight && r.right <= innerWidth;
    });
    for (const [width, view] of [[390, 'chat'], [760, 'compose-new'], [1280, 'chat']]) {
      await page.setViewportSize({ width, height: 760 });
      if (view === 'compose-new') await page.locator('#text').press('Alt+n');
      await page.locator('#' + view).waitFor();
      for (const scheme of ['light', 'dark']) {
        await page.emulateMedia({ colorScheme: scheme });
        for (const name of ['Answer', 'Decline']) {
          assert.equal(await inView(bar.getByRole('button', { name })), true, name + ' at ' + width + ' px');
        }
        const [ratio, opacity] = await contrast();
        assert.ok(ratio >= 4.5 && opacity === 1, 'contrast ' + ratio.toFixed(2) + ', opacity ' + opacity + ' at ' + width + ' px, ' + scheme);
        await world.shot(page, 'call-' + view + '-' + width + '-' + scheme);
      }
      if (view === 'compose-new') await openAnn(page);
    }
    await page.emulateMedia({ colorScheme: 'light' });
    await page.setViewportSize({ width: 390, height: 760 });
    const before = (await world.stage.call('received', { device: phone.device, kind: 'Act' })).messages.length;
    await bar.getByRole('button', { name: 'Decline' }).click();
    const act = (await world.stage.call('received', { device: phone.device, kind: 'Act', count: before + 1 })).messages[before];
    assert.equal(act.kind, 'call.decline');
    await bar.waitFor({ state: 'hidden' });
    await until(() => page.locator('#chat').isVisible(), true);
  });
});

// Two frames after a resize: the page has laid itself out again and its observers have run.
async function settled(page, width) {
  await page.waitForFunction((w) => window.innerWidth === w, width);
  await page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve))));
}

// Whether the newest message and its status line are inside the list's view, above the composer.
const newestInView = (page) => page.evaluate(() => {
  const list = document.getElementById('msgs');
  const metas = list.querySelectorAll('.meta');
  const last = metas[metas.length - 1].getBoundingClientRect();
  const view = list.getBoundingClientRect();
  return last.bottom <= view.bottom + 1 && last.bottom <= document.getElementById('composer').getBoundingClientRect().top + 1;
});

test('the newest message stays in view when the window narrows or widens, also after a send the phone has not taken', async () => {
  // [what, how the reader got there, whether the newest message is in view]
  const cases = [
    ['the newest in view', async () => {}, true],
    ['a send waiting for a slow phone', async (page) => {
      await world.stage.call('answer_mode', { device: phone.device, mode: 'none' });
      await page.locator('#text').fill('Sent while the phone is slow');
      await page.locator('#text').press('Enter');
      await lastMeta(page).filter({ hasText: 'Waiting for your phone' }).waitFor();
    }, true],
    // Lines that wrap anew at each width: narrowed in one step, the list's bottom goes far
    // out of view (the browser keeps its top message in place), and the list must follow.
    ['long lines at the newest', async (page) => {
      const LONG = '+15550299';
      await world.stage.call('send', { device: phone.device, messages: [1, 2, 3, 4, 5, 6, 7, 8].map((i) => (
        { from: LONG, body: 'Long line ' + i + ' ' + 'wrapping word '.repeat(40), names: [[LONG, 'Lena Long']] })) });
      await page.locator('#threads .t', { hasText: 'Lena Long' }).click();
      await until(() => page.locator('#title').textContent(), 'Lena Long');
      await page.locator('#msgs .m', { hasText: 'Long line 8' }).waitFor();
      await page.waitForFunction(() => {
        const l = document.getElementById('msgs');
        return l.scrollHeight - l.scrollTop - l.clientHeight < 24;
      });
    }, true],
    ['scrolled up to read', async (page) => {
      await page.locator('#msgs').hover();
      await page.mouse.wheel(0, -600);
      await page.waitForFunction(() => {
        const l = document.getElementById('msgs');
        return l.scrollHeight - l.scrollTop - l.clientHeight > 400;
      });
    }, false],
  ];
  for (const [what, reach, inView] of cases) {
    await world.withPage(async (page) => {
      try {
        await openAnn(page);
        await reach(page);
        assert.equal(await newestInView(page), inView, what + ' at 1280 px');
        for (const width of [390, 1280, 760, 390]) {
          await page.setViewportSize({ width, height: 760 });
          await settled(page, width);
          assert.equal(await newestInView(page), inView, what + ' at ' + width + ' px');
        }
        await world.shot(page, 'narrowed-' + what.replace(/\W+/g, '-'));
        const waiting = lastMeta(page).getByRole('button', { name: 'Cancel' });
        if (await waiting.count()) await waiting.click();
      } finally {
        await world.stage.call('answer_mode', { device: phone.device, mode: 'yes' });
      }
    }, { viewport: { width: 1280, height: 760 } });
  }
});

// What has the focus, as a user would name it.
function focusName() {
  const a = document.activeElement;
  if (a.classList.contains('t')) return 'row ' + a.querySelector('.name').textContent;
  if (a.classList.contains('m')) return 'message ' + a.querySelector('.body').textContent;
  return (a.getAttribute('role') || a.tagName.toLowerCase()) + ' ' + (a.getAttribute('aria-label') || a.textContent.trim());
}

// Scrolls the messages with the mouse wheel, as a reader does, until the message is wholly
// in view. A scroll the page makes itself is not the reader's: while it follows the newest
// message, the next change of the list would put it back at the bottom.
async function wheelTo(page, message) {
  const box = await page.locator('#msgs').boundingBox();
  await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
  await until(async () => {
    const off = await message.evaluate((n) => {
      const r = n.getBoundingClientRect();
      const b = document.getElementById('msgs').getBoundingClientRect();
      return r.top < b.top ? -1 : r.bottom > b.bottom ? 1 : 0;
    });
    if (off !== 0) await page.mouse.wheel(0, off * 150);
    return off;
  }, 0, 'where the message is against the list\'s view');
}

// The focus once it has settled where it should be (a key may wait for a list), else where it is.
async function focusAfter(page, want) {
  const named = 'return (' + focusName.toString() + ')() === want;';
  await page.waitForFunction(new Function('want', named), want, { timeout: 5000 }).catch(() => {});
  return page.evaluate(focusName);
}

test('keyboard: ↓ from the search box into the results, arrows, Home and End in menus, Esc and Back give the focus back', async () => {
  await world.withPage(async (page) => {
    await fresh(page);
    await page.locator('#threads .t').first().waitFor();
    const inText = 'Older message 60';
    const inMsg = page.locator('#msgs .m.in', { hasText: inText });
    // [what, what the user does, where the focus must be]
    const steps = [
      ['↓ on the main menu button', async () => {
        await page.locator('#menu').focus();
        await page.keyboard.press('ArrowDown');
      }, 'menuitem Select conversations'],
      ['End in the main menu', () => page.keyboard.press('End'), 'menuitem About'],
      ['Esc on the main menu', () => page.keyboard.press('Escape'), 'button Menu'],
      ['↓ at once after Ctrl+K and a name', async () => {
        await page.keyboard.press('Control+k');
        await page.keyboard.type('Ann Rea');
        await page.keyboard.press('ArrowDown');
      }, 'row Ann Reader'],
      ['the message menu', async () => {
        await page.keyboard.press('Enter');
        await wheelTo(page, inMsg);
        await inMsg.click({ button: 'right' });
      }, 'menuitem Copy'],
      ['↓ in the menu', () => page.keyboard.press('ArrowDown'), 'menuitem Quote'],
      ['End', () => page.keyboard.press('End'), 'menuitem Move to trash…'],
      ['Home', () => page.keyboard.press('Home'), 'menuitem Copy'],
      ['↑ on the first item', () => page.keyboard.press('ArrowUp'), 'menuitem Move to trash…'],
      ['Esc on the message menu', () => page.keyboard.press('Escape'), 'message ' + inText],
      ['the conversation menu under More', () => page.getByRole('button', { name: 'More' }).click(), 'menuitem Select'],
      ['Esc on that menu', () => page.keyboard.press('Escape'), 'button More'],
      ['Back at 390 px', async () => {
        await page.setViewportSize({ width: 390, height: 760 });
        await page.locator('#back').click();
      }, 'row Ann Reader'],
    ];
    for (const [what, act, want] of steps) {
      await act();
      if (what === 'the message menu') await world.shot(page, 'menu-keys');
      assert.equal(await focusAfter(page, want), want, what);
    }
    await until(() => page.locator('#chat').isVisible(), false);
    await world.shot(page, 'back-to-row-390');
  }, { viewport: { width: 1280, height: 760 } });
});
