'use strict';
// Whether the page can be read as it stands, against a real daemon and the live stand-in
// phone: every text at 4.5:1 against what lies under it and every field edge at 3:1,
// light and dark; every placeholder, every selector's choice and every long field name
// shown whole at 320, 390, 760 and 1280 px; and help words that say what the screen really
// shows (the date-time picker, one × in the find bar, a program that does not answer).

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { World, keyUrl, until } = require('./harness');

const ANN = '+15550701';
const NOT_ANSWERING = "Velmo Plus on this computer is not answering, so the phone's state is not known.";
let world;
let phone;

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
  phone = await world.stage.call('seed', { name: "Ann's phone", stay: true, snapshots: true, messages: [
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

// The texts shown in the page and whether each is shown whole: every selector's chosen
// option against the selector's width, and every visible text against the window and
// every box that clips it sideways. Placeholders are measured apart (below).
function measureTexts() {
  const shown = [];
  for (const s of document.querySelectorAll('select')) {
    if (!s.getClientRects().length || s.selectedIndex < 0) continue;
    const probe = s.cloneNode(false);
    probe.append(s.options[s.selectedIndex].cloneNode(true));
    probe.style.cssText = 'position:absolute;visibility:hidden;width:auto;min-width:0;max-width:none;flex:none';
    s.parentNode.append(probe);
    const need = probe.getBoundingClientRect().width;
    probe.remove();
    const has = s.getBoundingClientRect().width;
    shown.push({ text: s.options[s.selectedIndex].text, whole: need <= has + 0.5, why: 'needs ' + need + ' px, has ' + has });
  }
  const walker = document.createTreeWalker(document.getElementById('app'), NodeFilter.SHOW_TEXT);
  for (let t = walker.nextNode(); t; t = walker.nextNode()) {
    const host = t.parentElement;
    if (!t.textContent.trim() || host.closest('select') || !host.getClientRects().length) continue;
    const range = document.createRange();
    range.selectNodeContents(t);
    const r = range.getBoundingClientRect();
    let whole = r.left >= -0.5 && r.right <= innerWidth + 0.5;
    for (let e = host; e && whole && e !== document.body; e = e.parentElement) {
      const st = getComputedStyle(e);
      if (st.overflowX === 'visible' && st.textOverflow !== 'ellipsis') continue;
      const b = e.getBoundingClientRect();
      if (r.left < b.left - 0.5 || r.right > b.right + 0.5) whole = false;
    }
    shown.push({ text: t.textContent.trim(), whole, why: 'cut at ' + r.right + ' px' });
  }
  return shown;
}

// The browser's own parts of its fields whose pseudo name is `pseudo` (inside the fields'
// inner trees, reached through the inspector), each read by the function `read` (its
// source, run with the part as `this`).
async function innerParts(page, pseudo, read) {
  const cdp = await page.context().newCDPSession(page);
  try {
    const { root } = await cdp.send('DOM.getDocument', { depth: -1, pierce: true });
    const ids = [];
    const walk = (n) => {
      for (let i = 0; n.attributes && i < n.attributes.length; i += 2) {
        if (n.attributes[i] === 'pseudo' && n.attributes[i + 1] === pseudo) ids.push(n.backendNodeId);
      }
      for (const c of n.children || []) walk(c);
      for (const s of n.shadowRoots || []) walk(s);
    };
    walk(root);
    const answers = [];
    for (const backendNodeId of ids) {
      const { object } = await cdp.send('DOM.resolveNode', { backendNodeId });
      const { result } = await cdp.send('Runtime.callFunctionOn', { objectId: object.objectId, returnByValue: true, functionDeclaration: read });
      answers.push(result.value);
    }
    return answers;
  } finally {
    await cdp.detach();
  }
}

// Every shown placeholder and whether it is whole: the browser's placeholder box, its
// scroll width against its client width, and the field within the window.
async function placeholders(page) {
  const all = await innerParts(page, '-webkit-input-placeholder', `function () {
    const f = this.getRootNode().host;
    return { text: f.placeholder, shown: f.getClientRects().length > 0 && !f.value && getComputedStyle(this).display !== 'none',
      whole: this.scrollWidth <= this.clientWidth && f.getBoundingClientRect().right <= innerWidth + 0.5,
      why: 'needs ' + this.scrollWidth + ' px, has ' + this.clientWidth };
  }`);
  return all.filter((p) => p.shown);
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

// Each view: how it is reached from a page just opened, and the texts it must show whole.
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

test('every placeholder, choice and field name shows whole, from 320 px to 1280 px', async () => {
  await world.withPage(async (page) => {
    await page.emulateMedia({ reducedMotion: 'reduce' });
    for (const width of [320, 390, 760, 1280]) {
      for (const [view, reach, musts] of VIEWS) {
        await openPage(page, width);
        await reach(page);
        const [scroll, inner] = await page.evaluate(() => [document.documentElement.scrollWidth, window.innerWidth]);
        assert.ok(scroll <= inner, view + ' at ' + width + ' px: ' + scroll + ' px wide');
        const held = await placeholders(page);
        const shown = held.concat(await page.evaluate(measureTexts));
        // No placeholder and no chosen option is cut anywhere; the texts of the walk are
        // shown, and whole.
        const cut = shown.filter((s) => s.why.startsWith('needs') && !s.whole);
        assert.deepEqual(cut.map((s) => '"' + s.text + '" ' + s.why), [], view + ' at ' + width + ' px');
        for (const text of musts) {
          const seen = shown.filter((s) => s.text === text);
          assert.ok(seen.length > 0, '"' + text + '" shown in ' + view + ' at ' + width + ' px');
          assert.ok(seen.some((s) => s.whole), '"' + text + '" whole in ' + view + ' at ' + width + ' px: ' + seen[0].why);
        }
        if (width === 390 || width === 1280) {
          await page.evaluate((t) => {
            const field = Array.from(document.querySelectorAll('input, textarea')).find((f) => f.placeholder === t && f.getClientRects().length);
            const walker = document.createTreeWalker(document.getElementById('app'), NodeFilter.SHOW_TEXT);
            let text = null;
            for (let n = walker.nextNode(); n && !text; n = walker.nextNode()) if (n.textContent.trim() === t && n.parentElement.getClientRects().length) text = n.parentElement;
            const select = Array.from(document.querySelectorAll('select')).find((s) => s.selectedIndex >= 0 && s.options[s.selectedIndex].text === t);
            (field || text || select).scrollIntoView({ block: 'center' });
          }, musts[0]);
          for (const scheme of ['light', 'dark']) {
            await page.emulateMedia({ colorScheme: scheme });
            await world.shot(page, 'room-' + view + '-' + width + '-' + scheme);
          }
          await page.emulateMedia({ colorScheme: 'light' });
        }
      }
    }
  });
});

// The menus, opened: every item, the red ones too, at 4.5:1 on the menu and on the ground
// of the item the keyboard is on.
test('menus read at 4.5:1, their red items too, light and dark', async () => {
  const red = ['Report spam and block…', 'Block sender…', 'Delete from this computer only…', 'Delete on the phone too…'];
  await world.withPage(async (page) => {
    await page.emulateMedia({ reducedMotion: 'reduce' });
    // ↓ to the item labelled `label`.
    const onto = async (label) => {
      for (let i = 0; i < 30 && await page.evaluate(() => document.activeElement.textContent) !== label; i++) {
        await page.keyboard.press('ArrowDown');
      }
    };
    const readable = async (what, musts) => {
      const { low, missing } = await page.evaluate(measureContrast, musts);
      assert.deepEqual(low, [], what + ': below the contrast asked');
      assert.deepEqual(missing, [], what + ': not checked');
    };
    for (const scheme of ['light', 'dark']) {
      await page.emulateMedia({ colorScheme: scheme });
      for (const width of [390, 1280]) {
        const at = width + ' px, ' + scheme;
        await openPage(page, width);
        // The conversation menu with its More open, then its red item under the keyboard.
        await page.locator('#threads .t', { hasText: 'Ann Reader' }).click({ button: 'right' });
        const menu = page.locator('.rowmenu');
        await menu.getByRole('menuitem', { name: 'More ›' }).click();
        await menu.getByRole('menuitem', { name: 'Block sender…' }).waitFor();
        await readable('the conversation menu, ' + at, red.map((text) => ({ text })).concat({ text: 'Pin to top' }));
        await onto('Block sender…');
        await readable('Block sender… under the keyboard, ' + at, [{ text: 'Block sender…' }]);
        await world.shot(page, 'menu-row-' + width + '-' + scheme);
        await page.keyboard.press('Escape');
        await menu.waitFor({ state: 'detached' });
        // The message menu, its last item (red) under the keyboard.
        await page.locator('#threads .t', { hasText: 'Ann Reader' }).click();
        await page.locator('#msgs .m', { hasText: 'See you at noon' }).click({ button: 'right' });
        await menu.waitFor();
        await readable('the message menu, ' + at, [{ text: 'Move to trash…' }, { text: 'Copy' }]);
        await page.keyboard.press('End');
        await readable('Move to trash… under the keyboard, ' + at, [{ text: 'Move to trash…' }]);
        await world.shot(page, 'menu-message-' + width + '-' + scheme);
        // Its question, whose yes is a red button with white words.
        await menu.getByRole('menuitem', { name: 'Move to trash…' }).click();
        const ask = page.locator('.ask');
        await ask.getByRole('button', { name: 'Move' }).waitFor();
        await readable('the question Move to trash, ' + at, [{ sel: '.ask button.red' }, { text: 'Cancel' }]);
        await world.shot(page, 'ask-red-' + width + '-' + scheme);
        await ask.getByRole('button', { name: 'Cancel' }).click();
        await ask.waitFor({ state: 'detached' });
        await menu.waitFor({ state: 'detached' });
      }
    }
  });
});

test('help words say what the screen shows: the date-time picker, one × to close find, a program that does not answer', async () => {
  await world.withPage(async (page, watcher) => {
    await openPage(page, 1280);
    await page.locator('#threads .t', { hasText: 'Ann Reader' }).click();
    await page.locator('#msgs .m').first().waitFor();

    // Send later asks with the browser's date and time picker, and its note says so.
    await page.locator('#text').fill('Lunch is moved to one');
    await page.getByRole('button', { name: 'Send later' }).click();
    await until(() => page.locator('.ask input').getAttribute('type'), 'datetime-local');
    await until(() => page.locator('.ask p.fine').textContent(), 'Your phone sends it at that time, even if this computer is off. Choose the day and the time.');
    await world.shot(page, 'send-later');
    await page.locator('.ask').getByRole('button', { name: 'Cancel' }).click();
    await page.locator('.ask').waitFor({ state: 'detached' });

    // The find bar with words typed: its own × and no second one drawn by the browser.
    await page.keyboard.press('Control+f');
    await page.locator('#findbar input').fill('lunch');
    await page.locator('#findbar .count').filter({ hasText: /^1\// }).waitFor();
    await until(() => page.locator('#findbar button').allTextContents(), ['↑', '↓', '×']);
    const clears = (await innerParts(page, '-webkit-search-cancel-button', `function () {
      return { find: this.getRootNode().host === document.querySelector('#findbar input'),
        drawn: this.getClientRects().length > 0 && getComputedStyle(this).visibility === 'visible' };
    }`)).filter((c) => c.find);
    assert.equal(clears.length, 1, "the find field's clear button was looked at");
    assert.equal(clears[0].drawn, false, "the browser's clear button is drawn beside the bar's ×");
    await world.shot(page, 'find-bar');
    await page.keyboard.press('Escape');

    // The phone drops, then this computer's program stops: the Phone tile cannot know
    // what the phone does, and says the program does not answer, as the status line does.
    await page.click('#logo');
    const tile = page.locator('#checks [data-key="phone"]');
    await world.stage.call('hang', { device: phone.device });
    await tile.locator('.kv td', { hasText: 'Disconnected' }).waitFor();
    // Requests the page has in flight when the daemon stops, on any route, fail with it;
    // it is started again whatever happens.
    await watcher.whileStopped(async () => {
      let stopped = false;
      try {
        const { code } = await world.stage.call('stop');
        stopped = true;
        assert.equal(code, 0);
        await page.locator('#status').filter({ hasText: 'Velmo Plus is not running. Start it with velmod start.' }).waitFor();
        await page.locator('#checks [data-key="phone"].off').waitFor();
        await until(() => tile.locator('.hint').allTextContents(), [NOT_ANSWERING], "the Phone tile's hint");
        for (const width of [390, 1280]) {
          await page.setViewportSize({ width, height: 900 });
          // In one column the logo gives the Overview the window.
          if (!(await tile.isVisible())) await page.click('#logo');
          await tile.locator('.hint').scrollIntoViewIfNeeded();
          await world.shot(page, 'not-answering-' + width);
        }
      } finally {
        if (stopped) await world.stage.call('start');
      }
      await page.locator('#status').filter({ hasText: 'Velmo Plus is not running' }).waitFor({ state: 'detached' });
    });
  });
});
