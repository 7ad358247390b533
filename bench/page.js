'use strict';
// Browser figures of the page against a real daemon (VELMOD_BIN), median of 20 each:
// - navigation to the Overview drawn (the status line tells the phone's state), beside
//   the same navigations' load event (the static page with its script and style);
// - a change through the API by another client to the page redrawn through the long
//   poll (the page-lock cover put up, and taken down), beside a state read made by the
//   page itself.
// The conversation list, on its own daemon with 10,000 conversations, every one a row
// (the list's rules stored before load: no grouping, by name, so the page asks for all):
// - a change through the API (a conversation renamed) to its row redrawn, 95th percentile
//   and median of 20, beside the page's own read of the whole list (fetch and parse);
// - scrolling the list from top to end, 200 px a frame: the longest frame and the 95th
//   percentile of the frame-to-frame times.
// One conversation of 5,000 messages (one address), opened from its list row, with 1,000
// and then 5,000 of them loaded (stepped up to by scrolling to the top again and again):
// - one older-messages step, scroll to the top to the 50 older bubbles drawn with the
//   reading position kept, 95th percentile and median of 20 (each round opens the
//   conversation afresh and steps up to 50 short of the mark, then measures the step to it);
// - a new message from the live phone to its bubble drawn at the end, p95 and median of 20;
// beside the page's own read of the loaded messages (fetch and parse, not drawn).
// The composer, a conversation whose box holds a 4,000-character draft with 80 marked
// words: a sentence typed at 10 keys a second, per key the time from the keydown to the
// end of the input handlers (mirror repainted, draft saved, strip hidden) and to the next
// frame, 95th percentile, beside the same keys in a plain text box of the page; then the
// sentence typed at 3 keys a second, where the typing help's next-word and check requests
// go out between keys, the same figures beside the plain box at that pace. For both paces,
// the typing requests asked per key by route and the most of them in flight at once.
// The Overview with a live phone (its snapshots pushed, its apps announced) shown:
// - a change through the API (a conversation marked read, then unread again) to the
//   Overview settled with the new count, from the long poll's answer to the last change of
//   the tiles in the refresh's burst, p95 and median of 20, with no tile node replaced;
//   beside the page's own
//   GET /api/state round trip.
// The side column's contacts, on its own daemon with 5,000 contacts pushed by the phone:
// - each load-more step while scrolling to the end, from the scroll to the 80 rows
//   appended, 95th percentile and median of the last 20 steps (and p95 from the scroll
//   event, which the browser fires at its next frame), beside the page's own
//   GET /api/contacts of those pages (fetch and parse, not drawn), each read right after
//   its step;
// - a refresh that brings the unchanged list: the layouts it costs (none is the goal).
// A body built against the rich-text patterns (20,000 characters, "a." again and again,
// a run that almost makes an e-mail address), its conversation opened from its list row:
// - the row click to its bubble drawn, median of 20, and the longest task the page ran
//   meanwhile, beside a body of the same length that nothing in it could start to match.
// A click with the mouse on each kind of a message's link (a web link, an e-mail address,
// a number, a street address) to the first frame that shows its answer (the link drawn
// pressed, or its menu), median and p95 of 20 each, beside a click on the group-and-sort
// button (its pop-up shown or hidden at once); goal: every p95 under 100 ms.
// Run by scripts/bench (which sets VELMOD_BIN), or: VELMOD_BIN=... node bench/page.js
// [page|list|thread|composer|overview|contacts|rich|press] for one of the groups.

const os = require('node:os');
const { performance } = require('node:perf_hooks');
const { World, keyUrl } = require('../tests/browser/harness');

const ROUNDS = 20;
const PIN = '2468';

function median(xs) {
  const s = xs.slice().sort((a, b) => a - b);
  const m = s.length >> 1;
  return s.length % 2 ? s[m] : (s[m - 1] + s[m]) / 2;
}

function percentile(xs, p) {
  const s = xs.slice().sort((a, b) => a - b);
  return s[Math.min(s.length - 1, Math.ceil((p / 100) * s.length) - 1)];
}

function line(what, figure, reference) {
  console.log('ratio %s %s ms against %s ms: %sx', what.padEnd(30), figure.toFixed(2).padStart(8),
    reference.toFixed(2).padStart(8), (figure / reference).toFixed(2));
}

// In every page: the moment (ms since navigation start) the status line first tells a
// phone's state, and the moment the page-lock cover last changed, on the wall clock.
const OBSERVE = () => {
  window.benchMarks = { drawn: 0, cover: 0 };
  new MutationObserver(() => {
    const status = document.getElementById('status');
    if (!window.benchMarks.drawn && status && /is offline/.test(status.textContent)) {
      window.benchMarks.drawn = performance.now();
    }
  }).observe(document, { subtree: true, childList: true, characterData: true });
  document.addEventListener('DOMContentLoaded', () => {
    new MutationObserver(() => { window.benchMarks.cover = performance.timeOrigin + performance.now(); })
      .observe(document.getElementById('uilock'), { attributes: true, attributeFilter: ['hidden'] });
  });
};

async function pageFigures() {
  const world = new World('bench');
  try {
    await world.start();
    await world.stage.call('seed', { name: "Ann's phone", messages: [{ from: '+15550001', body: 'Hello there' }] });
    await world.api('POST', '/api/uilock/config', { pin: PIN });
    const context = await world.browser();
    await context.addInitScript(OBSERVE);
    const page = await context.newPage();
    await page.goto(keyUrl(world));

    // Navigation to the Overview drawn.
    const drawn = [];
    const loaded = [];
    for (let i = 0; i < ROUNDS + 2; i++) {
      await page.goto(world.base + '/');
      await page.waitForFunction(() => window.benchMarks.drawn > 0);
      const t = await page.evaluate(() => ({
        drawn: window.benchMarks.drawn,
        load: performance.getEntriesByType('navigation')[0].loadEventEnd,
      }));
      if (i < 2) continue;  // warm-up
      drawn.push(t.drawn);
      loaded.push(t.load || t.drawn);
    }

    // A change through the API to the page redrawn through the long poll.
    const locked = [];
    const unlocked = [];
    const reads = [];
    const change = async (path, body, shown) => {
      await page.waitForTimeout(300);  // the page's poll is waiting again
      const before = await page.evaluate(() => window.benchMarks.cover);
      // The change is made when the route answers (it moves the change counter just
      // before); for the unlock that is after its PIN check.
      const r = await world.api('POST', path, body);
      const start = performance.timeOrigin + performance.now();
      if (r.status !== 200) throw new Error(path + ' answered ' + r.status + ' ' + r.text);
      await page.waitForFunction(([b, s]) => window.benchMarks.cover !== b &&
        document.getElementById('uilock').hidden === !s, [before, shown]);
      return (await page.evaluate(() => window.benchMarks.cover)) - start;
    };
    for (let i = 0; i < ROUNDS; i++) {
      locked.push(await change('/api/uilock/lock', {}, true));
      unlocked.push(await change('/api/uilock/unlock', { pin: PIN }, false));
      reads.push(await page.evaluate(async () => {
        const t = performance.now();
        await (await fetch('/api/state')).json();
        return performance.now() - t;
      }));
    }

    console.log('page benchmarks, median of %d each', ROUNDS);
    line('navigation to Overview drawn', median(drawn), median(loaded));
    console.log('  (reference: the same navigations\' load event)');
    line('API change to cover shown', median(locked), median(reads));
    line('API change to cover removed', median(unlocked), median(reads));
    console.log('  (reference: a state read made by the page)');
  } finally {
    await world.close();
  }
}

