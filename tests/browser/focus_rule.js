'use strict';
// The rule of the focus as a property of the whole page, walked by enumeration rather than
// case by case: focus_rule.test.js runs it at 1280 px, light, focus_rule_narrow.test.js at
// 390 px, dark, each against a daemon of its own. The walk starts on a fresh page and takes
// every view and every layer, menu, panel and suggestion list it can reach: each state is
// what a press of a control of the state before opened (Enter, a click, Shift+F10 for the
// context menus), found by walking the page, not named here. In each state, from every
// control, it presses Tab and Shift+Tab; on one control of each kind Enter, a click and
// Shift+F10; in every layer and pop-up, Esc from each of its controls and from nowhere (the
// focus on the body); with a pop-up open it also clicks the controls beside it. After each
// key or press, once the page has done what it set going, it fails when the focus is on the
// body, on something hidden, behind a layer or under an open pop-up, when Tab stopped on what is no control or the
// focus moved on by itself, when Esc left the topmost layer or pop-up up, when a press was
// taken by a redraw of what was pressed, or when an open menu or dialog runs out of the
// window. A deny list keeps it from what cannot be undone (unlink, delete, erase, quit,
// uninstall and their kin). A real daemon whose home folder is a temporary one, the live
// stand-in phone, Chromium.

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { World, keyUrl } = require('./harness');

const now = Date.now();
const HOUR = 3600000;
const ANN = '+15550911';
const BOB = '+15550912';
const CAT = '+15550913';
const PNG = 'iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==';
const BOOK = [
  { id: 'r1', name: 'Ann Rule', company: 'Rule Boats', phones: [ANN], emails: ['ann@example.com'], starred: true, rows: 3 },
  { id: 'r2', name: 'Bob Rule', company: '', phones: [BOB], emails: [], starred: false, rows: 2 },
  { id: 'r3', name: 'Nina Nonumber', company: '', phones: [], emails: ['nina@example.com'], starred: false, rows: 2 },
].concat(Array.from({ length: 12 }, (x, i) => {
  const n = String(i + 1).padStart(2, '0');
  return { id: 'q' + n, name: 'Person ' + n, company: '', phones: ['+166610000' + n], emails: [], starred: false, rows: 2 };
}));

// What is never pressed: what cannot be undone, what leaves the page or reaches outside the
// test (a call, a purchase, a file chooser, the microphone), and the locks, whose covers the
// walk has no key for. Matched against a control's name as a user reads it.
const DENY = new RegExp('^(' + [
  'unlink', 'delete', 'erase', 'remove', 'uninstall', 'quit', 'stop velmo', 'block', 'report', 'move', 'restore',
  'lock now', 'set a pin', 'change the pin', 'seal', 'turn on', 'sign in', 'sign out', 'back up now', 'install',
  'ring', 'call', 'answer', 'decline', 'hang up', 'they match', 'they don', 'add a picture or file', 'dictate',
  'recovery key', 'save picture', 'link to my phone', 'use port', 'allow', 'archive', 'join', 'merge',
].join('|') + ')', 'i');

// ---- in the page: what it has set going, where the focus is, what is open ----

