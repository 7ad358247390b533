'use strict';
// Whether the page can be read as it stands, against a real daemon and the live stand-in
// phone: every text at 4.5:1 against what lies under it and every field edge at 3:1,
// light and dark.

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { World, keyUrl } = require('./harness');

const ANN = '+15550701';
let world;

// Titles whose avatars fall every 10 degrees round the colour wheel (by the page's hash
// of the title), so that every avatar colour is drawn and checked.
function spreadTitles() {
  const titles = [];
  for (let hue = 0; hue < 360; hue += 10) {
    for (let i = 0; ; i++) {
      const title = 'Hue ' + hue + ' Person ' + i;
      let h = 0;
      for (let k = 0; k < title.length; k++) h = (Math.imul(h, 31) + title.charCodeAt(k)) >>> 0;
      if (h % 360 === hue) {
        titles.push(title);
        break;
      }
    }
  }
  return titles;
}

before(async () => {
  world = new World('readable');
  await world.start();
  const others = spreadTitles().map((title, i) => {
    const from = '+1555071' + String(i).padStart(4, '0');
    return { from, body: 'Hello from ' + title, names: [[from, title]], read: true, ts: Date.now() - 86400000 * 3 - i * 60000 };
  });
  await world.stage.call('seed', { name: "Ann's phone", stay: true, snapshots: true, messages: [
    { from: ANN, body: 'Are we still on for lunch?', names: [[ANN, 'Ann Reader']], read: true, ts: Date.now() - 3600000 },
    { from: ANN, body: 'See you at noon', ts: Date.now() - 3500000 },
    ...others,
  ] });
});

after(async () => { if (world) await world.close(); });

// ---- measured in the page ----