// ---- the conversation list ----

const LIST_ROWS = Number(process.env.VELMOD_LIST_ROWS || 10000);
const LIST_RULES = '{"cat":null,"group":"none","sort":"name"}';
const FIRST_ROW_MS = 30000;
const ROWS_SHOWN_MS = 120000;
const SNIPPET_SHOWN_MS = 30000;
// Longest frame-to-frame time that is still one frame of a 60 Hz display (16.7 ms, with
// the timer's coarseness).
const FRAME_MS = 17;

// The address of the stage's seed_many conversation i.
const manyAddress = (i) => '+1555' + String(i).padStart(7, '0');

// Before the page's own scripts: the list's rules, and an observer of #threads that
// records (on the page's clock) when the row asked for in window.benchWant first shows
// the wanted text.
const LIST_SETUP = (rules) => {
  try { window.localStorage.setItem('velmo-list', rules); } catch (e) { /* not the page's origin */ }
  window.benchWant = null;
  window.benchSeen = 0;
  document.addEventListener('DOMContentLoaded', () => {
    const list = document.getElementById('threads');
    if (!list) return;
    new MutationObserver(() => {
      const t = performance.timeOrigin + performance.now();
      const want = window.benchWant;
      if (!want) return;
      const row = list.querySelector('.t[data-id="' + want.id + '"]');
      if (row && row.textContent.includes(want.body)) {
        window.benchSeen = t;
        window.benchWant = null;
      }
    }).observe(list, { subtree: true, childList: true, characterData: true });
  });
};

// Waits for the page's list to hold every row (a first row soon, all of them in time),
// failing with what it holds instead.
async function waitForRows(page, n) {
  try {
    await page.waitForFunction(() => document.querySelector('#threads .t') !== null, null,
      { timeout: FIRST_ROW_MS, polling: 250 });
    await page.waitForFunction((want) => document.querySelectorAll('#threads .t').length >= want, n,
      { timeout: ROWS_SHOWN_MS, polling: 250 });
  } catch (e) {
    const held = await page.evaluate(() => {
      const list = document.getElementById('threads');
      return list ? list.querySelectorAll('.t').length : -1;
    });
    throw new Error(held < 0 ? 'the page has no #threads element (the conversation list)'
      : 'the conversation list showed ' + held + ' of ' + n + ' rows (.t in #threads): ' + e.message.split('\n')[0]);
  }
}

async function listFigures() {
  const world = new World('bench-list');
  try {
    await world.start();
    const seeding = performance.now();
    const { device } = await world.stage.call('seed_many', { name: "Ann's phone", count: LIST_ROWS, stay: true });
    console.log('list benchmarks: %d conversations seeded in %s s', LIST_ROWS, ((performance.now() - seeding) / 1000).toFixed(1));

    const context = await world.browser({ width: 1280, height: 800 });
    await context.addInitScript(LIST_SETUP, LIST_RULES);
    const page = await context.newPage();
    await page.goto(keyUrl(world));
    await waitForRows(page, LIST_ROWS);

    // Figure A: a change through the API (another client names a conversation) to its row
    // redrawn with the new name in its new place, 2 warm-up rounds.
    const shown = [];
    for (let k = 0; k < ROUNDS + 2; k++) {
      const i = (k * 487 + 13) % LIST_ROWS;
      const from = manyAddress(i);
      const id = (await world.api('GET', '/api/contact/thread?numbers=' + encodeURIComponent(from))).json.thread_id;
      if (!id) throw new Error('no conversation with ' + from);
      if (await page.locator('#threads .t[data-id="' + id + '"]').count() !== 1) {
        throw new Error('conversation ' + id + ' has no row in #threads');
      }
      const body = 'bench ' + k + ' ' + Date.now();
      await page.waitForTimeout(300);  // the page's poll is waiting again
      await page.evaluate(([i2, b]) => { window.benchSeen = 0; window.benchWant = { id: String(i2), body: b }; }, [id, body]);
      // The moment the change is asked for, on the page's clock.
      const asked = await page.evaluate(() => performance.timeOrigin + performance.now());
      const named = await world.api('POST', '/api/thread/act', { thread_id: id, act: 'nickname', name: body });
      if (named.status !== 200) throw new Error('POST /api/thread/act answered ' + named.status + ' ' + named.text);
      try {
        await page.waitForFunction(() => window.benchSeen > 0, null, { timeout: SNIPPET_SHOWN_MS });
      } catch (e) {
        throw new Error('the row of conversation ' + id + ' did not show "' + body + '" within ' +
          SNIPPET_SHOWN_MS / 1000 + ' s');
      }
      if (k >= 2) shown.push((await page.evaluate(() => window.benchSeen)) - asked);
      if (process.env.VELMOD_BENCH_TRACE) {
        const t = await page.evaluate((at) => {
          const o = performance.timeOrigin;
          const last = (part) => performance.getEntriesByType('resource').filter((e) => e.name.includes(part)).pop();
          const th = last('/api/threads'); const st = last('/api/state'); const pl = last('/api/poll');
          return { seen: window.benchSeen - at, pollEnd: pl.responseEnd + o - at, stateStart: st.startTime + o - at, stateEnd: st.responseEnd + o - at,
            threadsStart: th.startTime + o - at, threadsEnd: th.responseEnd + o - at };
        }, asked);
        console.log('round %d: %s', k, JSON.stringify(t, (key, v) => (typeof v === 'number' ? Math.round(v) : v)));
      }
    }

    // Reference: the page reads the whole list itself.
    const reads = [];
    for (let k = 0; k < ROUNDS; k++) {
      reads.push(await page.evaluate(async () => {
        const t = performance.now();
        const r = await fetch('/api/threads?limit=100000');
        if (!r.ok) throw new Error('GET /api/threads answered ' + r.status);
        await r.json();
        return performance.now() - t;
      }));
    }

    // Figure B: from top to end, 200 px a frame.
    const frames = await page.evaluate(() => new Promise((resolve, reject) => {
      const list = document.getElementById('threads');
      list.scrollTop = 0;
      const gaps = [];
      let last = 0;
      const step = (t) => {
        if (last) gaps.push(t - last);
        last = t;
        if (list.scrollTop + list.clientHeight >= list.scrollHeight - 1) { resolve(gaps); return; }
        const before = list.scrollTop;
        list.scrollTop = before + 200;
        if (list.scrollTop === before) { reject(new Error('#threads does not scroll (at ' + before + ' px)')); return; }
        requestAnimationFrame(step);
      };
      requestAnimationFrame(() => requestAnimationFrame(step));
    }));
    await page.close();

    console.log('list benchmarks, %d rounds; %d frames scrolled', ROUNDS, frames.length);
    line('change to row redrawn, p95', percentile(shown, 95), percentile(reads, 95));
    line('change to row redrawn, median', median(shown), median(reads));
    console.log('  (reference: the page\'s own read of the whole list; goal: p95 <= reference p95 + 16 ms: %s)',
      percentile(shown, 95) <= percentile(reads, 95) + 16 ? 'met' : 'missed');
    // Frames of a 60 Hz display come 16.7 ms apart: a longer gap is a frame the list missed.
    const longest = Math.max(...frames);
    const missed = frames.filter((f) => f > FRAME_MS).length;
    console.log('scroll to the end, longest frame %s ms, p95 %s ms, %d of %d over %s ms',
      longest.toFixed(2), percentile(frames, 95).toFixed(2), missed, frames.length, FRAME_MS);
    console.log('  (goal: no frame over 16 ms, one display frame apart: %s)', missed === 0 ? 'met' : 'missed');
  } finally {
    await world.close();
  }
}

