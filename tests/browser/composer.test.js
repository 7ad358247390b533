'use strict';
// The composer and the new-message form against a real daemon and the live stand-in
// phone: underlined words and their guesses, next words, automatic fixes and taking them
// back, sending text and files (and what the phone gets), the limits on files, the new
// message's chips, drafts, a stale check left unpainted, emoji and send later, and a
// risky link in a sent message.

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { World, keyUrl, until, untilMatch, pauseClock } = require('./harness');

const ANN = '+15550501';
const BOB = '+15550502';
const NEW = '+15550599';
const OMAR_B = '+15550503';
const OMAR_Q = '+15550504';
const now = Date.now();

let world;
let phone;
let annThread;

before(async () => {
  world = new World('composer');
  await world.start();
  phone = await world.stage.call('seed', { name: "Ann's phone", stay: true, messages: [
    { from: ANN, body: 'Are we still on for lunch?', ts: now - 3600000, read: true, names: [[ANN, 'Ann Writer']] },
    { from: ANN, body: 'I can bring the photos', ts: now - 3500000, read: true },
    { from: BOB, body: 'Call me when you can', ts: now - 7200000, read: true, names: [[BOB, 'Bob Other']] },
    { from: OMAR_B, body: 'See you at the match', ts: now - 9000000, read: true, names: [[OMAR_B, 'Omar Barlow']] },
    { from: OMAR_Q, body: 'Got the tickets', ts: now - 9100000, read: true, names: [[OMAR_Q, 'Omar Quill']] },
  ] });
  // A send is taken and followed by the phone's own copy, as a real phone does.
  await world.stage.call('answer_mode', { device: phone.device, mode: 'yes', confirm: true });
  annThread = (await world.api('GET', '/api/threads?limit=10')).json.threads.find((t) => t.title === 'Ann Writer').thread_id;
});

after(async () => { if (world) await world.close(); });

const box = (page) => page.locator('#text');
const value = (page) => box(page).inputValue();
const marks = (page) => page.locator('#composer .mirror .bad');
const spell = (page) => page.locator('#chat .spell');
const next = (page) => page.locator('#chat .next');

async function open(page, name) {
  await page.locator('#threads .t', { hasText: name }).click();
  await page.locator('#title', { hasText: name }).waitFor();
  await page.locator('#msgs .m').first().waitFor();
}

async function openAnn(page) {
  await page.addInitScript(countFixes);
  await page.goto(keyUrl(world));
  await open(page, 'Ann Writer');
  await clearBox(page);
}

async function clearBox(page) {
  await box(page).focus();
  await page.keyboard.press('Control+a');
  await page.keyboard.press('Delete');
  assert.equal(await value(page), '');
}

// Counts, in the page, the fixes it asks the typing help for and the answers it has
// handled: the count of handled answers moves in the task after the answer's JSON is read,
// once the page's own handling of it has run. Put in each document before the page's own
// scripts.
function countFixes() {
  if (window.fixes) return;
  window.fixes = { asked: 0, handled: 0 };
  const real = window.fetch;
  window.fetch = function (url, init) {
    const answer = real.apply(this, [url, init]);
    if (!String(url).endsWith('/api/typing/fix')) return answer;
    window.fixes.asked += 1;
    const handled = () => setTimeout(() => { window.fixes.handled += 1; }, 0);
    return answer.then((r) => {
      const json = r.json.bind(r);
      r.json = () => json().finally(handled);
      return r;
    }, (e) => {
      handled();
      throw e;
    });
  };
}

// Types text at a person's pace and waits until the typing help was asked for a fix for
// each space or mark typed and the page has handled every answer: the box then holds
// every fix made, and no late one is still to come.
async function typeAndSettle(page, text) {
  const want = (text.match(/[\s.,!?;:]/g) || []).length;
  const fixes = () => page.evaluate(() => window.fixes);
  // A fix is asked for in a task after its key's (a timer of no delay): one asked for
  // before this typing is counted before it once the timers already set have run.
  const from = await page.evaluate(() => new Promise((resolve) => setTimeout(() => resolve(window.fixes.asked), 0)));
  await page.keyboard.type(text, { delay: 40 });
  await until(async () => {
    const f = await fixes();
    return { asked: f.asked - from, handled: f.handled === f.asked };
  }, { asked: want, handled: true }, 'the fixes asked for and handled after typing ' + JSON.stringify(text));
}

async function waitValue(page, want) {
  await page.waitForFunction((w) => document.getElementById('text').value === w, want);
}

// The live phone's messages of a kind, at least `count` of them.
async function received(kind, count) {
  return (await world.stage.call('received', { device: phone.device, kind, count })).messages;
}