// Installed before the page's own script: it counts the page's short timers (600 ms or
// less: the pauses after a key, a blur or a double click) and its requests (the long poll
// aside), so that the walk waits until what a key set going is done; it notes where Tab put
// the focus, and a press whose control the press itself drew anew.
function walkKit() {
  if (window.__walk) return;
  const W = { keyFocus: null, swallowed: [], pressed: null };
  window.__walk = W;
  const realSet = window.setTimeout.bind(window);
  const realClear = window.clearTimeout.bind(window);
  const pending = new Set();
  let inflight = 0;
  let wakers = [];
  const poke = () => {
    const all = wakers;
    wakers = [];
    for (const f of all) f();
  };
  window.setTimeout = function (fn, ms, ...args) {
    const id = realSet(function () {
      pending.delete(id);
      try {
        if (typeof fn === 'function') fn.apply(this, args);
      } finally {
        poke();
      }
    }, ms);
    if (!(Number(ms) > 600)) pending.add(id);
    return id;
  };
  window.clearTimeout = function (id) {
    if (pending.delete(id)) poke();
    realClear(id);
  };
  const realFetch = window.fetch.bind(window);
  window.fetch = function (input, init) {
    const url = typeof input === 'string' ? input : String(input && input.url);
    if (/\/api\/poll(\?|$)/.test(url)) return realFetch(input, init);
    inflight++;
    let over = false;
    const end = () => {
      if (over) return;
      over = true;
      inflight--;
      poke();
    };
    return realFetch(input, init).then((r) => {
      let reading = false;
      for (const m of ['json', 'text', 'blob', 'arrayBuffer']) {
        const read = r[m].bind(r);
        r[m] = () => {
          reading = true;
          return read().finally(end);
        };
      }
      realSet(() => { if (!reading) end(); }, 0);
      return r;
    }, (e) => {
      end();
      throw e;
    });
  };
  const frame = () => new Promise((resolve) => requestAnimationFrame(() => resolve()));
  // Resolves once a frame has passed with no tracked timer or request left; '' or what was
  // still going on after `limit` ms.
  W.settle = async (limit) => {
    const t0 = performance.now();
    for (;;) {
      await frame();
      if (!pending.size && !inflight) break;
      if (performance.now() - t0 > (limit || 15000)) return pending.size + ' timers and ' + inflight + ' requests still going';
      await new Promise((resolve) => {
        wakers.push(resolve);
        realSet(resolve, 250);
      });
    }
    return '';
  };

  const vis = (n) => !!n && n.isConnected && n.getClientRects().length > 0 && getComputedStyle(n).visibility !== 'hidden';
  W.vis = vis;
  const clip = (t) => String(t || '').replace(/\s+/g, ' ').trim().slice(0, 60);
  const nameOf = (n) => clip(n.getAttribute('aria-label') || (n.tagName === 'INPUT' || n.tagName === 'SELECT' ?
    n.placeholder || n.name || n.type : n.textContent) || n.title || n.value || n.id);
  W.nameOf = nameOf;
  // Where a control stands: its item's key and the ids around it.
  const placeOf = (n) => {
    const item = n.closest('[data-id], [data-cid], [data-key]');
    const ids = [];
    for (let p = n.parentElement; p; p = p.parentElement) if (p.id) ids.unshift(p.id);
    return (item ? item.getAttribute('data-id') || item.getAttribute('data-cid') || item.getAttribute('data-key') : '') + '@' + ids.join('/');
  };
  const FOCUSABLE = 'a[href], a[tabindex], button, input, select, textarea, summary, [tabindex]';
  const tabStop = (n) => n.tabIndex >= 0 && !n.disabled && vis(n) && !n.closest('[inert]') && n.getAttribute('aria-hidden') !== 'true' &&
    !(n.tagName === 'INPUT' && n.type === 'hidden');
  // Where Tab put the focus; and whether the key left the page (Tab from its last control,
  // Shift+Tab from its first, with no layer up), which the browser may do.
  document.addEventListener('keyup', () => { W.keyFocus = document.activeElement; }, true);
  document.addEventListener('keydown', (ev) => {
    W.leaving = false;
    if (ev.key !== 'Tab') return;
    const stops = Array.from(document.querySelectorAll(FOCUSABLE)).filter(tabStop);
    W.leaving = stops.length > 0 && document.activeElement === stops[ev.shiftKey ? 0 : stops.length - 1];
  }, true);
  // A press: whether it reached the control pressed, and whether a redraw of the control
  // during the press took the control's own action (a fold that does not open, a box that is
  // not ticked): the control gone, another like it in its place.
  const ownAction = (n) => n.matches('summary, a[href], input[type="checkbox"], input[type="radio"], button[type="submit"], label');
  window.addEventListener('click', (ev) => {
    const at = ev.target instanceof Element ? ev.target : null;
    const t = at ? at.closest(FOCUSABLE) : null;
    W.pressed = t ? { node: t, name: nameOf(t), tag: t.tagName, place: placeOf(t), reached: false } : null;
    // Reached: the click came to the spot pressed (what is on its way there may stop it).
    if (t) at.addEventListener('click', () => { if (W.pressed && W.pressed.node === t) W.pressed.reached = true; }, { once: true });
  }, true);
  window.addEventListener('click', (ev) => {
    const p = W.pressed;
    if (!p || p.node.isConnected || !ownAction(p.node) || ev.defaultPrevented) return;
    const twin = Array.from(document.getElementsByTagName(p.tag)).find((n) => n !== p.node && vis(n) && nameOf(n) === p.name &&
      placeOf(n) === p.place);
    if (twin) W.swallowed.push('the press on "' + p.name + '" was taken by a redraw of it');
  });

  // What is open over the page, lowest first: pop-ups (a control that says it is expanded,
  // with what it controls), menus, then the modal layers.
  W.overlays = () => {
    const out = [];
    const menus = Array.from(document.querySelectorAll('[role="menu"]')).filter(vis);
    for (const o of document.querySelectorAll('[aria-expanded="true"]')) {
      if (!vis(o) || o.closest('[role="menu"]')) continue;
      if (menus.length && /^(true|menu)$/.test(o.getAttribute('aria-haspopup') || '')) continue;
      const ctl = o.getAttribute('aria-controls');
      const node = ctl ? document.getElementById(ctl) : null;
      out.push({ sig: 'open:' + nameOf(o).replace(/\d+/g, '#'), node: vis(node) ? node : null, opener: o });
    }
    for (const m of menus) {
      const first = m.querySelector('[role="menuitem"]');
      out.push({ sig: 'menu:' + (first ? nameOf(first) : '').replace(/\d+/g, '#'), node: m, opener: null });
    }
    for (const l of document.querySelectorAll('[aria-modal="true"]')) {
      if (!vis(l)) continue;
      const h = l.querySelector('h1, h2');
      const label = l.getAttribute('aria-label') || (h ? h.textContent : l.textContent);
      out.push({ sig: 'layer:' + clip(label).replace(/\d+/g, '#'), node: l, opener: null, modal: true });
    }
    return out;
  };

  // The views shown, each named with what makes it another (a settings section, the list a
  // history view shows).
  const viewKey = (v) => {
    if (v.id === 'settings') return v.id + ':' + v.dataset.sec;
    if (v.id === 'history') return v.id + ':' + Array.from(v.querySelectorAll('#histchips .chip')).map(nameOf).join(',');
    return v.id;
  };
  const columns = () => {
    const out = [];
    const side = document.getElementById('side');
    if (vis(side)) out.push([side.classList.contains('contacts-mode') ? 'side:contacts' : 'side:messages', side]);
    const main = document.getElementById('main');
    for (const v of main ? Array.from(main.children) : []) if (vis(v)) out.push([viewKey(v), v]);
    const bar = document.getElementById('callbar');
    if (vis(bar)) out.push(['callbar', bar]);
    return out;
  };

  // The state: the views shown, then what is open over them.
  W.state = () => {
    const parts = columns().map(([k]) => k);
    const overs = W.overlays();
    return { sig: parts.concat(overs.map((o) => o.sig)).join(' | '), overlays: overs.map((o) => o.sig) };
  };

  // The regions of the state: the topmost overlay alone while one is modal, else the columns
  // and the overlays.
  const regions = () => {
    const overs = W.overlays();
    const top = overs[overs.length - 1];
    if (top && top.modal) return [{ key: top.sig, nodes: [top.node], overlay: top }];
    const out = columns().map(([key, node]) => ({ key, nodes: [node], overlay: null }));
    for (const o of overs) out.push({ key: o.sig, nodes: [o.node, o.opener].filter((n) => n), overlay: o });
    return out;
  };

  const stateClass = /^(on|unread|sel|cur|open|pinned|wait|starred|active|busy|muted|out|in|me|still|d\d)$/;
  // The controls of a region, in document order, each with its kind (a row's kind does not
  // hold its text: the rows of a list are one kind), and the clickable spots that take no
  // focus (a picture, a suggestion: what the pointer shows as pressable).
  const controlsIn = (region) => {
    const seen = new Set();
    const out = [];
    for (const root of region.nodes) {
      const all = [root].concat(Array.from(root.querySelectorAll('*')));
      for (const n of all) {
        if (seen.has(n)) continue;
        seen.add(n);
        let clickOnly = false;
        if (!n.matches(FOCUSABLE) || !tabStop(n)) {
          if (n.disabled || !vis(n) || n.closest('[inert]')) continue;
          const cur = getComputedStyle(n).cursor;
          // A spot inside a control is that control's, unless the control is a row or a
          // message that holds it (a picture in a message opens the viewer, not the message).
          if (!/^(pointer|zoom-in)$/.test(cur) || n.closest('a[href], button, input, select, textarea, summary') ||
            (n.parentElement && getComputedStyle(n.parentElement).cursor === cur)) continue;
          if (n.matches('label') || n.closest('label')) continue;
          clickOnly = true;
        }
        out.push({ n, clickOnly });
      }
    }
    const shape = (n) => n.tagName + '[' + (n.getAttribute('role') || n.type || '') + ']' +
      Array.from(n.classList).filter((c) => !stateClass.test(c)).sort().join('.');
    // A row of a keyed list, or one of a run of eight or more alike (a grid of emoji), is one
    // of many of its kind; a menu's items are each their own.
    const runOf = (n) => (n.parentElement ? Array.from(n.parentElement.children).filter((x) => shape(x) === shape(n)).length : 1);
    return out.map(({ n, clickOnly }) => {
      const many = !!n.closest('[data-id], [data-cid]') || (n.getAttribute('role') !== 'menuitem' && runOf(n) >= 8);
      return { n, clickOnly, kind: region.key + ' > ' + shape(n) + (many ? '' : ' ' + nameOf(n).replace(/\d+/g, '#')) };
    });
  };

  // The state, its regions and their controls: [region key, [[kind, index among its kind,
  // name, tag, click only, a field, in an overlay, type, opens a pop-up]]].
  W.describe = () => {
    const out = [];
    for (const r of regions()) {
      const idx = new Map();
      out.push([r.key, controlsIn(r).map(({ n, clickOnly, kind }) => {
        const i = idx.get(kind) || 0;
        idx.set(kind, i + 1);
        return [kind, i, nameOf(n), n.tagName, clickOnly, /^(INPUT|TEXTAREA|SELECT)$/.test(n.tagName) || n.isContentEditable,
          !!r.overlay, n.type || '', n.hasAttribute('aria-haspopup') || n.hasAttribute('aria-controls')];
      })]);
    }
    return out;
  };

  W.find = (kind, i) => {
    for (const r of regions()) {
      let k = 0;
      for (const c of controlsIn(r)) if (c.kind === kind && k++ === i) return c.n;
    }
    return null;
  };
  // Focuses a control as Tab would; false when it is gone or takes no focus.
  W.focus = (kind, i) => {
    const n = W.find(kind, i);
    if (!n) return false;
    n.focus();
    return document.activeElement === n;
  };
  // Where a press on the control lands, brought into sight first: a spot of it that nothing
  // covers (an open pop-up may), else null, as a user could not press it.
  W.spot = (kind, i) => {
    const n = W.find(kind, i);
    if (!n) return null;
    n.scrollIntoView({ block: 'nearest', inline: 'nearest' });
    const r = n.getBoundingClientRect();
    for (const [fx, fy] of [[0.5, 0.5], [0.15, 0.5], [0.85, 0.5], [0.5, 0.2], [0.5, 0.8]]) {
      const x = r.left + r.width * fx;
      const y = r.top + r.height * fy;
      const hit = document.elementFromPoint(x, y);
      if (hit && (hit === n || n.contains(hit))) return { x, y };
    }
    return null;
  };
  // The first or last control of a region that Tab reaches.
  // The view that holds the overlay `sig` (not one put over the whole page), else null.
  W.holderOf = (sig) => {
    const o = W.overlays().find((x) => x.sig === sig);
    const node = o && (o.node || o.opener);
    const col = node ? columns().find(([, c]) => c.contains(node)) : null;
    return col ? col[0] : null;
  };
  W.edgeOf = (key, last) => {
    const r = regions().find((x) => x.key === key);
    if (!r) return false;
    const stops = controlsIn(r).filter((c) => !c.clickOnly && c.n.tabIndex >= 0 && !c.n.closest('[role="menu"] [hidden]'));
    const n = stops.length ? stops[last ? stops.length - 1 : 0].n : null;
    if (!n) return false;
    n.focus();
    return document.activeElement === n;
  };
  W.inRegion = (key) => {
    const r = regions().find((x) => x.key === key);
    const a = document.activeElement;
    return !!r && r.nodes.some((n) => n.contains(a));
  };
  W.focusName = () => {
    const a = document.activeElement;
    if (!a || a === document.body) return 'the body';
    return a.tagName.toLowerCase() + (a.id ? '#' + a.id : '') + ' "' + nameOf(a) + '"';
  };

  // Whether a node is inside a part of the page that scrolls: it is reached by scrolling.
  const scrolled = W.scrolled = (n) => {
    for (let p = n.parentElement; p && p !== document.body; p = p.parentElement) {
      const o = getComputedStyle(p).overflowY;
      if ((o === 'auto' || o === 'scroll') && p.scrollHeight > p.clientHeight) return true;
    }
    return false;
  };

  // What is wrong where the focus is now, after `how` (a key or a press).
  W.check = (how) => {
    const bad = W.swallowed.splice(0);
    const p = W.pressed;
    W.pressed = null;
    if (p && !p.reached && p.node.getAttribute('aria-disabled') !== 'true') bad.push('the press on "' + p.name + '" never reached it');
    const a = document.activeElement;
    if (!a || a === document.body) {
      if (!(/Tab/.test(how) && W.leaving)) bad.push('the focus is on the body');
    } else {
      if (!vis(a)) bad.push('the focus is on ' + W.focusName() + ', which is hidden');
      const overs = W.overlays();
      const top = overs[overs.length - 1];
      if (a.closest('[inert]') || (top && top.modal && !top.node.contains(a))) bad.push('the focus is on ' + W.focusName() + ', behind a layer');
      // Nor under an open pop-up or menu: what it covers at the focus's middle is its own.
      for (const o of overs) {
        if (o.modal || !o.node || o.node.contains(a) || o.opener === a) continue;
        const r = a.getBoundingClientRect();
        const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
        if (hit && o.node.contains(hit)) bad.push('the focus is on ' + W.focusName() + ', under ' + o.sig);
      }
      // Tab past the page's end leaves it, and the browser may come round to its start.
      if (/Tab/.test(how) && a !== W.keyFocus && !W.leaving) {
        bad.push('the focus moved on by itself, from ' + (W.keyFocus ? nameOf(W.keyFocus) || W.keyFocus.tagName : '?') + ' to ' + W.focusName());
      }
    }
    // Every menu, panel and dialog open lies inside the window, unless it stands in a part of
    // the page that scrolls.
    for (const o of W.overlays()) {
      let box = o.node;
      if (box && o.modal) box = box.querySelector('[role="dialog"]') || box;
      if (!box || box.matches('.backdrop, .viewer, .cover, #uilock') || scrolled(box)) continue;
      const r = box.getBoundingClientRect();
      if (r.top < -1 || r.left < -1 || r.bottom > innerHeight + 1 || r.right > innerWidth + 1) {
        bad.push(o.sig + ' runs out of the window (' + [r.left, r.top, r.right, r.bottom].map(Math.round).join(',') + ' in ' +
          innerWidth + 'x' + innerHeight + ')');
      }
    }
    return bad;
  };

  // After a key or a press: once the page has done what it set going, what is wrong, where
  // the focus is, whether it is in the region `key`, and the state.
  W.after = async (how, key) => {
    const late = await W.settle();
    const bad = W.check(how);
    // A menu is walked with its sub-menus open: what is in them is of the menu too.
    for (let k = 0; k < 5; k++) {
      const closed = Array.from(document.querySelectorAll('[role="menu"] [aria-haspopup][aria-expanded="false"]')).filter(vis);
      if (!closed.length) break;
      for (const t of closed) t.click();
    }
    const r = key ? regions().find((x) => x.key === key) : null;
    const a = document.activeElement;
    return { late, bad, name: W.focusName(), inRegion: !!r && r.nodes.some((n) => n.contains(a)), state: W.state() };
  };
}