// ---- the conversation ----

const THREAD_MESSAGES = 5000;
const THREAD_MARKS = [1000, 5000];
const OLDER_STEP = 50;
const THREAD_ADDRESS = '+15550042424';
const STEP_MS = 30000;
const BUBBLE_SHOWN_MS = 30000;
// Most the first old bubble may move in the step, in CSS pixels, for the position to count as kept.
const KEPT_PX = 2;
// Quiet time after opening the conversation, for the page's follow-up reads to finish.
const SETTLE_MS = 700;
// More than the daemon's least time between two change notices (900 ms).
const CHANGE_GAP_MS = 1200;

const THREAD_WORDS = ['see you at noon', 'thanks!', 'running late, the train is stuck outside the station again',
  'call me back', 'did you get the photos from Saturday? https://example.com/album/42', 'ok', 'where are you?',
  'lunch tomorrow?', 'can you pick up milk and bread on the way home', '👍', 'sounds good 🎉',
  'I\'ll send the file tonight\nand the notes tomorrow', 'meeting moved to 3, room 4.12', 'how was the trip?'];

// The conversation's messages, oldest first, ten minutes apart up to an hour ago.
function threadMessages() {
  const newest = Date.now() - 3600000;
  const out = [];
  for (let i = 0; i < THREAD_MESSAGES; i++) {
    out.push({
      from: THREAD_ADDRESS,
      ts: newest - (THREAD_MESSAGES - 1 - i) * 600000,
      body: THREAD_WORDS[(i * 7) % THREAD_WORDS.length] + ' #' + i,
      out: i % 3 === 1,
      read: true,
      names: i === 0 ? [[THREAD_ADDRESS, 'Dora Quist']] : undefined,
    });
  }
  return out;
}

// Before the page's own scripts: an observer of #msgs that records (on the wall clock)
// when its last bubble first shows the text asked for in window.benchWant.
const THREAD_SETUP = () => {
  window.benchWant = null;
  window.benchSeen = 0;
  document.addEventListener('DOMContentLoaded', () => {
    const box = document.getElementById('msgs');
    if (!box) return;
    new MutationObserver(() => {
      const t = performance.timeOrigin + performance.now();
      const want = window.benchWant;
      if (!want) return;
      const meta = box.lastElementChild;
      const last = meta && meta.previousElementSibling;
      if (last && last.classList.contains('m') && last.textContent.includes(want)) {
        window.benchSeen = t;
        window.benchWant = null;
      }
    }).observe(box, { subtree: true, childList: true, characterData: true });
  });
};

const bubbleCount = (page) => page.evaluate(() => document.querySelectorAll('#msgs .m').length);

// Opens the conversation afresh from its list row and waits for its first bubbles.
async function openConversation(page, id) {
  const row = page.locator('#threads .t[data-id="' + id + '"]');
  if (await row.count() !== 1) throw new Error('conversation ' + id + ' has no row in #threads (.t[data-id])');
  await page.evaluate(() => { const box = document.getElementById('msgs'); if (box) box.replaceChildren(); });
  await row.click();
  try {
    await page.waitForFunction((n) => document.querySelectorAll('#msgs .m[data-id]').length >= n, OLDER_STEP,
      { timeout: STEP_MS, polling: 50 });
  } catch (e) {
    const held = await page.evaluate(() => {
      const box = document.getElementById('msgs');
      return box ? box.querySelectorAll('.m').length : -1;
    });
    throw new Error(held < 0 ? 'the page has no #msgs element (the conversation view)'
      : 'the opened conversation showed ' + held + ' bubbles (.m[data-id] in #msgs), not ' + OLDER_STEP);
  }
  // The opening marks the conversation read and reads it again: a step taken before that
  // read is drawn would be undone by it.
  await page.waitForTimeout(SETTLE_MS);
}

