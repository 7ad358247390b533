// The page program's spine: keeps the page in step with the daemon (the state document
// and the long poll on the change counter), the covers, the shared helpers and the hooks
// (`S`) through which each view joins in. The build joins the shared focus.js, this file,
// each view's file and start.js, in that order, inside one strict-mode function (see
// desktop/CMakeLists.txt): nothing is declared outside it. Every text is set as text,
// never as markup, and questions are drawn in the page.

  const $ = (id) => document.getElementById(id);
  const TITLE = 'Velmo Plus (Alpha)';

  // ---- browser storage: every read and write guarded, so a browser without storage
  // works with the defaults ----

  function getPref(key) {
    try { return window.localStorage.getItem(key); } catch (e) { return null; }
  }
  function setPref(key, value) {
    try { window.localStorage.setItem(key, value); } catch (e) { /* no storage */ }
  }
  function dropPref(key) {
    try { window.localStorage.removeItem(key); } catch (e) { /* no storage */ }
  }

  // Theme and size, before anything is drawn. "system" leaves the choice to the
  // system's preference.
  function applyLook(theme, size) {
    const root = document.documentElement;
    if (theme === 'light' || theme === 'dark') root.setAttribute('data-theme', theme);
    else root.removeAttribute('data-theme');
    root.setAttribute('data-size', size === 'small' || size === 'large' ? size : 'normal');
  }
  applyLook(getPref('velmo-theme'), getPref('velmo-size'));

  // ---- the page's state ----

  const S = {
    thread: null,
    v: 0,
    state: null,
    threads: [],
    all: [],
    view: 'empty',
    q: '',
    threadLimit: 60,
    msgLimit: 50,
    moreThreads: false,
    moreMsgs: false,
    loadingMore: false,
    phoneId: getPref('velmo-phone') || '',
    loaded: false,
    searching: false,
    bestMode: false,
    sel: null,
    find: '',
    pendingFind: '',
    follow: true,
    lastId: 0,
    lastThread: null,
    last: null,
    deferredThread: null,
    picsOnly: false,
    selected: null,
    files: [],
    uploading: 0,
    call: null,
    callAt: 0,
    updating: false,
    bootVersion: null,
    down: false,
    stopped: false,   // the last poll found nothing listening
    recovery: null,
    plusEdit: false,
    section: null,
    // Hooks set by the view blocks; a caller tests that a hook is set before calling.
    loadContacts: null,
    openContactForm: null,
    phoneChosen: null,  // another phone was chosen
    setMode: null,
    openStarred: null,
    openCalls: null,
    loadDraft: null,
    stripFor: null,
    selectMsg: null,
    showJump: null,
    toBottom: null,
    drawTray: null,
    addFiles: null,
    // The entry points of the views the spine drives.
    loadThreads: null,    // fetch and draw the conversation list; returns a promise
    renderThreads: null,  // draw the list again from S.threads
    openThread: null,     // open a conversation by id
    drawThread: null,     // redraw the open conversation from a GET /api/thread answer
    readCall: null,       // read the call state and draw the call banner
    renderHome: null,     // draw the Overview's tiles
    renderUpdate: null,   // draw the update bar
    checkUpdate: null,    // ask for an update check once the page has started
    openNew: null,        // the new-message view
    openList: null,       // the blocked and scheduled lists
    startSelect: null,    // start selecting conversations
    pressChip: null,      // press a category chip by value
  };

  const LIST = { cat: null, group: 'direction', sort: 'newest' };
  (function () {
    let saved = null;
    try { saved = JSON.parse(getPref('velmo-list') || 'null'); } catch (e) { saved = null; }
    if (saved && typeof saved === 'object') {
      for (const k of ['cat', 'group', 'sort']) if (k in saved) LIST[k] = saved[k];
    }
  })();
  function saveList() { setPref('velmo-list', JSON.stringify(LIST)); }

  const LOCK = { last: Date.now(), idle: 0, shown: false, qrTimer: null, stateSeq: 0, before: null };
  const NOTE = { seen: null };

  // Set once the page has lost its key: the page is replaced and does nothing more.
  let gone = false;
  FOCUS.ended = () => gone;
  CONTACT.ended = () => gone;
  CONTACT.refused = () => setTimeout(() => notice(notRunning().message), 0);

  // An open page: not behind a cover (a sealed key, a pending phone code, the page
  // lock) and not gone; the reads of a covered page would only be refused.
  const pageOpen = () => !gone && !!S.state && !S.state.locked && !S.state.mfa_required && !LOCK.shown;

  // ---- requests ----

  // GET without a body, POST with one; the answer is read as JSON. A status outside
  // 200-299 rejects with the answer's error text and the status. Without contact with the
  // daemon nothing goes out (contact.js): the request rejects at once, with no status.
  // `signal` (an AbortController's) calls the request off: its promise then rejects with an
  // AbortError, which fail() passes over.
  function api(path, body, signal) {
    const init = { headers: {} };
    if (signal) init.signal = signal;
    if (S.phoneId) init.headers['X-Phone'] = S.phoneId;
    if (body !== undefined) {
      init.method = 'POST';
      init.headers['Content-Type'] = 'application/json';
      init.headers['X-Velmod'] = '1';
      init.body = JSON.stringify(body);
    }
    return ownJson(path, init);
  }

  // The newest of a kind of request (a search, a list): the one still in flight in `slot`
  // is called off, as the page has moved past it, and the daemon stops a search whose
  // connection has closed, so typing never stacks searches there. A request called off
  // settles with `called` (undefined unless given), not as a failure.
  function latest(slot, path, called) {
    if (slot.asking) slot.asking.abort();
    const asking = new AbortController();
    slot.asking = asking;
    return api(path, undefined, asking.signal).then((r) => r, (e) => {
      if (asking.signal.aborted) return called;
      throw e;
    }).finally(() => {
      if (slot.asking === asking) slot.asking = null;
    });
  }

  // The shared error handler: a sealed key, a locked page or a pending phone code
  // refresh (which puts up the right cover); a lost key replaces the page; the rest
  // is dropped.
  function fail(e) {
    if (!e || gone) return;
    if (e.status === 423 || e.message === 'mfa') {
      refresh();
      return;
    }
    if (e.status === 401) lostKey();
  }

  // Pressed actions that fail say why; background reads stay quiet (see fail).
  function failSaid(e) {
    if (!e || gone) return;
    if (e.status === 423 || e.status === 401 || e.message === 'mfa') {
      fail(e);
      return;
    }
    notice(e.message || 'That did not work.');
  }

  function lostKey() {
    gone = true;
    if (LOCK.qrTimer) clearInterval(LOCK.qrTimer);
    document.body.className = 'need-token';
    document.body.replaceChildren(el('p', null, 'This page lost its key. Run “velmod open” again.'));
    document.title = TITLE;
  }

  function wait(ms) { return new Promise((resolve) => setTimeout(resolve, ms)); }

  // ---- elements ----

  function el(tag, cls, text) {
    const node = document.createElement(tag);
    if (cls) node.className = cls;
    if (text !== undefined && text !== null) node.textContent = String(text);
    return node;
  }

  function clear(node) {
    while (node.firstChild) node.removeChild(node.firstChild);
  }

  // What a phone or a service said, as the page says it: a line's worth at most, in a writing
  // direction of its own. Its isolate controls go first: one of them would end the isolate
  // around it, and turn the page's own words after it around.
  function said(text) {
    const chars = Array.from(String(text).replace(/[\u2066-\u2069]/g, ''));
    return el('bdi', null, chars.length > 300 ? chars.slice(0, 300).join('') + '…' : chars.join(''));
  }

  // The page's words with what a phone or a service said among them, as nodes to append:
  // a string, {said: text}, or a list of them.
  function told(words) {
    return [].concat(words).map((w) => (typeof w === 'string' ? w : said(w.said)));
  }

  function button(label, cls, onClick) {
    const b = el('button', cls, label);
    b.type = 'button';
    if (onClick) b.addEventListener('click', onClick);
    return b;
  }

  // A field under its name, for names too long to stand in the field as a placeholder:
  // the name wraps in a narrow window instead of being cut, and names the field.
  function named(text, field) {
    const label = el('label', 'named');
    label.append(el('span', null, text), field);
    return label;
  }

  // ---- what a press has set going ----

  // A press on a message's link may open something a moment later: once the double-click
  // pause is over, or once the daemon has answered. Each such open is noted here with the
  // function that calls it off, and called off, with any menu still open, when the
  // conversation, the view or the page changes: nothing opens over what the reader went
  // on to. `pendingOpen` returns the function that forgets the open once it has run its course.
  const PENDING = new Set();

  function pendingOpen(callOffOne) {
    PENDING.add(callOffOne);
    return () => { PENDING.delete(callOffOne); };
  }

  function callOffOpens() {
    const all = Array.from(PENDING);
    PENDING.clear();
    for (const one of all) one();
    closeRowMenu();
  }
  window.addEventListener('pagehide', callOffOpens);

  const VIEWS = ['empty', 'chat', 'compose-new', 'settings', 'contacts', 'history', 'cinfo', 'msearch'];

  function show(name) {
    if (name !== S.view) {
      callOffOpens();
      // What had the focus when another view came up is where Back gives it back.
      FOCUS.from = focusNote(document.activeElement);
    }
    S.view = name;
    for (const v of VIEWS) $(v).hidden = v !== name;
    $('app').classList.toggle('show-main', name !== 'empty');
    if (S.renderUpdate) S.renderUpdate();
    if (name === 'settings') renderSettings();
    if (name === 'contacts' && S.loadContacts) S.loadContacts();
  }

  // ---- where the focus lands ----
  //
  // The rules of the focus and the layers are focus.js's, which both pages share; this page
  // says where the focus lands in what the window shows (FOCUS.landing) and what Esc does
  // when nothing is open (FOCUS.escape, below). Back gives the focus to the row that was
  // opened.

  // A view's heading, where the focus lands when the view comes up: it takes the focus from
  // a script, and Tab goes on from it to the view's first control.
  function viewHeading(name) {
    const view = $(name);
    const h = view && view.querySelector('h1, h2');
    if (h && !h.hasAttribute('tabindex')) h.tabIndex = -1;
    return h;
  }

  // Where the focus lands in what the window shows: the view's heading, or, when a narrow
  // window shows the side column alone, its open row, else its first row, else its search box.
  function landing() {
    if (shown($(S.view))) return viewHeading(S.view);
    const contacts = $('side').classList.contains('contacts-mode');
    const list = contacts ? $('sidecontacts') : $('threads');
    const rows = Array.from(list.querySelectorAll(contacts ? '.crow' : '.t[tabindex="0"]'));
    return rows.find((r) => r.classList.contains('on') && shown(r)) || rows.find(shown) ||
      (contacts ? $('sidecsearch') : $('search'));
  }
  FOCUS.landing = landing;

  // Shows a view the user chose and takes the focus into it (its heading), unless it is
  // there already.
  function enter(name) {
    show(name);
    if (!$(name).contains(document.activeElement) || focusLost()) focusFirst(viewHeading(name));
  }

  // A row of chips that choose one of several ([label, value] pairs), the current one marked.
  // The chips already drawn for the same choice (named by `set`) are kept, so a press that
  // draws the row again leaves the focus on its chip; place() puts them in.
  function choiceChips(box, set, choices, current, onPick) {
    const old = new Map();
    for (const n of box.children) if (n.dataset.set === set) old.set(n.dataset.id, n);
    return choices.map(([label, value]) => {
      const id = value === null || value === undefined ? '' : String(value);
      let b = old.get(id);
      if (!b) {
        b = button(label, 'chip', () => onPick(value));
        b.dataset.set = set;
        b.dataset.id = id;
      }
      if (b.textContent !== label) b.textContent = label;
      const on = value === current;
      b.classList.toggle('on', on);
      b.setAttribute('aria-pressed', String(on));
      return b;
    });
  }

  function curPhone(st) {
    const phones = (st && st.phones) || [];
    return phones.find((p) => p.id === S.phoneId) || phones[0] || null;
  }

  function updateBar(text) {
    const bar = $('updatebar');
    bar.textContent = text;
    bar.hidden = false;
  }

  // The call banner goes; the focus it held lands in the view.
  function hideCall() {
    const bar = $('callbar');
    const had = bar.contains(document.activeElement);
    bar.hidden = true;
    if (had) keepFocus();
  }

  // ---- refresh and the long poll ----

  // The views' own listeners ('velmo-changed') read once the state document is read, as the
  // lists below are: what they read is then at least as new as the version the next long
  // poll waits past, so a change that comes while they read wakes it.
  function refresh() {
    const state = api('/api/state');
    const changed = () => setTimeout(() => document.dispatchEvent(new Event('velmo-changed')), 0);
    state.then(changed, changed);
    return state.then((st) => {
      if (gone) return undefined;
      if (S.bootVersion && st.version && st.version !== S.bootVersion) {
        updateBar('Updated to ' + st.version + ' — reloading…');
        // Not once the daemon has gone again: the reload would carry the key to whatever
        // answers now. The refresh after it is back reloads.
        setTimeout(() => { if (CONTACT.on) window.location.reload(); }, 600);
        return undefined;
      }
      if (!S.bootVersion && st.version) S.bootVersion = st.version;
      if (st.uilocked === true) {
        S.v = st.v;
        showLock();
        hideCall();
        return undefined;
      }
      hideLock();
      // The idle minutes only matter on an open page; a sealed key or a pending code
      // refuses the route anyway.
      if (!st.locked && !st.mfa_required) lockConfig();
      S.state = st;
      S.v = st.v;
      renderStatus();
      if (st.locked || st.mfa_required) {
        hideCall();
        return undefined;
      }
      if (S.readCall) S.readCall();
      return Promise.resolve(S.loadThreads ? S.loadThreads() : undefined).then(() => {
        if (S.renderUpdate) S.renderUpdate();
        if (S.view === 'settings') renderSettings();
        if (S.view === 'chat' && S.thread !== null && S.drawThread) {
          // An answer that older messages or another conversation overtook is not drawn.
          const id = S.thread;
          const limit = S.msgLimit;
          return api('/api/thread?id=' + encodeURIComponent(id) + '&limit=' + limit).then((t) => {
            if (S.thread === id && S.msgLimit === limit) S.drawThread(t);
          });
        }
        return undefined;
      });
    }).catch(fail);
  }

  // One long poll at a time, for ever: the next starts once the refresh it caused has
  // settled. A failed poll waits 1500 ms; the next answer forces a refresh (after a
  // restart that refresh sees the new version and reloads the page). A poll that found
  // nothing answering waits instead until the daemon has proved it is back (contact.js).
  // A poll refused because other tabs hold every waiting place (429) waits the same, but
  // the daemon is up; nothing of this page waits there meanwhile to see it go, so the
  // daemon is asked whether it is still there before the next poll.
  function poll() {
    if (gone) return;
    // A change this poll saw is refreshed for even when another refresh has read its version
    // meanwhile: that refresh's listeners may have looked before the change came.
    const asked = S.v;
    api('/api/poll?v=' + encodeURIComponent(asked)).then((r) => {
      if (S.down) {
        S.down = false;
        S.stopped = false;
        return refresh();
      }
      if (r.v !== asked) return refresh();
      return undefined;
    }, (e) => {
      if (e.status === 401 && e.message !== 'mfa') {
        fail(e);
        return undefined;
      }
      if (e.status === 429) return wait(1500).then(stillThere);
      const wasDown = S.down;
      S.down = true;
      if (S.updating) updateBar('Restarting with the new version…');
      // No answer at all: nothing is listening. An answer (such as 429, busy) means it runs.
      if (e.status === undefined && !S.stopped) {
        S.stopped = true;
        renderStatus();
      } else if (!wasDown && S.renderHome) {
        S.renderHome();
      }
      return CONTACT.on ? wait(1500) : inContact();
    }).then(poll);
  }

  // ---- the three covers ----

  function renderLock() {
    const st = S.state;
    const locked = !!(st && st.locked);
    const code = !locked && !!(st && st.mfa_required);
    const wasLocked = !$('unlock').hidden;
    const wasCode = !$('mfa').hidden;
    const inCover = $('unlock').contains(document.activeElement) || $('mfa').contains(document.activeElement);
    $('unlock').hidden = !locked;
    $('mfa').hidden = !code;
    $('app').hidden = locked || code;
    if (locked) layerUp($('unlock'), true);
    else layerDown($('unlock'));
    if (code) layerUp($('mfa'), true);
    else layerDown($('mfa'));
    if (locked && !wasLocked) $('secret').focus();
    else if (code && !wasCode) $('mfacode').focus();
    else if (inCover && !locked && !code) keepFocus();
  }

  // A form that sends one field and then refreshes; a failure shows its message. While
  // the try runs (a slow key check can take seconds) its button says so.
  function coverForm(form, path, field, key, errLine, onDone) {
    $(form).addEventListener('submit', (ev) => {
      ev.preventDefault();
      const submit = $(form).querySelector('button[type="submit"]');
      if (held(submit)) return;
      const label = submit.textContent;
      $(errLine).textContent = '';
      hold(submit, true);
      submit.textContent = 'Checking…';
      const body = {};
      body[key] = $(field).value;
      api(path, body).then(() => {
        $(field).value = '';
        if (onDone) onDone();
        return refresh();
      }, (e) => {
        $(errLine).textContent = e.message;
        if (form === 'uilockform') $(field).value = '';
      }).finally(() => {
        hold(submit, false);
        submit.textContent = label;
      });
    });
  }
  coverForm('unlockform', '/api/unlock', 'secret', 'secret', 'unlockerr');
  coverForm('mfaform', '/api/mfa/verify', 'mfacode', 'code', 'mfaerr');
  coverForm('uilockform', '/api/uilock/unlock', 'uipin', 'pin', 'uierr', hideLock);

  // The page lock: activity anywhere keeps it away; after the idle minutes it locks.
  for (const type of ['mousemove', 'keydown', 'mousedown', 'touchstart', 'wheel', 'scroll']) {
    document.addEventListener(type, () => { LOCK.last = Date.now(); }, { capture: true, passive: true });
  }
  setInterval(() => {
    if (gone || LOCK.shown || !LOCK.idle || !S.state || S.state.locked) return;
    if (Date.now() - LOCK.last > LOCK.idle * 60000) lockNow().catch(() => {});
  }, 15000);

  function lockNow() {
    return api('/api/uilock/lock', {}).then(() => refresh());
  }

  function loadLockQr() {
    ownPicture($('uiqrimg'), '/api/uilock/qr.svg?t=' + Date.now());
  }

  // Puts the cover up when it is not, and reads the lock's state again either way, so a
  // PIN the phone set while it is up shows its field. A PIN set on this page just before
  // the lock (its slow answer still on the way when the cover went up) reads it again
  // when that answer comes. A state answer that a newer read overtook is not used.
  function showLock() {
    if (!LOCK.shown) {
      LOCK.shown = true;
      LOCK.before = focusNote(document.activeElement);
      document.body.classList.add('uilocked');
      $('uilock').hidden = false;
      $('uierr').textContent = '';
      $('uipin').value = '';
      layerUp($('uilock'), true);
      setTimeout(() => { if (!$('uipin').hidden) $('uipin').focus(); }, 50);
    }
    readLockState();
  }

  function readLockState() {
    const seq = ++LOCK.stateSeq;
    api('/api/uilock/state').then((s) => {
      if (seq !== LOCK.stateSeq || !LOCK.shown) return;
      const pin = s.has_pin === true;
      const field = $('uipin');
      const appeared = pin && field.hidden;
      field.hidden = !pin;
      $('uilockform').querySelector('button[type="submit"]').hidden = !pin;
      // The field takes the focus unless a control of the cover has it: the cover itself
      // holds it while nothing in it can be pressed (the field hidden), and a focus the hidden
      // field dropped may have been handed to the cover by now.
      const at = document.activeElement;
      if (appeared && (at === $('uilock') || !$('uilock').contains(at))) field.focus();
      // The code is only of use with a linked phone to scan it; it is loaded once per
      // cover (each load makes a new one) and again every 80 s.
      $('uiqr').hidden = s.phone !== true;
      if (s.phone === true && !LOCK.qrTimer) {
        loadLockQr();
        LOCK.qrTimer = setInterval(loadLockQr, 80000);
      }
    }).catch(() => {});
  }

  function hideLock() {
    if (!LOCK.shown) return;
    LOCK.shown = false;
    if (LOCK.qrTimer) clearInterval(LOCK.qrTimer);
    LOCK.qrTimer = null;
    const inCover = $('uilock').contains(document.activeElement);
    document.body.classList.remove('uilocked');
    $('uilock').hidden = true;
    layerDown($('uilock'));
    LOCK.last = Date.now();
    // The focus goes back to where it was when the page locked.
    if (inCover || focusLost()) focusBack(LOCK.before);
    LOCK.before = null;
  }

  function lockConfig() {
    return api('/api/uilock/state').catch(() => ({})).then((s) => {
      LOCK.idle = typeof s.idle_min === 'number' ? s.idle_min : 0;
      return s;
    });
  }

  // ---- status line and first-copy bar ----

  function fmtN(n) { return Number(n || 0).toLocaleString(); }

  // A count with its noun: the singular for exactly one.
  function counted(n, one, many) { return fmtN(n) + ' ' + (Number(n) === 1 ? one : many); }

  const PHASE = { live: ' (connected)', syncing: ' (copying)', offline: ' (offline)' };

  // Trouble with the message copy (a damaged one kept aside, or damage found after the start).
  function renderStoreTrouble() {
    const st = S.state;
    const bar = $('storebar');
    const text = (st && st.store_trouble) || '';
    bar.textContent = text;
    bar.hidden = !text;
  }

  function renderStatus() {
    renderLock();
    renderCopy();
    renderStoreTrouble();
    if (S.renderHome) S.renderHome();
    const st = S.state;
    const status = $('status');
    if (!st) {
      status.className = '';
      status.textContent = 'Connecting…';
      return;
    }
    const old = $('status2');
    if (old) old.remove();
    const phones = st.phones || [];
    const cur = curPhone(st);
    if (phones.length > 1) {
      const others = phones.filter((p) => p !== cur).map((p) => p.name + (PHASE[p.state] || PHASE.offline));
      const line = el('p', 'fine', 'Also linked: ' + others.join(', '));
      line.id = 'status2';
      status.after(line);
    }

    const from = $('newfrom');
    const chosen = from.value;
    clear(from);
    for (const p of phones) {
      const o = el('option', null, 'Send through ' + p.name);
      o.value = p.id;
      from.append(o);
    }
    if (phones.some((p) => p.id === chosen)) from.value = chosen;
    from.hidden = phones.length < 2;

    document.title = (st.unread > 0 ? '(' + st.unread + ') ' : '') + TITLE;
    linkInvite(!cur);
    if (S.stopped) {
      status.className = 'offline stopped';
      status.removeAttribute('title');
      clear(status);
      status.append('Velmo Plus is not running. Start it with ', el('code', null, 'velmod start'), '.');
      return;
    }
    if (!cur) {
      status.className = 'offline';
      status.textContent = 'No phone linked yet';
      status.removeAttribute('title');
      document.body.classList.remove('biz');
      return;
    }
    document.body.classList.toggle('biz', cur.persona === 'business');
    status.className = cur.state === 'live' || cur.state === 'syncing' ? cur.state : 'offline';
    if (cur.path_label) {
      status.title = (cur.state === 'offline' ? 'Last connected over ' : 'Connected over ') + cur.path_label +
        (cur.last_from ? ' · ' + cur.last_from : '');
    } else {
      status.removeAttribute('title');
    }
    const over = cur.path_label ? ' over ' + cur.path_label : '';
    if (cur.state === 'live') {
      status.textContent = cur.name + ' connected' + over;
    } else if (cur.state === 'syncing') {
      status.textContent = 'Copying from ' + cur.name + '… ' + counted(cur.synced, 'message', 'messages') + over;
    } else {
      status.className = 'offline phone';
      clear(status);
      status.append(el('b', null, cur.name), ' is offline');
      status.append(button('Details', 'link', () => goHome(true)));
    }
  }

  // With no phone linked, the Overview's line (and, in a narrow window, a line under the
  // status) leads to the setup wizard.
  function linkInvite(none) {
    const msg = $('emptyMsg');
    if (msg.dataset.invite !== String(none)) {
      msg.dataset.invite = String(none);
      if (none) msg.replaceChildren(inviteLink(), ' to see your messages here.');
      else msg.textContent = 'Pick a conversation.';
    }
    let side = $('linkline');
    if (none && !side) {
      side = el('p', 'fine');
      side.id = 'linkline';
      side.append(inviteLink(), ' to see your messages here.');
      $('status').after(side);
    } else if (!none && side) {
      side.remove();
    }
  }

  function inviteLink() {
    const a = el('a', null, 'Link your phone');
    a.href = '/setup';
    return a;
  }

  function renderCopy() {
    const bar = $('copybar');
    const st = S.state;
    const cur = st && curPhone(st);
    if (!cur || cur.state !== 'syncing') {
      bar.hidden = true;
      return;
    }
    bar.hidden = false;
    const now = st.now || Date.now();
    const took = cur.copy_began ? now - cur.copy_began : 0;
    const synced = cur.synced || 0;
    const fill = $('copyfill');
    if (cur.total > 0) {
      const done = Math.min(cur.total, (cur.base || 0) + synced);
      const percent = Math.floor(done * 100 / cur.total);
      fill.classList.remove('waiting');
      fill.style.width = Math.max(2, percent) + '%';
      let left = '';
      if (synced > 200 && cur.since_ms && now - cur.since_ms > 4000) {
        left = ' · about ' + span((cur.total - done) * (now - cur.since_ms) / synced) + ' left';
      }
      $('copytext').textContent = fmtN(percent) + '% · ' + fmtN(done) + ' of ' + counted(cur.total, 'message', 'messages') + ' · ' +
        span(took) + ' so far' + left;
    } else {
      fill.classList.add('waiting');
      fill.style.width = '';
      $('copytext').textContent = counted(synced, 'message', 'messages') + ' so far · ' + span(took);
    }
  }

  // ---- desktop notifications, after every list load ----

  function notifyNew(rows) {
    const old = NOTE.seen;
    const seen = {};
    for (const r of rows) seen[r.thread_id] = r.ts;
    NOTE.seen = seen;
    if (old === null || getPref('note') !== '1' || S.q) return;
    if (typeof Notification === 'undefined' || Notification.permission !== 'granted') return;
    for (const r of rows) {
      if (!(r.unread > 0) || r.out || !(r.ts > (old[r.thread_id] || 0))) continue;
      if (r.thread_id === S.thread && document.hasFocus()) continue;
      try {
        const n = new Notification(r.title || 'New text', {
          body: getPref('notetext') === '1' ? r.snippet : 'New text message',
          tag: 't' + r.thread_id,
        });
        n.onclick = () => {
          window.focus();
          if (S.openThread) S.openThread(r.thread_id);
          n.close();
        };
      } catch (e) { /* dropped */ }
    }
  }

  // ---- drawing lists ----

  // Appends text to node with every case-insensitive occurrence of a word marked.
  function markWords(node, text, words) {
    const list = words.filter((w) => w).map((w) => w.replace(/[.*+?^${}()|[\]\\]/g, '\\$&'));
    if (!list.length) {
      node.append(text);
      return;
    }
    list.sort((a, b) => b.length - a.length);
    const re = new RegExp(list.join('|'), 'gi');
    let at = 0;
    for (let m = re.exec(text); m; m = re.exec(text)) {
      if (m[0] === '') {
        re.lastIndex++;
        continue;
      }
      if (m.index > at) node.append(text.slice(at, m.index));
      node.append(el('mark', null, m[0]));
      at = m.index + m[0].length;
    }
    if (at < text.length) node.append(text.slice(at));
  }

  // ---- in-page questions ----

  // A modal box over a backdrop, a layer (see focus.js). `close` is called with the answer
  // when the box goes. Esc, and a press on the backdrop, answer `dismissed`; the box keeps
  // Esc to itself. When it goes, the focus goes back to `returnTo` (a node, or a function
  // giving one) when given and able to take it, else to what had it when the box opened.
  function modal(wide, dismissed, build, returnTo) {
    return new Promise((resolve) => {
      const back = el('div', 'backdrop');
      const box = el('div', wide ? 'ask wide' : 'ask');
      box.setAttribute('role', 'dialog');
      box.setAttribute('aria-modal', 'true');
      const before = focusNote(document.activeElement);
      let done = false;
      const close = (answer) => {
        if (done) return;
        done = true;
        back.remove();
        layerDown(back);
        focusBack(returnTo, before);
        resolve(answer);
      };
      // A press that starts and ends on the backdrop answers as Esc does.
      closeOnGround(back, () => close(dismissed));
      back.append(box);
      document.body.append(back);
      build(box, close);
      if (!done) layerUp(back, false, () => close(dismissed));
    });
  }

  function heading(box, message) {
    const lines = String(message).split('\n').map((s) => s.trim()).filter((s) => s);
    const h = el('h2', null, lines[0] || '');
    h.id = 'askhead';
    box.setAttribute('aria-labelledby', 'askhead');
    box.append(h);
    for (const line of lines.slice(1)) box.append(el('p', 'fine', line));
    return lines;
  }

  // The OK label and whether it is red, by the message's first word.
  const SURE = {
    Ring: ['Ring', false], Delete: ['Delete', true], Block: ['Block', true], Report: ['Report', true],
    Remove: ['Remove', true], Unlink: ['Unlink', true], Erase: ['Erase', true], Move: ['Move', true],
    Mark: ['Mark all read', false], Join: ['Join', false], Restore: ['Restore', false],
  };

  // With `safe` (a question about something risky, such as a suspicious link) "Cancel"
  // is the primary, focused button and Enter answers only for the button it is on, so
  // Enter alone never says yes. `returnTo` (here, in notice, ask's options and
  // showShortcuts) is where the focus goes when it closes (see modal).
  function sure(message, label, safe, returnTo) {
    return modal(false, false, (box, close) => {
      const lines = heading(box, message);
      const first = (lines[0] || '').split(/\s+/)[0];
      const rule = SURE[first];
      const red = !!(rule && rule[1]);
      const cancel = button('Cancel', safe ? 'primary' : null, () => close(false));
      const ok = button(label || (rule ? rule[0] : 'OK'), safe ? null : red ? 'red' : 'primary', () => close(true));
      const row = el('div', 'row');
      row.append(cancel, ok);
      box.append(row);
      box.addEventListener('keydown', (ev) => {
        if (ev.key !== 'Enter') return;
        ev.preventDefault();
        if (document.activeElement === cancel) close(false);
        else if (!safe || document.activeElement === ok) close(true);
      });
      (red || safe ? cancel : ok).focus();
    }, returnTo);
  }

  function notice(message, returnTo) {
    return modal(false, undefined, (box, close) => {
      heading(box, message);
      const ok = button('OK', 'primary', () => close());
      const row = el('div', 'row');
      row.append(ok);
      box.append(row);
      box.addEventListener('keydown', (ev) => {
        if (ev.key === 'Enter') {
          ev.preventDefault();
          close();
        }
      });
      ok.focus();
    }, returnTo);
  }

  // `o.err` (nodes) is a line in red under the note, such as why what is typed in the field
  // was not taken before; `o.cancel` is what Cancel answers (null, as Esc, unless given).
  function ask(title, opts) {
    const o = opts || {};
    return modal(false, null, (box, close) => {
      const form = el('form');
      form.noValidate = true;  // a half-filled date is refused by the caller, in its words
      const h = el('h2', null, title);
      h.id = 'askhead';
      box.setAttribute('aria-labelledby', 'askhead');
      form.append(h);
      if (o.note) form.append(el('p', 'fine', o.note));
      if (o.err) {
        const err = el('p', 'err');
        err.append(...o.err);
        form.append(err);
      }
      let field;
      if (o.multiline) {
        field = el('textarea');
        field.rows = 4;
      } else {
        field = el('input');
        field.type = o.password ? 'password' : o.type || 'text';
        if (o.password) field.autocomplete = 'new-password';
      }
      field.setAttribute('aria-label', title);
      if (o.value) field.value = o.value;
      const row = el('div', 'row');
      const ok = el('button', 'primary', o.ok || 'OK');
      ok.type = 'submit';
      row.append(button('Cancel', null, () => close(o.cancel === undefined ? null : o.cancel)), ok);
      form.append(field, row);
      form.addEventListener('submit', (ev) => {
        ev.preventDefault();
        // A date or time field left half filled has the empty value: answer with a
        // text no caller takes, so it is refused rather than taken as a cancel.
        close(field.validity.badInput ? '?' : field.value);
      });
      box.append(form);
      field.focus();
      if (o.value) field.select();
    }, o.returnTo);
  }

  // ---- typing that waits for the phone ----

  // A request that queues a phone action carrying what the user typed answers the action's
  // id, and the typing is kept by it until the phone answers: GET /api/acts tells, asked for
  // the actions by id (whichever phone they are for, however many came after) on every
  // change while one is awaited, since one waits in the daemon until its phone connects.
  // `answer` gets true when the phone took the action, else false and the phone's reason.
  const AWAITED = new Map();
  const ACTS_ASKED = 100;  // ids a read asks for, at most

  function awaitPhone(act, answer) {
    if (typeof act !== 'string' || !act) return;
    AWAITED.set(act, answer);
    checkAwaited();
  }

  function checkAwaited() {
    if (!AWAITED.size || !pageOpen()) return;
    const ids = Array.from(AWAITED.keys());
    for (let i = 0; i < ids.length; i += ACTS_ASKED) {
      api('/api/acts?ids=' + ids.slice(i, i + ACTS_ASKED).map(encodeURIComponent).join(','))
        .then((r) => heardActs(Array.isArray(r && r.acts) ? r.acts : [])).catch(fail);
    }
  }
  document.addEventListener('velmo-changed', checkAwaited);

  // Answers of the phone ({id, state, reason}) to the actions awaited.
  function heardActs(acts) {
    for (const a of acts) {
      const answer = a && typeof a.id === 'string' ? AWAITED.get(a.id) : undefined;
      if (!answer || (a.state !== 'accepted' && a.state !== 'rejected')) continue;
      AWAITED.delete(a.id);
      answer(a.state === 'accepted', typeof a.reason === 'string' && a.reason ? a.reason : 'refused');
    }
  }

  // After a text that may not end a sentence, what ends it and starts the next.
  const nextSentence = (t) => (/[.!?…]$/.test(t) ? ' ' : '. ');

  // What the phone refused of the typing sent from here (a contact's are the contacts
  // lists' own), while that typing is kept where the user takes it up again: said in a row
  // across both columns, as the call banner is, so that it shows over whatever is open at
  // every width, until the typing is sent again or given up. A mark: {key, kind, thread
  // (its conversation, or null), reason, said (the nodes before the reason, naming the item
  // refused), after (a sentence after the reason, or ''), act ([label, name, press]: the
  // button that takes the typing up again)}.
  const MARKS = new Map();

  function markRefused(m) {
    MARKS.delete(m.key);
    MARKS.set(m.key, m);
    drawMarks();
  }

  function dropMarks(which) {
    let dropped = false;
    for (const [key, m] of MARKS) {
      if (which(m)) {
        MARKS.delete(key);
        dropped = true;
      }
    }
    if (dropped) drawMarks();
  }

  function refusalLine(m) {
    const line = el('p', 'refused');
    line.setAttribute('role', 'alert');
    line.dataset.id = m.key;
    const why = said(m.reason);
    line.append(...m.said, ': ', why);
    if (m.after) line.append(nextSentence(why.textContent), m.after);
    const press = button(m.act[0], 'link', m.act[2]);
    press.setAttribute('aria-label', m.act[1]);
    line.append(' ', press);
    return line;
  }

  // Draws the marks. A mark drawn before keeps its line (a line put up anew is said again),
  // and the focus on it.
  function drawMarks() {
    const box = $('refused');
    const had = box.contains(document.activeElement);
    const drawn = new Map(Array.from(box.children).map((n) => [n.dataset.id, n]));
    place(box, Array.from(MARKS.values()).map((m) => {
      const line = drawn.get(m.key);
      return line && line.mark === m ? line : Object.assign(refusalLine(m), { mark: m });
    }));
    if (had) keepFocus();
  }

  // ---- context menus: the one builder ----

  let shownMenu = null;
  let menuFrom = null;  // a note of what had the focus when the menu opened, for Esc to give it back
  let menuOpener = null;  // the control that opened the menu and says so (aria-haspopup): expanded while it is up

  function closeRowMenu() {
    if (shownMenu) shownMenu.remove();
    shownMenu = null;
    if (menuOpener) menuOpener.setAttribute('aria-expanded', 'false');
    menuOpener = null;
  }

  // Closes the menu when it is still the one shown.
  function closeMenuOf(menu) {
    if (menu && shownMenu === menu) closeRowMenu();
  }

  // Esc closes the menu first, and gives the focus back to what opened it.
  popUp(0, () => !!shownMenu, () => {
    const back = menuFrom;
    closeRowMenu();
    focusBack(back);
  }, (a) => !!shownMenu && (shownMenu.contains(a) || (!!menuOpener && a === menuOpener)), closeRowMenu);

  // Arrow keys, Home and End move the focus through a menu's items that are shown.
  function menuKeys(menu) {
    menu.addEventListener('keydown', (ev) => {
      if (ev.altKey || ev.ctrlKey || ev.metaKey || ev.shiftKey) return;
      const items = Array.from(menu.querySelectorAll('[role="menuitem"]')).filter((b) => b.getClientRects().length);
      const n = items.length;
      const at = items.indexOf(document.activeElement);
      const to = { ArrowDown: at + 1, ArrowUp: at < 0 ? n - 1 : at - 1, Home: 0, End: n - 1 }[ev.key];
      if (to === undefined || !n) return;
      ev.preventDefault();
      items[(to + n) % n].focus();
    });
  }
  menuKeys($('menupop'));

  // `build` gets the four ways to fill the menu: head, item, sep and sub. `opener` is what
  // the menu is about when the focus is elsewhere (a message pressed with the pointer): Esc
  // gives it the focus. `pos` is where it opens (see fitInWindow), else under the focus.
  // Returns the menu.
  function openMenu(pos, build, opener) {
    closeRowMenu();
    menuFrom = focusNote(opener || document.activeElement);
    let at = pos;
    if (!at) {
      const f = opener || document.activeElement;
      const r = f && f.getBoundingClientRect ? f.getBoundingClientRect() : { left: 0, bottom: 0 };
      at = { x: r.left + 24, y: r.bottom - 8 };
    }
    const menu = el('div', 'rowmenu');
    menu.setAttribute('role', 'menu');
    // A press on a spot of the menu that takes no focus (its heading, a line) leaves the
    // focus in the menu, as a layer's does: not on the body.
    menu.tabIndex = -1;
    const filler = (holder) => ({
      head(text) { holder.append(el('div', 'mh', text)); },
      item(label, action, cls) {
        const b = button(label, 'mi' + (cls ? ' ' + cls : ''), (ev) => {
          ev.stopPropagation();
          // The focus goes back to what opened the menu before the item acts: a question
          // the item asks gives it back there, and a redraw carries it to what was acted on.
          const back = menuFrom;
          closeRowMenu();
          focusBack(back);
          action();
        });
        b.setAttribute('role', 'menuitem');
        holder.append(b);
      },
      sep() { holder.append(el('div', 'sep')); },
      sub(label, fill) {
        const toggle = button(label + ' ›', 'mi');
        toggle.setAttribute('role', 'menuitem');
        toggle.setAttribute('aria-haspopup', 'true');
        toggle.setAttribute('aria-expanded', 'false');
        const list = el('div', 'sub');
        list.hidden = true;
        toggle.addEventListener('click', (ev) => {
          ev.stopPropagation();
          const open = list.hidden;
          list.hidden = !open;
          toggle.textContent = label + (open ? ' ⌄' : ' ›');
          toggle.setAttribute('aria-expanded', String(open));
          if (open && !list.firstChild) fill(filler(list));
          fitInWindow(menu, at);
        });
        holder.append(toggle, list);
      },
    });
    build(filler(menu));
    menu.addEventListener('click', (ev) => ev.stopPropagation());
    menuKeys(menu);
    // Tab leaves a menu as Esc does, back to what opened it: the menu is the body's last
    // child, and Tab past it would leave the page.
    menu.addEventListener('keydown', (ev) => {
      if (ev.key !== 'Tab' || ev.altKey || ev.ctrlKey || ev.metaKey) return;
      ev.preventDefault();
      const back = menuFrom;
      closeRowMenu();
      focusBack(back);
    });
    document.body.append(menu);
    shownMenu = menu;
    const from = opener || document.activeElement;
    if (from instanceof Element && from.hasAttribute('aria-haspopup')) {
      menuOpener = from;
      from.setAttribute('aria-expanded', 'true');
    }
    fitInWindow(menu, at);
    const first = menu.querySelector('button');
    if (first) first.focus();
    return menu;
  }
  document.addEventListener('click', closeRowMenu);
  window.addEventListener('blur', closeRowMenu);
  window.addEventListener('resize', closeRowMenu);

  function copyText(text) {
    try {
      navigator.clipboard.writeText(text).catch(() => {});
    } catch (e) { /* no clipboard */ }
  }

  const SHORTCUTS = [
    ['Ctrl+K', 'Search messages'],
    ['Alt+N', 'New message'],
    ['Alt+↑ / Alt+↓', 'Previous or next conversation'],
    ['Ctrl+F', 'Find in this conversation'],
    ['Enter', 'Send'],
    ['Shift+Enter', 'New line'],
    ['Esc', 'Close a menu, a picture or a question; go back'],
    ['← / →', 'Previous or next picture, when one is open'],
    ['Right-click', 'The menu for what is under the pointer (the Menu key does the same on the focused row)'],
    ['?', 'This list'],
  ];

  function showShortcuts(returnTo) {
    return modal(true, undefined, (box, close) => {
      heading(box, 'Keyboard shortcuts');
      const keys = el('div', 'keys');
      for (const [k, text] of SHORTCUTS) keys.append(el('kbd', null, k), el('span', null, text));
      const row = el('div', 'row');
      const done = button('Close', 'primary', () => close());
      row.append(done);
      box.append(keys, row);
      done.focus();
    }, returnTo);
  }

  // ---- the main menu ----

  function setMenu(open) {
    $('menupop').hidden = !open;
    $('menu').setAttribute('aria-expanded', String(open));
    if (open) fitInWindow($('menupop'));
  }
  popUp(1, () => shown($('menupop')), () => {
    setMenu(false);
    $('menu').focus();
  }, (a) => a === $('menu') || $('menupop').contains(a), () => setMenu(false));

  $('menu').addEventListener('click', (ev) => {
    ev.stopPropagation();
    setMenu($('menupop').hidden);
  });
  // ↓ on the menu button opens the menu and moves into it.
  $('menu').addEventListener('keydown', (ev) => {
    if (ev.key !== 'ArrowDown' || ev.altKey || ev.ctrlKey || ev.metaKey || ev.shiftKey) return;
    ev.preventDefault();
    setMenu(true);
    $('menupop').querySelector('[role="menuitem"]').focus();
  });
  document.addEventListener('click', (ev) => {
    if (!$('menupop').hidden && !$('menupop').contains(ev.target)) setMenu(false);
  });
  $('menupop').addEventListener('click', (ev) => {
    const entry = ev.target.closest('[data-go]');
    if (!entry) return;
    setMenu(false);
    // As in every menu, the focus goes back to what opened it before the entry acts: a
    // question the entry asks gives it back there, and an entry that shows a view or a list
    // takes it on into what it shows.
    $('menu').focus({ preventScroll: true });
    const go = entry.dataset.go;
    if (go === 'contacts') {
      if (S.setMode) S.setMode('contacts');
    } else if (go === 'calls') {
      if (S.openCalls) S.openCalls();
    } else if (go === 'starred') {
      if (S.openStarred) S.openStarred();
    } else if (go === 'blocked' || go === 'scheduled') {
      if (S.openList) S.openList(go);
    } else if (go === 'select') {
      if (S.startSelect) S.startSelect();
    } else if (go === 'archived') {
      if (S.setMode) S.setMode('messages');
      if (S.pressChip) S.pressChip('archived');
    } else if (go === 'shortcuts') {
      showShortcuts();
    } else if (go === 'readall') {
      sure('Mark every conversation as read on your phone and here?').then((yes) => {
        if (yes) return api('/api/readall', {}).then(() => refresh());
        return undefined;
      }).catch(failSaid);
    } else {
      openSettings(go);
    }
  });

  // ---- the Overview and the back buttons ----

  // Back from a conversation, the focus goes to its row when the list is in sight; back
  // from another view, or from a conversation opened elsewhere (a contact's row), to what
  // opened it, else to the row of the conversation it was about.
  function goHome(narrowStep) {
    const chat = S.view === 'chat';
    const left = S.thread;
    const from = FOCUS.from;
    show('empty');
    S.thread = null;
    if (S.renderThreads) S.renderThreads();
    if (narrowStep && window.innerWidth <= 760) {
      // The Overview takes the window: its Back returns to what opened it.
      FOCUS.from = focusNote(document.activeElement);
      $('app').classList.add('show-main');
    }
    let row = left === null ? null : document.querySelector('#threads .t[data-id="' + Number(left) + '"]');
    if (row && row.tabIndex !== 0) row = null;
    if (chat && focusFirst(row)) return;
    if (focusLost()) focusFirst(noted(from), row, landing());
  }

  // Back from the messages matching a search shows the Overview only.
  function backFromSearch() {
    const from = FOCUS.from;
    show('empty');
    keepFocus(noted(from));
  }

  $('logo').addEventListener('click', () => goHome(true));
  $('logo').addEventListener('keydown', (ev) => {
    if (ev.key === 'Enter' || ev.key === ' ') {
      ev.preventDefault();
      goHome(true);
    }
  });
  $('logoword').addEventListener('click', () => goHome(true));
  $('backhome').addEventListener('click', () => {
    callOffOpens();
    $('app').classList.remove('show-main');
    keepFocus(noted(FOCUS.from));
  });
  for (const id of ['back', 'back2', 'back3', 'back4', 'back5', 'back6']) $(id).addEventListener('click', () => goHome(false));
  $('back7').addEventListener('click', backFromSearch);

  // ---- keyboard, anywhere on the page ----

  function typingIn(t) {
    return !!t && (t.isContentEditable || /^(INPUT|TEXTAREA|SELECT)$/.test(t.tagName));
  }

  function stepThread(dir) {
    const rows = S.threads || [];
    if (!rows.length || !S.openThread) return;
    const at = rows.findIndex((r) => r.thread_id === S.thread);
    let next;
    if (at < 0) next = 0;
    else next = Math.max(0, Math.min(rows.length - 1, at + dir));
    if (at < 0 || next !== at) S.openThread(rows[next].thread_id);
  }

  // Esc closes the innermost open thing only (a menu, a pop-up, a panel or strip of a
  // text box, the switcher, the find bar: see popUp); with nothing open, outside the
  // Overview it goes back to it.
  FOCUS.escape = () => {
    if (S.view === 'empty') return false;
    goHome(false);
    return true;
  };

  document.addEventListener('keydown', (ev) => {
    // A layer keeps the keys to itself: nothing behind it acts.
    if (gone || topLayer()) return;
    const ctrl = ev.ctrlKey || ev.metaKey;
    if (ev.key === '?' && !ctrl && !ev.altKey && !typingIn(ev.target)) {
      ev.preventDefault();
      showShortcuts();
    } else if (ctrl && (ev.key === 'k' || ev.key === 'K')) {
      ev.preventDefault();
      $('search').focus();
      $('search').select();
    } else if (ev.altKey && (ev.key === 'n' || ev.key === 'N' || ev.code === 'KeyN')) {
      ev.preventDefault();
      if (S.openNew) S.openNew();
      else {
        show('compose-new');
        $('to').focus();
      }
    } else if (ev.altKey && (ev.key === 'ArrowDown' || ev.key === 'ArrowUp') && S.loaded) {
      ev.preventDefault();
      stepThread(ev.key === 'ArrowDown' ? 1 : -1);
    }
  });

  // ---- shared formatting helpers ----

  const DAY = 86400000;

  function dayStart(ms) {
    const d = new Date(ms);
    d.setHours(0, 0, 0, 0);
    return d.getTime();
  }

  function daysAgo(ms) { return Math.round((dayStart(Date.now()) - dayStart(ms)) / DAY); }

  function two(n) { return (n < 10 ? '0' : '') + n; }

  // Formatters made once: a list of thousands of rows formats as many times.
  const WHEN = {
    time: new Intl.DateTimeFormat([], { hour: 'numeric', minute: '2-digit' }),
    weekday: new Intl.DateTimeFormat([], { weekday: 'short' }),
    date: new Intl.DateTimeFormat([], { day: 'numeric', month: 'short' }),
    year: new Intl.DateTimeFormat([], { day: 'numeric', month: 'short', year: 'numeric' }),
  };

  function when(ts) {
    const d = new Date(ts);
    const days = daysAgo(ts);
    if (days === 0) return WHEN.time.format(d);
    if (days > 0 && days <= 6) return WHEN.weekday.format(d);
    return (d.getFullYear() !== new Date().getFullYear() ? WHEN.year : WHEN.date).format(d);
  }

  function since(ms) {
    const d = new Date(ms);
    const time = two(d.getHours()) + ':' + two(d.getMinutes());
    const days = daysAgo(ms);
    if (days === 0) return 'today ' + time;
    if (days === 1) return 'yesterday ' + time;
    const o = d.getFullYear() === new Date().getFullYear()
      ? { weekday: 'short', day: 'numeric', month: 'short' }
      : { day: 'numeric', month: 'short', year: 'numeric' };
    return d.toLocaleDateString([], o) + ' ' + time;
  }

  function ago(ms) {
    const min = Math.round(ms / 60000);
    if (min < 1) return 'a moment ago';
    if (min < 60) return min + ' min ago';
    if (min < 1440) return Math.round(min / 60) + ' h ago';
    const days = Math.round(min / 1440);
    return days === 1 ? '1 day ago' : days + ' days ago';
  }

  function span(ms) {
    const min = Math.max(0, Math.round(ms / 60000));
    if (min === 0) return 'under a minute';
    if (min < 60) return min + ' min';
    return Math.floor(min / 60) + ' h ' + (min % 60) + ' min';
  }

  // A version as the page shows it: the zero pieces after the second left off (1.14.0 shows
  // as 1.14), the rest kept (1.14.1, 1.14.0.1, 1.14.0-beta), so that different versions never
  // look the same.
  function shortVer(v) {
    const parts = String(v).split('.');
    while (parts.length > 2 && parts[parts.length - 1] === '0') parts.pop();
    return parts.join('.');
  }

  // A version text as numbers, read as the daemon reads one: trimmed, leading "v"s dropped,
  // split at "." and "-", each part's leading digits (none: 0); "1.N" with N of 100 or more
  // is 1, N / 10, N % 10.
  function versionParts(v) {
    const parts = String(v).trim().replace(/^v+/, '').split(/[.-]/).map((p) => {
      const digits = /^\d+/.exec(p);
      return digits ? Number(digits[0]) : 0;
    });
    if (parts.length === 2 && parts[0] === 1 && parts[1] >= 100) return [1, Math.floor(parts[1] / 10), parts[1] % 10];
    return parts;
  }

  // Below 0 when version a is older than b, 0 when they are the same, above 0 when a is
  // newer: compared part by part as numbers, a missing part counting as 0.
  function compareVersions(a, b) {
    const x = versionParts(a);
    const y = versionParts(b);
    for (let i = 0; i < Math.max(x.length, y.length); i++) {
      const d = (x[i] || 0) - (y[i] || 0);
      if (d !== 0) return d < 0 ? -1 : 1;
    }
    return 0;
  }

  function fmtBytes(n) {
    if (n >= 1e9) return (n / 1e9).toFixed(1) + ' GB';
    if (n >= 1e6) return Math.round(n / 1e6) + ' MB';
    if (n >= 1e3) return Math.round(n / 1e3) + ' KB';
    return n + ' B';
  }

  function fmtDur(s) {
    const secs = Math.round(s);
    if (secs >= 60) return Math.floor(secs / 60) + ' min ' + (secs % 60) + ' s';
    return secs + ' s';
  }

  const LETTER = /^[A-Za-z\u00C0-\u024F]/;

  function avatar(title, size) {
    const text = String(title || '').trim();
    const initials = text.split(/\s+/).filter((w) => LETTER.test(w)).slice(0, 2).map((w) => w[0].toUpperCase()).join('');
    let h = 0;
    for (let i = 0; i < text.length; i++) h = (Math.imul(h, 31) + text.charCodeAt(i)) >>> 0;
    const a = el('span', 'av', initials || '#');
    // The letters repeat the name beside them: a screen reader reads the name alone.
    a.setAttribute('aria-hidden', 'true');
    // 34% light: white letters stay at 4.5:1 on every hue (olive is the lightest).
    a.style.background = 'hsl(' + (h % 360) + ', 38%, 34%)';
    a.style.width = a.style.height = a.style.lineHeight = size + 'px';
    a.style.fontSize = Math.round(size * 0.4) + 'px';
    return a;
  }

  function digitsKey(n) { return String(n).replace(/\D/g, '').slice(-9); }

  function plainNum(n) { return String(n).replace(/[^\d+]/g, ''); }