// ---- the walk ----

class Walk {
  constructor(page, world, label) {
    this.page = page;
    this.world = world;
    this.label = label;
    this.at = 0;
    // What the walk keeps: what was found wrong, what was done, the states found and the
    // queue of those to explore, and its figures.
    this.s = {
      faults: new Map(),   // what was wrong (where) -> how many times
      done: new Set(),     // the kinds and actions already tried, by context
      walked: new Set(),   // the regions already walked with Tab, by context
      states: new Set(),   // the states found
      queue: [],           // those still to explore
      count: { keys: 0, presses: 0, states: 0, loads: 0, replays: 0, lost: 0 },
      spent: {},           // the time of each kind of step
      root: null,
    };
  }

  // Runs `fn`, its time counted under `what` (see trace).
  async timed(what, fn) {
    const t0 = Date.now();
    try {
      return await fn();
    } finally {
      this.s.spent[what] = (this.s.spent[what] || 0) + Date.now() - t0;
    }
  }

  // With VELMOD_WALK_TRACE set, each step and the time since the one before, on standard error.
  trace(what) {
    if (!process.env.VELMOD_WALK_TRACE) return;
    const t = Date.now();
    process.stderr.write('walk +' + (this.at ? t - this.at : 0) + ' ms: ' + what + '\n');
    this.at = t;
  }

