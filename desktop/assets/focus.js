// Where the focus goes, and the layers that hold it: the rules both pages follow, the main
// page (/app.js) and the setup wizard (/setup.js). The build puts this file first inside
// each page's one strict-mode function (see desktop/CMakeLists.txt), so what it declares is
// the page's own and nothing leaks out. A page tells it where the focus lands when nothing
// else can take it (FOCUS.landing), what Esc does when nothing is open (FOCUS.escape) and
// whether the page has ended (FOCUS.ended).
//
// No key or press leaves the focus on the page's body, where it shows no ring and the next
// Tab starts again from the top. A choice puts it on what the choice shows (a view's heading,
// a list's row, the chip pressed), or back on what opened it; a control drawn again keeps it
// (place, and for every other redraw the guard below); a removed row hands it to the next
// row, else the one before; a button waiting for its answer keeps it (hold). Esc closes the
// topmost layer, else the innermost open pop-up, wherever the focus is.

  const FOCUS = {
    from: null,           // what had the focus when the view shown came up (its Back gives it back)
    landing: null,        // gives where the focus lands in what the window shows
    escape: null,         // the page's own Esc when nothing is open: true when it acted
    ended: () => false,   // the page has ended (it lost its key): nothing more is done
    last: null,           // a note of where the focus last was (see focusNote)
    nowhere: false,       // a press on a spot that takes no focus put it on the body
  };

  // Laid out, and not inside a hidden or inert part of the page.
  function shown(node) {
    return !!node && node.isConnected && node.getClientRects().length > 0 && !node.closest('[inert]');
  }

  // Whether the focus is lost: on the body, or on something no longer shown or usable.
  function focusLost() {
    const a = document.activeElement;
    return !a || a === document.body || !shown(a) || !!a.disabled;
  }

  // Focuses the first of `targets` (elements; nulls are skipped) that is shown and takes it.
  function focusFirst(...targets) {
    for (const t of targets) {
      if (!shown(t) || typeof t.focus !== 'function') continue;
      // Scrolled to only when it is out of sight.
      const r = t.getBoundingClientRect();
      const inView = r.bottom > 0 && r.right > 0 && r.top < window.innerHeight && r.left < window.innerWidth;
      t.focus({ preventScroll: inView });
      if (document.activeElement === t) return true;
    }
    return false;
  }

  // Where the page lands the focus, when it says.
  const landed = () => (FOCUS.landing ? FOCUS.landing() : null);

  // Gives the focus back to the first of `targets` that can take it (each a note made by
  // focusNote, an element, or a function giving one: what a caller names, what had the focus
  // when a layer opened), else lands it. A layer still up holds the focus itself.
  function focusBack(...targets) {
    const els = targets.map((t) => (typeof t === 'function' ? t() : t)).map((t) => (t instanceof Element ? t : noted(t)));
    if (focusFirst(...els) || topLayer() || FOCUS.ended()) return;
    keepFocus();
  }

  // When the focus was lost, gives it to the first of `targets` that is shown, else lands it.
  function keepFocus(...targets) {
    if (focusLost()) focusFirst(...targets, landed());
  }

  // The controls of an item, in order, as place() and focusNote count them.
  function controlsOf(item) {
    return Array.from(item.querySelectorAll('a[href], a[tabindex], button, input, select, textarea, summary, [tabindex="0"]'));
  }

  // What a control is, to find it again once drawn anew: its tag, role, name and what it does.
  function controlName(n) {
    const choice = n.tagName === 'INPUT' && (n.type === 'radio' || n.type === 'checkbox') ? n.value : '';
    const text = /^(INPUT|SELECT|TEXTAREA)$/.test(n.tagName) ? '' : n.textContent.trim().slice(0, 80);
    return [n.tagName, n.getAttribute('role') || '', n.getAttribute('aria-label') || '', n.getAttribute('name') || '',
      n.dataset.act || '', n.dataset.arg || '', choice, text].join('|');
  }

  // The part that holds a control: the nearest element with an id, or the layer it is in.
  function holderOf(node) {
    for (let p = node.parentElement; p && p !== document.body; p = p.parentElement) {
      if (p.id || LAYERS.some((l) => l.node === p)) return p;
    }
    return null;
  }

  // A note of `node` to give the focus back to later, also when a redraw has replaced it:
  // in a keyed list, the nearest element with an id around its item, the item's key
  // (data-id or data-cid) and which of the item's controls it is; elsewhere its own id, or
  // the part that holds it with what the control is and which of those alike it is.
  function focusNote(node) {
    if (!node || node === document.body || !node.isConnected) return null;
    const item = node.closest('[data-id], [data-cid]');
    const box = item && item.parentElement ? item.parentElement.closest('[id]') : null;
    if (!item || !box) {
      const holder = holderOf(node);
      const name = controlName(node);
      return {
        node, box: null, attr: null, key: null, inner: -1, at: -1, id: node.id || '', holder, holderId: holder ? holder.id : '',
        name, nth: holder ? controlsOf(holder).filter((n) => controlName(n) === name).indexOf(node) : -1,
      };
    }
    const attr = item.hasAttribute('data-id') ? 'data-id' : 'data-cid';
    return {
      node, box: box.id, attr, key: item.getAttribute(attr), inner: item === node ? -1 : controlsOf(item).indexOf(node),
      at: Array.prototype.indexOf.call(box.querySelectorAll('[' + attr + ']'), item),
    };
  }

  // The element that stands for a note now: the same one while it is shown, else the one a
  // redraw put in its place, else null.
  function noted(note) {
    if (!note) return null;
    if (shown(note.node) && !note.node.disabled) return note.node;
    if (!note.attr) {
      if (note.id) return document.getElementById(note.id);
      const holder = note.holder && note.holder.isConnected ? note.holder : note.holderId ? document.getElementById(note.holderId) : null;
      if (!holder) return null;
      const same = controlsOf(holder).filter((n) => controlName(n) === note.name && shown(n));
      return same[Math.max(0, Math.min(note.nth, same.length - 1))] || null;
    }
    const box = note.box && document.getElementById(note.box);
    if (!box) return null;
    const item = Array.from(box.querySelectorAll('[' + note.attr + ']')).find((n) => n.getAttribute(note.attr) === note.key);
    if (!item) return null;
    return (note.inner >= 0 && controlsOf(item)[note.inner]) || item;
  }

  // A button that waits for the answer to its request reads as disabled and takes no press,
  // but keeps the focus (a disabled button drops it to the body).
  function hold(b, on) {
    if (on) b.setAttribute('aria-disabled', 'true');
    else b.removeAttribute('aria-disabled');
  }
  const held = (b) => b.getAttribute('aria-disabled') === 'true';
  // A press on a held button does nothing, nor does a form submitted through it.
  document.addEventListener('click', (ev) => {
    const b = ev.target instanceof Element ? ev.target.closest('button[aria-disabled="true"]') : null;
    if (!b) return;
    ev.preventDefault();
    ev.stopImmediatePropagation();
  }, true);

  // Runs `draw`, which draws box's content anew: the focus it held goes to the same item
  // drawn again (see focusNote), else to the item now where it was (the next, or the last),
  // else lands.
  function redrawKeeping(box, draw) {
    const note = box.contains(document.activeElement) ? focusNote(document.activeElement) : null;
    draw();
    if (!note || !focusLost()) return;
    const items = note.attr ? box.querySelectorAll('[' + note.attr + ']') : [];
    const near = note.at >= 0 && items.length ? items[Math.min(note.at, items.length - 1)] : null;
    if (!focusFirst(noted(note), near)) keepFocus();
  }

  // Gives the focus to a list that has no row left to take it; the list takes it from a
  // script only, as a view's heading does.
  function focusList(box) {
    if (!box.hasAttribute('tabindex')) box.tabIndex = -1;
    return focusFirst(box);
  }

  // Removes a row of `box` (an element with an id) and hands the focus it held to the next
  // row, else the one before, else the list itself; each row is keyed by its data-id.
  function dropRow(box, row) {
    const had = box.contains(document.activeElement);
    place(box, Array.from(box.children).filter((n) => n !== row));
    if (had && focusLost() && !box.querySelector('[data-id]') && focusList(box)) return;
    keepFocus();
  }

  // Makes box's children exactly nodes (see arrange), keeping the focus: a focused child
  // moved, or drawn anew for the same item (its data-id), takes it back, at the same link or
  // button inside it; when its item is gone, the item now in its place takes it.
  function place(box, nodes) {
    const had = document.activeElement;
    let top = had && had !== box && box.contains(had) ? had : null;
    while (top && top.parentNode !== box) top = top.parentNode;
    const at = top ? Array.prototype.indexOf.call(box.childNodes, top) : -1;
    // A redraw of the same list keeps some of its nodes; a list drawn for something else
    // (another conversation) keeps none, and takes no focus.
    const redraw = !!top && nodes.some((n) => n.parentNode === box && n !== top);
    arrange(box, nodes);
    if (!top || document.activeElement === had) return;
    if (box.contains(had)) {
      had.focus({ preventScroll: true });
      return;
    }
    const id = top.dataset && top.dataset.id;
    if (id === undefined) return;
    let to = nodes.find((n) => n.dataset && n.dataset.id === id);
    for (let k = 0; redraw && !to && k < nodes.length; k++) {
      // The nearest item from where the gone one was, later ones first.
      for (const n of [nodes[at + k], nodes[at - k - 1]]) {
        if (!to && n && n.dataset && n.dataset.id !== undefined) to = n;
      }
    }
    if (!to) return;
    // The same control of the item as before (its n-th); in the item now nearest a gone one,
    // the item itself when it takes the focus, else that control of it; else its first control.
    if (had !== top && (to.dataset.id === id || to.tabIndex < 0)) to = controlsOf(to)[controlsOf(top).indexOf(had)] || to;
    to.focus({ preventScroll: true });
    if (document.activeElement !== to && controlsOf(to).length) controlsOf(to)[0].focus({ preventScroll: true });
  }

  // Makes box's children exactly nodes, moving as few as it can: the nodes already in the
  // right relative order (the longest run of increasing old positions) stay put.
  function arrange(box, nodes) {
    // Most redraws keep every node in its place.
    let same = box.childNodes.length === nodes.length;
    for (let k = 0, c = box.firstChild; same && c; k++, c = c.nextSibling) same = c === nodes[k];
    if (same) return;
    const want = new Set(nodes);
    for (let c = box.firstChild; c;) {
      const next = c.nextSibling;
      if (!want.has(c)) box.removeChild(c);
      c = next;
    }
    const oldPos = new Map();
    let i = 0;
    for (let c = box.firstChild; c; c = c.nextSibling) oldPos.set(c, i++);
    // Longest increasing subsequence of the old positions, in nodes' order.
    const pos = nodes.map((n) => (oldPos.has(n) ? oldPos.get(n) : -1));
    const tails = [];
    const tailAt = [];
    const prev = new Array(nodes.length).fill(-1);
    for (let k = 0; k < nodes.length; k++) {
      const p = pos[k];
      if (p < 0) continue;
      let lo = 0;
      let hi = tails.length;
      while (lo < hi) {
        const mid = (lo + hi) >> 1;
        if (tails[mid] < p) lo = mid + 1;
        else hi = mid;
      }
      tails[lo] = p;
      tailAt[lo] = k;
      prev[k] = lo > 0 ? tailAt[lo - 1] : -1;
    }
    const stay = new Set();
    for (let k = tails.length ? tailAt[tails.length - 1] : -1; k >= 0; k = prev[k]) stay.add(k);
    let ref = null;
    for (let k = nodes.length - 1; k >= 0; k--) {
      if (!stay.has(k) || nodes[k].parentNode !== box) box.insertBefore(nodes[k], ref);
      ref = nodes[k];
    }
  }

  // ---- modal layers: the questions, the dialogs, the picture viewer and the covers ----

  // The layers that are up. While one is, it alone takes the keyboard and the pointer:
  // everything else in the body is inert (out of the Tab order, deaf to the pointer, hidden
  // from screen readers) and Tab and Shift+Tab go round inside it. A cover (the page lock,
  // the key unlock, the phone code) stays on top of the other layers whenever they opened;
  // among the others the last opened is on top. `last` is what last had the focus inside;
  // `dismiss` is what Esc does (a cover has none).
  const LAYERS = [];
  let pressSpent = false;  // a press took a layer down; see spend below

  function topLayer() {
    let top = null;
    for (const l of LAYERS) if (!top || l.cover >= top.cover) top = l;
    return top;
  }

  // Puts node (a child of the body) up as a layer; the focus goes into it unless it is
  // there already (a layer under a cover waits for the cover to go). Esc calls `dismiss`.
  function layerUp(node, cover, dismiss) {
    // A press on a spot of the layer that takes no focus (its ground, a heading, fine print)
    // leaves the focus on the layer's dialog, not on the body, where Tab would leave it.
    if (cover) node.tabIndex = -1;
    const box = dialogOf(node);
    if (!box.hasAttribute('tabindex')) box.tabIndex = -1;
    edges(node);
    if (!LAYERS.some((l) => l.node === node)) {
      LAYERS.push({ node, cover: !!cover, last: null, dismiss: dismiss || null });
      // Put up by a press of the pointer: the rest of that press is spent too (below).
      const ev = window.event;
      if (ev instanceof MouseEvent && ev.detail > 0) pressSpent = true;
    }
    holdPage();
    takeFocus();
  }

  // Takes node's layer down; the layer now on top takes back the focus it had. Where the
  // focus goes when none is left is the caller's (focusBack).
  function layerDown(node) {
    const at = LAYERS.findIndex((l) => l.node === node);
    if (at < 0) return;
    LAYERS.splice(at, 1);
    // Taken down by a press of the pointer: the rest of that press is spent (below).
    const ev = window.event;
    if (ev instanceof MouseEvent && ev.detail > 0) pressSpent = true;
    holdPage();
    takeFocus();
  }

  // A press that takes a layer down ends there. The rest of it (the release, the click, a
  // right click's menu) and the further presses of a double or triple click would land on
  // what the layer covered, now bare (Send, a conversation's row), so they are dropped until
  // a new press begins or a key is pressed. So are those of a press that puts a layer up:
  // they would land on the new layer (its backdrop, which closes it) at once.
  const spend = (ev) => {
    ev.preventDefault();
    ev.stopImmediatePropagation();
  };
  window.addEventListener('mousedown', (ev) => {
    if (ev.detail <= 1) pressSpent = false;
    if (pressSpent) spend(ev);
  }, true);
  for (const type of ['mouseup', 'click', 'dblclick', 'auxclick', 'contextmenu']) {
    window.addEventListener(type, (ev) => {
      // A click a script makes (detail 0) is no part of the press.
      if (pressSpent && !(type === 'click' && ev.detail === 0)) spend(ev);
    }, true);
  }
  window.addEventListener('keydown', () => { pressSpent = false; }, true);

  // A press that starts and ends on a layer's ground (`ground` itself, not the box, the
  // picture or the text on it) closes the layer: a drag from its text that ends on the
  // ground does not. The press makes no focus change of its own: the focus stays where
  // closing the layer gives it back.
  function closeOnGround(ground, close) {
    let from = false;
    ground.addEventListener('mousedown', (ev) => {
      from = ev.target === ground;
      if (from) ev.preventDefault();
    });
    ground.addEventListener('mouseup', (ev) => {
      const both = from && ev.target === ground;
      from = false;
      if (both) close();
    });
  }

  // A layer's two edges, its first and last child, that Tab reaches: focused, they hand the
  // focus round to the layer's last control (the first edge) or its first (the last edge).
  // They catch Tab and Shift+Tab out of a control with inner fields (a date and time), which
  // the browser moves through itself: the key handler below cannot tell its first or last
  // inner field, so it leaves those keys to the browser.
  function edges(node) {
    if (node.querySelector(':scope > .edge')) return;
    for (const first of [true, false]) {
      const edge = document.createElement('span');
      edge.className = 'edge';
      edge.tabIndex = 0;
      edge.setAttribute('aria-hidden', 'true');
      edge.addEventListener('focus', () => {
        const items = tabbables(node);
        const to = first ? items[items.length - 1] : items[0];
        if (to) to.focus();
        else dialogOf(node).focus();
      });
      if (first) node.prepend(edge);
      else node.append(edge);
    }
  }
  const INNER_FIELDS = new Set(['date', 'time', 'datetime-local', 'month', 'week']);

  // The dialog of a layer: the layer itself, or the box in it (a question's, over its backdrop).
  function dialogOf(node) {
    return node.matches('[role="dialog"]') ? node : node.querySelector('[role="dialog"]') || node;
  }

  function holdPage() {
    const top = topLayer();
    for (const child of Array.from(document.body.children)) {
      const hold = !!top && child !== top.node && !child.contains(top.node);
      if (child.inert !== hold) child.inert = hold;
    }
  }

  function takeFocus() {
    const top = topLayer();
    if (!top || top.node.contains(document.activeElement)) return;
    const to = canFocus(top.last) ? top.last : tabbables(top.node)[0];
    if (to) {
      to.focus();
      return;
    }
    // Nothing to press in it (the page lock without a PIN): the dialog itself holds the focus.
    dialogOf(top.node).focus();
  }

  // Whatever is added to the body while a layer is up (a menu, a toast) is behind it.
  new MutationObserver(() => { if (LAYERS.length && !FOCUS.ended()) holdPage(); }).observe(document.body, { childList: true });
  // Tab past the last control goes round to the first, Shift+Tab before the first to the
  // last: the browser would leave the page (the rest of it is inert).
  document.addEventListener('keydown', (ev) => {
    if (ev.key !== 'Tab' || ev.altKey || ev.ctrlKey || ev.metaKey || FOCUS.ended()) return;
    const top = topLayer();
    if (!top) return;
    const a = document.activeElement;
    if (a && a.tagName === 'INPUT' && INNER_FIELDS.has(a.type) && top.node.contains(a)) return;
    const items = tabbables(top.node);
    const at = items.indexOf(document.activeElement);
    const end = ev.shiftKey ? 0 : items.length - 1;
    if (at >= 0 && at !== end) return;
    ev.preventDefault();
    if (items.length) items[ev.shiftKey ? items.length - 1 : 0].focus();
    else takeFocus();
  }, true);

  // The controls of root that Tab reaches, in document order.
  const TABBABLE = 'a[href], button, input, select, textarea, summary, iframe, [tabindex], [contenteditable="true"]';

  function tabbables(root) {
    if (!root) return [];
    return Array.from(root.querySelectorAll(TABBABLE)).filter((n) => n.tabIndex >= 0 && canFocus(n) &&
      !(n.tagName === 'INPUT' && n.type === 'hidden') && !n.classList.contains('edge'));
  }

  // A node that can take the focus now: in the page, shown, not disabled, not behind a layer.
  function canFocus(n) {
    return !!n && n !== document.body && n.isConnected && typeof n.focus === 'function' && !n.disabled &&
      n.getClientRects().length > 0 && getComputedStyle(n).visibility !== 'hidden' && !n.closest('[inert]');
  }

  // ---- the guard: a focus lost to a redraw comes back ----

  // A redraw that replaces, hides or disables the focused control, wherever it happens, would
  // leave the focus on the body. It is caught here once for every part of either page: the
  // focus goes to the same control drawn again (see noted), else, with a layer up, to what
  // last had it in the layer, else to the layer's first control, else where the page lands
  // it. A press on a spot that takes no focus puts the focus on the body on purpose, and so
  // does Tab past the page's last control (or Shift+Tab before its first), which leaves the
  // page for the browser's own controls: there it stays. Before the first focus there is
  // nothing to give back, and a window in the background is left alone.
  let pressing = false;  // a press of the pointer is under way on a spot that takes no focus
  let tabbing = false;   // Tab or Shift+Tab is under way
  document.addEventListener('focusin', (ev) => {
    for (const l of LAYERS) if (l.node.contains(ev.target)) l.last = ev.target;
    FOCUS.last = focusNote(ev.target);
    FOCUS.nowhere = false;
  });
  window.addEventListener('mousedown', (ev) => {
    const t = ev.target instanceof Element ? ev.target : null;
    pressing = !t || !t.closest(TABBABLE + ', label');
  }, true);
  window.addEventListener('mouseup', () => { pressing = false; }, true);
  window.addEventListener('keydown', (ev) => { tabbing = ev.key === 'Tab'; }, true);
  window.addEventListener('keyup', () => { tabbing = false; }, true);
  document.addEventListener('focusout', (ev) => {
    if ((pressing || tabbing) && ev.relatedTarget === null) FOCUS.nowhere = true;
  });

  function regainFocus() {
    if (FOCUS.ended() || FOCUS.nowhere || !FOCUS.last || !document.hasFocus() || !focusLost()) return;
    const was = noted(FOCUS.last);
    const top = topLayer();
    if (top) {
      if (!(was && top.node.contains(was) && focusFirst(was))) takeFocus();
      return;
    }
    if (!focusFirst(was)) keepFocus();
  }

  new MutationObserver((records) => {
    const a = document.activeElement;
    if (a && a !== document.body && a.isConnected && !a.disabled &&
        !records.some((r) => r.type === 'attributes' && r.target.contains(a))) return;
    regainFocus();
  }).observe(document.body, { childList: true, subtree: true, attributes: true,
    attributeFilter: ['hidden', 'inert', 'disabled', 'class', 'open'] });

  // ---- pop-ups, and Esc ----

  // The pop-ups of a page: menus, panels, suggestion lists, the strips under a field. Each
  // is named once with its rank (the innermost first), whether it is open, how it closes
  // (giving the focus back to what opened it), whether it holds a given element (the focus
  // in it, or on the field or button it belongs to) and how it closes where the focus has
  // gone (`shut`, leaving the focus be). A pop-up lies over the page: once the focus goes to
  // something it does not hold (Tab past its end, a script, a layer's answer), it shuts, so
  // the focus is never on what it covers. One that covers nothing (a bar or a list in the
  // page's flow: the find bar, the suggestions under "To", the strips under the box) has no
  // `shut` and stays: shutting it as the focus leaves would move what is below it from under
  // a press that is on its way.
  const POPUPS = [];

  function popUp(rank, isOpen, close, holds, shut) {
    POPUPS.push({ rank, isOpen, close, holds, shut: shut || null });
    POPUPS.sort((a, b) => a.rank - b.rank);
  }

  // The focus gone out of an open pop-up shuts it. Into a modal layer it stays: the layer is
  // over it, and what the layer asks may be the pop-up's (its answer gives the focus back).
  document.addEventListener('focusin', (ev) => {
    const t = ev.target;
    if (FOCUS.ended() || !(t instanceof Element) || LAYERS.some((l) => l.node.contains(t))) return;
    for (const p of POPUPS) if (p.shut && p.isOpen() && !p.holds(t)) p.shut();
  });

  // Closes the innermost open pop-up: the one that holds the focus, else the first open;
  // true when one was open.
  function closePopUp() {
    const open = POPUPS.filter((p) => p.isOpen());
    if (!open.length) return false;
    const a = document.activeElement;
    (open.find((p) => p.holds(a)) || open[0]).close();
    return true;
  }

  // Esc, wherever the focus is (on the body too): the topmost layer keeps it to itself and
  // closes, when it can; else the innermost pop-up closes; else the page does its own.
  document.addEventListener('keydown', (ev) => {
    if (ev.key !== 'Escape' || ev.defaultPrevented || ev.altKey || ev.ctrlKey || ev.metaKey || FOCUS.ended()) return;
    const top = topLayer();
    if (top) {
      ev.preventDefault();
      if (top.dismiss) top.dismiss();
      return;
    }
    if (closePopUp() || (FOCUS.escape && FOCUS.escape())) ev.preventDefault();
  });

  // ---- keeping pop-ups inside the window ----

  // Keeps a menu or pop-up inside the window, 4 px in from its edges, and no taller than the
  // room it has: what does not fit scrolls inside it. One placed at a point (`at`: x and y,
  // with `above` the top of a line it must leave clear, y being that line's bottom) opens
  // below the point, else above the line when it fits there or has more room there; one
  // placed by the style sheet keeps its place, below what opened it or above it.
  function fitInWindow(node, at) {
    const edge = 4;
    const high = window.innerHeight;
    node.style.maxHeight = '';
    node.style.overflowY = '';
    if (at) {
      node.style.left = '0px';
      node.style.top = '0px';
    }
    let r = node.getBoundingClientRect();
    const cap = (room) => {
      if (r.height <= room) return;
      node.style.maxHeight = Math.max(room, 0) + 'px';
      node.style.overflowY = 'auto';
      r = node.getBoundingClientRect();
    };
    if (!at) {
      if (r.top < edge) cap(r.bottom - edge);
      else cap(high - edge - r.top);
      return;
    }
    const below = high - edge - at.y;
    let top;
    if (r.height <= below) {
      top = at.y;
    } else if (at.above !== undefined) {
      const above = at.above - edge;
      if (r.height <= above || above > below) {
        cap(above);
        top = at.above - r.height;
      } else {
        cap(below);
        top = at.y;
      }
    } else {
      cap(high - 2 * edge);
      top = Math.max(edge, Math.min(at.y, high - edge - r.height));
    }
    node.style.left = Math.max(edge, Math.min(at.x, window.innerWidth - r.width - edge)) + 'px';
    node.style.top = top + 'px';
  }
