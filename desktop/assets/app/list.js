// The side column's conversation list: the search box, the category chips, group and
// sort, paging, selection mode, the conversation menu and the call banner; and the view of
// the messages matching a search. Rows are kept by conversation and redrawn only when what
// they show changes, so a list of every conversation stays cheap to redraw and to scroll.

  const CHIPS = [
    ['All', null], ['Messages', 'messages'], ['Codes', 'otp'], ['Business', 'business'], ['Unread', 'unread'],
    ['Groups', 'groups'], ['Transactions', 'transaction'], ['Promotions', 'promo'], ['Archived', 'archived'],
  ];
  if (!CHIPS.some((c) => c[1] === LIST.cat)) LIST.cat = null;
  if (!['direction', 'unread', 'none'].includes(LIST.group)) LIST.group = 'direction';
  if (!['newest', 'oldest', 'name'].includes(LIST.sort)) LIST.sort = 'newest';

  const LISTED = {
    seq: 0,            // the newest list request; older answers are dropped
    rows: new Map(),   // thread_id -> { node, sig } of the rows drawn
    heads: new Map(),  // heading key -> node
    typing: null,      // the search box's pending load
    asking: null,      // the AbortController of the list request in flight
    drawnEmpty: null,  // what the list shows instead of rows, when it shows no rows
    shownQ: null,      // the search text of the rows drawn
    seek: null,        // { id, from }: the row acted on, kept in view by list reads from seq `from`
    picked: [],        // the conversations selected when selection mode last ended
  };

  function searchText() { return S.q.trim(); }

  // ---- loading and ordering ----

  function loadThreads() {
    const all = LIST.sort !== 'newest' || searchText() !== '';
    const q = S.q;
    let url = '/api/threads?q=' + encodeURIComponent(q) + '&limit=' + (all ? 100000 : S.threadLimit);
    if (LIST.cat) url += '&cat=' + encodeURIComponent(LIST.cat);
    const seq = ++LISTED.seq;
    // The list asked for last is the one drawn: a load still under way is called off.
    return latest(LISTED, url).then((r) => {
      if (seq !== LISTED.seq || gone || !r) return;
      S.moreThreads = r.more === true;
      S.loaded = true;
      S.all = Array.isArray(r.threads) ? r.threads : [];
      S.searching = r.search === true;
      S.threads = orderThreads(S.all, S.searching);
      notifyNew(S.all);
      LISTED.shownQ = q;
      renderThreads();
      if (LISTED.seek && seq >= LISTED.seek.from) {
        seekFocus(LISTED.seek.id);
        LISTED.seek = null;
      }
    });
  }

  // A row acted on that has kept the focus through a move (pinned to the top, or back down
  // among the others) is scrolled into the list's view, with its heading when both fit.
  function seekFocus(id) {
    const row = document.activeElement;
    if (!row || row.parentNode !== threadsBox || row.dataset.id !== String(id)) return;
    let head = row.previousElementSibling;
    while (head && !head.classList.contains('hdr')) head = head.previousElementSibling;
    if (head && row.getBoundingClientRect().bottom - head.getBoundingClientRect().top <= threadsBox.clientHeight) {
      head.scrollIntoView({ block: 'nearest' });
    }
    row.scrollIntoView({ block: 'nearest' });
  }

  // The local year × 1000 plus the day of the year (1 January is 1).
  function dayKey(ts) {
    const d = new Date(ts);
    const jan1 = new Date(d.getFullYear(), 0, 1);
    return d.getFullYear() * 1000 + Math.round((dayStart(ts) - jan1.getTime()) / DAY) + 1;
  }

  const LONG_DAY = new Intl.DateTimeFormat([], { weekday: 'long', day: 'numeric', month: 'long' });
  const LONG_DATE = new Intl.DateTimeFormat([], { day: 'numeric', month: 'long', year: 'numeric' });

  function dayLabel(ts) {
    const key = dayKey(ts);
    const now = Date.now();
    if (key === dayKey(now)) return 'Today';
    if (key === dayKey(now - DAY)) return 'Yesterday';
    const d = new Date(ts);
    if (d.getFullYear() !== new Date(now).getFullYear() || now - ts > 150 * DAY) return LONG_DATE.format(d);
    return LONG_DAY.format(d);
  }

  // The Messages and Business chips are the server's own tests (the sender's kind as well
  // as the category): the plain list comes filtered, and a search keeps the nearest
  // categories.
  function inCategory(row, cat, search) {
    if (!cat || cat === 'archived') return true;
    if (cat === 'unread') return row.unread > 0;
    if (cat === 'groups') return row.members > 1;
    if (cat === 'messages') return !search || row.category === 'personal';
    if (cat === 'business') return !search || row.category === 'transaction' || row.category === 'promo';
    return row.category === cat;
  }

  function orderThreads(rows, search) {
    const cat = LIST.cat;
    const kept = rows.filter((r) => inCategory(r, cat, search));
    S.bestMode = search && LIST.sort === 'newest';
    if (S.bestMode) return kept;
    // Sorting works on decorated rows so that day keys and names are worked out once.
    let d = kept.map((r) => ({ r, day: 0, name: '' }));
    const by = (cmp) => { d.sort(cmp); };
    if (LIST.sort === 'oldest') by((a, b) => a.r.ts - b.r.ts);
    if (LIST.sort === 'name') {
      for (const x of d) x.name = String(x.r.title || '').toLowerCase();
      by((a, b) => (a.name < b.name ? -1 : a.name > b.name ? 1 : 0));
    }
    const pin = (x) => (x.r.pinned ? 0 : 1);
    if (LIST.sort !== 'newest' || LIST.group !== 'none') by((a, b) => pin(a) - pin(b));
    if (LIST.group === 'direction') {
      for (const x of d) x.day = dayKey(x.r.ts);
      by((a, b) => pin(a) - pin(b) || b.day - a.day || (a.r.out ? 1 : 0) - (b.r.out ? 1 : 0) ||
        (b.r.unread > 0 ? 1 : 0) - (a.r.unread > 0 ? 1 : 0) || b.r.ts - a.r.ts);
    } else if (LIST.group === 'unread' && cat !== 'unread') {
      by((a, b) => pin(a) - pin(b) || (b.r.unread > 0 ? 1 : 0) - (a.r.unread > 0 ? 1 : 0));
    }
    const out = d.map((x) => x.r);
    d = null;
    return out;
  }

  // ---- drawing ----

  // The search text's words of two or more characters, lower case.
  function searchWords(text) {
    return String(text).toLowerCase().split(/\s+/).filter((w) => w.length >= 2);
  }

  function markIn(node, text, search) { markWords(node, String(text || ''), searchWords(search)); }

  function canOpen() { return !!S.openThread; }

  // What a row shows: a row is drawn again only when one of these changes.
  function rowSig(r, q, today) {
    return {
      title: r.title, ts: r.ts, out: r.out, unread: r.unread, pinned: r.pinned, archived: r.archived,
      snippet: r.snippet, hits: r.hits, on: r.thread_id === S.thread, sel: !!(S.sel && S.sel.has(r.thread_id)),
      picking: !!S.sel, q, today,
    };
  }

  function sameSig(a, b) {
    for (const k in b) if (a[k] !== b[k]) return false;
    return true;
  }

  function drawRow(r, q) {
    const open = canOpen();
    const row = el('div', 't');
    row.dataset.id = String(r.thread_id);
    if (r.unread > 0) row.classList.add('unread');
    if (r.thread_id === S.thread) row.classList.add('on');
    if (S.sel) {
      row.classList.add('picking');
      if (S.sel.has(r.thread_id)) row.classList.add('sel');
    }
    // Until a conversation can be opened here a row is only read (its menu still opens).
    if (open || S.sel) {
      row.tabIndex = 0;
      row.setAttribute('role', 'button');
    }
    if (S.sel) row.setAttribute('aria-pressed', String(S.sel.has(r.thread_id)));
    if (r.thread_id === S.thread) row.setAttribute('aria-current', 'true');
    const title = r.title || 'Unknown';
    const who = el('div', 'who');
    const top = el('div', 'top');
    const side = el('span', 'side');
    if (r.archived) side.append(el('span', 'tag', 'Archived'));
    else if (q && r.hits > 0) side.append(el('span', 'tag', r.hits + (r.hits === 1 ? ' match' : ' matches')));
    side.append(el('span', 'time', when(r.ts)));
    if (r.unread > 0) {
      const badge = el('span', 'badge', r.unread);
      badge.setAttribute('aria-label', r.unread + ' unread');
      side.append(badge);
    }
    top.append(el('span', 'name', title), side);
    const snip = el('div', 'snip');
    if (q) markIn(snip, r.snippet, q);
    else snip.textContent = (r.out ? '↗ ' : '↙ ') + (r.snippet || '');
    who.append(top, snip);
    row.append(avatar(title, 40), who);
    return row;
  }

  function keyOf(r, unreadHeads) {
    if (r.pinned) return 'pinned';
    if (LIST.group === 'direction') return dayKey(r.ts) + (r.out ? ':sent' : ':received') + (unreadHeads && r.unread > 0 ? ':unread' : '');
    return unreadHeads && r.unread > 0 ? 'unread' : 'rest';
  }

  function headLabel(key, r, anyAbove) {
    if (key === 'pinned') return 'Pinned';
    if (key === 'unread') return 'Unread';
    if (key === 'rest') return anyAbove ? 'Other conversations' : null;
    return dayLabel(r.ts) + ' · ' + (r.out ? 'Sent' : 'Received') + (key.endsWith(':unread') ? ' · Unread' : '');
  }

  function matchKind(r) { return r.ops ? 'Matches' : r.by_name ? 'Name or number' : 'In messages'; }

  function headNode(key, text) {
    let h = LISTED.heads.get(key);
    if (!h || h.textContent !== text) {
      h = el('h3', 'hdr', text);
    }
    return h;
  }

  // What stands in for the rows: 8 placeholder rows while the first copy runs, else a
  // line that cannot be pressed, else nothing.
  function emptyList(box, q) {
    const st = S.state;
    const phones = (st && st.phones) || [];
    let what = '';
    if (!q && phones.length && (phones[0].state === 'syncing' || !S.loaded)) what = 'skel';
    else if (q) what = 'Nothing found.';
    else if (phones.length) what = LIST.cat === 'archived' ? 'No archived conversations.' : 'No conversations yet.';
    if (LISTED.drawnEmpty === what) return;
    LISTED.drawnEmpty = what;
    LISTED.rows.clear();
    LISTED.heads.clear();
    if (what === 'skel') {
      const nodes = [];
      for (let i = 0; i < 8; i++) {
        const s = el('div', 'skel');
        s.setAttribute('aria-hidden', 'true');
        const lines = el('div', 'lines');
        lines.append(el('div', 'l1'), el('div', 'l2'));
        s.append(el('div', 'dot'), lines);
        nodes.push(s);
      }
      box.replaceChildren(...nodes);
      box.setAttribute('aria-busy', 'true');
      return;
    }
    box.removeAttribute('aria-busy');
    // A row that had the focus (the last one, acted on) leaves it to the list.
    const had = box.contains(document.activeElement) && document.activeElement !== box;
    box.replaceChildren();
    if (what) box.append(el('p', 'none', what));
    if (had && focusLost()) focusList(box);
  }

  function renderThreads() {
    const box = $('threads');
    const q = searchText();
    const rows = S.threads || [];
    renderSelBar();
    if (!rows.length) {
      emptyList(box, q);
      return;
    }
    LISTED.drawnEmpty = null;
    box.removeAttribute('aria-busy');
    const today = dayKey(Date.now());
    const nodes = [];
    const seenRows = new Map();
    const seenHeads = new Map();
    const heads = new Map();
    const addHead = (key, text) => {
      const n = (seenHeads.get(key) || 0) + 1;
      seenHeads.set(key, n);
      const h = headNode(key + '#' + n, text);
      heads.set(key + '#' + n, h);
      nodes.push(h);
    };
    const unreadHeads = LIST.group !== 'none' && LIST.cat !== 'unread';
    const anyAbove = rows.some((r) => r.pinned || (unreadHeads && r.unread > 0));
    let last = null;
    for (const r of rows) {
      if (S.bestMode) {
        const kind = matchKind(r);
        if (kind !== last) addHead(kind, kind);
        last = kind;
      } else if (!q) {
        const key = keyOf(r, unreadHeads);
        if (key !== last) {
          const text = headLabel(key, r, anyAbove);
          if (text) addHead(key, text);
        }
        last = key;
      }
      const sig = rowSig(r, q, today);
      let kept = LISTED.rows.get(r.thread_id);
      if (!kept || !sameSig(kept.sig, sig)) kept = { node: drawRow(r, q), sig };
      seenRows.set(r.thread_id, kept);
      nodes.push(kept.node);
    }
    LISTED.heads = heads;
    LISTED.rows = seenRows;
    place(box, nodes);
  }

  // ---- pressing rows ----

  function pressRow(id) {
    if (S.sel) {
      toggleSel(id);
      return;
    }
    if (!canOpen()) return;
    const r = S.threads.find((t) => t.thread_id === id);
    if (r && searchText() && r.hits > 0) {
      const word = searchWords(S.q)[0];
      if (word) S.pendingFind = word;
    }
    S.openThread(id);
  }

  const threadsBox = $('threads');
  threadsBox.setAttribute('aria-label', 'Conversations');
  threadsBox.addEventListener('click', (ev) => {
    const row = ev.target.closest('.t');
    if (row) pressRow(Number(row.dataset.id));
  });
  // The rows that take the focus, in list order.
  function focusRows() { return Array.from(threadsBox.querySelectorAll('.t[tabindex="0"]')); }

  threadsBox.addEventListener('keydown', (ev) => {
    const row = ev.target.closest('.t');
    if (!row) return;
    if ((ev.key === 'ArrowDown' || ev.key === 'ArrowUp') && !ev.altKey && !ev.ctrlKey && !ev.metaKey && !ev.shiftKey) {
      // ↓ and ↑ move from row to row; ↑ on the first goes back to the search box.
      ev.preventDefault();
      const rows = focusRows();
      const at = rows.indexOf(row);
      const to = rows[at + (ev.key === 'ArrowDown' ? 1 : -1)];
      if (to) to.focus();
      else if (ev.key === 'ArrowUp' && !$('search').closest('[hidden]')) $('search').focus();
    } else if (ev.key === 'Enter' || ev.key === ' ') {
      ev.preventDefault();
      pressRow(Number(row.dataset.id));
    } else if (ev.key === 'ContextMenu' || (ev.key === 'F10' && ev.shiftKey)) {
      ev.preventDefault();
      const b = row.getBoundingClientRect();
      openRowMenu(Number(row.dataset.id), { x: b.left + 24, y: b.bottom - 8 });
    }
  });
  threadsBox.addEventListener('contextmenu', (ev) => {
    const row = ev.target.closest('.t');
    if (!row) return;
    ev.preventDefault();
    openRowMenu(Number(row.dataset.id), { x: ev.clientX, y: ev.clientY });
  });

  // Paging: near the end of the list, 60 more rows, one request at a time.
  threadsBox.addEventListener('scroll', () => {
    const b = threadsBox;
    if (!S.moreThreads || S.loadingMore || b.scrollTop + b.clientHeight < b.scrollHeight - 400) return;
    S.loadingMore = true;
    S.threadLimit += 60;
    loadThreads().catch(fail).finally(() => { S.loadingMore = false; });
  }, { passive: true });

  // ---- the search box, the button beside it, the chips, group and sort ----

  const sact = $('sact');
  sact.value = getPref('velmo.sact') === 'find' ? 'find' : 'new';

  function drawActButton() {
    const find = sact.value === 'find';
    const b = $('new');
    b.textContent = find ? '→' : '+';
    b.title = find ? 'Open all matches' : 'New message';
    b.setAttribute('aria-label', b.title);
  }
  drawActButton();
  sact.addEventListener('change', () => {
    setPref('velmo.sact', sact.value);
    drawActButton();
  });
  $('new').addEventListener('click', () => {
    if (sact.value === 'find') openMatches();
    else if (S.openNew) S.openNew();
  });

  $('search').addEventListener('input', () => {
    S.q = $('search').value;
    clearTimeout(LISTED.typing);
    LISTED.typing = setTimeout(() => { loadThreads().catch(fail); }, 150);
  });
  // ↓ moves into the results: those of the text typed, once they are drawn.
  function intoResults() {
    const q = S.q;
    const first = () => {
      const row = focusRows()[0];
      if (row && S.q === q && document.activeElement === $('search')) row.focus();
    };
    if (LISTED.shownQ === q) {
      first();
      return;
    }
    clearTimeout(LISTED.typing);
    loadThreads().then(() => { if (LISTED.shownQ === q) first(); }).catch(fail);
  }

  $('search').addEventListener('keydown', (ev) => {
    if (ev.key === 'Enter' && sact.value === 'find') {
      ev.preventDefault();
      openMatches();
    } else if (ev.key === 'ArrowDown' && !ev.altKey && !ev.ctrlKey && !ev.metaKey && !ev.shiftKey) {
      ev.preventDefault();
      intoResults();
    }
  });

  // The chips are one Tab stop (the pressed chip); the arrow keys, Home and End move
  // among them, and Enter or Space presses the one with the focus.
  function drawChips() {
    const box = $('chips');
    if (!box.firstChild) {
      box.setAttribute('role', 'toolbar');
      box.setAttribute('aria-label', 'Show');
      for (const [label, value] of CHIPS) {
        const b = button(label, 'chip', () => pressChip(value));
        b.dataset.cat = value || '';
        box.append(b);
      }
      box.addEventListener('keydown', chipKeys);
      box.addEventListener('focusin', (ev) => chipInView(ev.target));
    }
    const focused = box.contains(document.activeElement) ? document.activeElement : null;
    for (const b of box.children) {
      const on = (b.dataset.cat || null) === LIST.cat;
      b.classList.toggle('on', on);
      b.setAttribute('aria-pressed', String(on));
      b.tabIndex = (focused ? b === focused : on) ? 0 : -1;
    }
  }

  // The row scrolls sideways and fades out at its end: a chip that takes the focus from the
  // keyboard is scrolled clear of the fade, its ring with it. One pressed with the pointer is
  // left where it is: scrolled under the held button, the release would miss it.
  const CHIP_FADE = 28;
  const RING = 4;
  function chipInView(chip) {
    const box = $('chips');
    if (chip.parentElement !== box || !chip.matches(':focus-visible')) return;
    const r = chip.getBoundingClientRect();
    const q = box.getBoundingClientRect();
    if (r.right + RING > q.right - CHIP_FADE) box.scrollLeft += r.right + RING - (q.right - CHIP_FADE);
    else if (r.left - RING < q.left) box.scrollLeft -= q.left - (r.left - RING);
  }

  function chipKeys(ev) {
    if (ev.altKey || ev.ctrlKey || ev.metaKey) return;
    const chips = Array.from($('chips').children);
    const at = chips.indexOf(document.activeElement);
    if (at < 0) return;
    const to = { ArrowRight: at + 1, ArrowDown: at + 1, ArrowLeft: at - 1, ArrowUp: at - 1, Home: 0, End: chips.length - 1 }[ev.key];
    if (to === undefined) return;
    ev.preventDefault();
    const next = chips[(to + chips.length) % chips.length];
    for (const b of chips) b.tabIndex = b === next ? 0 : -1;
    next.focus();
  }

  function pressChip(value) {
    LIST.cat = value || null;
    S.threadLimit = 60;
    saveList();
    drawChips();
    threadsBox.scrollTop = 0;
    return loadThreads().catch(fail);
  }

  function defaultsKept() { return LIST.group === 'direction' && LIST.sort === 'newest'; }

  function drawViewPop() {
    for (const r of document.querySelectorAll('#viewpop input[name="grp"]')) r.checked = r.value === LIST.group;
    for (const r of document.querySelectorAll('#viewpop input[name="srt"]')) r.checked = r.value === LIST.sort;
    $('sortbtn').classList.toggle('on', !defaultsKept());
  }

  function setViewPop(open) {
    const pop = $('viewpop');
    pop.hidden = !open;
    $('sortbtn').setAttribute('aria-expanded', String(open));
    if (open) {
      const b = $('sortbtn');
      pop.style.top = (b.offsetTop + b.offsetHeight + 6) + 'px';
      fitInWindow(pop);
      const first = pop.querySelector('input:checked') || pop.querySelector('input');
      if (first) first.focus();
    }
  }

  $('sortbtn').addEventListener('click', (ev) => {
    ev.stopPropagation();
    setViewPop($('viewpop').hidden);
  });
  document.addEventListener('click', (ev) => {
    if (!$('viewpop').hidden && !$('viewpop').contains(ev.target)) setViewPop(false);
  });
  $('viewpop').addEventListener('change', (ev) => {
    const t = ev.target;
    if (t.name === 'grp') LIST.group = t.value;
    else if (t.name === 'srt') LIST.sort = t.value;
    else return;
    saveList();
    drawViewPop();
    loadThreads().catch(fail);
  });
  popUp(2, () => shown($('viewpop')), () => {
    setViewPop(false);
    $('sortbtn').focus();
  }, (a) => a === $('sortbtn') || $('viewpop').contains(a), () => setViewPop(false));

  // ---- selection mode ----

  function selIds() {
    if (!S.sel) return [];
    return S.threads.filter((r) => S.sel.has(r.thread_id)).map((r) => r.thread_id)
      .concat([...S.sel].filter((id) => !S.threads.some((r) => r.thread_id === id)));
  }

  function startSelect(id) {
    S.sel = new Set(id === undefined ? [] : [id]);
    renderThreads();
  }

  function endSelect() {
    LISTED.picked = selIds();
    S.sel = null;
    renderThreads();
  }

  function toggleSel(id) {
    if (!S.sel) return;
    if (S.sel.has(id)) S.sel.delete(id);
    else S.sel.add(id);
    renderThreads();
  }

  // Sends one request per selected conversation, one after another; then selection mode
  // ends and the page refreshes. An error stops the chain.
  function bulk(label, each) {
    const ids = selIds();
    if (!ids.length) return Promise.resolve();
    const go = label === 'Block'
      ? sure('Block ' + ids.length + (ids.length === 1 ? ' sender' : ' senders') +
        '? Their messages stop arriving on your phone and here.')
      : Promise.resolve(true);
    return go.then((yes) => {
      if (!yes) return undefined;
      let chain = Promise.resolve();
      for (const id of ids) chain = chain.then(() => each(id));
      return chain.then(() => {
        LISTED.picked = ids;
        S.sel = null;
        return refresh();
      });
    }).catch(failSaid);
  }

  function threadAct(id, act, extra) {
    return api('/api/thread/act', Object.assign({ thread_id: id, act }, extra || {}));
  }

  function renderSelBar() {
    let bar = $('selbar');
    if (!S.sel) {
      if (bar && !bar.hidden) {
        bar.hidden = true;
        // The focus it held goes to the first of the rows it acted on, else the first row.
        const rows = focusRows();
        const acted = rows.find((r) => LISTED.picked.includes(Number(r.dataset.id)));
        keepFocus(acted, rows[0]);
      }
      return;
    }
    if (!bar) {
      bar = el('div');
      bar.id = 'selbar';
      bar.setAttribute('role', 'toolbar');
      bar.setAttribute('aria-label', 'Selected conversations');
      const count = el('span', 'count');
      count.setAttribute('aria-live', 'polite');
      bar.append(count,
        button('All', null, () => {
          for (const r of S.threads) S.sel.add(r.thread_id);
          renderThreads();
        }),
        button('Read', 'act', () => bulk('Read', (id) => api('/api/read', { thread_id: id }))),
        button('Unread', 'act', () => bulk('Unread', (id) => threadAct(id, 'unread'))),
        button('Archive', 'act', () => bulk('Archive', (id) => threadAct(id, 'archive'))),
        button('Block', 'act danger', () => bulk('Block', (id) => threadAct(id, 'block'))),
        button('Cancel', null, endSelect));
      threadsBox.before(bar);
    }
    bar.hidden = false;
    const n = S.sel.size;
    bar.querySelector('.count').textContent = n + ' selected';
    for (const b of bar.querySelectorAll('button.act')) b.disabled = n === 0;
  }

  // ---- the conversation menu ----

  // The conversation's numbers, as the phone wrote them.
  function numbersOf(id) {
    return api('/api/history?id=' + encodeURIComponent(id) + '&limit=1').then((h) => (Array.isArray(h.addrs) ? h.addrs : []));
  }

  // `queued` gets the daemon's answer (the phone action's id among it).
  function acted(id, act, extra, queued) {
    return threadAct(id, act, extra).then((r) => {
      if (queued) queued(r);
      // The first list read after the act shows the row where the act put it.
      LISTED.seek = { id, from: LISTED.seq + 1 };
      if (act === 'delete' && S.thread === id) {
        S.thread = null;
        show('empty');
      }
      return refresh();
    }).catch(failSaid);
  }

  function askThen(question, id, act) {
    return sure(question).then((yes) => (yes ? acted(id, act) : undefined));
  }

  function openRowMenu(id, pos) {
    const r = S.threads.find((t) => t.thread_id === id) || S.all.find((t) => t.thread_id === id);
    if (r) rowMenu(r, pos);
  }

  function rowMenu(r, pos) {
    const id = r.thread_id;
    const muted = r.muted_until > Date.now();
    openMenu(pos, (m) => {
      m.item('Select', () => startSelect(id));
      m.item('Call', () => callThread(r));
      m.item('Contact info', () => { if (S.openContactInfo) S.openContactInfo(r); });
      m.item('History', () => { if (S.openHistory) S.openHistory(r); });
      m.sep();
      if (r.unread > 0) m.item('Mark as read', () => api('/api/read', { thread_id: id }).then(() => refresh()).catch(failSaid));
      else m.item('Mark as unread', () => acted(id, 'unread'));
      m.item(r.pinned ? 'Unpin' : 'Pin to top', () => acted(id, r.pinned ? 'unpin' : 'pin'));
      m.item(r.archived ? 'Unarchive' : 'Archive', () => acted(id, r.archived ? 'unarchive' : 'archive'));
      m.sub('Manage', (s) => {
        if (muted) {
          s.item('Unmute', () => acted(id, 'unmute'));
        } else {
          s.item('Mute for 1 hour', () => acted(id, 'mute', { ms: 3600000 }));
          s.item('Mute for 8 hours', () => acted(id, 'mute', { ms: 28800000 }));
          s.item('Mute for 1 week', () => acted(id, 'mute', { ms: 604800000 }));
          s.item('Mute for ever', () => acted(id, 'mute', { ms: 0 }));
        }
        s.sep();
        s.item('Copy number', () => numbersOf(id).then((n) => copyText(n.join(', '))).catch(failSaid));
        s.item('Nickname…', () => {
          // A nickname the phone refused is taken up again where it was left.
          const kept = MARKS.get('nick ' + id);
          if (kept) kept.act[2]();
          else nickname(id, r.title || '', r.title || '', false, null);
        });
        s.item('Export conversation (text)…', () => exportThread(r));
      });
      m.sub('More', (s) => {
        s.item('Report spam and block…', () => askThen('Report this sender as spam and block them?', id, 'spam'), 'danger');
        s.item('Block sender…', () => askThen('Block this sender? Their messages stop arriving on your phone and here. ' +
          'You can unblock from Blocked in the menu.', id, 'block'), 'danger');
        s.item('Delete from this computer only…', () => askThen('Delete this conversation from this computer? ' +
          'Your phone keeps it.', id, 'delete'), 'danger');
        s.item('Delete on the phone too…', () => askThen('Delete this conversation from this computer AND from your ' +
          'phone? This cannot be undone.', id, 'delete_phone'), 'danger');
      });
    });
  }

  // Asks for a conversation's nickname (`value` in the field at first; `title` what the
  // conversation was called) and sets it here and on the phone. One the phone refuses stays
  // here, and is said with the refusals (see markRefused) until it is saved again or given
  // up: asked again (`kept`), the question says why in its red line (`err`) and its Cancel
  // gives it up. A nickname cleared carries no typing to keep.
  function nickname(id, title, value, kept, err) {
    const key = 'nick ' + id;
    return ask('Nickname', {
      note: 'Empty clears it. It is also changed on your phone.', value, ok: 'Save', err, cancel: kept ? false : null,
    }).then((name) => {
      if (name === false) dropMarks((m) => m.key === key);
      if (name === null || name === false) return undefined;
      return acted(id, 'nickname', { name }, (r) => {
        dropMarks((m) => m.key === key);
        if (!name.trim()) return;
        awaitPhone(r && r.act, (ok, reason) => {
          if (ok) return;
          markRefused({
            key, kind: 'nick', thread: id, reason,
            said: ['Your phone did not accept the nickname ', el('bdi', null, name.trim()), ' for ', el('bdi', null, title)],
            after: '',
            act: ['Edit again', 'Edit the nickname of ' + title + ' again', () => nickname(id, title, name, true,
              ['Your phone did not accept this nickname: ', said(reason)])],
          });
        });
      });
    });
  }

  function callThread(r) {
    return numbersOf(r.thread_id).then((nums) => {
      if (nums.length !== 1) return notice('This conversation has more than one number. Open Contact info and pick one.');
      return sure('Ring ' + (r.title || nums[0]) + ' from your phone?').then((yes) => (
        yes ? api('/api/call', { num: plainNum(nums[0]) }) : undefined));
    }).catch(failSaid);
  }

  // At most 60 whole characters (never half of a pair of UTF-16 units) and 200 bytes of
  // UTF-8 of the title: a browser gives up a download whose name passes about 240 bytes.
  function exportName(title) {
    const utf8 = new TextEncoder();
    let base = '';
    for (const ch of Array.from(String(title || '').replace(/[^\p{L}\p{N}_ .-]+/gu, '_')).slice(0, 60)) {
      if (utf8.encode(base + ch).length > 200) break;
      base += ch;
    }
    return (base || 'conversation') + '.txt';
  }

  function exportThread(r) {
    return api('/api/thread?id=' + encodeURIComponent(r.thread_id) + '&limit=20000').then((t) => {
      const title = t.title || r.title || '';
      const lines = [title || 'Conversation', ''];
      for (const m of t.messages || []) {
        const d = new Date(m.ts);
        const at = d.toLocaleDateString() + ' ' + d.toLocaleTimeString();
        let line = '[' + at + '] ' + (m.out ? 'Me' : title || 'Them') + ': ' + (m.body || '');
        if (m.att > 0) line += ' (' + m.att + (m.att === 1 ? ' attachment)' : ' attachments)');
        lines.push(line);
      }
      const url = URL.createObjectURL(new Blob([lines.join('\n') + '\n'], { type: 'text/plain' }));
      const a = el('a');
      a.href = url;
      a.download = exportName(title);
      document.body.append(a);
      a.click();
      a.remove();
      setTimeout(() => URL.revokeObjectURL(url), 5000);
    }).catch(failSaid);
  }

  // ---- the call banner ----

  // The call state is the phone's own JSON: a member of the wrong type counts as absent.
  function caller(c) {
    return (typeof c.name === 'string' && c.name) || (typeof c.number === 'string' && c.number) || 'an unknown number';
  }

  function callBar() {
    return api('/api/callstate').then((c) => {
      if (!c || typeof c !== 'object' || typeof c.s !== 'string' || !c.s || c.s === 'idle') {
        S.call = null;
        hideCall();
        return;
      }
      S.call = c;
      S.callAt = Date.now();
      renderCallBar();
    }, () => {});
  }

  function renderCallBar() {
    const c = S.call;
    const bar = $('callbar');
    if (!c) {
      hideCall();
      return;
    }
    let text;
    let acts;
    if (c.s === 'ringing') {
      text = caller(c) + ' is calling';
      acts = [['Answer', 'answer'], ['Decline', 'decline']];
    } else if (c.s === 'dialing') {
      text = 'Calling ' + caller(c);
      acts = [['Hang up', 'hangup']];
    } else {
      const n = (v) => (typeof v === 'number' && Number.isFinite(v) ? v : 0);
      const secs = Math.round(n(c.secs) + Math.max(0, (n(c.now) - n(c.ts)) / 1000) + (Date.now() - S.callAt) / 1000);
      text = 'On call with ' + caller(c) + '  ·  ' + Math.floor(secs / 60) + ':' + two(secs % 60);
      acts = [['Hang up', 'hangup']];
    }
    bar.classList.toggle('ringing', c.s === 'ringing');
    const key = c.s + '\u0001' + text;
    bar.hidden = false;
    if (bar.dataset.key === key) return;
    bar.dataset.key = key;
    const line = el('span', 'what', text);
    const nodes = [line];
    for (const [label, act] of acts) {
      const b = button(label, null, () => {
        hold(b, true);
        api('/api/callact', { act }).catch(() => {});
      });
      b.dataset.id = act;
      nodes.push(b);
    }
    // A button pressed keeps the focus into the next state: the same act's button, else the
    // banner's first.
    const had = bar.contains(document.activeElement);
    place(bar, nodes);
    if (had) keepFocus(bar.querySelector('button'));
  }

  setInterval(() => {
    if (S.call && S.call.s === 'active' && !gone) renderCallBar();
  }, 1000);

  // ---- the messages matching a search ----

  const MATCHES = { asking: null };  // the search in flight

  function openMatches() {
    const text = searchText();
    if (!text) {
      $('search').focus();
      return Promise.resolve();
    }
    show('msearch');
    $('mstitle').textContent = 'Messages matching “' + text + '”';
    // The search box or button that asked keeps the focus while it is in sight.
    keepFocus(viewHeading('msearch'));
    const note = $('msnote');
    const list = $('mslist');
    note.textContent = 'Searching…';
    list.replaceChildren();
    list.setAttribute('aria-busy', 'true');
    const words = text.toLowerCase().split(/\s+/).filter((w) => w);
    return latest(MATCHES, '/api/msearch?q=' + encodeURIComponent(text)).then((r) => {
      if (!r || S.view !== 'msearch' || $('mstitle').textContent !== 'Messages matching “' + text + '”') return;
      const found = Array.isArray(r.threads) ? r.threads : [];
      note.textContent = found.length
        ? found.length + (found.length === 1 ? ' conversation' : ' conversations') + ', best match first'
        : 'Nothing found.';
      const nodes = [];
      for (const t of found) {
        const item = el('div', 'mitem');
        const open = canOpen();
        if (open) {
          item.tabIndex = 0;
          item.setAttribute('role', 'button');
        }
        const body = el('div', 'who');
        body.append(el('div', 'name', t.title || 'Unknown'));
        for (const m of t.msgs || []) {
          const line = el('div', 'mline');
          markWords(line, String(m.body || '').slice(0, 200), words);
          body.append(line);
        }
        item.append(avatar(t.title, 40), body);
        if (open) {
          const go = () => {
            S.pendingFind = words[0] || '';
            S.openThread(t.thread_id);
          };
          item.addEventListener('click', go);
          item.addEventListener('keydown', (ev) => {
            if (ev.key === 'Enter' || ev.key === ' ') {
              ev.preventDefault();
              go();
            }
          });
        }
        nodes.push(item);
      }
      list.replaceChildren(...nodes);
    }).catch((e) => {
      note.textContent = 'Nothing found.';
      fail(e);
    }).finally(() => list.removeAttribute('aria-busy'));
  }

  // ---- joining the spine ----

  S.loadThreads = loadThreads;
  S.renderThreads = renderThreads;
  // From the main menu: the list it shows takes the focus, at the chip pressed or the first
  // row to select.
  S.pressChip = (value) => {
    const done = pressChip(value);
    focusFirst(Array.from($('chips').children).find((b) => (b.dataset.cat || null) === (value || null)));
    return done;
  };
  S.startSelect = () => {
    startSelect();
    focusFirst(focusRows()[0], $('selbar').querySelector('button'));
  };
  S.readCall = callBar;
  drawChips();
  drawViewPop();