  fault(where, what) {
    const key = what + ' (' + where + ')';
    this.s.faults.set(key, (this.s.faults.get(key) || 0) + 1);
    this.trace('FAULT ' + key);
  }

  // What the page is after a key or a press; its faults noted against `where`.
  async after(how, where, region) {
    const got = await this.page.evaluate(([h, r]) => window.__walk.after(h, r), [how, region || null]);
    if (got.late) throw new Error('the page never settled after ' + how + ' (' + where + '): ' + got.late);
    if (where) for (const b of got.bad) this.fault(where, b);
    return got;
  }

  async load() {
    this.trace('load');
    this.s.count.loads++;
    return this.timed('loads', async () => {
      await this.page.goto(keyUrl(this.world));
      await this.page.locator('#threads .t').first().waitFor();
      return (await this.after('load', null)).state;
    });
  }

  // Does one action on the `i`-th control of `kind`: a key with the focus put on it as Tab
  // would, or a press where it is. Null when it is not there, else what the page is then.
  async act(kind, i, how, where) {
    const { page } = this;
    this.trace(how + ' on ' + kind + ' #' + i);
    if (how === 'click') {
      const at = await page.evaluate(([k, n]) => window.__walk.spot(k, n), [kind, i]);
      if (!at) return null;
      this.s.count.presses++;
      await page.mouse.click(at.x, at.y);
    } else {
      if (!await page.evaluate(([k, n]) => window.__walk.focus(k, n), [kind, i])) return null;
      this.s.count.keys++;
      await page.keyboard.press(how);
    }
    return this.after(how, where);
  }