// One older-messages step: #msgs scrolled to its top, until its first bubble is an older
// one. Answers the time taken (ms), how far the bubble that was first moved in the box
// (px) and the bubbles then held.
function olderStep(page) {
  return page.evaluate((limitMs) => new Promise((resolve, reject) => {
    const box = document.getElementById('msgs');
    const first = box.querySelector('.m');
    const offset = () => first.getBoundingClientRect().top - box.getBoundingClientRect().top;
    box.scrollTop = 0;
    const before = offset();
    const t0 = performance.now();
    const timer = setTimeout(() => {
      seen.disconnect();
      reject(new Error('scrolling #msgs to its top drew no older bubble within ' + limitMs / 1000 + ' s (' +
        box.querySelectorAll('.m').length + ' held)'));
    }, limitMs);
    const seen = new MutationObserver(() => {
      if (box.querySelector('.m') === first) return;
      const ms = performance.now() - t0;
      seen.disconnect();
      clearTimeout(timer);
      resolve({ ms, moved: offset() - before, held: box.querySelectorAll('.m').length });
    });
    seen.observe(box, { childList: true });
  }), STEP_MS);
}

// Steps the open conversation up until it holds at least `n` bubbles.
async function stepTo(page, n) {
  for (let held = await bubbleCount(page); held < n;) {
    const step = await olderStep(page);
    if (step.held <= held) throw new Error('an older-messages step left ' + step.held + ' bubbles (had ' + held + ')');
    held = step.held;
  }
}

async function threadFigures() {
  const world = new World('bench-thread');
  try {
    await world.start();
    const seeding = performance.now();
    const { device } = await world.stage.call('seed', { name: "Ann's phone", stay: true, messages: threadMessages() });
    const id = (await world.api('GET', '/api/contact/thread?numbers=' + encodeURIComponent(THREAD_ADDRESS))).json.thread_id;
    if (!id) throw new Error('no conversation with ' + THREAD_ADDRESS);
    console.log('conversation benchmarks: %d messages seeded in %s s', THREAD_MESSAGES,
      ((performance.now() - seeding) / 1000).toFixed(1));

    const context = await world.browser({ width: 1280, height: 800 });
    await context.addInitScript(THREAD_SETUP);
    const page = await context.newPage();
    await page.goto(keyUrl(world));
    await waitForRows(page, 1);

    const results = [];
    let sent = 0;
    for (const mark of THREAD_MARKS) {
      // The step to the mark, from a fresh opening each round (2 warm-up rounds first).
      const steps = [];
      let moved = 0;
      for (let k = 0; k < ROUNDS + 2; k++) {
        await openConversation(page, id);
        await stepTo(page, mark - OLDER_STEP);
        const step = await olderStep(page);
        if (step.held < mark) throw new Error('the step to ' + mark + ' left ' + step.held + ' bubbles');
        if (k < 2) continue;
        steps.push(step.ms);
        moved = Math.max(moved, Math.abs(step.moved));
      }
      const held = await bubbleCount(page);

      // A new message at the end, with the mark's messages loaded.
      const shown = [];
      for (let k = 0; k < ROUNDS + 2; k++) {
        const body = 'bench news ' + (sent++) + ' ' + Date.now();
        // The page's poll is waiting again, and the daemon tells of the change at once
        // (changes coming closer together are held back and told together).
        await page.waitForTimeout(CHANGE_GAP_MS);
        await page.evaluate((b) => { window.benchSeen = 0; window.benchWant = b; }, body);
        const asked = await page.evaluate(() => performance.timeOrigin + performance.now());
        await world.stage.call('send', { device, messages: [{ from: THREAD_ADDRESS, body }] });
        try {
          await page.waitForFunction(() => window.benchSeen > 0, null, { timeout: BUBBLE_SHOWN_MS });
        } catch (e) {
          throw new Error('the last bubble in #msgs did not show "' + body + '" within ' + BUBBLE_SHOWN_MS / 1000 + ' s');
        }
        if (k >= 2) shown.push((await page.evaluate(() => window.benchSeen)) - asked);
      }

      // Reference: the page reads the loaded messages itself.
      const reads = [];
      for (let k = 0; k < ROUNDS; k++) {
        reads.push(await page.evaluate(async ([tid, n]) => {
          const t = performance.now();
          const r = await fetch('/api/thread?id=' + tid + '&limit=' + n);
          if (!r.ok) throw new Error('GET /api/thread answered ' + r.status);
          await r.json();
          return performance.now() - t;
        }, [id, held]));
      }
      results.push({ mark, held, steps, moved, shown, reads });
    }
    await page.close();

    console.log('conversation benchmarks, %d rounds each', ROUNDS);
    for (const r of results) {
      const ref = percentile(r.reads, 95);
      line('older step at ' + r.mark + ', p95', percentile(r.steps, 95), ref);
      line('older step at ' + r.mark + ', median', median(r.steps), ref);
      console.log('  (reading position kept: the first bubble moved at most %s px: %s)', r.moved.toFixed(1),
        r.moved <= KEPT_PX ? 'kept' : 'NOT kept');
      line('new message at ' + r.mark + ', p95', percentile(r.shown, 95), ref);
      line('new message at ' + r.mark + ', median', median(r.shown), ref);
      console.log('  (reference: the page\'s own read of the %d loaded messages, p95; goal: p95 <= 2x the ' +
        'reference: step %s, new message %s)', r.held, percentile(r.steps, 95) <= 2 * ref ? 'met' : 'missed',
      percentile(r.shown, 95) <= 2 * ref ? 'met' : 'missed');
    }
  } finally {
    await world.close();
  }
}

// ---- the composer ----

const COMPOSER_ADDRESS = '+15550043434';
const TYPED = 'and then we can see how it goes tomorrow ';
const TYPING_ROUNDS = 4;
const KEY_DELAY_MS = 100;  // 10 keys a second
const SLOW_KEY_DELAY_MS = 333;  // 3 keys a second: the typing help's timers fire between keys
const SLOW_ROUNDS = 2;
const MARKED = 80;
const MISSPELT = ['recieve', 'wierd', 'tomorow', 'definately', 'seperate', 'occured', 'untill', 'beleive'];

// A draft of 4,000 characters whose last 80 words are misspelt (the check looks at the
// last 80 words of a text).
function markedDraft() {
  const tail = Array.from({ length: MARKED }, (_, i) => MISSPELT[i % MISSPELT.length]).join(' ') + ' ';
  const filler = 'we can meet at the station after work and talk about the plan for the weekend ';
  let head = '';
  while (head.length + filler.length + tail.length <= 4000) head += filler;
  return (head + tail).padStart(4000, ' ');
}

