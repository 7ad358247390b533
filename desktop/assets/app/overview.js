// The Overview: the page's home, a dashboard of tiles that says what this computer can
// see, one subject per tile: Updates (with the version log and the phone-app update), the
// Phone (with the team space, Find my phone, the connection table and the device chips),
// the data and the backups; and the update bar shown elsewhere, with the installer.
//
// Every tile is built off-screen from the state and the caches below, and put on the page
// by changing only what differs (`morph`): a refresh that changes nothing touches no node,
// and one that does keeps the tiles, the focus, an open panel and a half-typed text. So
// the tiles' controls carry their action by name (`data-act`) and one handler per kind
// of event serves them all. The phone's snapshots are its own JSON: a member of the wrong
// type counts as absent and an item that is not an object is skipped.

  const OV = {
    log: null, logAsked: false,           // the version log, read once
    stats: null, statsAt: 0, statsBusy: false,
    backups: null, auto: null, backupsAt: 0, backupsBusy: false,
    backupsStale: false,  // the load in flight was asked before a change: its answer is dropped
    backupsHeld: 0,       // changes of the backup settings still on their way
    dir: '', pass: '', restore: '', backupMsg: '', backupBad: false,
    team: null, teamText: '', teamCh: '', teamDraft: '', teamMsg: '',
    teamRefused: null,  // {ch, reason} of a post the phone refused, while its text is in the box
    findOpen: false, find: null, findMsg: '',
    statsOpen: true, detailsOpen: false,
    busy: 0,          // tile buttons waiting for the answer of the request they started
    drawn: null,      // the markup last drawn
    first: null,      // the tiles of the first drawing by key, and their place in it
    settled: false,   // the first drawing's entrance is over
    checkNote: '', askNote: '',
    checkAt: 0,       // the check (its update_checked_ms) that checkNote answers
    askOwed: false,   // an update check to ask for once the page is open
    install: null,    // {version, running, cut, note, bad, timer}
  };

  const APP_NAMES = ['messaging', 'contacts', 'caller', 'plus'];
  const FIND_LOCAL_MS = 12000;
  const FIND_MAILBOX_MS = 45000;

  // ---- reading the phone's JSON without trusting it ----

  const jsText = (v) => (typeof v === 'string' ? v : '');
  const jsNum = (v) => (typeof v === 'number' && Number.isFinite(v) ? v : null);
  const jsObj = (v) => (v !== null && typeof v === 'object' && !Array.isArray(v) ? v : null);
  const jsObjects = (v) => (Array.isArray(v) ? v.filter((x) => jsObj(x)) : []);

  // ---- drawing without replacing ----

  function sameNode(a, b) {
    if (a.nodeType !== b.nodeType) return false;
    if (a.nodeType !== 1) return true;
    return a.tagName === b.tagName && a.getAttribute('data-key') === b.getAttribute('data-key');
  }

  // Makes the element `cur` look like `want` (same tag), keeping every node that can stay.
  // A field keeps what is typed in it; a checkbox and a selector not in use take the
  // built value.
  function morph(cur, want) {
    for (const a of Array.from(cur.attributes)) if (!want.hasAttribute(a.name)) cur.removeAttribute(a.name);
    for (const a of Array.from(want.attributes)) {
      if (a.name === 'style') {
        if (cur.style.cssText !== want.style.cssText) cur.style.cssText = want.style.cssText;
      } else if (cur.getAttribute(a.name) !== a.value) {
        cur.setAttribute(a.name, a.value);
      }
    }
    // Read before the children: an option moved across leaves `want` without its choice.
    const value = cur.tagName === 'SELECT' ? want.value : null;
    morphChildren(cur, Array.from(want.childNodes));
    if (value !== null && cur !== document.activeElement && cur.value !== value) cur.value = value;
    if (cur.tagName === 'INPUT' && cur.type === 'checkbox' && cur.checked !== want.checked) cur.checked = want.checked;
  }

  // The same node as `w` further on, for morphChildren: the same tag, key and classes.
  function twin(a, w) {
    return a.nodeType === 1 && w.nodeType === 1 && sameNode(a, w) && a.className === w.className;
  }

  // Makes box's children look like `wanted`, keeping every node that can stay. A node the
  // new drawing no longer has goes alone: the nodes after it stay (a panel that closes in the
  // middle of a tile leaves the controls after it be, and a press on one of them goes on).
  function morphChildren(box, wanted) {
    let c = box.firstChild;
    for (const w of wanted) {
      if (c && !sameNode(c, w)) {
        let k = c.nextSibling;
        while (k && !twin(k, w)) k = k.nextSibling;
        while (k && c !== k) {
          const gone = c;
          c = c.nextSibling;
          box.removeChild(gone);
        }
      }
      if (c && sameNode(c, w)) {
        if (c.nodeType === 1) morph(c, w);
        else if (c.nodeValue !== w.nodeValue) c.nodeValue = w.nodeValue;
        c = c.nextSibling;
      } else {
        box.insertBefore(w, c);
      }
    }
    while (c) {
      const next = c.nextSibling;
      box.removeChild(c);
      c = next;
    }
  }

  // ---- small builders ----

  const DOT_NAMES = { ok: 'fine', warn: 'needs a look', bad: 'not working', wait: 'working on it' };

  function homeTile(key, dot, label, value, line) {
    const t = el('div', 'chk');
    t.dataset.key = key;
    if (dot !== null) {
      const d = el('span', 'dot' + (dot ? ' ' + dot : ''));
      d.setAttribute('role', 'img');
      d.setAttribute('aria-label', DOT_NAMES[dot] || 'status');
      t.append(d);
    }
    t.append(el('div', 'lbl', label));
    if (value) t.append(el('div', 'val', value));
    if (line) t.append(el('div', 'line', line));
    return t;
  }

  function actButton(label, act, cls, arg) {
    const b = button(label, cls || null);
    b.dataset.act = act;
    if (arg !== undefined) b.dataset.arg = String(arg);
    return b;
  }

  function kvTable(rows) {
    const t = el('table', 'kv');
    for (const [k, v] of rows) {
      const tr = el('tr');
      tr.append(el('th', null, k), el('td', null, v));
      t.append(tr);
    }
    return t;
  }

  function heardAgo(ms) {
    if (ms < 60000) return 'just now';
    if (ms < 3600000) return Math.floor(ms / 60000) + ' min ago';
    return Math.floor(ms / 3600000) + ' h ago';
  }

  // The phone's apps that the page looks at: {name, version, build (or null)}.
  function phoneApps(cur) {
    const out = [];
    for (const piece of jsText(cur && cur.apps).split(',')) {
      const at = piece.indexOf('=');
      if (at < 0) continue;
      const name = piece.slice(0, at).trim();
      const value = piece.slice(at + 1).trim();
      if (!APP_NAMES.includes(name) || !value) continue;
      const plus = value.indexOf('+');
      const build = plus >= 0 && /^\d+$/.test(value.slice(plus + 1)) ? Number(value.slice(plus + 1)) : null;
      out.push({ name, version: plus >= 0 ? value.slice(0, plus) : value, build });
    }
    return out;
  }

  // Behind this program: by build number when both have one, else by version.
  function appsBehind(apps, st) {
    return apps.some((a) => (a.build !== null && typeof st.build === 'number'
      ? a.build < st.build : compareVersions(a.version, st.version) < 0));
  }

  const connected = (cur) => !!cur && (cur.state === 'live' || cur.state === 'syncing');
  // Not known to be off this network: connected, or seen on it.
  const reachable = (cur) => connected(cur) || !!(cur && cur.on_lan);

  // ---- the Overview ----


  function renderHome() {
    if (gone) return;
    if (pageOpen()) {
      loadLog();
      if (OV.askOwed) askUpdate();
    }
    if (OV.busy > 0) return;
    paintHome(false);
  }

  // Draws the tiles; `force` draws even when the markup is the one last drawn (after a
  // button changed itself while it was busy).
  function paintHome(force) {
    if (gone) return;
    const tiles = buildHome();
    const holder = el('div');
    holder.append(...tiles);
    const html = holder.innerHTML;
    const box = $('checks');
    if (force || html !== OV.drawn || box.childNodes.length !== tiles.length) {
      OV.drawn = html;
      const had = box.contains(document.activeElement);
      morphChildren(box, Array.from(holder.childNodes));
      // A control gone with the change leaves the focus to the Overview.
      if (had) keepFocus();
    }
    if (!pageOpen() || S.down) return;
    if (curPhone(S.state)) {
      loadStats(false);
      loadTeam(false);
      if (OV.findOpen) loadFind(false);
    }
    loadBackups(false);
  }

  function buildHome() {
    const st = S.state;
    let tiles;
    if (!pageOpen()) {
      tiles = [homeTile('wait', 'wait', 'Velmo Plus', 'Starting up…')];
    } else {
      const cur = curPhone(st);
      tiles = [updatesTile(st, cur)];
      if (!cur) {
        tiles.push(homeTile('nophone', 'bad', 'Phone', 'Not linked',
          'No phone is linked yet. Open the menu, choose Phones, and scan the code with Velmo Plus on your phone.'));
      } else {
        tiles.push(phoneTile(st, cur), dataTile(), backupTile());
      }
    }
    // The tiles of the first drawing (with a state) rise in one after the other; once
    // they are in place every tile is still, also when the Overview is shown again (an
    // element shown again would run its animation again).
    if (pageOpen() && !OV.first) {
      OV.first = {};
      tiles.forEach((t, i) => { OV.first[t.dataset.key] = i; });
      setTimeout(() => {
        OV.settled = true;
        if (!OV.busy) paintHome(true);
      }, 1000);
    }
    if (S.down && pageOpen()) tiles.forEach(unheard);
    for (const t of tiles) {
      const at = OV.first && Object.prototype.hasOwnProperty.call(OV.first, t.dataset.key) ? OV.first[t.dataset.key] : -1;
      if (OV.settled || (OV.first && at < 0)) t.classList.add('still');
      else if (at > 0) t.classList.add('d' + Math.min(at, 3));
    }
    return tiles;
  }

  // While the daemon does not answer, what a tile says is not current and none of its
  // controls can act: the tile is greyed, its dot says so and its controls are disabled
  // (drawn again as they were once the daemon answers).
  function unheard(t) {
    t.classList.add('off');
    t.setAttribute('aria-disabled', 'true');
    for (const d of t.querySelectorAll('.dot')) {
      d.className = 'dot';
      d.setAttribute('aria-label', 'not known while Velmo Plus does not answer');
    }
    for (const c of t.querySelectorAll('button, input, select, textarea')) c.disabled = true;
  }

  // ---- Updates ----

  // Why the last check failed, as the page says it: the update server not reached, or the
  // daemon's own words (what it published was refused, or there is nowhere to look).
  function checkFailure(outcome) {
    const why = jsText(outcome).replace(/^error: /, '');
    return !why || why.startsWith('could not reach ') ? 'could not reach the update server' : why;
  }

  function updatesTile(st, cur) {
    const lan = Array.isArray(st.lan) ? st.lan : [];
    const offNet = lan.length === 0;
    const apps = phoneApps(cur);
    const behind = apps.length > 0 && appsBehind(apps, st);
    const update = jsText(st.update);
    const published = jsText(st.update_published) || update;
    const inst = OV.install;
    const dot = offNet ? 'bad' : update || behind ? 'warn' : 'ok';
    let value;
    if (inst && inst.running) value = 'Installing ' + shortVer(inst.version);
    else if (update) value = 'Published: ' + shortVer(update) + ' · update available';
    else if (behind) value = 'Phone apps are behind';
    else value = published ? 'Published latest: ' + shortVer(published) : 'Published latest: not checked yet';
    let line;
    if (inst && inst.running) {
      line = 'This page reloads when it is done.';
    } else {
      line = 'Installed on this computer: ' + shortVer(st.version);
      if (apps.length) line += ' · on the phone: ' + Array.from(new Set(apps.map((a) => shortVer(a.version)))).join(', ');
      const refused = jsText(st.update_outcome).startsWith('error')
        && checkFailure(st.update_outcome) !== 'could not reach the update server';
      if (!update && published && !behind && !refused) line += ' · up to date';
      if (offNet) line += ' Not on a network.';
    }
    const t = homeTile('upd', dot, 'Updates', value, line);

    const acts = el('div', 'acts');
    const askable = apps.length > 0 && reachable(cur) && behind;
    // What the last press of "Check for updates" found, until a later check says otherwise.
    const said = OV.checkAt === st.update_checked_ms ? OV.checkNote : '';
    if (update) {
      const running = !!(inst && inst.running);
      const b = actButton(running ? 'Restarting…' : inst && inst.bad ? 'Try again' : 'Update to ' + shortVer(update), 'install', 'primary');
      b.disabled = running;
      acts.append(b);
      // The check that found it still says so.
      if (said && !running) acts.append(el('span', 'note', said));
    } else if (!askable) {
      const checked = typeof st.update_checked_ms === 'number' && st.update_checked_ms > 0 ? st.update_checked_ms : 0;
      let note = said;
      if (!note) {
        note = checked ? ' Checked ' + span(Date.now() - checked) + ' ago' : ' Not checked yet';
        if (checked && jsText(st.update_outcome).startsWith('error')) note += ' (' + checkFailure(st.update_outcome) + ')';
      }
      acts.append(actButton('Check for updates', 'check'), el('span', 'note', note));
    }
    if (acts.childNodes.length) t.append(acts);
    if (inst && inst.note) {
      const status = el('p', inst.bad ? 'err' : 'note', inst.note);
      status.setAttribute('role', 'status');
      t.append(status);
    }
    if (OV.log && OV.log.length) {
      t.append(el('h3', 'sub', 'What changed in each version'));
      const log = el('div', 'vlog');
      log.tabIndex = 0;
      log.setAttribute('role', 'region');
      log.setAttribute('aria-label', 'What changed in each version');
      for (const r of jsObjects(OV.log)) {
        log.append(el('b', 'ver', shortVer(jsText(r.version))));
        for (const g of jsObjects(r.groups)) {
          if (jsText(g.app)) log.append(el('div', 'fine', jsText(g.app)));
          const ul = el('ul');
          for (const n of Array.isArray(g.notes) ? g.notes : []) if (typeof n === 'string') ul.append(el('li', null, n));
          log.append(ul);
        }
      }
      t.append(log);
    }
    if (offNet) t.append(el('p', 'hint', 'Connect this computer to the same Wi-Fi or cable network as your phone.'));
    if (askable && !update) {
      const row = el('div', 'acts');
      const note = el('span', 'note');
      note.append(...told(OV.askNote));
      row.append(actButton('Ask the phone to update', 'askphone'), note);
      t.append(row);
    }
    return t;
  }

  // The answer is the first check made after the press: one the daemon made by itself
  // just before (the page's state not yet read again) does not count. The state gives
  // the time a check began; its outcome is in once the daemon has moved the change
  // counter after it, or the outcome differs, or two more reads have passed.
  function checkUpdates(b) {
    const before = S.state ? S.state.update_checked_ms : 0;
    const outcome = S.state ? jsText(S.state.update_outcome) : '';
    const pressed = Date.now();
    let began = null;  // {v, reads} when the new check was first seen
    OV.busy += 1;
    hold(b, true);
    b.textContent = 'Checking…';
    const done = (note, at) => {
      OV.checkNote = note;
      OV.checkAt = at;
      OV.busy -= 1;
      paintHome(true);
    };
    api('/api/update/check', { force: true }).catch(() => {}).then(() => {
      let reads = 0;
      const next = () => wait(1500).then(() => api('/api/state')).then((st) => {
        reads += 1;
        const fresh = st.update_checked_ms !== before && st.update_checked_ms >= pressed;
        if (fresh && !began) began = { v: st.v, reads };
        if (fresh && (st.v !== began.v || jsText(st.update_outcome) !== outcome || reads - began.reads >= 2)) {
          const at = st.update_checked_ms;
          if (jsText(st.update_outcome).startsWith('error')) {
            const why = checkFailure(st.update_outcome);
            return done(' ' + why.charAt(0).toUpperCase() + why.slice(1) + '.', at);
          }
          if (jsText(st.update)) return done(' Version ' + shortVer(st.update) + ' is available.', at);
          return done(' You have the newest version.', at);
        }
        if (reads >= 13) return done(' No answer from the update server yet. Try again in a minute.', before);
        return next();
      }, () => {
        reads += 1;
        if (reads >= 13) return done(OV.checkNote, OV.checkAt);
        return next();
      });
      return next();
    });
  }

  function askPhoneUpdate(b) {
    OV.busy += 1;
    hold(b, true);
    b.textContent = 'Asking your phone…';
    const say = (text) => {
      OV.askNote = text;
      const note = b.nextElementSibling;
      if (note) note.replaceChildren(...told(text));
    };
    const done = (text) => {
      say(text);
      OV.busy -= 1;
      paintHome(true);
    };
    say('');
    api('/api/phone/update', {}).then(() => {
      let reads = 0;
      const look = () => api('/api/acts').then((r) => {
        reads += 1;
        const act = jsObjects(r.acts).find((a) => a.kind === 'phone.update');
        if (act && act.state === 'accepted') {
          return done('Your phone has the update ready. Pick it up and tap Update on its screen or in its notification; the computer cannot approve it for you.');
        }
        if (act && act.state === 'rejected') return done(['Your phone said: ', { said: jsText(act.reason) || 'no' }]);
        if (reads >= 40) return done('Waiting for your phone. It will start when it connects.');
        return wait(1500).then(look);
      }, () => {
        reads += 1;
        if (reads >= 40) return done('Waiting for your phone. It will start when it connects.');
        return wait(1500).then(look);
      });
      return look();
    }, (e) => {
      fail(e);
      done(e.message);
    });
  }

  // The installer. An answer with an error is the daemon's sentence, shown at once; only
  // a request that got no answer was cut off by the restart, and then the page waits.
  function installUpdate() {
    const st = S.state;
    const version = st && jsText(st.update);
    if (!version || (OV.install && OV.install.running)) return;
    if (OV.install && OV.install.timer) clearTimeout(OV.install.timer);
    const inst = { version, running: true, cut: false, bad: false, timer: null,
      note: 'Installing. Velmo restarts by itself and this page reloads.' };
    OV.install = inst;
    S.updating = true;
    const stop = (text) => {
      if (OV.install !== inst || !inst.running) return;
      clearTimeout(inst.timer);
      inst.running = false;
      inst.bad = true;
      inst.note = text;
      S.updating = false;
      paintHome(true);
      renderUpdate();
    };
    paintHome(true);
    renderUpdate();
    if (Array.isArray(st.phones) && st.phones.length) api('/api/phone/update', {}).catch(() => {});
    api('/api/update', {}).then((r) => {
      if (r && r.ok === false && typeof r.run === 'string') stop('Run this with administrator rights: ' + r.run);
    }, (e) => {
      if (e.status === undefined) {
        inst.cut = true;
        return;
      }
      if (e.status === 401 || e.status === 423 || e.message === 'mfa') fail(e);
      stop('Could not update: ' + e.message);
    });
    inst.timer = setTimeout(() => {
      if (S.state && S.state.version !== S.bootVersion) return;
      stop(inst.cut ? 'Velmo did not come back with the new version. Press Try again.'
        : 'The update did not finish. Press Try again; if it keeps failing, run the install command from the download page again (it keeps your messages).');
    }, 180000);
  }

  // The update bar, outside the Overview only (the Overview has its own button).
  function drawUpdateBar() {
    if (gone) return;
    const bar = $('updatebar');
    const st = S.state;
    const inst = OV.install;
    const update = st && jsText(st.update);
    if (!st || S.view === 'empty' || (!update && !(inst && (inst.running || inst.bad)))) {
      bar.hidden = true;
      bar.dataset.key = '';
      return;
    }
    let text;
    let label = '';
    if (inst && inst.running) {
      text = 'Installing version ' + shortVer(inst.version) + '… Velmo restarts by itself.';
    } else if (inst && inst.bad) {
      text = inst.note + ' ';
      label = 'Try again';
    } else {
      text = 'Version ' + shortVer(update) + ' is available (you have ' + shortVer(st.version) + '). ';
      label = 'Update now';
    }
    bar.hidden = false;
    const key = text + '\u0001' + label;
    if (bar.dataset.key === key) return;
    bar.dataset.key = key;
    const nodes = [text];
    if (label) nodes.push(button(label, 'link', () => installUpdate()));
    bar.replaceChildren(...nodes);
  }

  // After every refresh: the bar, and on the Overview the counts that follow the list.
  function renderUpdate() {
    drawUpdateBar();
    if (S.view === 'empty') renderHome();
  }

  // Behind a cover the route is refused: the ask waits for the page to open.
  function askUpdate() {
    if (!pageOpen()) {
      OV.askOwed = true;
      return;
    }
    OV.askOwed = false;
    api('/api/update/check', { force: false }).catch(() => {});
  }
  document.addEventListener('visibilitychange', () => {
    if (document.visibilityState === 'visible' && !gone && S.state) askUpdate();
  });

  function loadLog() {
    if (OV.log || OV.logAsked) return;
    OV.logAsked = true;
    api('/api/whatsnew').then((r) => {
      OV.log = Array.isArray(r.releases) ? r.releases : [];
      renderHome();
    }, (e) => {
      OV.logAsked = false;
      fail(e);
    });
  }

  // ---- the Phone ----

  function phoneTile(st, cur) {
    const now = Date.now();
    const on = connected(cur);
    const lan = Array.isArray(st.lan) ? st.lan.map(String) : [];
    const offNet = lan.length === 0;
    const lastSession = jsNum(cur.last_session_ms) || 0;
    const recent = lastSession > 0 && now - lastSession < 180000;
    let dot;
    if (cur.state === 'live') dot = 'ok';
    else if (cur.state === 'syncing') dot = 'wait';
    else dot = recent ? 'warn' : 'bad';
    const t = el('div', 'chk phonetile');
    t.dataset.key = 'phone';

    const team = teamCard();
    if (team) t.append(team);
    // The phone's own part: its dot, Find my phone and the panel sit at its top right.
    const body = el('div', 'pbody');
    t.append(body);
    const d = el('span', 'dot ' + dot);
    d.setAttribute('role', 'img');
    d.setAttribute('aria-label', DOT_NAMES[dot]);
    body.append(d, el('div', 'lbl', 'Phone'));

    const phones = Array.isArray(st.phones) ? st.phones : [];
    if (phones.length > 1) {
      const row = el('div', 'row pchips');
      row.setAttribute('role', 'group');
      row.setAttribute('aria-label', 'Which phone');
      for (const p of phones) {
        const b = actButton(p.name, 'phone', 'chip', p.id);
        b.setAttribute('aria-pressed', String(p.id === cur.id));
        row.append(b);
      }
      body.append(row);
    }
    body.append(el('div', 'val', cur.name));
    if (cur.state === 'syncing' && !S.down) body.append(el('div', 'line', 'Copying your messages'));

    // Find my phone, at the top right.
    const fb = actButton('Find my phone ▾', 'find', 'findbtn');
    fb.setAttribute('aria-expanded', String(OV.findOpen && !S.down));
    fb.setAttribute('aria-controls', 'findpanel');
    body.append(fb);
    // While this computer's program does not answer, what the phone does is not known
    // here: the tile shows the phone's name and says so, and nothing of its last state.
    if (S.down) {
      body.append(el('p', 'hint', "Velmo Plus on this computer is not answering, so the phone's state is not known."));
      return t;
    }
    if (OV.findOpen) body.append(findCard(cur));

    const lastSeen = jsNum(cur.last_seen) || 0;
    const seenAt = lastSeen || lastSession;
    const pathLabel = jsText(cur.path_label);
    const rows = [['State', on ? 'Connected' : 'Disconnected'],
      ['Since', on ? since(jsNum(cur.since_ms) || now) : seenAt ? since(seenAt) : 'not yet']];
    // The last session is known only since this program started; the time the phone was
    // last heard is stored, and it was connected then.
    let lastLink = 'not yet';
    if (lastSession) lastLink = since(lastSession) + (pathLabel ? ' over ' + pathLabel : '');
    else if (lastSeen) lastLink = since(lastSeen);
    if (!on) rows.push(['Last connected', lastLink]);
    let network;
    if (offNet) network = 'this computer is not on a network';
    else if (cur.on_lan || on) network = 'on this network';
    else if (cur.away) network = 'away, through the Velmo mailbox';
    else network = 'not seen on this network';
    rows.push(['Network', network], ['Last heard', lastSeen ? ago(now - lastSeen) : 'not since this program started']);
    body.append(kvTable(rows));

    if (!on) {
      let hint;
      if (offNet) hint = 'Connect this computer to the same Wi-Fi or cable network as the phone.';
      else if (cur.on_lan) {
        const port = lan[0].slice(lan[0].lastIndexOf(':') + 1);
        hint = 'Open Velmo Messages on the phone once, and check its battery settings let it run in the background. If it stays like this, allow port ' + port + " in this computer's firewall (run: velmod doctor).";
      } else if (cur.away) hint = 'Away from this network. You can still ring it, find it or test the connection below, through the Velmo mailbox.';
      else if (recent) hint = 'It dropped a moment ago and will reconnect on its own.';
      else hint = 'Check the phone is awake, on the same Wi-Fi as this computer (' + lan[0].slice(0, lan[0].lastIndexOf(':')) + '), and not in Airplane mode.';
      body.append(el('p', 'hint', hint));
    }

    // Device chips.
    const chips = el('div', 'row dchips');
    const chip = (text, color, tip) => {
      const c = el('span', 'dchip ' + color, text);
      c.title = tip;
      return c;
    };
    const word = cur.state === 'live' ? ' · connected' : cur.state === 'syncing' ? ' · copying' : ' · offline';
    chips.append(chip(cur.name + word, cur.state === 'live' ? 'g' : cur.state === 'syncing' ? 'a' : 'r',
      on ? (pathLabel ? 'over ' + pathLabel : 'connected') : 'not connected now'));
    chips.append(chip('This computer · ' + (offNet ? 'no network' : 'on a network'), offNet ? 'r' : 'g', lan.join(', ') || 'no addresses'));
    let box;
    if (!cur.away) box = ['Mailbox · off', 'n'];
    else if (!on && !cur.on_lan) box = ['Mailbox · carrying messages', 'a'];
    else box = ['Mailbox · ready', 'g'];
    chips.append(chip(box[0], box[1], 'The Velmo mailbox reaches the phone when it is away from this network'));
    body.append(chips);

    const unread = jsNum(st.unread) || 0;
    let line;
    if (cur.state === 'syncing' && jsNum(cur.total) > 0) {
      const done = Math.min(cur.total, (jsNum(cur.base) || 0) + (jsNum(cur.synced) || 0));
      line = fmtN(Math.floor(done * 100 / cur.total)) + '% copied · ' + (unread > 0 ? fmtN(unread) + ' unread' : 'newest first');
    } else {
      const loaded = (S.threads || []).length;
      line = (unread > 0 ? fmtN(unread) + ' unread' : 'All read') + ' · ' + (S.moreThreads
        ? fmtN(loaded) + '+ conversations loaded' : counted(loaded, 'conversation', 'conversations') + ' loaded');
    }
    body.append(el('div', 'line', line));

    const fold = el('details', 'fold');
    fold.dataset.fold = 'details';
    if (OV.detailsOpen) fold.open = true;
    fold.append(el('summary', null, 'Connection details'));
    // A phone heard before this program started was seen, over a path not known here.
    let by = lastSeen ? 'not known' : 'not yet';
    if (pathLabel) by = pathLabel + (jsText(cur.path_iface) ? ' (' + cur.path_iface + ')' : '') + (on ? '' : ' · last');
    fold.append(kvTable([['This computer', lan.join(', ') || 'not on a network'],
      ['Phone', (cur.on_lan && jsText(cur.lan_ip)) || jsText(cur.last_from) ||
        (lastSeen ? 'not known' : 'not seen yet')],
      ['Connected by', by], ['Reaches', 'local network only']]));
    body.append(fold);
    return t;
  }

  function choosePhone(id) {
    S.phoneId = id;
    setPref('velmo-phone', id);
    // What was read or said for the phone chosen before is not shown for this one.
    OV.team = null;
    OV.teamText = '';
    teamReads.reset();
    OV.find = null;
    OV.findMsg = '';
    findReads.reset();
    OV.stats = null;
    OV.statsAt = 0;
    if (S.phoneChosen) S.phoneChosen();
    paintHome(false);
    refresh();
    if (S.loadContacts) S.loadContacts();
  }

  // ---- reads of the chosen phone's snapshots ----

  // Reads `path` at most every `every` ms unless forced and hands the answer to `take`. A
  // read held back by that is made when the time is up, and one asked for during a read
  // right after it (within the same pacing), so that no change is left unread; `wanted`
  // says whether such a later read is still of use. An answer read for a phone that is no
  // longer the chosen one is dropped, and the chosen one's read at once. `load` resolves
  // when the read it made, if any, has ended.
  function pacedReads(path, every, wanted, take) {
    const p = { at: 0, busy: false, again: false, later: null };
    function load(force) {
      if (p.busy) {
        p.again = true;
        return Promise.resolve();
      }
      const wait = every - (Date.now() - p.at);
      if (!force && wait > 0) {
        if (!p.later) {
          p.later = setTimeout(() => {
            p.later = null;
            if (wanted()) load(false);
          }, wait);
        }
        return Promise.resolve();
      }
      p.busy = true;
      p.again = false;
      const phone = S.phoneId;
      const done = () => {
        p.busy = false;
        if (phone !== S.phoneId) {
          if (wanted()) load(true);
          return;
        }
        p.at = Date.now();
        if (p.again && wanted()) load(false);
      };
      return api(path).then((r) => {
        if (phone === S.phoneId) take(r);
        done();
      }, (e) => {
        done();
        fail(e);
      });
    }
    // The next read is not held back (another phone was chosen).
    const reset = () => { p.at = 0; };
    return { load, reset };
  }

  // ---- Find my phone ----

  function findCard(cur) {
    const offline = cur.state === 'offline' && !cur.away;
    const p = el('div', 'findpanel');
    p.id = 'findpanel';
    p.tabIndex = -1;  // a press on its text leaves the focus in it
    p.setAttribute('role', 'region');
    p.setAttribute('aria-label', 'Find my phone');
    p.append(el('h3', 'sub', 'Find my phone'));
    p.append(el('p', 'fstate', findState(cur)));
    const a = OV.find;
    const f = a && a.known === true ? jsObj(a.find) : null;
    const loc = f && jsObj(f.loc);
    const lat = loc && jsNum(loc.lat);
    const lon = loc && jsNum(loc.lon);
    if (lat !== null && lon !== null) {
      const line = el('p', 'floc');
      let text = 'Last seen at ' + lat.toFixed(5) + ', ' + lon.toFixed(5);
      const acc = jsNum(loc.acc);
      if (acc !== null && acc >= 0) text += ' (within ' + Math.round(acc) + ' m)';
      const ts = jsNum(loc.ts);
      const now = jsNum(a.now);
      if (ts !== null && now !== null) text += ', ' + heardAgo(Math.max(0, now - ts)) + '. ';
      else text += '. ';
      const link = el('a', null, 'Open map');
      link.href = 'https://www.openstreetmap.org/?' + new URLSearchParams({ mlat: String(lat), mlon: String(lon) }) +
        '#map=17/' + encodeURIComponent(String(lat)) + '/' + encodeURIComponent(String(lon));
      link.target = '_blank';
      link.rel = 'noopener noreferrer';
      line.append(text, link, ' (opens OpenStreetMap)');
      p.append(line);
    }
    const row = el('div', 'row');
    for (const [label, op] of [['Ring it', 'ring'], ['Stop ringing', 'stop'], ['Where is it', 'locate'], ['Test connection', 'ping']]) {
      const b = actButton(label, 'find-' + op);
      b.disabled = offline;
      row.append(b);
    }
    p.append(row);
    const msg = el('p', 'fmsg');
    msg.append(...told(OV.findMsg));
    msg.setAttribute('role', 'status');
    p.append(msg);
    return p;
  }

  function findState(cur) {
    const a = OV.find;
    if (!a) return 'Asking the phone…';
    if (a.known !== true) {
      if (cur.state === 'offline' && !cur.away) return 'The phone is offline. It will answer when it is back.';
      if (cur.state === 'offline') return 'Away from this network. You can still ask it through the Velmo mailbox.';
      return 'Waiting for the phone to say where it is.';
    }
    const f = jsObj(a.find) || {};
    const parts = [];
    const net = jsText(f.net);
    if (net === 'wifi') parts.push('on Wi\u2011Fi');
    else if (net === 'mobile' || net === 'cell' || net === 'cellular') parts.push('on mobile data');
    else if (net === 'none') parts.push('no connection');
    const battery = jsNum(f.battery);
    if (battery !== null) parts.push('battery ' + Math.round(battery) + '%' + (f.charging === true ? ' (charging)' : ''));
    if (f.ringing === true) parts.push('ringing now');
    const ts = jsNum(a.ts);
    const now = jsNum(a.now);
    if (ts !== null && now !== null) parts.push('heard ' + heardAgo(Math.max(0, now - ts)));
    return parts.join(' · ');
  }

  // The phone's find answer, read at most every 2 s while the panel is open.
  const findReads = pacedReads('/api/find', 2000, () => OV.findOpen && pageOpen(), (r) => {
    const changed = JSON.stringify(r) !== JSON.stringify(OV.find);
    OV.find = r;
    if (changed) renderHome();
  });

  // Resolves the find answer as it stands once the read asked for (if one was made) ended.
  function loadFind(force) {
    return findReads.load(force).then(() => OV.find);
  }

  function toggleFind() {
    OV.findOpen = !OV.findOpen;
    paintHome(false);
    if (OV.findOpen) loadFind(true);
  }

  const findToggle = () => document.querySelector('#checks [data-act="find"]');

  // Closes the panel where it stands: nothing else of the tile is drawn again, so the press
  // that closed it by landing elsewhere goes on to what it pressed.
  function closeFind() {
    OV.findOpen = false;
    // The tile is no longer as last drawn: the next drawing compares with what stands.
    OV.drawn = null;
    const panel = $('findpanel');
    if (panel) panel.remove();
    const toggle = findToggle();
    if (toggle) toggle.setAttribute('aria-expanded', 'false');
  }

  // A click outside the open panel closes it.
  document.addEventListener('click', (ev) => {
    if (!OV.findOpen || !document.contains(ev.target)) return;
    const panel = $('findpanel');
    const toggle = findToggle();
    if ((panel && panel.contains(ev.target)) || (toggle && toggle.contains(ev.target))) return;
    if (ev.target.closest('.backdrop')) return;
    closeFind();
  });
  // Esc closes it, the focus back on its button.
  popUp(7, () => OV.findOpen && shown($('findpanel')), () => {
    closeFind();
    focusFirst(findToggle());
  }, (a) => a === findToggle() || (!!$('findpanel') && $('findpanel').contains(a)), closeFind);

  // The line under the find buttons (words as told() takes them); `phone` is the phone the
  // text is about: once another phone is chosen it is no longer said.
  function findSay(text, phone) {
    if (phone !== S.phoneId) return;
    OV.findMsg = text;
    const line = document.querySelector('#findpanel .fmsg');
    if (line) line.replaceChildren(...told(text));
  }

  // One action the phone answers: resolves {ok, reason, ms} or {timeout}, the phone's reason
  // as {said: text}; a failed read resolves {reason: "No answer."}.
  function findAction(op, working, limit, phone) {
    const body = { op };
    if (op !== 'ping') body.secs = 30;
    return api('/api/phone/find', body).then((r) => new Promise((resolve) => {
      const t0 = Date.now();
      const id = r.act;
      let over = false;
      const show = () => {
        if (over) return;
        findSay(working + ' ' + Math.floor((Date.now() - t0) / 1000) + ' s', phone);
        setTimeout(show, 500);
      };
      const end = (v) => {
        over = true;
        resolve(v);
      };
      const look = () => {
        if (Date.now() - t0 > limit) {
          end({ timeout: true });
          return;
        }
        api('/api/acts').then((a) => {
          const act = jsObjects(a.acts).find((x) => x.id === id);
          const reason = act ? jsText(act.reason) : '';
          if (act && act.state !== 'waiting') end({ ok: act.state === 'accepted', reason: reason && { said: reason }, ms: Date.now() - t0 });
          else if (Date.now() - t0 > limit) end({ timeout: true });
          else setTimeout(look, 300);
        }, (e) => {
          fail(e);
          end({ reason: 'No answer.' });
        });
      };
      show();
      look();
    }), (e) => {
      fail(e);
      return { reason: e.message };
    });
  }

  function timeoutText(limit) {
    return 'The phone did not answer in ' + Math.round(limit / 1000) + ' seconds. It may be off, out of coverage, or Velmo Messages may be stopped on it.';
  }

  function findPress(b, op) {
    const st = S.state;
    const cur = st && curPhone(st);
    if (!cur) return;
    const mailbox = cur.state === 'offline' && !!cur.away;
    const limit = mailbox ? FIND_MAILBOX_MS : FIND_LOCAL_MS;
    const phone = S.phoneId;
    OV.busy += 1;
    hold(b, true);
    const failed = (r) => (r.timeout ? timeoutText(r.timeout === true ? limit : r.timeout) : r.reason || 'No answer.');
    let run;
    if (op === 'ring') {
      run = findAction('ring', 'Ringing…', limit, phone).then((r) => (r.ok ? 'It is ringing at full volume. Unlock the phone or tap Stop to end it.' : failed(r)));
    } else if (op === 'stop') {
      run = findAction('stop', 'Stopping…', limit, phone).then((r) => (r.ok ? 'Stopped.' : failed(r)));
    } else if (op === 'locate') {
      run = findAction('locate', 'Asking where it is…', limit + 20000, phone).then((r) => {
        if (!r.ok) return r.timeout ? timeoutText(limit + 20000) : failed(r);
        findSay('The phone answered.', phone);
        const t0 = Date.now();
        const look = () => loadFind(true).then((a) => {
          const f = a && a.known === true ? jsObj(a.find) : null;
          const loc = f && jsObj(f.loc);
          const fresh = loc && jsNum(loc.lat) !== null && jsNum(loc.lon) !== null && jsNum(loc.ts) !== null &&
            jsNum(a.now) !== null && a.now - loc.ts < 120000;
          if (fresh) return 'Found it.';
          if (Date.now() - t0 >= 15000) return 'The phone answered but sent no position yet. Try again in a moment.';
          return wait(1500).then(look);
        });
        return look();
      });
    } else {
      const times = [];
      let reason = '';
      const one = (n) => findAction('ping', 'Test message ' + n + ' of 2: waiting for the phone', limit, phone).then((r) => {
        if (r.ok) times.push((r.ms / 1000).toFixed(1) + ' s');
        else if (!reason) reason = failed(r);
      });
      run = one(1).then(() => one(2)).then(() => {
        if (!times.length) return reason || 'No answer.';
        const via = mailbox ? 'the Velmo mailbox (away from home)' : jsText(cur.path_label) || 'the same network';
        const text = times.length + ' of 2 test messages answered (' + times.join(', ') + ') · via ' + via;
        if (!reason) return text + '.';
        const why = typeof reason === 'string' ? reason.replace(/\.$/, '') : { said: reason.said.replace(/\.$/, '') };
        return [text + '. ', why, '.'];
      });
    }
    run.then((text) => {
      findSay(text, phone);
      OV.busy -= 1;
      paintHome(true);
      loadFind(true);
    });
  }

  // ---- the team space ----

  // At most every 8 s unless forced, while the Overview is shown.
  const teamReads = pacedReads('/api/team', 8000, () => pageOpen() && S.view === 'empty', (r) => {
    const team = r && r.known === true ? r.team : null;
    const text = JSON.stringify(team === undefined ? null : team);
    if (text !== OV.teamText) {
      OV.teamText = text;
      OV.team = team;
      renderHome();
    }
  });

  function loadTeam(force) {
    teamReads.load(force);
  }

  // The team space drawn at the top of the Phone tile; none until the phone told of one.
  function teamCard() {
    const team = jsObj(OV.team);
    if (!team) return null;
    const t = el('div', 'team');
    t.append(el('div', 'lbl', 'Team space'));
    const cid = jsText(team.cid);
    if (!cid) {
      t.append(el('div', 'val', 'Not set up'),
        el('div', 'line', 'No team space yet: one is created or joined in Velmo Plus on your phone.'));
      return t;
    }
    const channels = jsObjects(team.channels).filter((c) => jsText(c.id));
    if (!channels.length) return null;
    const name = jsText(team.brand) || jsText(team.name);
    t.append(el('div', 'val', (name ? name + ' · ' : '') + (jsText(team.role) || 'member')));
    const days = jsNum(team.expire_days);
    t.append(el('div', 'line', days !== null && days > 0 ? 'Messages are deleted after ' + counted(days, 'day', 'days') + '.' : 'Messages are kept until deleted.'));
    const chosen = channels.find((c) => c.id === OV.teamCh) || channels[0];
    const row = el('div', 'row chiprow');
    row.setAttribute('role', 'group');
    row.setAttribute('aria-label', 'Channels');
    for (const c of channels) {
      const b = actButton('# ' + (jsText(c.name) || c.id), 'teamch', 'chip', c.id);
      b.setAttribute('aria-pressed', String(c === chosen));
      row.append(b);
    }
    t.append(row);
    const posts = jsObj(team.posts);
    const list = jsObjects(posts ? posts[chosen.id] : null).slice(-20);
    const box = el('div', 'posts');
    if (!list.length) box.append(el('p', 'fine', 'No messages in this channel yet.'));
    for (const p of list) {
      const item = el('div', 'post');
      const who = p.mine === true ? 'You' : jsText(p.name) || jsText(p.from);
      const ts = jsNum(p.ts);
      item.append(el('div', 'fine', who + (ts !== null ? ' · ' + since(ts) : '')), el('div', null, jsText(p.text)));
      box.append(item);
    }
    t.append(box);
    const label = 'Write in # ' + (jsText(chosen.name) || chosen.id);
    const text = el('textarea', 'teambox', OV.teamDraft);
    text.rows = 2;
    text.placeholder = label;
    text.setAttribute('aria-label', label);
    text.dataset.input = 'team';
    const send = el('div', 'acts');
    let note = el('span', 'note', OV.teamMsg);
    const refused = OV.teamRefused;
    if (refused) {
      const ch = channels.find((c) => c.id === refused.ch);
      const why = said(refused.reason);
      note = el('span', 'err', 'Your phone did not post your message in ');
      note.append(el('bdi', null, '#\u00a0' + (ch ? jsText(ch.name) || ch.id : refused.ch)), ': ', why,
        nextSentence(why.textContent), 'It is back in the box.');
      note.setAttribute('role', 'alert');
    }
    send.append(actButton('Send', 'teamsend', 'primary', chosen.id), note);
    t.append(text, send);
    return t;
  }

  const teamBox = () => document.querySelector('#checks textarea.teambox');

  // A post the phone refused goes back to the team space's box, before what was typed there
  // since, on its channel; the box's note and the refusals (see markRefused) say so until
  // the box is sent or emptied.
  function teamRefused(ch, name, text, act, reason) {
    const box = teamBox();
    const now = box ? box.value : OV.teamDraft;
    const next = now.includes(text) ? now : now.trim() ? text + '\n' + now : text;
    OV.teamDraft = next;
    if (box && box.value !== next) box.value = next;
    OV.teamCh = ch;
    OV.teamMsg = '';
    OV.teamRefused = { ch, reason };
    markRefused({
      key: 'team ' + act, kind: 'team', thread: null, reason,
      said: ['Your phone did not post your message in ', el('bdi', null, '#\u00a0' + name)],
      after: 'It is back in the box.',
      act: ['Open', 'Open the team space', () => {
        goHome(true);
        paintHome(true);
        focusFirst(teamBox());
      }],
    });
    paintHome(true);
  }

  // The team space's box emptied (sent, or given up): what the phone refused of it is done with.
  function teamBoxEmptied() {
    OV.teamRefused = null;
    dropMarks((m) => m.kind === 'team');
  }

  function sendTeam(b) {
    const team = jsObj(OV.team);
    const box = b.closest('.team') && b.closest('.team').querySelector('textarea');
    const text = box ? box.value : OV.teamDraft;
    if (!team || !text.trim()) return;
    const ch = b.dataset.arg;
    const chan = jsObjects(team.channels).find((c) => c.id === ch);
    const name = (chan && jsText(chan.name)) || ch;
    OV.busy += 1;
    hold(b, true);
    api('/api/team/post', { cid: jsText(team.cid), ch, text }).then((r) => {
      OV.teamDraft = '';
      if (box) box.value = '';
      teamBoxEmptied();
      OV.teamMsg = 'Sent through your phone.';
      awaitPhone(r && r.act, (ok, reason) => { if (!ok) teamRefused(ch, name, text, r.act, reason); });
      setTimeout(() => loadTeam(true), 6000);
    }, (e) => {
      fail(e);
      OV.teamMsg = e.message;
    }).then(() => {
      OV.busy -= 1;
      paintHome(true);
    });
  }

  // ---- the data ----

  function loadStats(force) {
    if (OV.statsBusy || (!force && Date.now() - OV.statsAt < 60000)) return;
    OV.statsBusy = true;
    const phone = S.phoneId;
    // Statistics read for a phone no longer chosen are dropped, and the chosen one's read.
    const other = () => {
      OV.statsBusy = false;
      if (phone === S.phoneId) return false;
      loadStats(true);
      return true;
    };
    api('/api/stats').then((r) => {
      if (other()) return;
      OV.stats = r;
      OV.statsAt = Date.now();
      renderHome();
    }, (e) => {
      if (!other()) OV.statsAt = Date.now();
      fail(e);
    });
  }

  function dataTile() {
    const s = jsObj(OV.stats);
    if (!s) return homeTile('data', 'wait', 'Velmo data', 'Counting…');
    const t = homeTile('data', 'ok', 'Velmo data', 'Messages and files');
    const n = (k) => jsNum(s[k]) || 0;
    const attachments = n('pictures') + n('videos') + n('audio') + n('files');
    let summary = fmtN(n('messages')) + ' messages · ' + fmtN(attachments) + ' attachments';
    if (jsNum(s.missed_30d) !== null) summary += ' · ' + fmtN(s.missed_30d) + ' missed calls (30 days)';
    if (jsNum(s.data_bytes) !== null) summary += ' · ' + fmtBytes(s.data_bytes) + ' on this computer';
    const fold = el('details', 'fold');
    fold.dataset.fold = 'stats';
    if (OV.statsOpen) fold.open = true;
    fold.append(el('summary', null, summary));
    const cells = el('div', 'cells');
    const cell = (k, v) => {
      const c = el('div', 'cell');
      c.append(el('span', 'fine', k), el('b', null, v));
      cells.append(c);
    };
    cell('Sent', fmtN(n('sent')));
    cell('Received', fmtN(n('received')));
    cell('Conversations', fmtN(n('conversations')));
    cell('Groups', fmtN(n('groups')));
    cell('Pictures', fmtN(n('pictures')));
    cell('Videos', fmtN(n('videos')));
    cell('Audio', fmtN(n('audio')));
    cell('Other files', fmtN(n('files')));
    cell('Attachment size', fmtBytes(n('attachment_bytes')));
    cell('All Velmo data here', fmtBytes(n('data_bytes')));
    cell('Starred', fmtN(n('starred')));
    cell('Missed calls, 30 days', jsNum(s.missed_30d) !== null ? fmtN(s.missed_30d) : '–');
    cell('People', fmtN(n('contacts')));
    if (n('failed') > 0) cell('Failed to send', fmtN(n('failed')));
    if (n('oldest_ts') > 0) cell('Oldest message', new Date(n('oldest_ts')).toLocaleDateString([], { month: 'long', year: 'numeric' }));
    fold.append(cells);
    t.append(fold);
    // Pictures and files fetched from the phone are kept beside the messages, not with them:
    // neither these counts nor the backups hold them.
    const fetched = n('fetched');
    if (fetched > 0) {
      t.append(el('p', 'fine fetched', 'Not counted here: ' + fmtN(fetched) + (fetched === 1 ? ' picture or file' : ' pictures and files') +
        ' fetched from your phone (' + fmtBytes(n('fetched_bytes')) + '). Backups do not hold them; your phone keeps the originals.'));
    }
    return t;
  }

  // What a backup leaves out, and what a restore cannot bring back, in a sentence each.
  function leftOutOfBackup(r) {
    const n = jsNum(r.fetched_left_out) || 0;
    if (n <= 0) return '';
    return n === 1 ? ' 1 picture or file fetched from your phone is not in it; your phone keeps the original.'
      : ' ' + fmtN(n) + ' pictures and files fetched from your phone are not in it; your phone keeps the originals.';
  }

  function unnamedAfterRestore(r) {
    const n = jsNum(r.unnamed) || 0;
    if (n <= 0) return '';
    return n === 1 ? ' 1 person shows as a number: backups hold no contact names, so names come back when your phone sends its contacts.'
      : ' ' + fmtN(n) + ' people show as numbers: backups hold no contact names, so names come back when your phone sends its contacts.';
  }

  // ---- the backups ----

  // A forced load while one is in flight marks that one stale: its answer may predate a
  // change, so it is not drawn and a new load follows. Nothing is drawn while a change of
  // the settings is on its way (its own load follows it), so a click is never undone by an
  // older answer.
  function loadBackups(force) {
    if (OV.backupsBusy) {
      if (force) OV.backupsStale = true;
      return;
    }
    if (OV.backupsHeld > 0 || (!force && Date.now() - OV.backupsAt < 60000)) return;
    OV.backupsBusy = true;
    OV.backupsStale = false;
    // UTC minus local time, in minutes: the daemon names backups in this computer's time.
    const tz = new Date().getTimezoneOffset();
    Promise.all([api('/api/backup/auto?tz=' + tz),
      api('/api/backup' + (OV.dir ? '?dir=' + encodeURIComponent(OV.dir) : ''))]).then(([auto, list]) => {
      OV.backupsBusy = false;
      OV.backupsAt = Date.now();
      if (OV.backupsStale || OV.backupsHeld > 0) {
        loadBackups(true);
        return;
      }
      const changed = JSON.stringify([auto, list]) !== JSON.stringify([OV.auto, OV.backups]);
      OV.auto = auto;
      OV.backups = list;
      if (changed) renderHome();
    }, (e) => {
      OV.backupsBusy = false;
      OV.backupsAt = Date.now();
      fail(e);
    });
  }

  function backupTile() {
    const list = jsObj(OV.backups);
    const files = list ? jsObjects(list.files) : [];
    const newest = files[0];
    const t = newest && jsNum(newest.ts) !== null
      ? homeTile('backup', 'ok', 'Velmo backup', 'Last backup ' + ago(Date.now() - newest.ts))
      : homeTile('backup', null, 'Velmo backup', 'No backup yet');
    let here = 'checking…';
    if (list) {
      here = newest
        ? 'newest ' + (jsNum(newest.ts) !== null ? since(newest.ts) : '') + ' · ' + fmtBytes(jsNum(newest.size) || 0) +
          (newest.encrypted === true ? ' · encrypted' : '') + ' · ' + counted(files.length, 'backup', 'backups')
        : 'no backups here yet';
    }
    t.append(kvTable([['In this folder', here], ['Phone', 'Velmo Messages makes its own weekly backup on the phone (Settings, Backup)']]));

    const drives = list ? jsObjects(list.drives) : [];
    const folder = el('select');
    folder.setAttribute('aria-label', 'Backup folder');
    folder.dataset.change = 'dir';
    const opt = (value, text) => {
      const o = el('option', null, text);
      o.value = value;
      folder.append(o);
    };
    opt('', 'This computer (Velmo folder)');
    for (const d of drives) opt(jsText(d.path), 'Drive: ' + jsText(d.name));
    if (OV.dir && !drives.some((d) => d.path === OV.dir)) opt(OV.dir, OV.dir);
    opt('\u0000pick', 'Choose a folder…');
    folder.value = OV.dir;
    const pass = el('input');
    pass.type = 'password';
    pass.autocomplete = 'new-password';
    pass.dataset.input = 'pass';
    pass.value = OV.pass;
    const row1 = el('div', 'row fields');
    row1.append(folder, named('Your own passphrase (empty: this computer’s key)', pass));
    t.append(row1);

    const auto = jsObj(OV.auto) || {};
    const weekly = el('label', 'check');
    const cb = el('input');
    cb.type = 'checkbox';
    cb.dataset.change = 'auto';
    if (auto.on === true) {
      cb.setAttribute('checked', '');
      cb.checked = true;
    }
    const last = jsNum(auto.last);
    weekly.append(cb, ' Back up automatically every week' + (last ? ' (last ' + since(last) + ')' : ''));
    const row2 = el('div', 'row');
    row2.append(weekly, actButton('Recovery key…', 'backupkey'));
    t.append(row2);
    if (OV.auto && auto.key_saved !== true) {
      t.append(el('p', 'hint', "You have not saved the recovery key yet. Without it, backups cannot be opened if this computer's key is ever lost."));
    }
    const err = jsText(auto.error);
    if (err) {
      const m = /^(\d+)\s*/.exec(err);
      const at = m && Number(m[1]) > 1e12 ? Number(m[1]) : 0;
      t.append(el('p', 'err', 'The last weekly backup failed' + (at ? ' (' + since(at) + ')' : '') + ': ' + (at ? err.slice(m[0].length) : err)));
    }
    const row3 = el('div', 'acts');
    row3.append(actButton('Back up now', 'backupnow', 'primary'));
    t.append(row3);

    const pick = el('select');
    pick.setAttribute('aria-label', 'Restore from…');
    pick.dataset.change = 'restore';
    const first = el('option', null, 'Restore from…');
    first.value = '';
    pick.append(first);
    const paths = [''];
    for (const f of files) {
      const o = el('option', null, jsText(f.name) + ' · ' + (jsNum(f.ts) !== null ? since(f.ts) : '') + (f.encrypted === true ? ' · encrypted' : ''));
      o.value = jsText(f.path);
      paths.push(o.value);
      pick.append(o);
    }
    if (OV.restore && !paths.includes(OV.restore)) {
      const o = el('option', null, OV.restore);
      o.value = OV.restore;
      pick.append(o);
    }
    pick.value = OV.restore;
    const row4 = el('div', 'row fields');
    row4.append(pick, actButton('Browse…', 'browse'), actButton('Restore', 'restore'));
    t.append(row4);
    if (OV.backupMsg) t.append(el('p', OV.backupBad ? 'err' : 'note', OV.backupMsg));
    return t;
  }

  function backupSay(text, bad) {
    OV.backupMsg = text;
    OV.backupBad = !!bad;
  }

  function backupNow(b) {
    OV.busy += 1;
    hold(b, true);
    b.textContent = 'Backing up…';
    // The default choice (the Velmo folder) is no folder at all: the daemon's own.
    const body = { passphrase: OV.pass };
    if (OV.dir) body.dir = OV.dir;
    api('/api/backup/run', body).then((r) => {
      backupSay('Saved ' + jsText(r.name) + (r.own_key === true ? ' (sealed with this computer’s key)' : ' (sealed with your passphrase)') +
        ': ' + counted(jsNum(r.messages) || 0, 'message', 'messages') + ', ' + counted(jsNum(r.attachments) || 0, 'attachment', 'attachments') + '.' + leftOutOfBackup(r));
    }, (e) => {
      fail(e);
      backupSay('Backup failed: ' + e.message, true);
    }).then(() => {
      OV.busy -= 1;
      loadStats(true);
      loadBackups(true);
      paintHome(true);
    });
  }

  function restoreNow(b) {
    if (!OV.restore) {
      backupSay('Choose a backup to restore from the list.', true);
      paintHome(true);
      return;
    }
    sure('Restore from this backup? Messages this computer already has are skipped; nothing is deleted.', 'Restore').then((yes) => {
      if (!yes) return undefined;
      OV.busy += 1;
      hold(b, true);
      b.textContent = 'Restoring…';
      return api('/api/backup/restore', { path: OV.restore, passphrase: OV.pass }).then((r) => {
        backupSay('Restored ' + counted(jsNum(r.imported) || 0, 'message', 'messages') + ' (' + fmtN(jsNum(r.already_present) || 0) +
          ' already here, ' + counted(jsNum(r.attachments) || 0, 'attachment', 'attachments') + ').' + unnamedAfterRestore(r));
      }, (e) => {
        fail(e);
        backupSay('Restore failed: ' + e.message, true);
      }).then(() => {
        OV.busy -= 1;
        loadStats(true);
        paintHome(true);
      });
    });
  }

  function recoveryKey() {
    api('/api/backup/key').then((r) => {
      const key = jsText(r.key);
      return sure('Keep this recovery key somewhere safe (print it).\n' + key +
        '\nIt opens any backup made without your own passphrase, on any computer. Copy it now?', 'Copy').then((yes) => {
        if (yes) copyText(key);
        return sure('Have you saved the recovery key somewhere safe?', 'I saved it');
      }).then((saved) => (saved ? api('/api/backup/key/saved', {}).then(() => loadBackups(true)) : undefined));
    }).catch(fail);
  }

  // The folder picker: a path, or null when cancelled.
  function fsBrowse(mode, start) {
    return modal(true, null, (box, close) => {
      heading(box, mode === 'file' ? 'Choose a backup file' : 'Choose a folder');
      const places = el('div', 'row chiprow');
      const where = el('p', 'fine');
      const list = el('div', 'fslist');
      const up = button('↑ Up');
      const use = button(mode === 'file' ? 'Use the newest here' : 'Use this folder', 'primary');
      // Only what the daemon will open is offered (its places, the folders it lists, Up while
      // it has a parent); this line says why nothing else is.
      const why = el('p', 'fine', 'Backups stay in your home folder or on a drive, outside hidden folders.');
      const row = el('div', 'row');
      row.append(up, use, button('Cancel', null, () => close(null)));
      box.append(places, where, list, row, why);
      let at = null;
      const go = (path) => api('/api/fs/list?path=' + encodeURIComponent(path || '')).then((r) => {
        // Where the press was: on a place's chip, or in the list (a folder opened).
        const a = document.activeElement;
        const chip = places.contains(a) ? a.textContent : null;
        const inList = list.contains(a);
        at = r;
        places.replaceChildren(...jsObjects(r.places).map((p) => button(jsText(p.name), 'chip', () => go(jsText(p.path)))));
        where.textContent = jsText(r.path);
        const items = [];
        for (const d of jsObjects(r.dirs)) items.push(button('📁 ' + jsText(d.name), 'fsitem', () => go(jsText(d.path))));
        for (const f of jsObjects(r.files)) {
          const b = button('🔒 ' + jsText(f.name) + ' · ' + fmtBytes(jsNum(f.size) || 0) + ' · ' + (jsNum(f.ts) !== null ? since(f.ts) : ''), 'fsitem',
            () => close(jsText(f.path)));
          b.disabled = mode !== 'file';
          items.push(b);
        }
        list.replaceChildren(...(items.length ? items : [el('p', 'fine', 'Nothing here.')]));
        up.disabled = !jsText(r.parent);
        up.title = up.disabled ? 'This is as far up as backups can go.' : '';
        use.disabled = mode === 'file' && !jsObjects(r.files).length;
        // The focus stays with the press: on the chip pressed, drawn again; in the list, on the
        // first entry of the folder opened. Lost otherwise (Up, disabled at the top), it goes
        // to the first thing that can be used.
        if (chip !== null) focusFirst(Array.from(places.children).find((b) => b.textContent === chip));
        else if (inList) focusFirst(list.querySelector('button:not([disabled])'));
        if (focusLost() || !box.contains(document.activeElement)) {
          focusFirst(box.querySelector('.fslist button:not([disabled]), .row button:not([disabled])'));
        }
      }, (e) => {
        list.replaceChildren(el('p', 'err', 'Could not open that folder.' + (e && e.message ? ' The computer says: ' + e.message + '.' : '')));
      });
      up.addEventListener('click', () => { if (at && jsText(at.parent)) go(at.parent); });
      use.addEventListener('click', () => {
        if (!at) return;
        if (mode === 'file') {
          const f = jsObjects(at.files)[0];
          if (f) close(jsText(f.path));
        } else {
          close(jsText(at.path));
        }
      });
      go(start || '');
      up.focus();
    });
  }

  function pickFolder(select) {
    select.value = OV.dir;
    fsBrowse('dir', OV.dir).then((path) => {
      if (path === null) return;
      OV.dir = path;
      OV.restore = '';
      loadBackups(true);
      paintHome(false);
    });
  }

  function browseBackup() {
    fsBrowse('file', OV.dir).then((path) => {
      if (path === null) return;
      const cut = Math.max(path.lastIndexOf('/'), path.lastIndexOf('\\'));
      OV.dir = cut >= 0 ? path.slice(0, cut) || '/' : '/';
      OV.restore = path;
      loadBackups(true);
      // Forced: a selector's choice is no part of the markup, so a file the list already
      // holds would otherwise not be drawn as chosen.
      paintHome(true);
    });
  }

  // ---- the tiles' controls ----

  const ACTS = {
    check: (b) => checkUpdates(b),
    install: () => installUpdate(),
    askphone: (b) => askPhoneUpdate(b),
    phone: (b) => choosePhone(b.dataset.arg),
    find: () => toggleFind(),
    'find-ring': (b) => findPress(b, 'ring'),
    'find-stop': (b) => findPress(b, 'stop'),
    'find-locate': (b) => findPress(b, 'locate'),
    'find-ping': (b) => findPress(b, 'ping'),
    teamch: (b) => {
      OV.teamCh = b.dataset.arg;
      paintHome(false);
    },
    teamsend: (b) => sendTeam(b),
    backupnow: (b) => backupNow(b),
    restore: (b) => restoreNow(b),
    browse: () => browseBackup(),
    backupkey: () => recoveryKey(),
  };

  $('checks').addEventListener('click', (ev) => {
    const b = ev.target.closest('[data-act]');
    if (!b || b.disabled || !$('checks').contains(b)) return;
    const act = ACTS[b.dataset.act];
    if (act) act(b);
  });
  $('checks').addEventListener('input', (ev) => {
    const t = ev.target;
    if (t.dataset.input === 'team') {
      OV.teamDraft = t.value;
      if (!t.value.trim() && OV.teamRefused) {
        teamBoxEmptied();
        paintHome(false);
      }
    } else if (t.dataset.input === 'pass') {
      OV.pass = t.value;
    }
  });
  $('checks').addEventListener('change', (ev) => {
    const t = ev.target;
    if (t.dataset.change === 'dir') {
      if (t.value === '\u0000pick') pickFolder(t);
      else {
        OV.dir = t.value;
        OV.restore = '';
        loadBackups(true);
        paintHome(false);
      }
    } else if (t.dataset.change === 'restore') {
      OV.restore = t.value;
    } else if (t.dataset.change === 'auto') {
      // Drawn as clicked until the daemon's answer says otherwise.
      OV.auto = Object.assign({}, jsObj(OV.auto), { on: t.checked });
      OV.backupsHeld += 1;
      if (OV.backupsBusy) OV.backupsStale = true;
      api('/api/backup/auto', { on: t.checked }).catch(() => {}).then(() => {
        OV.backupsHeld -= 1;
        loadBackups(true);
      });
    }
  });
  // A fold keeps the state the user gave it (toggle does not bubble).
  $('checks').addEventListener('toggle', (ev) => {
    const f = ev.target;
    if (f.dataset && f.dataset.fold === 'stats') OV.statsOpen = f.open;
    else if (f.dataset && f.dataset.fold === 'details') OV.detailsOpen = f.open;
  }, true);

  // ---- joining the spine ----

  S.renderHome = renderHome;
  S.renderUpdate = renderUpdate;
  S.checkUpdate = askUpdate;