// Every visible text against the ground under it (the background colours of the element
// and its ancestors composed, the opacity of both applied to the text); placeholders in
// their own computed colour; a selector by its chosen option. Every enabled field's edge
// (or, without one, its own ground) against the ground around it. Disabled controls and
// greyed tiles are left out. Each of `musts` ({sel} or {text}, with `placeholder` or
// `edge`) must have been among those checked; the answer names those that were not.
function measureContrast(musts) {
  const canvas = document.createElement('canvas');
  canvas.width = canvas.height = 1;
  const cx = canvas.getContext('2d', { willReadFrequently: true });
  const rgba = (css) => {
    cx.clearRect(0, 0, 1, 1);
    cx.fillStyle = '#000';
    cx.fillStyle = css;
    cx.fillRect(0, 0, 1, 1);
    const d = cx.getImageData(0, 0, 1, 1).data;
    return [d[0], d[1], d[2], d[3] / 255];
  };
  const over = (top, under) => [0, 1, 2].map((i) => top[i] * top[3] + under[i] * (1 - top[3])).concat(1);
  const ground = (n) => {
    const layers = [];
    for (let e = n; e; e = e.parentElement) {
      const c = rgba(getComputedStyle(e).backgroundColor);
      if (c[3] > 0) layers.push(c);
      if (c[3] >= 1) break;
    }
    let bg = [255, 255, 255, 1];
    for (let i = layers.length - 1; i >= 0; i--) bg = over(layers[i], bg);
    return bg;
  };
  const lum = (c) => {
    const [r, g, b] = c.slice(0, 3).map((v) => {
      const s = v / 255;
      return s <= 0.03928 ? s / 12.92 : ((s + 0.055) / 1.055) ** 2.4;
    });
    return 0.2126 * r + 0.7152 * g + 0.0722 * b;
  };
  const ratio = (a, b) => {
    const [x, y] = [lum(a), lum(b)];
    return (Math.max(x, y) + 0.05) / (Math.min(x, y) + 0.05);
  };
  const opacity = (n) => {
    let o = 1;
    for (let e = n; e; e = e.parentElement) o *= Number(getComputedStyle(e).opacity);
    return o;
  };
  const name = (n) => n.tagName.toLowerCase() + (n.id ? '#' + n.id : '') +
    (typeof n.className === 'string' && n.className.trim() ? '.' + n.className.trim().split(/\s+/).join('.') : '');
  const low = [];
  const seen = new Set();
  const key = (m) => JSON.stringify(m);
  const saw = (n, words, kind) => {
    for (const m of musts) {
      if (kind !== (m.edge ? 'edge' : m.placeholder ? 'placeholder' : 'text')) continue;
      if (m.sel ? n.matches(m.sel) : words === m.text) seen.add(key(m));
    }
  };
  const text = (n, color, words, kind) => {
    const bg = ground(n);
    const c = rgba(color);
    c[3] *= opacity(n);
    const r = ratio(over(c, bg), bg);
    saw(n, words, kind);
    if (r < 4.5) low.push(kind + ' ' + name(n) + ' "' + words.slice(0, 40) + '" ' + r.toFixed(2));
  };
  for (const n of document.querySelectorAll('body *')) {
    if (!n.getClientRects().length || getComputedStyle(n).visibility !== 'visible') continue;
    // Greyed on purpose, drawn as a picture, or the transparent mirror under the message box.
    if (n.closest(':disabled, .off, [aria-disabled="true"], svg, img, .mirror')) continue;
    const field = /^(INPUT|TEXTAREA|SELECT)$/.test(n.tagName) && !/^(checkbox|radio|range|color|file)$/.test(n.type);
    if (field || n.classList.contains('toggle')) {
      const st = getComputedStyle(n);
      const around = ground(n.parentElement);
      const edge = parseFloat(st.borderTopWidth) > 0 ? rgba(st.borderTopColor) : [0, 0, 0, 0];
      const r = ratio(edge[3] > 0 ? over(edge, around) : ground(n), around);
      saw(n, '', 'edge');
      if (r < 3) low.push('edge ' + name(n) + ' ' + r.toFixed(2));
    }
    if (/^(INPUT|TEXTAREA)$/.test(n.tagName) && !n.value && n.placeholder) {
      text(n, getComputedStyle(n, '::placeholder').color, n.placeholder, 'placeholder');
      continue;
    }
    const own = n.tagName === 'SELECT' ? (n.selectedIndex >= 0 ? n.options[n.selectedIndex].text : '')
      : field ? n.value : Array.from(n.childNodes).filter((t) => t.nodeType === 3 && t.textContent.trim())
        .map((t) => t.textContent.trim()).join(' ');
    if (own) text(n, getComputedStyle(n).color, own, 'text');
  }
  const missing = musts.filter((m) => !seen.has(key(m)))
    .map((m) => (m.sel || '"' + m.text + '"') + (m.placeholder ? ' (placeholder)' : m.edge ? ' (edge)' : ''));
  return { low, missing };
}

// ---- the views ----

async function openPage(page, width) {
  await page.setViewportSize({ width, height: 900 });
  await page.goto(keyUrl(world));
  await page.locator('#status').filter({ hasText: "Ann's phone" }).waitFor();
  // The side list shows what it showed last: back to the messages.
  const messages = page.locator('#modebar [data-mode="messages"]');
  if (await messages.getAttribute('aria-selected') !== 'true') await messages.click();
  await page.locator('#threads .t').first().waitFor();
}

async function section(page, go) {
  await page.click('#menu');
  await page.click('#menupop [data-go="' + go + '"]');
}