// In every page: for each key typed, the time from its keydown to the end of the input
// handlers (the last of them is this one, on the window, in the bubbling phase), the
// input handlers alone (from the first of them, on the window, in the capturing phase),
// and the time to the frame after it; and the typing requests the page makes, counted by
// route, with the most of them in flight at once.
const KEY_TIMING = () => {
  window.benchKeys = [];
  window.benchRoutes = { asked: {}, open: 0, most: 0 };
  const realFetch = window.fetch;
  window.fetch = function benchFetch(input, init) {
    const m = /\/api\/typing\/([a-z]+)/.exec(typeof input === 'string' ? input : input.url);
    const answer = realFetch.call(this, input, init);
    if (!m) return answer;
    const R = window.benchRoutes;
    R.asked[m[1]] = (R.asked[m[1]] || 0) + 1;
    R.open += 1;
    R.most = Math.max(R.most, R.open);
    const done = () => { window.benchRoutes.open = Math.max(0, window.benchRoutes.open - 1); };
    answer.then((r) => r.clone().arrayBuffer().then(done, done), done);
    return answer;
  };
  let down = 0;
  let input = 0;
  window.addEventListener('keydown', () => { down = performance.now(); }, true);
  window.addEventListener('input', () => { input = performance.now(); }, true);
  window.addEventListener('input', () => {
    const t = performance.now();
    const handled = t - down;
    const handlers = t - input;
    requestAnimationFrame(() => setTimeout(() => {
      window.benchKeys.push({ handled, handlers, frame: performance.now() - down });
    }, 0));
  });
};

// Types the sentence into the focused box, caret at the end, a key every `delay` ms; the
// figures of its keys, and the typing requests made meanwhile and in the pause after.
async function typeTimed(page, delay, routes) {
  await page.evaluate(() => {
    window.benchKeys = [];
    window.benchRoutes = { asked: {}, open: 0, most: 0 };
  });
  await page.keyboard.type(TYPED, { delay: delay || KEY_DELAY_MS });
  await page.waitForTimeout(200);
  const r = await page.evaluate(() => ({ keys: window.benchKeys, routes: window.benchRoutes }));
  if (routes) {
    for (const [k, n] of Object.entries(r.routes.asked)) routes.asked[k] = (routes.asked[k] || 0) + n;
    routes.most = Math.max(routes.most, r.routes.most);
    routes.keys += r.keys.length;
  }
  return r.keys;
}

// "fix 0.20, next 0.10, check 0.02 per key; at most 1 in flight"
function routesPerKey(routes) {
  const per = ['fix', 'next', 'check', 'suggest'].map((k) => k + ' ' + ((routes.asked[k] || 0) / routes.keys).toFixed(2));
  return per.join(', ') + ' per key; at most ' + routes.most + ' in flight at once';
}

// The machine's load beside the figures: the 1-minute load average and the cores.
function load() {
  return 'load ' + os.loadavg()[0].toFixed(1) + ' on ' + os.cpus().length + ' cores';
}

// Puts the draft in the composer's box, caret at the end, and waits for its 80 words marked.
async function draftIn(page, draft) {
  await page.evaluate((text) => {
    const box = document.getElementById('text');
    box.focus();
    box.value = text;
    box.dispatchEvent(new Event('input', { bubbles: true }));
    box.setSelectionRange(text.length, text.length);
  }, draft);
  try {
    await page.waitForFunction((n) => document.querySelectorAll('#composer .mirror .bad').length === n, MARKED,
      { timeout: 20000 });
  } catch (e) {
    const held = await page.evaluate(() => document.querySelectorAll('#composer .mirror .bad').length);
    throw new Error('the draft showed ' + held + ' marked words (.bad in the mirror), not ' + MARKED);
  }
}

async function plainIn(page, draft) {
  await page.evaluate((text) => {
    const box = document.getElementById('benchplain');
    box.value = text;
    box.focus();
    box.setSelectionRange(text.length, text.length);
  }, draft);
}

async function composerFigures() {
  const world = new World('bench-composer');
  try {
    await world.start();
    const now = Date.now();
    await world.stage.call('seed', { name: "Ann's phone", messages: [
      { from: COMPOSER_ADDRESS, body: 'Are we still on for lunch?', ts: now - 60000, read: true, names: [[COMPOSER_ADDRESS, 'Ann']] },
      { from: COMPOSER_ADDRESS, body: 'see you at noon', ts: now - 30000, read: true, out: true },
    ] });
    const id = (await world.api('GET', '/api/contact/thread?numbers=' + encodeURIComponent(COMPOSER_ADDRESS))).json.thread_id;
    if (!id) throw new Error('no conversation with ' + COMPOSER_ADDRESS);
    const context = await world.browser({ width: 1280, height: 800 });
    await context.addInitScript(KEY_TIMING);
    const page = await context.newPage();
    await page.goto(keyUrl(world));
    await waitForRows(page, 1);
    await page.locator('#threads .t[data-id="' + id + '"]').click();
    await page.locator('#text').waitFor();
    const draft = markedDraft();

    const loadBefore = load();

    // The composer with its typing help: the draft in, its 80 words marked, then typing.
    const helped = [];
    const fastRoutes = { asked: {}, most: 0, keys: 0 };
    for (let r = 0; r < TYPING_ROUNDS; r++) {
      await draftIn(page, draft);
      helped.push(...await typeTimed(page, KEY_DELAY_MS, fastRoutes));
    }
    const slowHelped = [];
    const slowRoutes = { asked: {}, most: 0, keys: 0 };
    for (let r = 0; r < SLOW_ROUNDS; r++) {
      await draftIn(page, draft);
      slowHelped.push(...await typeTimed(page, SLOW_KEY_DELAY_MS, slowRoutes));
    }

    // Reference: the same keys in a plain text box of the page, without the typing help.
    await page.evaluate((text) => {
      const plain = document.createElement('textarea');
      plain.id = 'benchplain';
      plain.value = text;
      const box = document.getElementById('text');
      plain.style.width = box.offsetWidth + 'px';
      plain.style.height = box.offsetHeight + 'px';
      box.closest('form').before(plain);
    }, draft);
    const plain = [];
    for (let r = 0; r < TYPING_ROUNDS; r++) {
      await plainIn(page, draft);
      plain.push(...await typeTimed(page, KEY_DELAY_MS));
    }
    const slowPlain = [];
    for (let r = 0; r < SLOW_ROUNDS; r++) {
      await plainIn(page, draft);
      slowPlain.push(...await typeTimed(page, SLOW_KEY_DELAY_MS));
    }
    await page.close();

    const p95 = (xs, key) => percentile(xs.map((k) => k[key]), 95);
    console.log('composer benchmarks: %d keys typed at 10 a second and %d at 3 a second into a 4,000-character ' +
      'draft with %d marked words (%s before, %s after)', helped.length, slowHelped.length, MARKED, loadBefore, load());
    line('key to input handled, p95', p95(helped, 'handled'), p95(plain, 'handled'));
    line('key to input handled, median', median(helped.map((k) => k.handled)), median(plain.map((k) => k.handled)));
    line('input handlers alone, p95', p95(helped, 'handlers'), p95(plain, 'handlers'));
    line('key to the next frame, p95', p95(helped, 'frame'), p95(plain, 'frame'));
    console.log('  typing requests at 10 keys a second: %s', routesPerKey(fastRoutes));
    line('3 a second: key to input, p95', p95(slowHelped, 'handled'), p95(slowPlain, 'handled'));
    line('3 a second: next frame, p95', p95(slowHelped, 'frame'), p95(slowPlain, 'frame'));
    console.log('  typing requests at 3 keys a second: %s', routesPerKey(slowRoutes));
    const within = (a, b) => p95(a, 'handled') <= 16 && p95(a, 'handled') - p95(b, 'handled') <= 4;
    console.log('  (reference: the same keys in a plain text box; goal: key to input handled p95 within 16 ms and ' +
      'at most 4 ms above the reference at both paces: %s)', within(helped, plain) && within(slowHelped, slowPlain)
      ? 'met' : 'missed');
    console.log('  (goal: no key waits on typing requests one behind another, at most 1 in flight at once: %s)',
      fastRoutes.most <= 1 && slowRoutes.most <= 1 ? 'met' : 'missed');
  } finally {
    await world.close();
  }
}