test('a misspelt word is underlined, its guesses fix it and are remembered, Tab takes the first and Esc hides them', async () => {
  await world.withPage(async (page) => {
    await openAnn(page);
    await page.keyboard.type('I recieve it ');
    await marks(page).waitFor();
    await until(() => marks(page).allTextContents(), ['recieve']);
    assert.equal(await marks(page).first().evaluate((n) => n.classList.contains('wrongword')), false);

    const b = await marks(page).first().boundingBox();
    await page.mouse.click(b.x + b.width / 2, b.y + b.height / 2);
    await spell(page).locator('button.keep').waitFor();
    const guesses = await spell(page).locator('button.guess').allTextContents();
    assert.ok(guesses.includes('receive') && guesses.length <= 3, guesses.join(', '));
    await until(() => spell(page).locator('button.keep').textContent(), 'Keep');
    await until(() => spell(page).locator('button.keep').getAttribute('title'), 'Keep it as I typed it');
    await world.everyWidth(page, 'guesses', async () => {
      await page.mouse.click(...(await markCentre(page)));
      await spell(page).waitFor();
    });
    await page.mouse.click(...(await markCentre(page)));
    // The pick is written by a request the page does not wait for: the test waits for its answer.
    const picked = page.waitForResponse((r) => r.url().endsWith('/api/typing/pick'));
    await spell(page).locator('button.guess', { hasText: /^receive$/ }).click();
    await waitValue(page, 'I receive it ');
    assert.equal(await box(page).evaluate((n) => document.activeElement === n), true, 'the box keeps the focus');
    await marks(page).first().waitFor({ state: 'detached' });
    await until(() => spell(page).isHidden(), true);
    await (await picked).finished();
    const picks = await world.stage.call('query', { sql: 'SELECT typed, chosen FROM word_picks' });
    assert.deepEqual(picks.rows, [['recieve', 'receive']]);

    // Tab takes the first guess; Esc hides the strip and goes no further.
    await page.keyboard.press('End');
    await typeAndSettle(page, 'We recieve ');
    await marks(page).waitFor();
    await page.keyboard.press('ArrowLeft');
    await page.keyboard.press('ArrowLeft');
    await page.keyboard.press('ArrowLeft');
    await spell(page).locator('button.guess').first().waitFor();
    const first = await spell(page).locator('button.guess').first().textContent();
    await page.keyboard.press('Tab');
    await waitValue(page, 'I receive it We ' + first + ' ');
    await typeAndSettle(page, 'nkow');
    await marks(page).waitFor();
    await page.mouse.click(...(await markCentre(page)));
    await spell(page).waitFor();
    await page.keyboard.press('Escape');
    await until(() => spell(page).isHidden(), true);
    await until(() => page.locator('#chat').isVisible(), true, 'Esc stayed in the conversation');
  });
});

// The centre of the last underlined word.
async function markCentre(page) {
  const b = await marks(page).last().boundingBox();
  return [b.x + b.width / 2, b.y + b.height / 2];
}

test('the next-word strip shows the best word in the middle and a press appends it', async () => {
  await world.withPage(async (page) => {
    await openAnn(page);
    await typeAndSettle(page, 'see you ');
    await next(page).locator('button').first().waitFor();
    const typed = await value(page);
    const cells = next(page).locator(':scope > *');
    const middle = cells.nth(1);
    assert.equal(await middle.evaluate((n) => n.classList.contains('best')), true);
    assert.ok(Number(await middle.evaluate((n) => getComputedStyle(n).fontWeight)) >= 700);
    const word = await middle.textContent();
    await world.everyWidth(page, 'next-words', null);
    await middle.click();
    await waitValue(page, typed + word + ' ');
    assert.equal(await box(page).evaluate((n) => document.activeElement === n && n.selectionStart === n.value.length), true);
  });
});

test('an automatic fix is taken back by Backspace at once, and the word is kept; later Backspace deletes a character', async () => {
  await world.withPage(async (page) => {
    await openAnn(page);
    await typeAndSettle(page, 'dont ');
    await waitValue(page, "Don't ");
    const kept = page.waitForResponse((r) => r.url().endsWith('/api/typing/keep'));
    await page.keyboard.press('Backspace');
    await waitValue(page, 'dont');
    await (await kept).finished();
    assert.deepEqual((await world.stage.call('query', { sql: "SELECT word FROM user_words WHERE word='dont'" })).rows, [['dont']]);
    await clearBox(page);
    await typeAndSettle(page, 'ok dont ');
    assert.match(await value(page), /^\S+ dont $/);

    // After any other input Backspace deletes one character.
    await clearBox(page);
    await typeAndSettle(page, 'didnt ');
    await waitValue(page, "Didn't ");
    await page.keyboard.type('x');
    await page.keyboard.press('Backspace');
    assert.equal(await value(page), "Didn't ");

    // "i" cannot be kept as a word: the page remembers that its fix was taken back.
    await clearBox(page);
    await typeAndSettle(page, 'i ');
    await waitValue(page, 'I ');
    await page.keyboard.press('Backspace');
    await waitValue(page, 'i');
    await typeAndSettle(page, ' think i ');
    assert.equal(await value(page), 'i think i ');
  });
});