// Each view: how it is reached from a page just opened (and the texts of the walk it shows).
const VIEWS = [
  ['list', async () => {}, ['Search (try from:Sam has:photo)', '+ New']],
  ['conversation', async (page) => {
    await page.locator('#threads .t', { hasText: 'Ann Reader' }).click();
    await page.locator('#msgs .m').first().waitFor();
    await page.keyboard.press('Control+f');
    await page.locator('#findbar input').waitFor();
  }, ['Find in this conversation', 'Message']],
  ['new-message', async (page) => {
    await page.click('#new');
    await page.locator('#to').waitFor();
  }, ['Name or phone number']],
  ['contacts', async (page) => {
    await page.locator('#modebar [data-mode="contacts"]').click();
    await page.locator('#sidecsearch').waitFor();
  }, ['Search contacts']],
  ['overview', async (page) => {
    if (await page.locator('#logo').isVisible()) await page.click('#logo');
    await page.locator('#checks .team textarea').waitFor();
    await page.locator('#checks [data-key="backup"] input[type="password"]').waitFor();
  }, ['Your own passphrase (empty: this computer’s key)', 'This computer (Velmo folder)', 'Write in # general']],
  ['notes', async (page) => {
    await section(page, 'notes');
    await page.getByLabel('Spelling', { exact: true }).waitFor();
  }, ['Suggest and fix the obvious slips', 'Automatic: American English, from your phone']],
  ['security', async (page) => {
    await section(page, 'security');
    await page.locator('#keylockbox input[type="password"]').waitFor();
  }, ['New passphrase or PIN (6 or more characters)']],
  ['plus', async (page) => {
    await section(page, 'plus');
    await page.locator('#plusbox input').first().waitFor();
  }, ['host:port', 'Service key (64 hex digits)']],
];

test('every text reads at 4.5:1 and every field edge at 3:1, light and dark', async () => {
  // What each view must have had checked: the texts and fields named in the walk.
  const musts = {
    list: [{ sel: '#search', placeholder: true }, { sel: '#search', edge: true }, { sel: '.t.on .time' }, { sel: '.t.on .snip' },
      { sel: '#threads .av' }],
    conversation: [{ sel: '#text', placeholder: true }, { sel: '#findbar input', placeholder: true }, { sel: '#findbar input', edge: true },
      { sel: '#stripav .av' }, { sel: '.meta' }],
    'new-message': [{ sel: '#to', placeholder: true }, { sel: '#newtext', placeholder: true }],
    contacts: [{ sel: '#sidecsearch', placeholder: true }],
    overview: [{ text: 'Write in # general', placeholder: true }, { sel: '[data-key="backup"] input[type="password"]', edge: true },
      { sel: '.chk .lbl' }],
    notes: [{ sel: '.card .fine' }],
    security: [{ sel: '.card .fine' }, { sel: '#keylockbox input[type="password"]', edge: true }],
    plus: [{ text: 'Service key (64 hex digits)', placeholder: true }, { sel: '.card .fine' }],
  };
  // The long field names, wherever the page shows them.
  const named = { overview: 'Your own passphrase (empty: this computer’s key)', security: 'New passphrase or PIN (6 or more characters)' };
  await world.withPage(async (page) => {
    await page.emulateMedia({ reducedMotion: 'reduce' });
    for (const scheme of ['light', 'dark']) {
      await page.emulateMedia({ colorScheme: scheme });
      for (const [view, reach] of VIEWS) {
        await openPage(page, 1280);
        // The open row: its time and snippet on the row's grey.
        if (view === 'list') await page.locator('#threads .t', { hasText: 'Ann Reader' }).click();
        await reach(page);
        const { low, missing } = await page.evaluate(measureContrast, musts[view]);
        assert.deepEqual(low, [], view + ', ' + scheme + ': below the contrast asked');
        assert.deepEqual(missing, [], view + ', ' + scheme + ': not checked');
        if (named[view]) {
          const both = await page.evaluate(measureContrast, [{ text: named[view] }, { text: named[view], placeholder: true }]);
          assert.ok(both.missing.length < 2, named[view] + ' checked');
        }
        if (view === 'list') {
          const colours = await page.locator('#threads .av').evaluateAll((a) => new Set(a.map((n) => getComputedStyle(n).backgroundColor)).size);
          assert.ok(colours >= 36, colours + ' avatar colours drawn');
        }
      }
      for (const [width, view] of [[390, 'notes'], [1280, 'overview']]) {
        await openPage(page, width);
        await VIEWS.find((v) => v[0] === view)[1](page);
        await world.shot(page, 'contrast-' + view + '-' + width + '-' + scheme);
      }
    }
  });
});