// ---- the Overview ----

// Before the page's own scripts: every change of the Overview's tiles, on the wall clock,
// and whether a tile node was ever added or taken away after the first drawing.
const OVERVIEW_SETUP = () => {
  window.benchChanges = [];
  window.benchTilesSwapped = 0;
  document.addEventListener('DOMContentLoaded', () => {
    const box = document.getElementById('checks');
    if (!box) return;
    new MutationObserver((list) => {
      const t = performance.timeOrigin + performance.now();
      for (const m of list) if (m.target === box && box.children.length >= 3) window.benchTilesSwapped += 1;
      window.benchChanges.push(t);
    }).observe(box, { subtree: true, childList: true, characterData: true, attributes: true });
  });
};

async function overviewFigures() {
  const world = new World('bench-overview');
  try {
    await world.start();
    const from = '+15550077';
    const { device } = await world.stage.call('seed', { name: "Ann's phone", stay: true, snapshots: true,
      apps: 'messaging=1.14.0+515,contacts=1.14.0+515', messages: [{ from, body: 'Bench hello', names: [[from, 'Bench Person']] }] });
    const id = (await world.api('GET', '/api/contact/thread?numbers=' + encodeURIComponent(from))).json.thread_id;
    if (!id || !device) throw new Error('no conversation with ' + from);
    const context = await world.browser({ width: 1280, height: 900 });
    await context.addInitScript(OVERVIEW_SETUP);
    const page = await context.newPage();
    await page.goto(keyUrl(world));
    await page.waitForFunction(() => document.querySelectorAll('#checks > .chk').length >= 3 &&
      document.querySelector('#checks [data-key="data"] summary'), null, { timeout: 30000 });
    await page.waitForTimeout(SETTLE_MS * 2);
    await page.evaluate(() => {
      window.benchTiles = Array.from(document.querySelectorAll('#checks > .chk'));
      window.benchTilesSwapped = 0;
    });

    const settled = [];
    for (let k = 0; k < ROUNDS + 2; k++) {
      const read = k % 2 === 0;
      const want = read ? 'All read' : '1 unread';
      await page.waitForTimeout(CHANGE_GAP_MS);  // the poll waits again; the page is quiet
      await page.evaluate(() => { window.benchChanges = []; performance.clearResourceTimings(); });
      const r = await world.api('POST', read ? '/api/read' : '/api/thread/act',
        read ? { thread_id: id } : { thread_id: id, act: 'unread' });
      if (r.status !== 200) throw new Error('the change answered ' + r.status + ' ' + r.text);
      await page.waitForFunction((w) => {
        const line = document.querySelector('#checks [data-key="phone"] .pbody > .line');
        return line && line.textContent.startsWith(w);
      }, want, { timeout: 30000 });
      await page.waitForTimeout(SETTLE_MS);  // anything the refresh still draws
      const t = await page.evaluate(() => {
        const poll = performance.getEntriesByType('resource').filter((e) => e.name.includes('/api/poll') && e.responseEnd > 0);
        const answered = poll.length ? performance.timeOrigin + poll[0].responseEnd : 0;
        // The burst of changes the refresh made (a statistics read a minute later is not it).
        const c = window.benchChanges;
        return { answered, last: Math.max(...c.filter((x) => x - c[0] < 250)) };
      });
      if (!t.answered) throw new Error('no answer of the long poll was seen');
      if (k >= 2) settled.push(t.last - t.answered);
    }
    const kept = await page.evaluate(() => window.benchTilesSwapped === 0 &&
      Array.from(document.querySelectorAll('#checks > .chk')).every((n, i) => n === window.benchTiles[i]));

    const reads = [];
    for (let k = 0; k < ROUNDS; k++) {
      reads.push(await page.evaluate(async () => {
        const t = performance.now();
        await (await fetch('/api/state')).json();
        return performance.now() - t;
      }));
    }
    await page.close();

    console.log('Overview benchmarks, %d rounds', ROUNDS);
    line('API change to Overview settled, p95', percentile(settled, 95), percentile(reads, 95));
    line('API change to Overview settled, median', median(settled), median(reads));
    console.log('  (reference: the page\'s own GET /api/state round trip; goal: p95 <= reference p95 + 16 ms: %s;' +
      ' tile nodes kept: %s)', percentile(settled, 95) <= percentile(reads, 95) + 16 ? 'met' : 'missed', kept ? 'yes' : 'NO');
  } finally {
    await world.close();
  }
}

// ---- the contacts in the side column ----

const CONTACTS = 5000;
const CONTACTS_PAGE = 80;