test('in a draft longer than the fix route reads, the word just typed at the end is fixed and nothing before it', async () => {
  await world.withPage(async (page) => {
    await openAnn(page);
    // The first 4000 characters end in "wasnt " too: read whole, the draft would be fixed there.
    let head = '';
    while (head.length < 3994) head += 'we can meet at noon and talk ';
    head = head.slice(0, 3994) + ' wasnt ';
    assert.equal(head.length, 4001);
    const draft = head + 'and then it ';
    await page.evaluate((text) => {
      const b = document.getElementById('text');
      b.value = text;
      b.dispatchEvent(new Event('input', { bubbles: true }));
      b.setSelectionRange(text.length, text.length);
    }, draft);
    const asked = page.waitForRequest((r) => r.url().endsWith('/api/typing/fix'));
    await page.keyboard.type('wasnt ');
    assert.ok((await asked).postDataJSON().text.length < 20, 'the fix is asked for the end of the text only');
    await waitValue(page, draft + "wasn't ");
    await page.keyboard.press('Backspace');
    await waitValue(page, draft + 'wasnt');
  });
});

test('Enter sends the text with its fixed word and the attached file; the phone gets exactly those', async () => {
  await world.withPage(async (page) => {
    await openAnn(page);
    const puts = (await received('Put')).length;
    const cmds = (await received('Cmd')).length;
    await page.locator('#composer input[type="file"]').setInputFiles({ name: 'note.txt', mimeType: 'text/plain',
      buffer: Buffer.from('the bytes of the note\n') });
    await page.locator('#tray .chip', { hasText: '📎 note.txt' }).waitFor();
    await box(page).focus();
    await typeAndSettle(page, 'isnt ');
    await waitValue(page, "Isn't ");
    await page.keyboard.type('it');
    await page.keyboard.press('Shift+Enter');
    await typeAndSettle(page, 'the file is here');
    const shown = await value(page);
    assert.match(shown, /^Isn't it\n[Tt]he file is here$/);
    await world.everyWidth(page, 'composer-tray', null);
    await page.keyboard.press('Enter');
    await page.locator('#msgs .m.out', { hasText: 'the file is here' }).waitFor();
    assert.equal(await value(page), '');
    await until(() => page.locator('#tray').isHidden(), true);
    // The emptied draft is written in the task after the send's.
    await until(() => page.evaluate((id) => localStorage.getItem('draft.' + id), annThread), null, 'the draft after the send');

    const cmd = (await received('Cmd', cmds + 1))[cmds];
    assert.equal(cmd.body, shown);
    assert.equal(cmd.files.length, 1);
    const pieces = (await received('Put', puts + 1)).slice(puts).filter((p) => p.id === cmd.files[0]);
    assert.equal(pieces[0].name, 'note.txt');
    const bytes = Buffer.concat(pieces.map((p) => Buffer.from(p.data, 'base64')));
    assert.equal(bytes.toString(), 'the bytes of the note\n');
  });
});

test('files: one over 25 MB and an eleventh are refused without uploading; a send waits for a running upload', async () => {
  await world.withPage(async (page) => {
    await openAnn(page);
    const uploads = [];
    page.on('request', (r) => { if (r.url().includes('/api/upload')) uploads.push(r.url()); });
    const notice = page.locator('.ask h2');
    const closeNotice = () => page.locator('.ask button', { hasText: 'OK' }).click();

    // A pasted file one byte over the limit.
    await box(page).evaluate((n) => {
      const dt = new DataTransfer();
      dt.items.add(new File([new Uint8Array(25 * 1024 * 1024 + 1)], 'big.bin'));
      n.dispatchEvent(new ClipboardEvent('paste', { clipboardData: dt, bubbles: true, cancelable: true }));
    });
    await notice.waitFor();
    await until(() => notice.textContent(), 'big.bin is larger than 25 MB, which is too large to send.');
    await closeNotice();
    assert.deepEqual(uploads, []);

    // Ten wait; the eleventh, dropped on the conversation, is refused.
    const ten = Array.from({ length: 10 }, (_, i) => ({ name: 'f' + i + '.txt', mimeType: 'text/plain', buffer: Buffer.from('file ' + i) }));
    await page.locator('#composer input[type="file"]').setInputFiles(ten);
    await page.waitForFunction(() => document.querySelectorAll('#tray .chip').length === 10 && !document.querySelector('#tray .adding'));
    assert.equal(uploads.length, 10);
    const dropped = await page.locator('#chat').evaluate((chat) => {
      const dt = new DataTransfer();
      dt.items.add(new File(['one more'], 'eleven.txt', { type: 'text/plain' }));
      chat.dispatchEvent(new DragEvent('dragenter', { dataTransfer: dt, bubbles: true, cancelable: true }));
      const note = chat.querySelector('.drop');
      const shown = !note.hidden && note.textContent;
      chat.dispatchEvent(new DragEvent('drop', { dataTransfer: dt, bubbles: true, cancelable: true }));
      return shown;
    });
    assert.equal(dropped, 'Drop here to send');
    await notice.waitFor();
    await until(() => notice.textContent(), 'Up to 10 files can go in one message.');
    await closeNotice();
    assert.equal(uploads.length, 10);
    await until(() => page.locator('#chat .drop').isHidden(), true);
    for (let i = 0; i < 10; i++) await page.getByRole('button', { name: 'Remove f' + i + '.txt' }).click();
    await until(() => page.locator('#tray').isHidden(), true);

    // An upload held back: sending now keeps the text.
    let release;
    const held = new Promise((resolve) => { release = resolve; });
    const isUpload = (u) => u.pathname === '/api/upload';
    await page.route(isUpload, async (route) => {
      await held;
      await route.continue();
    });
    await page.locator('#composer input[type="file"]').setInputFiles({ name: 'slow.txt', mimeType: 'text/plain', buffer: Buffer.from('slow') });
    await page.locator('#tray .adding', { hasText: 'Adding…' }).waitFor();
    await box(page).focus();
    // Typed and settled: the typing help may capitalise the first word while the keys come.
    await typeAndSettle(page, 'wait for it');
    const typed = await value(page);
    assert.match(typed, /^[Ww]ait for it$/);
    await page.keyboard.press('Enter');
    await notice.waitFor();
    await until(() => notice.textContent(), 'Wait a moment: a file is still being added.');
    await world.shot(page, 'still-adding');
    await closeNotice();
    assert.equal(await value(page), typed);
    release();
    await page.locator('#tray .chip', { hasText: 'slow.txt' }).waitFor();
    await page.getByRole('button', { name: 'Remove slow.txt' }).click();
    await page.unroute(isUpload);
  });
});

test('new message: a typed number becomes a chip, Backspace takes the last back, none is asked for, a send opens the conversation', async () => {
  await world.withPage(async (page) => {
    await page.goto(keyUrl(world));
    await page.locator('#new').click();
    await page.locator('#compose-new').waitFor();
    assert.equal(await page.locator('#to').evaluate((n) => document.activeElement === n), true);
    const chips = page.locator('#chipsTo .chip');

    await page.keyboard.type('+1 555 0198,');
    await until(() => chips.allTextContents(), ['+1 555 0198×']);
    await page.keyboard.press('Backspace');
    await until(() => chips.count(), 0);

    // A name finds the person; pressing the suggestion adds the chip.
    // The list for the emptied field (nothing selected) can still be up while the answer
    // for "Ann" is on its way: wait for that answer, whose first person is selected.
    await page.keyboard.type('Ann');
    await page.locator('#people .person', { hasText: 'Ann Writer' }).waitFor();
    await page.locator('#people .person[aria-selected="true"]').first().waitFor();
    await until(() => page.locator('#people .person').first().getAttribute('aria-selected'), 'true');
    await page.locator('#people .person', { hasText: 'Ann Writer' }).click();
    await until(() => chips.allTextContents(), ['Ann Writer×']);
    await page.getByRole('button', { name: 'Remove Ann Writer' }).click();
    await until(() => chips.count(), 0);
    // The removal gives the field the focus back, and the suggestions for the emptied
    // field open below it: the button moves down with them, and a click aimed before that
    // lands beside it.
    await page.locator('#people .person').first().waitFor();

    // A press held on Send while the suggestions are up is a click on Send: they stay until
    // the press ends (they lie above it in the page, and going mid-press moved Send away).
    const send = await page.locator('#newform button[type="submit"]').boundingBox();
    await page.mouse.move(send.x + send.width / 2, send.y + send.height / 2);
    await page.mouse.down();
    await page.waitForTimeout(300);  // the press is held as a slow hand holds it
    await page.mouse.up();
    await until(() => page.locator('#newerr').textContent(), 'Who is it for? Type a name or a phone number.');
    await world.everyWidth(page, 'new-message', null);

    const cmds = (await received('Cmd')).length;
    await page.locator('#to').fill(NEW);
    await page.locator('#to').press('Enter');
    await until(() => chips.allTextContents(), [NEW + '×']);
    await page.locator('#newtext').fill('Hello from the new form');
    // The suggestions the To field showed close a moment after it loses the focus, and
    // the button moves up with them: a click aimed before that lands beside it.
    await until(() => page.locator('#people').isHidden(), true);
    await page.locator('#newform button[type="submit"]').click();
    await page.locator('#chat').waitFor();
    await page.locator('#msgs .m.out', { hasText: 'Hello from the new form' }).waitFor();
    const cmd = (await received('Cmd', cmds + 1))[cmds];
    assert.deepEqual([cmd.addrs, cmd.body], [[NEW], 'Hello from the new form']);
    await until(() => chips.count(), 0);
    await until(() => page.locator('#newtext').inputValue(), '');
  });
});

test('new message: Enter takes the typed number, never a suggestion drawn for an older text', async () => {
  await world.withPage(async (page) => {
    // The suggestions for the empty field are held back; the page's timers stand still
    // while the number is typed, so the old answer lands before any newer request.
    const held = [];
    let caught;
    const caughtOne = new Promise((resolve) => { caught = resolve; });
    const isPeople = (u) => u.pathname === '/api/people';
    await page.route(isPeople, async (route) => {
      if (new URL(route.request().url()).searchParams.get('q') === '' && !held.length) {
        held.push(route);
        caught();
        return;
      }
      await route.continue();
    });
    await page.clock.install();
    await page.goto(keyUrl(world));
    await page.locator('#threads .t').first().waitFor();
    await page.locator('#new').click();
    await caughtOne;
    await pauseClock(page, 1000);
    await page.keyboard.type('+1 555 0198');
    const late = page.waitForResponse((r) => isPeople(new URL(r.url())));
    await held[0].continue();
    await (await late).finished();
    await page.evaluate(() => 0);
    await page.keyboard.press('Enter');
    const chips = page.locator('#chipsTo .chip');
    await until(() => chips.allTextContents(), ['+1 555 0198×']);
    await page.clock.resume();
    await page.unroute(isPeople);

    // A suggestion drawn for the text typed is still taken with Enter.
    await page.keyboard.type('Ann');
    await page.locator('#people .person[aria-selected="true"]', { hasText: 'Ann Writer' }).waitFor();
    await page.keyboard.press('Enter');
    await until(() => chips.allTextContents(), ['+1 555 0198×', 'Ann Writer×']);
  });
});

// Enter pressed at once after typing, while the list for the text just typed is on its
// way: [what, the first part typed, whether its list is shown before typing on, the rest,
// the chip and number Enter must take (none: the list never comes)].
const ENTER_BEFORE_LIST = [
  ['the list for the first part is shown', 'Om', true, 'ar Ba', ['Omar Barlow', OMAR_B]],
  ['the list for the first part lands after Enter', 'Om', false, 'ar Qu', ['Omar Quill', OMAR_Q]],
  ['the list never comes', 'Om', true, 'ar Ba', null],
];

test('new message: Enter before the list of the text just typed waits for it, then takes the person shown', async () => {
  await world.withPage(async (page) => {
    // Suggestion requests for a held text wait until the test lets them go.
    const held = new Map();
    const hold = (q) => {
      const h = { routes: [] };
      h.asked = new Promise((resolve) => { h.got = resolve; });
      held.set(q, h);
      return h;
    };
    const release = async (q) => {
      const h = held.get(q);
      held.delete(q);
      for (const r of h.routes) await r.continue();
    };
    const isPeople = (u) => u.pathname === '/api/people';
    await page.route(isPeople, async (route) => {
      const h = held.get(new URL(route.request().url()).searchParams.get('q'));
      if (!h) return route.continue();
      h.routes.push(route);
      h.got();
      return undefined;
    });
    await page.goto(keyUrl(world));
    await page.locator('#threads .t').first().waitFor();
    const chips = page.locator('#chipsTo .chip');
    const err = page.locator('#newerr');
    for (const [what, first, shown, rest, want] of ENTER_BEFORE_LIST) {
      await page.keyboard.press('Alt+n');
      await page.locator('#to:focus').waitFor();
      const early = shown ? null : hold(first);
      await page.keyboard.type(first);
      if (shown) await page.locator('#people .person[aria-selected="true"]', { hasText: 'Omar' }).first().waitFor();
      else await early.asked;
      const late = hold(first + rest);
      await page.keyboard.type(rest);
      await page.keyboard.press('Enter');
      await late.asked;
      // Nothing is taken, nor asked for, while the list is on its way (a short while).
      if (want) assert.deepEqual([await chips.count(), await err.textContent()], [0, ''], what);
      if (early) await release(first);
      if (!want) {
        await err.filter({ hasText: 'Who is it for?' }).waitFor();
        await until(() => chips.count(), 0, what);
        await release(first + rest);
        continue;
      }
      await release(first + rest);
      await chips.first().waitFor();
      assert.deepEqual([await chips.allTextContents(), await err.textContent()], [[want[0] + '×'], ''], what);
      // The message goes to the person shown, and only to them.
      const cmds = (await received('Cmd')).length;
      await page.locator('#newtext').fill('Enter took ' + want[0]);
      await page.locator('#newtext').press('Enter');
      await page.locator('#msgs .m.out', { hasText: 'Enter took ' + want[0] }).waitFor();
      const cmd = (await received('Cmd', cmds + 1))[cmds];
      assert.deepEqual(cmd.addrs, [want[1]], what);
    }
    await page.unroute(isPeople);
  });
});

test('a draft survives switching conversations and a reload', async () => {
  await world.withPage(async (page) => {
    await openAnn(page);
    await typeAndSettle(page, 'half a thought');
    const draft = await value(page);
    await open(page, 'Bob Other');
    assert.equal(await value(page), '');
    await open(page, 'Ann Writer');
    assert.equal(await value(page), draft);
    await page.reload();
    await open(page, 'Ann Writer');
    assert.equal(await value(page), draft);
    // A letter typed in the same moment as a press on the open conversation's own row (its
    // draft not yet written) stays, in the box and in the draft.
    await page.evaluate(() => {
      const text = document.getElementById('text');
      text.value += 'x';
      text.dispatchEvent(new InputEvent('input', { bubbles: true, inputType: 'insertText', data: 'x' }));
      document.querySelector('#threads .t[aria-current="true"]').click();
    });
    await page.locator('#msgs .m').first().waitFor();
    assert.equal(await value(page), draft + 'x');
    await page.waitForFunction(([id, want]) => localStorage.getItem('draft.' + id) === want, [annThread, draft + 'x']);
    await clearBox(page);
    // The draft is written in the task after the key's: wait for that write.
    await page.waitForFunction((id) => localStorage.getItem('draft.' + id) === null, annThread);
  });
});

test("the box opened from another view has its text's height: empty, its placeholder whole; a draft, every line", async () => {
  await world.withPage(async (page) => {
    for (const draft of ['', 'one\ntwo\nthree']) {
      await page.addInitScript(([id, text]) => {
        if (text) localStorage.setItem('draft.' + id, text);
        else localStorage.removeItem('draft.' + id);
      }, [annThread, draft]);
      await page.goto(keyUrl(world));
      await open(page, 'Ann Writer');
      assert.equal(await value(page), draft);
      const size = () => box(page).evaluate((b) => ({ fits: b.scrollHeight <= b.clientHeight, height: b.offsetHeight }));
      const opened = await size();
      assert.equal(opened.fits, true, JSON.stringify(draft) + ': the text fits its box');
      // Measured again in view (as a change of the window's size measures it): the same.
      await page.evaluate(() => window.dispatchEvent(new Event('resize')));
      assert.deepEqual(await size(), opened, JSON.stringify(draft));
      if (draft) await world.shot(page, 'draft-opened');
    }
    await clearBox(page);
    await page.waitForFunction((id) => localStorage.getItem('draft.' + id) === null, annThread);
  });
});

// A conversation's tray is its own: a file added there stays with it while another is open,
// and so do the words and file of a send the daemon refuses (its text too long) once the
// user went elsewhere (another conversation, or the settings and then another one). A send
// from the one open then takes no file of Ann's.
test('files stay in their own conversation\'s tray, a refused send\'s too', async () => {
  await world.withPage(async (page, watcher) => {
    watcher.allow('400', '/api/send', 2);
    await openAnn(page);
    await page.locator('#composer input[type="file"]').setInputFiles({ name: 'ann-only.txt', mimeType: 'text/plain',
      buffer: Buffer.from('for Ann\n') });
    const annFile = page.locator('#tray .chip', { hasText: '📎 ann-only.txt' });
    await annFile.waitFor();
    await open(page, 'Bob Other');
    assert.equal(await page.locator('#tray .chip').count(), 0, "Ann's file in Bob's tray");
    await open(page, 'Ann Writer');
    await annFile.waitFor();

    const long = 'A'.repeat(1700);
    for (const away of ['another conversation', 'the settings']) {
      await box(page).fill(long);
      let sendHeld;
      const held = new Promise((resolve) => { sendHeld = resolve; });
      await page.route('**/api/send', (route) => sendHeld(route), { times: 1 });
      await page.keyboard.press('Enter');
      // A send that never goes fails here, saying where the focus was, not at the file's
      // time-out.
      let late;
      const route = await Promise.race([held, new Promise((resolve) => { late = setTimeout(resolve, 30000); })])
        .finally(() => clearTimeout(late));
      if (!route) {
        const where = await page.evaluate(() => {
          const a = document.activeElement;
          return [a.id || a.getAttribute('aria-label') || a.tagName, document.querySelector('.ask h2')?.textContent];
        });
        assert.fail('Enter sent nothing (' + away + '): the focus on ' + where[0] + ', a question: ' + where[1]);
      }
      if (away === 'the settings') {
        await page.click('#menu');
        await page.locator('#menupop').getByText('Appearance', { exact: true }).click();
      } else {
        await open(page, 'Bob Other');
      }
      await route.continue();
      await page.waitForFunction(([id, want]) => localStorage.getItem('draft.' + id) === want, [annThread, long]);
      const said = page.getByRole('dialog').filter({ hasText: 'too long' });
      await said.getByRole('button', { name: 'OK' }).click();
      await said.waitFor({ state: 'detached' });
      if (away === 'the settings') await open(page, 'Bob Other');
      assert.equal(await page.locator('#tray .chip').count(), 0, "Ann's file in Bob's tray, " + away);
      const cmds = (await received('Cmd')).length;
      await box(page).fill('hi Bob');
      await page.keyboard.press('Enter');
      const cmd = (await received('Cmd', cmds + 1))[cmds];
      assert.deepEqual([cmd.body, (cmd.files || []).length], ['hi Bob', 0], away);
      await open(page, 'Ann Writer');
      await annFile.waitFor();
      assert.equal(await value(page), long, away);
    }
    await page.locator('#tray .chip.file button').click();
    await clearBox(page);
    await page.waitForFunction((id) => localStorage.getItem('draft.' + id) === null, annThread);
  });
});

test('a check answered after the text changed is not painted', async () => {
  await world.withPage(async (page) => {
    await openAnn(page);
    let heldRoute = null;
    let caught;
    const caughtOne = new Promise((resolve) => { caught = resolve; });
    const isCheck = (u) => u.pathname === '/api/typing/check';
    await page.route(isCheck, async (route) => {
      if (!heldRoute) {
        heldRoute = route;
        caught();
        return;
      }
      await route.continue();
    });
    // The word being typed at the end is not checked: each text ends in a space.
    await page.keyboard.type('recieve ');
    await caughtOne;
    await page.keyboard.press('Control+a');
    await page.keyboard.type('receive ');
    await page.waitForResponse((r) => r.url().endsWith('/api/typing/check'));
    // The old answer, a mark on "recieve", comes in last.
    const late = page.waitForResponse((r) => r.url().endsWith('/api/typing/check'));
    await heldRoute.continue();
    await late;
    // A pause in which the late answer would be painted: it must not be.
    await page.waitForTimeout(200);
    await until(() => marks(page).count(), 0);
    await page.unroute(isCheck);
    // The check sent 300 ms after the last key paints.
    await page.keyboard.type('recieve ');
    await marks(page).waitFor();
    await until(() => marks(page).allTextContents(), ['recieve']);
  });
});

test('emoji go in at the caret; send later asks for a time and hands the message to the phone', async () => {
  await world.withPage(async (page) => {
    await openAnn(page);
    await typeAndSettle(page, 'lunch at noon');
    const typed = await value(page);
    await page.getByRole('button', { name: 'Emoji' }).click();
    const panel = page.locator('#composer .emoji');
    await until(() => panel.locator('button').count(), 38);
    await world.everyWidth(page, 'emoji', async () => {
      if (await panel.count() === 0) await page.getByRole('button', { name: 'Emoji' }).click();
    });
    if (await panel.count() === 0) await page.getByRole('button', { name: 'Emoji' }).click();
    await panel.locator('button', { hasText: '🍕' }).click();
    assert.equal(await value(page), typed + '🍕');
    await page.locator('#msgs').click({ position: { x: 5, y: 5 } });
    await until(() => panel.count(), 0);

    const acts = (await received('Act')).length;
    await page.getByRole('button', { name: 'Send later' }).click();
    // The browser's date and time picker, at the next full hour but one.
    const field = page.locator('.ask input');
    await until(() => field.getAttribute('type'), 'datetime-local');
    await untilMatch(() => field.inputValue(), /^\d{4}-\d{2}-\d{2}T\d{2}:00$/);
    await until(() => page.locator('.ask p.fine').textContent(), 'Your phone sends it at that time, even if this computer is off. Choose the day and the time.');
    await world.shot(page, 'send-later');
    const suggested = (await field.inputValue()).replace('T', ' ');
    // Half a date is refused, not taken as a cancel.
    await field.focus();
    await page.keyboard.press('Backspace');
    await page.locator('.ask button', { hasText: 'Schedule' }).click();
    await until(() => page.locator('.ask h2').textContent(), 'That is not a date and time. Example: ' + suggested);
    await page.locator('.ask button', { hasText: 'OK' }).click();
    // Another time picked: the day after the suggestion at 09:30 is what the phone gets.
    const [y, mo, d] = suggested.split(/[- :]/).map(Number);
    const picked = new Date(y, mo - 1, d + 1, 9, 30);
    const two = (n) => String(n).padStart(2, '0');
    await page.getByRole('button', { name: 'Send later' }).click();
    await field.fill(picked.getFullYear() + '-' + two(picked.getMonth() + 1) + '-' + two(picked.getDate()) + 'T09:30');
    await page.locator('.ask button', { hasText: 'Schedule' }).click();
    await page.locator('.ask h2', { hasText: /^Scheduled\. Your phone will send it on .+\.$/ }).waitFor();
    await page.locator('.ask button', { hasText: 'OK' }).click();
    assert.equal(await value(page), '');
    const act = (await received('Act', acts + 1))[acts];
    assert.equal(act.kind, 'sched.add');
    const args = JSON.parse(act.args);
    assert.equal(args.body, typed + '🍕');
    assert.equal(args.when, picked.getTime());
  });
});

test('a sent link in its bubble asks before opening when it looks risky', async () => {
  await world.withPage(async (page) => {
    await openAnn(page);
    await page.keyboard.type('see http://192.0.2.1:8080/', { delay: 20 });
    await page.keyboard.press('Enter');
    const link = page.locator('#msgs .m.out a.link', { hasText: '192.0.2.1' }).last();
    await link.waitFor();
    await link.click();
    const ask = page.locator('.ask');
    await ask.waitFor();
    await until(() => ask.locator('h2').textContent(), 'This link goes to 192.0.2.1 and looks risky:');
    await ask.locator('button', { hasText: 'Cancel' }).click();
    await ask.waitFor({ state: 'detached' });
  });
});

test('quick replies: the phone\'s templates, filled in for the conversation and added after a space', async () => {
  await world.withPage(async (page) => {
    await world.stage.call('push', { device: phone.device, kind: 'templates', data: [] });
    await openAnn(page);
    const quick = page.getByRole('button', { name: 'Quick replies' });
    const panel = page.locator('#composer .quick');
    await quick.click();
    await panel.getByText('No quick replies yet.', { exact: false }).waitFor();
    await quick.click();
    await until(() => panel.count(), 0);

    // Items of another shape are left out.
    await world.stage.call('push', { device: phone.device, kind: 'templates', data: [
      { title: 'On my way', body: 'On my way, {first}! See you {nothing}.' }, 'Call you later', { title: 'x' }] });
    await box(page).fill('Hi');
    await quick.click();
    await panel.locator('button').first().waitFor();
    await until(() => panel.locator('button').allTextContents(), ['On my way']);
    await until(() => panel.locator('button').getAttribute('title'), 'On my way, {first}! See you {nothing}.');
    await until(() => panel.locator('p').textContent(), '2 quick replies from your phone could not be read.');
    await world.shot(page, 'quick-replies');
    await panel.locator('button').click();
    await until(() => panel.count(), 0);
    assert.equal(await value(page), 'Hi On my way, Ann! See you {nothing}.');
    assert.equal(await page.evaluate(() => document.activeElement.id), 'text');
    await clearBox(page);

    // Chosen while another conversation's messages are on their way, it greets that
    // conversation's person, never the one open before, and goes into that conversation's
    // draft: Ann's text is not carried over, and what was put in stays once the messages come.
    await box(page).fill('For Ann only');
    let letThrough = () => {};
    const loaded = new Promise((resolve) => { letThrough = resolve; });
    const isThread = (url) => new URL(url).pathname === '/api/thread';
    const handed = [];
    await page.route(isThread, (route) => { const go = loaded.then(() => route.continue()); handed.push(go); return go; });
    try {
      await page.locator('#threads .t', { hasText: 'Bob Other' }).click();
      await until(() => value(page), '');
      await quick.click();
      await panel.locator('button', { hasText: 'On my way' }).click();
      assert.equal(await value(page), 'On my way, Bob! See you {nothing}.');
    } finally {
      letThrough();
      await Promise.all(handed);
      await page.unroute(isThread);
    }
    await page.locator('#msgs .m', { hasText: 'Call me when you can' }).waitFor();
    assert.equal(await value(page), 'On my way, Bob! See you {nothing}.');
    await clearBox(page);
    await open(page, 'Ann Writer');
    await until(() => value(page), 'For Ann only');
    await clearBox(page);
  });
});

// The phone's snapshots in its own forms: quick replies {title, body}, scheduled messages
// {id, addrs, body, when, repeat}. A list of another form says it could not be read.
test('quick replies and scheduled messages as the phone sends them; another form is said to be unreadable', async () => {
  const pushed = (await world.stage.call('snapshots', { device: phone.device })).pushed;
  const scheduled = page => page.locator('#histlist .lrow');
  async function openScheduled(page) {
    await page.goto(keyUrl(world));
    await page.locator('#menu').click();
    await page.locator('#menupop [data-go="scheduled"]').click();
  }
  try {
    for (const width of [390, 1280]) {
      await world.withPage(async (page) => {
        await page.setViewportSize({ width, height: 800 });
        await openScheduled(page);
        await page.locator('#histnote', { hasText: '2 waiting to be sent' }).waitFor();
        await until(() => scheduled(page).locator('.name').allTextContents(), pushed.scheduled.map((it) => it.addrs.join(', ')));
        await until(() => scheduled(page).locator('.text').allTextContents(), ['Happy birthday!', 'Team call at nine']);
        await untilMatch(() => scheduled(page).nth(1).locator('.when').textContent(), /^Sends .+ · repeats weekly$/);
        await world.shot(page, 'scheduled-' + width);

        await openAnn(page);
        await page.getByRole('button', { name: 'Quick replies' }).click();
        const panel = page.locator('#composer .quick');
        await panel.locator('button').first().waitFor();
        await until(() => panel.locator('button').allTextContents(), pushed.templates.map((t) => t.title));
        await until(() => panel.locator('p').count(), 0);
        await world.shot(page, 'quick-replies-' + width);
        await panel.locator('button', { hasText: 'On my way' }).click();
        assert.equal(await value(page), 'On my way, Ann!');
        await clearBox(page);
      });
    }

    // The forms an older stand-in sent: plain strings, and {addrs, text, at}.
    await world.stage.call('push', { device: phone.device, kind: 'templates', data: ['On my way', 'Call you later'] });
    await world.stage.call('phone_lists', { device: phone.device,
      scheduled: [{ addrs: [ANN], text: 'Happy birthday!', at: now + 86400000 }] });
    await world.withPage(async (page) => {
      await openScheduled(page);
      await page.locator('#histnote', { hasText: '1 scheduled message from your phone could not be read' }).waitFor();
      await until(() => scheduled(page).count(), 0);
      await world.stage.call('push', { device: phone.device, kind: 'scheduled', data: { items: [] } });
      await page.locator('#menu').click();
      await page.locator('#menupop [data-go="scheduled"]').click();
      await page.locator('#histnote', { hasText: "Your phone's list of scheduled messages could not be read." }).waitFor();

      await openAnn(page);
      await page.getByRole('button', { name: 'Quick replies' }).click();
      const panel = page.locator('#composer .quick');
      await panel.getByText('2 quick replies from your phone could not be read.').waitFor();
      await until(() => panel.locator('button').count(), 0);
      await world.shot(page, 'quick-replies-unreadable');
    });
  } finally {
    await world.stage.call('push', { device: phone.device, kind: 'templates', data: [] });
    await world.stage.call('phone_lists', { device: phone.device, scheduled: [] });
  }
});