  // Brings the page to `st` (a state of the queue): Esc closes what is open, then the steps
  // from the nearest state on its way are done again, else from a fresh page.
  async reach(st, now) {
    let cur = now || (await this.page.evaluate(() => window.__walk.state()));
    if (cur.sig === st.sig) return true;
    // Esc closes what is open, and then (the page's own Esc) goes back to the Overview.
    for (let k = 0; k < 5 && cur.sig !== this.s.root && !st.path.some((step) => step.sig === cur.sig); k++) {
      this.trace('Esc to come back');
      await this.page.keyboard.press('Escape');
      const was = cur.sig;
      cur = (await this.after('Escape', null)).state;
      if (cur.sig === was) break;
    }
    for (let attempt = 0; attempt < 2; attempt++) {
      if (cur.sig === st.sig) return true;
      let from = -1;
      if (cur.sig !== this.s.root) from = st.path.findIndex((step) => step.sig === cur.sig);
      if (cur.sig !== this.s.root && from < 0) cur = await this.load();
      if (cur.sig !== this.s.root && from < 0) return false;
      this.s.count.replays++;
      for (const step of st.path.slice(from + 1)) {
        const got = await this.act(step.kind, step.i, step.how, null);
        if (!got) break;
        cur = got.state;
        if (cur.sig !== step.sig) break;
      }
      if (cur.sig === st.sig) return true;
      cur = await this.load();
    }
    return false;
  }