// One load-more step: from the scroll to the end until the next 80 rows (or the rest) are
// appended, on the page's clock.
function loadMoreStep(page) {
  return page.evaluate((pageRows) => new Promise((resolve, reject) => {
    const box = document.getElementById('sidecontacts');
    const held = box.querySelectorAll('.crow').length;
    const timer = setTimeout(() => reject(new Error('no rows appended after ' + held)), 30000);
    // The browser tells of a scroll at its next frame: the time from that event is kept too.
    let told = 0;
    box.addEventListener('scroll', () => { if (!told) told = performance.now(); }, { once: true, capture: true });
    const seen = new MutationObserver(() => {
      const now = box.querySelectorAll('.crow').length;
      if (now < held + pageRows && now < 5000) return;
      const end = performance.now();
      seen.disconnect();
      clearTimeout(timer);
      resolve({ ms: end - start, fromEvent: end - (told || start), offset: held, held: now });
    });
    seen.observe(box, { childList: true });
    const start = performance.now();
    box.scrollTop = box.scrollHeight;
  }), CONTACTS_PAGE);
}

async function contactsFigures() {
  const world = new World('bench-contacts');
  try {
    await world.start();
    const { device } = await world.stage.call('seed', { name: "Ann's phone", stay: true,
      messages: [{ from: '+15550001', body: 'Hello there' }] });
    await world.stage.call('contacts', { device, count: CONTACTS });
    const context = await world.browser({ width: 1280, height: 800 });
    await context.addInitScript(() => localStorage.setItem('velmo.mode', 'contacts'));
    const page = await context.newPage();
    await page.goto(keyUrl(world));
    await page.waitForFunction((n) => document.querySelectorAll('#sidecontacts .crow').length >= n, CONTACTS_PAGE);

    // Each step, and right after it the reference: the same page read by the page itself.
    const steps = [];
    const refs = [];
    for (let held = CONTACTS_PAGE; held < CONTACTS;) {
      const step = await loadMoreStep(page);
      await page.waitForTimeout(50);  // the one request at a time is over
      refs.push(await page.evaluate(async (offset) => {
        const t = performance.now();
        const r = await fetch('/api/contacts?q=&filter=&limit=80&offset=' + offset);
        if (!r.ok) throw new Error('GET /api/contacts answered ' + r.status);
        await r.json();
        return performance.now() - t;
      }, step.offset));
      steps.push(step);
      held = step.held;
    }
    const last = steps.slice(-ROUNDS);
    const reads = refs.slice(-ROUNDS);

    // A refresh with the unchanged list: the layouts and style passes it costs.
    const cdp = await context.newCDPSession(page);
    await cdp.send('Performance.enable');
    const metrics = async () => {
      const m = (await cdp.send('Performance.getMetrics')).metrics;
      const get = (name) => (m.find((x) => x.name === name) || { value: 0 }).value;
      return [get('LayoutCount'), get('RecalcStyleCount')];
    };
    await page.waitForTimeout(300);
    const before = await metrics();
    const answered = page.waitForResponse((r) => r.url().includes('/api/contacts?'));
    await page.evaluate(() => document.dispatchEvent(new Event('velmo-changed')));
    await answered;
    await page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => setTimeout(resolve, 50))));
    const after = await metrics();
    await page.close();

    const ms = last.map((s) => s.ms);
    const ref = percentile(reads, 95);
    console.log('contacts benchmarks: %d contacts, %d load-more steps, the last %d measured', CONTACTS, steps.length,
      last.length);
    line('load-more step, p95', percentile(ms, 95), ref);
    line('load-more step, median', median(ms), median(reads));
    line('from the scroll event, p95', percentile(last.map((s) => s.fromEvent), 95), ref);
    console.log('  (reference: the page\'s own GET /api/contacts of those pages, not drawn; goal: p95 at most ' +
      '16 ms beyond it: %s)', percentile(ms, 95) <= ref + 16 ? 'met' : 'missed');
    console.log('  unchanged refresh: %d layouts, %d style passes (goal: no layout: %s)', after[0] - before[0],
      after[1] - before[1], after[0] === before[0] ? 'met' : 'missed');
  } finally {
    await world.close();
  }
}

// ---- a hostile body ----

const RICH_BODIES = { hostile: 'a.'.repeat(10000), plain: 'ab'.repeat(10000) };

// In every page: the moment a row of the list is clicked, the moment a bubble's body of
// 20,000 characters is in #msgs, and the longest task between.
const RICH_TIMING = () => {
  window.benchRich = { clicked: 0, drawn: 0, longest: 0 };
  new PerformanceObserver((l) => {
    for (const e of l.getEntries()) window.benchRich.longest = Math.max(window.benchRich.longest, e.duration);
  }).observe({ type: 'longtask' });
  document.addEventListener('click', () => { window.benchRich.clicked = performance.now(); }, true);
  new MutationObserver(() => {
    const R = window.benchRich;
    if (R.drawn || !R.clicked) return;
    for (const b of document.querySelectorAll('#msgs .m .body')) {
      if (b.textContent.length === 20000) { R.drawn = performance.now(); return; }
    }
  }).observe(document, { subtree: true, childList: true, characterData: true });
};

async function richFigures() {
  const world = new World('bench-rich');
  try {
    await world.start();
    const now = Date.now();
    const hour = 3600000;
    await world.stage.call('seed', { name: "Ann's phone", messages: [
      { from: '+15550997', body: 'Hello', ts: now - 3 * hour, read: true, names: [['+15550997', 'Other']] },
      { from: '+15550998', body: RICH_BODIES.plain, ts: now - 2 * hour, read: true, names: [['+15550998', 'Plain']] },
      { from: '+15550999', body: RICH_BODIES.hostile, ts: now - hour, read: true, names: [['+15550999', 'Hostile']] },
    ] });
    const context = await world.browser({ width: 1280, height: 800 });
    await context.addInitScript(RICH_TIMING);
    const page = await context.newPage();
    await page.goto(keyUrl(world));
    await waitForRows(page, 3);

    const row = (name) => page.locator('#threads .t', { hasText: name });
    const figures = { hostile: [], plain: [] };
    const longest = { hostile: 0, plain: 0 };
    for (let i = 0; i < ROUNDS + 2; i++) {
      for (const [kind, name] of [['hostile', 'Hostile'], ['plain', 'Plain']]) {
        // Another conversation first, so that the body is drawn afresh.
        await row('Other').click();
        await page.locator('#msgs .m', { hasText: 'Hello' }).waitFor();
        await page.evaluate(() => { window.benchRich = { clicked: 0, drawn: 0, longest: 0 }; });
        await row(name).click();
        await page.waitForFunction(() => window.benchRich.drawn > 0, null, { timeout: STEP_MS });
        const r = await page.evaluate(() => window.benchRich);
        if (i < 2) continue;  // warm-up
        figures[kind].push(r.drawn - r.clicked);
        longest[kind] = Math.max(longest[kind], r.longest);
      }
    }
    await page.close();

    const hostile = median(figures.hostile);
    const plain = median(figures.plain);
    console.log('hostile body benchmarks, median of %d each', ROUNDS);
    line('hostile body drawn, median', hostile, plain);
    console.log('  (reference: a body of the same length with nothing to match; longest task %s ms, ' +
      'reference %s ms; goal: within 2x the reference: %s)', longest.hostile.toFixed(0), longest.plain.toFixed(0),
    hostile <= 2 * plain ? 'met' : 'missed');
  } finally {
    await world.close();
  }
}

// ---- a press on a message's link ----

const PRESS = {
  web: 'https://example.org/press/here',
  email: 'Ann.Press@Example.com',
  number: '412555124',
  address: '12 Smith Street',
};

// In every page: for the next click, its event time and the first animation frame after
// the first change the page made to the document for it (a class, a menu added).
const PRESS_TIMING = () => {
  window.benchPress = null;
  document.addEventListener('click', (ev) => {
    const R = window.benchPress;
    if (!R || R.clicked) return;
    R.clicked = ev.timeStamp;
    const seen = new MutationObserver(() => {
      seen.disconnect();
      R.changed = performance.now();
      requestAnimationFrame(() => { R.frame = performance.now(); });
    });
    seen.observe(document, { subtree: true, childList: true, attributes: true, attributeFilter: ['class', 'hidden'] });
  }, true);
};

async function pressFigures() {
  const fs = require('node:fs');
  const path = require('node:path');
  // The system opener is a stand-in that only notes what it was given.
  const folder = fs.mkdtempSync(path.join(os.tmpdir(), 'velmod-bench-opener-'));
  const record = path.join(folder, 'opened');
  fs.writeFileSync(path.join(folder, 'xdg-open'), '#!/bin/sh\nprintf "%s\\n" "$@" >> "' + record + '"\n', { mode: 0o755 });
  const world = new World('bench-press');
  try {
    await world.start(null, { PATH: folder + ':/usr/bin:/bin' });
    const ann = '+15550421';
    await world.stage.call('seed', { name: "Ann's phone", messages: [
      { from: ann, body: 'Read ' + PRESS.web + ' first', ts: Date.now() - 60000, read: true, names: [[ann, 'Ann Press']] },
      { from: ann, body: 'Or write to ' + PRESS.email + '.', ts: Date.now() - 50000, read: true },
      { from: ann, body: 'Call ' + PRESS.number + ' soon', ts: Date.now() - 40000, read: true },
      { from: ann, body: "I'll be at " + PRESS.address + ' tomorrow', ts: Date.now() - 30000, read: true },
    ] });
    const context = await world.browser({ width: 1280, height: 800 });
    await context.addInitScript(PRESS_TIMING);
    const page = await context.newPage();
    await page.goto(keyUrl(world));
    await waitForRows(page, 1);
    await page.locator('#threads .t', { hasText: 'Ann Press' }).click();
    const links = {
      web: page.locator('#msgs a.rich.link'),
      email: page.locator('#msgs a.rich.email'),
      number: page.locator('#msgs a.rich.number'),
      address: page.locator('#msgs a.rich.address'),
      reference: page.locator('#sortbtn'),
    };
    await links.address.waitFor();
    const opened = () => (fs.existsSync(record) ? fs.readFileSync(record, 'utf8').split('\n').filter((l) => l).length : 0);
    const figures = {};
    for (const kind of Object.keys(links)) figures[kind] = [];
    for (let i = 0; i < ROUNDS + 2; i++) {
      for (const [kind, link] of Object.entries(links)) {
        const before = opened();
        await page.evaluate(() => { window.benchPress = { clicked: 0, changed: 0, frame: 0 }; });
        const box = await link.boundingBox();
        await page.mouse.click(box.x + box.width / 2, box.y + box.height / 2);
        await page.waitForFunction(() => window.benchPress.frame > 0, null, { timeout: STEP_MS });
        const r = await page.evaluate(() => window.benchPress);
        // What the press opens has come before the next round: the menu, or the link handed
        // to the opener and no longer drawn pressed.
        if (kind === 'web') {
          for (let k = 0; k < 100 && opened() === before; k++) await page.waitForTimeout(50);
          await page.waitForFunction(() => !document.querySelector('#msgs a.rich.pressed'), null, { timeout: STEP_MS });
        } else if (kind !== 'reference') {
          await page.locator('.rowmenu').waitFor({ timeout: STEP_MS });
          await page.keyboard.press('Escape');
          await page.locator('.rowmenu').waitFor({ state: 'detached', timeout: STEP_MS });
        }
        if (i < 2) continue;  // warm-up
        figures[kind].push(r.frame - r.clicked);
      }
    }
    await page.close();

    const ref = median(figures.reference);
    console.log('press benchmarks: a click on each kind of a message\'s link to the first frame that shows its ' +
      'answer, median and p95 of %d', ROUNDS);
    let met = true;
    for (const kind of ['web', 'email', 'number', 'address']) {
      line(kind + ', median', median(figures[kind]), ref);
      line(kind + ', p95', percentile(figures[kind], 95), percentile(figures.reference, 95));
      met = met && percentile(figures[kind], 95) < 100;
    }
    console.log('  (reference: a click on the group-and-sort button, its pop-up shown or hidden at once; goal: ' +
      'every p95 under 100 ms: %s)', met ? 'met' : 'missed');
  } finally {
    await world.close();
    fs.rmSync(folder, { recursive: true, force: true });
  }
}

const GROUPS = {
  page: pageFigures, list: listFigures, thread: threadFigures, composer: composerFigures, overview: overviewFigures,
  contacts: contactsFigures, rich: richFigures, press: pressFigures,
};

async function main() {
  const only = process.argv[2];
  if (only && !GROUPS[only]) throw new Error('usage: node bench/page.js [' + Object.keys(GROUPS).join('|') + ']');
  for (const [name, run] of Object.entries(GROUPS)) if (!only || only === name) await run();
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