  // Tab (or Shift+Tab) from the first (last) control of a region until the focus leaves it
  // or comes round, each step checked.
  async tabWalk(st, region, count, back) {
    const key = back ? 'Shift+Tab' : 'Tab';
    this.trace(key + ' through ' + region);
    if (!await this.reach(st)) return;
    if (!await this.page.evaluate(([r, b]) => window.__walk.edgeOf(r, b), [region, back])) return;
    let from = await this.page.evaluate(() => window.__walk.focusName());
    const first = from;
    for (let k = 0; k <= count + 1; k++) {
      this.s.count.keys++;
      await this.page.keyboard.press(key);
      const got = await this.after(key, st.sig + ': ' + key + ' from ' + from, region);
      if (!got.inRegion || got.name === first) break;
      from = got.name;
    }
  }

  // Esc with the focus on the first control of the topmost overlay, beside it (on the first
  // control of the view that holds it), and nowhere (on the body): the overlay goes, and the
  // focus is given back where it may be.
  async escapes(st, top, controls, beside) {
    const stops = controls.filter((c) => !c[4]).map((c) => [c[0], c[1], c[2]]);
    const spots = stops.slice(0, 1).concat(beside ? [beside] : [], [[null, 0, 'nowhere']]);
    for (const [kind, i, name] of spots) {
      if (!await this.reach(st)) return;
      const focused = kind === null
        ? await this.page.evaluate(() => { document.activeElement.blur(); return document.activeElement === document.body; })
        : await this.page.evaluate(([k, n]) => window.__walk.focus(k, n), [kind, i]);
      if (!focused) continue;
      this.trace('Esc on ' + name);
      this.s.count.keys++;
      await this.page.keyboard.press('Escape');
      const where = st.sig + ': Esc on ' + name;
      const got = await this.after('Escape', null);
      if (got.state.overlays.includes(top) && got.state.overlays.length >= st.overlays.length) {
        this.fault(where, 'Esc left ' + top + ' up');
        continue;
      }
      for (const b of got.bad) this.fault(where, b);
      // Closed by Esc, what a button or a row opened opens again as it did (a field's
      // suggestions come back with typing, not with a press).
      const step = st.path[st.path.length - 1];
      const parent = st.path.length > 1 ? st.path[st.path.length - 2].sig : this.s.root;
      if (!step || got.state.sig !== parent || /> (INPUT|TEXTAREA)\[/.test(step.kind)) continue;
      const again = await this.act(step.kind, step.i, step.how, where + ', then ' + step.how + ' again');
      if (again && again.state.sig !== st.sig) this.fault(where, 'after Esc, ' + step.how + ' on what opened ' + top + ' led to ' + again.state.sig);
    }
  }

  async explore(st) {
    const { page } = this;
    // A state that the same steps no longer lead to (what the walk pressed changed what they
    // do: a text left in the box makes "Send later" ask for a time) is counted, not walked.
    if (!await this.timed('coming back', () => this.reach(st))) {
      this.s.count.lost++;
      this.trace('lost ' + st.sig);
      return;
    }
    this.s.count.states++;
    this.trace('state ' + st.sig);
    const began = Date.now();
    await this.timed('screenshots', () => this.world.shot(page, this.label + '-' + st.sig.replace(/\W+/g, '-').slice(0, 60)));
    const regions = await page.evaluate(() => window.__walk.describe());
    const overlay = st.overlays.length > 0;
    const context = overlay ? st.sig : 'view';
    const top = st.overlays[st.overlays.length - 1];
    // Tab and Shift+Tab through each region not walked before in this context: with
    // something open, only through what is open.
    for (const [region, controls] of regions) {
      if (overlay && region !== top) continue;
      const walked = context + ' / ' + region;
      if (this.s.walked.has(walked)) continue;
      this.s.walked.add(walked);
      const stops = controls.filter((c) => !c[4]).length;
      if (!stops) continue;
      await this.timed('Tab', () => this.tabWalk(st, region, stops, false));
      await this.timed('Shift+Tab', () => this.tabWalk(st, region, stops, true));
    }
    // Enter, a click and Shift+F10 on one control of each kind: in a view, of every region;
    // with something open, of what is open, and a click on the controls of the view that
    // holds it (a press beside a pop-up closes it and goes on to what it pressed).
    const holder = overlay ? await page.evaluate((t) => window.__walk.holderOf(t), top) : null;
    if (overlay) {
      const topRegion = regions.find(([r]) => r === top);
      const view = regions.find(([r]) => r === holder);
      const beside = view ? view[1].find((c) => !c[4] && !c[5]) : null;
      await this.timed('Esc', () => this.escapes(st, top, topRegion ? topRegion[1] : [], beside ? [beside[0], beside[1], beside[2]] : null));
    }
    for (const [region, controls] of regions) {
      const inTop = region === top;
      if (overlay && !inTop && region !== holder) continue;
      for (const c of controls) {
        const [kind, i, name, tag, clickOnly, field] = c;
        if (i > 0 || DENY.test(name)) continue;
        let hows = clickOnly ? ['click'] : tag === 'SELECT' ? ['Enter'] : field ? ['click', 'Enter'] :
          /^(BUTTON|SUMMARY|INPUT)$/.test(tag) ? ['Enter', 'click'] : ['Enter', 'click', 'Shift+F10'];
        if (overlay && !inTop) hows = hows.filter((h) => h === 'click');
        // The items of every menu come from the one menu builder: an item is tried once,
        // in the first menu that has it. A control beside a pop-up is pressed once beside
        // any of the view's pop-ups.
        let where = context + ' / ' + kind;
        if (/\[menuitem\]/.test(kind)) where = 'menus / ' + name.replace(/\d+/g, '#');
        else if (overlay && !inTop) where = 'beside / ' + kind;
        for (const how of hows) {
          const done = where + ' / ' + how;
          if (this.s.done.has(done)) continue;
          this.s.done.add(done);
          if (!await this.timed('coming back', () => this.reach(st))) break;
          const got = await this.timed(how, () => this.act(kind, i, how, st.sig + ': ' + how + ' on "' + name + '"'));
          if (!got) continue;
          const next = got.state;
          const path = st.path.concat([{ kind, i, how, sig: next.sig }]);
          const queued = this.s.queue.find((q) => q.sig === next.sig);
          // A view waiting its turn keeps the shortest way found to it.
          if (queued && queued.path.length > path.length) queued.path = path;
          if (next.sig !== st.sig && !this.s.states.has(next.sig) && next.overlays.length <= 2 && path.length <= 4) {
            this.s.states.add(next.sig);
            const child = { sig: next.sig, overlays: next.overlays, path };
            // Something opened over this state is walked at once, while it is open; another
            // view waits its turn.
            if (next.sig.startsWith(st.sig + ' | ')) await this.explore(child);
            else this.s.queue.push(child);
          }
        }
      }
    }
    this.trace('explored in ' + (Date.now() - began) + ' ms: ' + st.sig);
  }

  // Explores the states from a fresh page, the nearest first, until none is left.
  async run() {
    this.s.root = (await this.load()).sig;
    this.s.states.add(this.s.root);
    this.s.queue.push({ sig: this.s.root, overlays: [], path: [] });
    while (this.s.queue.length) {
      this.s.queue.sort((x, y) => x.path.length - y.path.length);
      await this.explore(this.s.queue.shift());
    }
  }
}

// ---- the world ----

let world;
let home;
let opener;

async function setUp(name) {
  home = fs.mkdtempSync(path.join(os.tmpdir(), 'velmod-home-'));
  for (const dir of ['Documents/Letters', 'Documents/Old/Older', 'Pictures']) fs.mkdirSync(path.join(home, dir), { recursive: true });
  // What the page hands the system to open is only written down.
  opener = fs.mkdtempSync(path.join(os.tmpdir(), 'velmod-opener-'));
  fs.writeFileSync(path.join(opener, 'xdg-open'), '#!/bin/sh\nprintf "%s\\n" "$@" >> "' + path.join(opener, 'opened') + '"\n');
  fs.chmodSync(path.join(opener, 'xdg-open'), 0o755);
  world = new World(name);
  await world.start(null, { HOME: home, XDG_DOCUMENTS_DIR: '', PATH: opener + ':/usr/bin:/bin' });
  assert.equal((await world.api('POST', '/api/backup/auto', { on: false })).status, 200);
  const ann = (m) => Object.assign({ from: ANN, names: [[ANN, 'Ann Rule']], read: true }, m);
  // People written with before, enough that the To field's suggestions scroll.
  const others = BOOK.slice(3, 11).map((c, k) => ({ from: c.phones[0], body: 'Hello from ' + c.name, ts: now - (30 + k) * HOUR, read: true,
    names: [[c.phones[0], c.name]] }));
  const { device } = await world.stage.call('seed', { name: "Ann's phone", stay: true, snapshots: true, messages: others.concat([
    { from: CAT, body: 'Cat says hi', ts: now - 5 * HOUR, read: true, names: [[CAT, 'Cat Rule']] },
    { from: BOB, body: 'Bob was here', ts: now - 4 * HOUR, read: true, names: [[BOB, 'Bob Rule']] },
    ann({ body: 'Mine: https://example.net/mine', ts: now - 3 * HOUR, out: true }),
    ann({ body: 'A picture of the lake', ts: now - 2 * HOUR, att: 1, r: 911 }),
    ann({ body: 'Call 412555124 or write to ann.rule@example.com', ts: now - 90 * 60000 }),
    ann({ body: "I'll be at 12 Smith Street, read https://example.org/rule first", ts: now - HOUR }),
  ]) });
  await world.stage.call('media', { device, r: 911, parts: [{ mime: 'image/png', name: 'lake.png', data: PNG }] });
  await world.stage.call('contacts', { device, contacts: BOOK });
}

async function tearDown() {
  if (world) await world.close();
  for (const dir of [home, opener]) if (dir) fs.rmSync(dir, { recursive: true, force: true });
}

// Registers the walk at one width and colour scheme; `name` names the screenshots' folder.
function focusRule(name, width, scheme) {
  before(() => setUp(name));
  after(tearDown);
  test('no key or press leaves the focus on the body, hidden or behind a layer, and Esc closes the topmost layer or ' +
    'pop-up, in every view and layer, at ' + width + ' px, ' + scheme, async () => {
    await world.withPage(async (page, watcher) => {
      await page.emulateMedia({ colorScheme: scheme, reducedMotion: 'reduce' });
      await page.addInitScript(() => localStorage.clear());
      await page.addInitScript(walkKit);
      // A form sent empty is refused (400) and says so: the walk presses such forms.
      watcher.allow('status of 400', '/api/', 1000);
      const walk = new Walk(page, world, width + '-' + scheme);
      const t0 = Date.now();
      await walk.run();
      const shared = walk.s;
      const n = shared.count;
      process.stderr.write('focus rule at ' + width + ' px: ' + n.states + ' states (' + n.lost + ' lost), ' + n.keys + ' keys, ' +
        n.presses + ' presses, ' + n.replays + ' replays, ' + n.loads + ' loads, ' + Math.round((Date.now() - t0) / 1000) +
        ' s (time spent: ' + Object.entries(shared.spent).map(([k, v]) => k + ' ' + Math.round(v / 1000) + ' s').join(', ') + ')\n');
      assert.deepEqual(Array.from(shared.faults, ([what, k]) => what + (k > 1 ? ' ×' + k : '')), []);
      // The walk went everywhere a press leads: every view of the page (the matching
      // messages of a search open on typed words alone), layers, menus and pop-ups.
      const views = await page.evaluate(() => Array.from(document.getElementById('main').children, (v) => v.id));
      const parts = new Set(Array.from(shared.states).flatMap((sig) => sig.split(' | ').map((p) => p.split(':')[0])));
      assert.deepEqual(views.filter((v) => v !== 'msearch' && !parts.has(v)), [], 'views the walk never reached');
      for (const kind of ['layer', 'menu', 'open']) assert.ok(parts.has(kind), 'the walk opened no ' + kind);
    }, { viewport: { width, height: 760 } });
  });
}

module.exports = { focusRule, walkKit };
