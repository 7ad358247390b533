// The conversation: the header strip and its bar, the messages as bubbles with their
// status lines, rich text (links, street addresses, numbers, e-mail addresses), reactions
// and the message menu, attachments fetched from the phone, following the newest
// message, older messages, the selected message, the find bar and, in a narrow window,
// the switcher. Bubbles are kept by message and drawn again only when they change.

  const CHAT = {
    bubbles: new Map(),   // message id -> { nodes: [bubble, status line], sig }
    days: new Map(),      // day line text -> node
    loadingOlder: false,
    input: 0,             // when the reader last scrolled the messages by wheel, key or finger (ms)
    inputFrame: null,     // set by the reader's input or scroll until two frames were drawn after it
    resizedFrame: null,   // set by a change of the list's size until two frames were drawn after it
    size: '',             // the list's width and height when last looked at
    held: null,           // the mouse or pen pointer held down on the messages
    bottomAt: null,       // where the page last put the list at its bottom, and the list's sizes then
    touching: false,      // a finger on the messages
    cards: new Map(),     // last 9 digits -> the contact found (or null), once per page load
    attach: new Map(),    // message id -> the attachment block, kept across redraws
    marks: [],
    markAt: -1,
    atBottom: true,       // the newest message was in view after the last scroll or change
  };

  const MAPS = {
    osm: { label: 'OpenStreetMap', go: (a) => 'https://www.openstreetmap.org/search?query=' + a, show: (a) => 'https://www.openstreetmap.org/search?query=' + a },
    google: { label: 'Google Maps', go: (a) => 'https://www.google.com/maps/dir/?api=1&destination=' + a, show: (a) => 'https://www.google.com/maps/search/?api=1&query=' + a },
    apple: { label: 'Apple Maps', go: (a) => 'https://maps.apple.com/?daddr=' + a + '&dirflg=d', show: (a) => 'https://maps.apple.com/?q=' + a },
    waze: { label: 'Waze', go: (a) => 'https://waze.com/ul?q=' + a + '&navigate=yes', show: (a) => 'https://waze.com/ul?q=' + a },
  };

  function mapChoice() {
    const k = getPref('velmo-map');
    return Object.prototype.hasOwnProperty.call(MAPS, k) ? k : 'osm';
  }

  // Opens an address in a new tab, with no opener and no referrer.
  function openOut(url) {
    if (!mayOpen(url)) {
      notice(notRunning().message);
      return;
    }
    window.open(url, '_blank', 'noopener,noreferrer');
  }

  // The program chosen in Settings opens a link; when that fails, a new tab here.
  function openLink(url) {
    return api('/api/openlink', { url }).catch(() => openOut(url));
  }

  // A web link is checked (`checked`: the answer of POST /api/linkcheck, asked as the press
  // came) and a risky one asked about; it opens while its press `p` is still on.
  function pressLink(url, checked, p) {
    return checked.then((r) => {
      if (!p.live) return false;
      const warnings = r && Array.isArray(r.warnings) ? r.warnings : [];
      if (!warnings.length) return true;
      return sure('This link goes to ' + (r.host || url) + ' and looks risky:\n' +
        warnings.map((w) => '• ' + w).join('\n') + '\nOpen it anyway?', 'Open anyway', true);
    }).then((yes) => (yes && p.live ? openLink(url) : undefined));
  }

  // The longest pause between the clicks of a double click on the systems the page runs on.
  const DOUBLE_CLICK_MS = 500;

  // True when the reader has some of this element's text selected.
  function selectedIn(node) {
    const sel = window.getSelection();
    return !!sel && !sel.isCollapsed && sel.toString() !== '' && sel.containsNode(node, true);
  }

  // Where a menu opened by a pointer's press on a link goes: under the line pressed (above
  // it when there is no room below), so that the line stays clear for a second click.
  function underLine(a, ev) {
    const rects = Array.from(a.getClientRects());
    const r = rects.find((q) => ev.clientY >= q.top && ev.clientY <= q.bottom) || a.getBoundingClientRect();
    return { x: ev.clientX, y: r.bottom + 2, above: r.top - 2 };
  }

  // A link in a message (a web link, an address, a number, an e-mail address) carries no
  // address the browser could follow by itself (a middle click, a modified click, a drag,
  // its own "open in new tab"): every way of opening it goes through `open(pos, p)`, which
  // gets where to put a menu (null from the keyboard) and the press `p`. A press opens it:
  // a click, Enter (and Space on a button), a middle click. The link shows at once that
  // its press was taken (class `pressed`, while what it opens is on its way). A drag that
  // selects some of its text opens nothing, nor do the clicks of a double or triple click,
  // which select a word or the line: a click opens a menu of the page at once, and the
  // second click of a double click closes it again; `p.ready` resolves true when the open
  // may go on, for a click once the double-click pause is over, so that a link that opens
  // something outside the page waits it out. So its text can be selected and copied as any
  // other text. A press still on its way when the conversation, the view or the page
  // changes is called off (`p.live` false, any menu it opened closed).
  function richLink(a, open) {
    a.tabIndex = 0;
    let last = null;  // the latest press
    const press = (pos, pause) => {
      if (last) last.end(true);
      let timer = 0;
      let go = null;
      const p = { live: true, menu: null };
      p.ready = pause
        ? new Promise((resolve) => {
          go = resolve;
          timer = setTimeout(() => resolve(p.live && !selectedIn(a)), DOUBLE_CLICK_MS);
        })
        : Promise.resolve(true);
      const forget = pendingOpen(() => p.end(true));
      // Ends the press; `closing` also closes the menu it opened.
      p.end = (closing) => {
        if (p.live) {
          p.live = false;
          clearTimeout(timer);
          if (go) go(false);
          forget();
          a.classList.remove('pressed');
        }
        if (closing) closeMenuOf(p.menu);
      };
      last = p;
      a.classList.add('pressed');
      Promise.resolve(open(pos, p)).catch(() => {}).then(() => p.end(false));
    };
    const now = (ev, pos) => {
      ev.preventDefault();
      ev.stopPropagation();
      press(pos, false);
    };
    a.addEventListener('click', (ev) => {
      ev.preventDefault();
      ev.stopPropagation();
      if (ev.detail === 0) {
        press(null, false);  // a click the keyboard or a script made
        return;
      }
      if (ev.detail > 1 || selectedIn(a)) {
        if (last) last.end(true);
        return;
      }
      press(underLine(a, ev), true);
    });
    a.addEventListener('auxclick', (ev) => { if (ev.button === 1) now(ev, underLine(a, ev)); });
    // A middle press would otherwise start the browser's scrolling, and its release paste
    // the last selected text into the focused text box.
    a.addEventListener('mouseup', (ev) => { if (ev.button === 1) ev.preventDefault(); });
    a.addEventListener('mousedown', (ev) => {
      if (ev.button === 1) ev.preventDefault();
      if (ev.button !== 0) return;
      // The second press of a double click selects a word: what the first click opened
      // goes, before the browser selects.
      if (ev.detail > 1 && last) last.end(true);
      // The browser starts no text selection from a press on an element that takes the
      // focus: the link leaves the Tab order while the button is down, so that a drag from
      // it selects as a drag from the text around it does.
      a.removeAttribute('tabindex');
      document.addEventListener('mouseup', () => { a.tabIndex = 0; }, { capture: true, once: true });
    });
    a.addEventListener('keydown', (ev) => {
      if (ev.key === 'Enter' || (ev.key === ' ' && a.getAttribute('role') === 'button')) now(ev, null);
    });
  }

  // ---- finding rich text ----

  const LETTERS = 'A-Za-z\\u00C0-\\u024F';
  const STREET_TYPES = ('Street St Road Rd Avenue Ave Av Drive Dr Lane Ln Court Ct Place Pl Boulevard Boulevarde Blvd Bvd ' +
    'Highway Hwy Terrace Tce Crescent Cres Parade Pde Way Close Circuit Cct Square Sq Grove Gr Walk Esplanade Esp ' +
    'Promenade Row Rise Mews Gardens Gdns Park Track Trail Loop Bend Crossing Parkway Pkwy Cr Crt Cl Cir Circle Ci Hts ' +
    'Heights Fwy Freeway Wy Pwy Rdg Ridge Quay Qy Strand View Vista Glen Green Mall Plaza Pass Drv Dve Gte Gate Link ' +
    'Lookout Retreat Outlook Alley Arcade Chase Cove Dell Entrance Fairway Glade Haven Hill Junction Key Lea Nook Reserve ' +
    'Rest Run Steps Terr Vale Wynd').split(' ');
  const STOP_WORDS = ('at by for on in around before after then and or please pls thanks thx ta cheers today tomorrow ' +
    'tonight now asap ok okay is are was will we i you my the a an to from with about near if can could when see call ' +
    'text me us it that this pm am mate love xx x').split(' ');
  const COMMON_WORDS = new Set(('the a an my your our their his her of in on at to and or new old from this that these ' +
    'those next last big small first second third more many few some any all good bad great long short same other with ' +
    'for by is are was were').split(' '));

  // A word with its first letter in either case.
  const eitherCase = (w) => '[' + w[0].toUpperCase() + w[0].toLowerCase() + ']' + w.slice(1);
  // Longest first, so that "Streets" never stops at "St".
  const byLength = (list) => list.slice().sort((a, b) => b.length - a.length);

  // Every run in these patterns is bounded, so a hostile body costs time in proportion
  // to its length: no pattern can go back and forth over a long run of text.
  const SP = '\\s{1,8}';
  const WORD = '[' + LETTERS + "][" + LETTERS + "'\\u2019.-]{0,40}";
  const UNIT = '(?:(?:' + ['unit', 'apt', 'apartment', 'flat', 'suite', 'shop', 'level', 'lot'].map(eitherCase).join('|') +
    ') ?[A-Za-z0-9]{1,10} ?[,/]? ?)';
  const HOUSE = '\\d{1,5}[A-Za-z]?(?: ?[-/] ?\\d{1,5}[A-Za-z]?)?';
  const TYPE = '(?:' + byLength(STREET_TYPES).map(eitherCase).join('|') + ')(?![A-Za-z0-9_])\\.?';
  const UK_CODE = '[A-Z]{1,2}\\d[A-Z\\d]? ?\\d[A-Z]{2}';
  const CAP = "[A-Z][" + LETTERS + "'-]{0,40}";
  const STOP = '(?:' + byLength(STOP_WORDS).map(eitherCase).join('|') + ')(?![A-Za-z0-9_])';
  const ADDRESS_CORE = UNIT + '?' + HOUSE + SP + '((?:' + WORD + SP + '){1,3}?)' + TYPE;
  const ADDRESS = '(?<![' + LETTERS + '0-9/#-])' + ADDRESS_CORE +
    '(?:,?' + SP + '(?:NE|NW|SE|SW|N|S|E|W)(?![A-Za-z0-9_]))?' +
    '(?:, ?' + CAP + '(?:' + SP + CAP + '){0,2})?' +
    '(?:' + SP + CAP + '(?=,?' + SP + '(?:' + UK_CODE + '|\\d{4,5})(?![A-Za-z0-9_])))?' +
    '(?:,?' + SP + '(?:NSW|VIC|QLD|WA|SA|TAS|ACT|NT|[A-Z]{2})(?![A-Za-z0-9_]))?' +
    '(?:,?' + SP + '(?:\\d{4,5}(?:-\\d{4})?|' + UK_CODE + ')(?![A-Za-z0-9_]))?' +
    '(?:(?:' + SP + '(?!' + STOP + ")[A-Za-z][A-Za-z'\\u2019-]{0,40}){1,3}" +
    '(?= ?[.,;:!?]|$|' + SP + STOP + '|' + SP + '\\S{0,40}\\d))?';
  const RICH = [
    { kind: 'address', re: new RegExp(ADDRESS, 'g') },
    { kind: 'link', re: /https?:\/\/[^\s<>"']+/g },
    { kind: 'email', re: /(?<![A-Za-z0-9._%+-])[A-Za-z0-9._%+-]{1,64}@[A-Za-z0-9-]{1,63}(?:\.[A-Za-z0-9-]{1,63}){0,8}\.[A-Za-z]{2,24}/g },
    { kind: 'number', re: /(?<![\w.])\+?\(?\d[\d\s().-]{6,20}\d(?!\w)/g },
  ];
  const ADDRESS_WORDS = new RegExp('^' + ADDRESS_CORE);

  function isPhone(text) {
    const digits = (String(text).match(/\d/g) || []).length;
    if (digits < 8 || digits > 15) return false;
    const spaced = /[\s()[\]-]/.test(text);
    if (!spaced && !String(text).startsWith('+')) {
      if (digits > 11 || text.includes('.') || (digits === 10 && /^\(?1/.test(text.replace(/^\(/, '')))) return false;
    }
    if (!spaced && text.includes('.')) return false;
    return true;
  }

  function isAddress(text) {
    const m = ADDRESS_WORDS.exec(String(text).trim());
    if (!m) return false;
    const words = m[1].trim().split(/\s+/).filter((w) => w);
    if (!words.length || words.length > 3) return false;
    if (words.some((w) => COMMON_WORDS.has(w.toLowerCase().replace(/[.,]/g, '')))) return false;
    if (words.length === 3 && !words.every((w) => /^[A-Z\u00C0-\u00DE]/.test(w))) return false;
    return true;
  }

  // The pieces of a text, left to right: { kind, text } with kind null for plain text.
  function richPieces(text) {
    const out = [];
    const next = RICH.map(() => null);
    let at = 0;
    while (at < text.length) {
      let best = -1;
      for (let k = 0; k < RICH.length; k++) {
        if (next[k] === null || (next[k] !== false && next[k].index < at)) {
          const re = RICH[k].re;
          re.lastIndex = at;
          next[k] = re.exec(text) || false;
        }
        if (next[k] && (best < 0 || next[k].index < next[best].index)) best = k;
      }
      if (best < 0) break;
      const m = next[best];
      if (m.index > at) out.push({ kind: null, text: text.slice(at, m.index) });
      out.push({ kind: RICH[best].kind, text: m[0] });
      at = m.index + m[0].length;
      next[best] = null;
    }
    if (at < text.length) out.push({ kind: null, text: text.slice(at) });
    return out;
  }

  // What the links that open a menu are, in their names.
  const RICH_NAMES = { address: 'street address', number: 'phone number', email: 'email address' };

  function richText(node, text) {
    const find = S.find ? [S.find] : [];
    for (const p of richPieces(String(text || ''))) {
      let kind = p.kind;
      if (kind === 'address' && !isAddress(p.text)) kind = null;
      if (kind === 'number' && !isPhone(p.text)) kind = null;
      if (!kind) {
        markWords(node, p.text, find);
        continue;
      }
      const a = el('a', 'rich ' + kind);
      markWords(a, p.text, find);
      const value = p.text.trim();
      if (kind === 'link') {
        a.setAttribute('role', 'link');
        richLink(a, (pos, press) => {
          const checked = api('/api/linkcheck', { url: p.text }).catch(() => null);
          return press.ready.then((go) => (go ? pressLink(p.text, checked, press) : undefined));
        });
      } else {
        // A button that opens a menu, named by what it shows and what it is.
        a.setAttribute('role', 'button');
        a.setAttribute('aria-haspopup', 'menu');
        a.setAttribute('aria-expanded', 'false');
        a.setAttribute('aria-label', value + ', ' + RICH_NAMES[kind]);
        richLink(a, (pos, press) => {
          if (kind === 'address') press.menu = addressMenu(value, pos, a);
          else if (kind === 'number') press.menu = contactMenu(value, false, pos, a);
          else {
            return api('/api/cleanmail', { address: value }).then((r) => {
              if (press.live && r && r.address) press.menu = contactMenu(r.address, true, pos, a);
            });
          }
          return undefined;
        });
      }
      node.append(a);
    }
  }

  // The standalone runs of 4 to 8 digits in a text.
  function codeRuns(text) {
    return String(text || '').match(/(?<![A-Za-z0-9])\d{4,8}(?![A-Za-z0-9])/g) || [];
  }

  function codeOffer(m) {
    if (m.out || !/code|otp|pin|verif|passcode/i.test(m.body || '')) return null;
    return codeRuns(m.body)[0] || null;
  }

  // ---- menus of things in a message ----

  function addressMenu(address, pos, opener) {
    const enc = encodeURIComponent(address);
    const key = mapChoice();
    return openMenu(pos, (m) => {
      m.head(address);
      m.item('Directions in ' + MAPS[key].label, () => openLink(MAPS[key].go(enc)));
      m.item('Show on the map', () => openLink(MAPS[key].show(enc)));
      m.item('Copy address', () => copyText(address));
      m.sep();
      m.sub('Map I use: ' + MAPS[key].label, (s) => {
        for (const k of Object.keys(MAPS)) s.item((k === key ? '✓ ' : '') + MAPS[k].label, () => setPref('velmo-map', k));
      });
    }, opener);
  }

  function ringNumber(num) {
    return sure('Ring ' + num + ' from your phone?').then((yes) => (
      yes ? api('/api/call', { num: plainNum(num) }) : undefined)).catch(failSaid);
  }

  function contactMenu(value, email, pos, opener) {
    return openMenu(pos, (m) => {
      m.head(value);
      if (email) {
        m.item('Email', () => api('/api/openmail', { address: value }).catch(failSaid));
        if (S.openContactForm) m.item('Add to contacts', () => S.openContactForm({ name: '', phones: [], emails: [value] }));
        m.item('Copy address', () => copyText(value));
        return;
      }
      m.item('Call', () => ringNumber(value));
      if (S.openNew) m.item('Message', () => S.openNew({ to: [value], focus: 'text' }));
      if (S.openContactForm) m.item('Add to contacts', () => S.openContactForm({ name: '', phones: [value], emails: [] }));
      m.item('Copy number', () => copyText(value));
    }, opener);
  }

  function msgAct(id, act, extra) {
    return api('/api/msg/act', Object.assign({ id, act }, extra || {})).then(() => refresh()).catch(failSaid);
  }

  // Asks for a message's new text (`value` in the field at first) and asks the phone to put
  // it in place of `before`. A text the phone refuses is kept, and said with the refusals
  // (see markRefused), until it is saved again or given up: asked again (`kept`), the
  // question says why in its red line (`err`) and its Cancel gives the text up. One the
  // daemon refuses comes back in the question at once, with its reason.
  function editMessage(id, before, title, value, kept, err) {
    const key = 'edit ' + id;
    const thread = S.thread;
    return ask('Edit message', { multiline: true, value, ok: 'Save', err, cancel: kept ? false : null }).then((text) => {
      if (text === false || (text !== null && text === before)) dropMarks((m) => m.key === key);
      if (text === null || text === false || !text.trim() || text === before) return undefined;
      return api('/api/msg/act', { id, act: 'edit', text }).then((r) => {
        dropMarks((m) => m.key === key);
        awaitPhone(r && r.act, (ok, reason) => {
          if (ok) return;
          markRefused({
            key, kind: 'edit', thread, reason,
            said: ['Your phone did not accept your edit of a message to ', el('bdi', null, title)],
            after: '',
            act: ['Edit again', 'Edit your message to ' + title + ' again', () => editMessage(id, before, title, text,
              true, ['Your phone did not accept this edit: ', said(reason)])],
          });
        });
        return refresh();
      }, (e) => {
        if (e.status === 401 || e.status === 423 || e.message === 'mfa') {
          fail(e);
          return undefined;
        }
        return editMessage(id, before, title, text, kept, [e.message]);
      });
    }).catch(failSaid);
  }

  const REACTIONS = ['👍', '❤️', '😂', '‼️', '❓', '👎'];

  function stamp(ts) {
    const d = new Date(ts);
    return d.toLocaleDateString() + ' ' + d.toLocaleTimeString();
  }

  function quoteInto(text) {
    const line = String(text).split('\n').map((s) => s.trim()).find((s) => s) || '';
    const box = $('text');
    const q = '↩ “' + line.slice(0, 80) + '”\n';
    box.value = box.value.trim() ? box.value + '\n' + q : q;
    box.dispatchEvent(new Event('input', { bubbles: true }));
    box.focus();
  }

  function msgMenu(m, pos, opener) {
    const title = (S.last && S.last.title) || 'Conversation';
    const mine = (m.react || []).find((r) => r.mine);
    openMenu(pos, (menu) => {
      const body = m.gone ? '' : m.body || '';
      if (body) {
        menu.item('Copy', () => copyText(body));
        menu.item('Quote', () => quoteInto(body));
        if (S.openNew) menu.item('Forward…', () => S.openNew({ text: body, focus: 'to' }));
      }
      if (m.out && m.status === 'failed') menu.item('Send again', () => msgAct(m.id, 'retry'));
      const code = !m.out && codeRuns(body)[0];
      if (code) menu.item('Copy code ' + code, () => copyText(code));
      menu.sep();
      menu.sub('React', (s) => {
        for (const e of REACTIONS) {
          const own = !!(mine && mine.e === e);
          s.item((own ? '✓ ' : '') + e, () => msgAct(m.id, own ? 'unreact' : 'react', { emoji: e }));
        }
      });
      if (m.out && !m.gone) {
        menu.item('Edit…', () => {
          // An edit the phone refused is taken up again where it was left.
          const kept = MARKS.get('edit ' + m.id);
          if (kept) kept.act[2]();
          else editMessage(m.id, body, title, body, false, null);
        });
        menu.item('Delete for everyone…', () => sure('Delete this message for everyone?').then((yes) => (
          yes ? msgAct(m.id, 'delete_own') : undefined)));
      }
      const found = richPieces(body);
      const nums = found.filter((p) => p.kind === 'number' && isPhone(p.text)).map((p) => p.text.trim()).slice(0, 3);
      const mails = found.filter((p) => p.kind === 'email').map((p) => p.text).slice(0, 3);
      const foundItems = [];
      for (const n of nums) {
        foundItems.push(['Call ' + n, () => ringNumber(n)]);
        if (S.openContactForm) foundItems.push(['Add ' + n + ' to contacts', () => S.openContactForm({ name: '', phones: [n], emails: [] })]);
      }
      for (const a of mails) {
        foundItems.push(['Email ' + a, () => api('/api/openmail', { address: a }).catch(failSaid)]);
        if (S.openContactForm) foundItems.push(['Add ' + a + ' to contacts', () => S.openContactForm({ name: '', phones: [], emails: [a] })]);
      }
      if (foundItems.length) menu.sub('Found in this message', (s) => { for (const [label, go] of foundItems) s.item(label, go); });
      menu.sub('Manage', (s) => {
        s.item(m.star ? 'Remove star' : 'Star', () => msgAct(m.id, m.star ? 'unstar' : 'star'));
        s.item('Details', () => notice([
          (m.out ? 'Sent: ' : 'Received: ') + stamp(m.ts),
          'With: ' + title,
          'Status: ' + (m.status || (m.out ? 'sent' : 'received')),
          'Length: ' + body.length + ' characters',
        ].join('\n')));
        s.item('Copy time', () => copyText(stamp(m.ts)));
        s.sep();
        s.item('History', () => { if (S.openHistory) S.openHistory(openRow()); });
        s.item('Contact info', () => { if (S.openContactInfo) S.openContactInfo(openRow()); });
      });
      menu.sep();
      menu.item('Move to trash…', () => sure('Move this message to the trash on your phone too?').then((yes) => (
        yes ? msgAct(m.id, 'trash') : undefined)), 'danger');
    }, opener);
  }

  function imageMenuFn(img, part) {
    return (ev) => {
      ev.preventDefault();
      ev.stopPropagation();
      openMenu({ x: ev.clientX, y: ev.clientY }, (m) => {
        m.item('Open', () => openOut(img.src));
        m.item('Save picture', () => download(img.src, part.name || 'picture'));
        m.item('Copy picture', () => {
          ownFetch(img.src).then((r) => r.blob()).then((blob) => {
            const type = blob.type || 'image/png';
            return navigator.clipboard.write([new ClipboardItem({ [type]: blob })]);
          }).catch(() => notice('This window could not copy the picture. Use Save picture.'));
        });
      }, img.closest('.m'));
    };
  }

  function download(href, name) {
    const a = el('a');
    a.href = href;
    a.download = name;
    document.body.append(a);
    a.click();
    a.remove();
  }

  // ---- attachments ----

  // Reads a route until its state is done (resolves), failed or too many reads (rejects).
  // The first read asks for the fetch (again, when it failed before); the later ones only
  // read on, so a failure stays to be told with its reason.
  function pollState(url) {
    let tries = 0;
    const step = () => api(tries ? url + '&poll=1' : url).then((r) => {
      if (r.state === 'done') return r;
      if (r.state === 'failed') throw new Error(r.reason || 'the phone could not send it');
      if (tries >= 31) throw new Error('the phone did not answer');
      const pause = Math.min(3000, 600 + 200 * tries);
      tries += 1;
      return wait(pause).then(step);
    });
    return step();
  }

  const PICTURE = /^image\/(png|jpeg|gif|webp|bmp)$/i;

  function countLine(n) { return '📎 ' + n + (n === 1 ? ' attachment' : ' attachments'); }

  function sizeText(bytes) {
    if (bytes >= 1048576) return (bytes / 1048576).toFixed(1) + ' MB';
    return Math.max(1, Math.round(bytes / 1024)) + ' KB';
  }

  function mediaUrl(route, id, n) {
    return '/api/media/' + route + '?id=' + encodeURIComponent(id) + (n === undefined ? '' : '&n=' + n);
  }

  function loadAttachments(m, block) {
    block.textContent = countLine(m.att) + '…';
    pollState(mediaUrl('list', m.id)).then((r) => {
      const parts = Array.isArray(r.parts) ? r.parts : [];
      if (!parts.length) {
        block.textContent = countLine(m.att) + ' — open on your phone';
        return;
      }
      block.replaceChildren(...parts.map((p) => partBlock(m, p)));
    }, (e) => {
      block.replaceChildren(countLine(m.att) + ' — open on your phone (', said(e.message), ')');
    });
  }

  function partBlock(m, p) {
    const box = el('div', 'part');
    if (PICTURE.test(p.mime || '')) {
      box.textContent = 'Loading picture…';
      pollState(mediaUrl('state', m.id, p.n)).then(() => {
        const img = el('img', 'pic');
        img.loading = 'lazy';
        img.alt = p.name || 'picture';
        ownPicture(img, mediaUrl('get', m.id, p.n));
        img.addEventListener('load', () => {
          readerLeft($('msgs'));
          if (S.follow && !CHAT.loadingOlder) toBottom();
        });
        // A picture this browser cannot decode is offered as the file it is.
        img.addEventListener('error', () => box.replaceChildren(fileButton(m, p)));
        img.addEventListener('contextmenu', imageMenuFn(img, p));
        img.addEventListener('click', (ev) => {
          ev.stopPropagation();
          if (S.openLightbox) S.openLightbox(img);
        });
        box.replaceChildren(img);
      }, (e) => { box.replaceChildren('Picture not available: ', said(e.message)); });
      return box;
    }
    box.append(fileButton(m, p));
    return box;
  }

  function fileButton(m, p) {
    // The name is the phone's, isolated as its reasons are: the size after it stays in place.
    const label = () => ['📎 ', said(p.name || p.mime || 'file'), ' · ' + sizeText(p.size || 0)];
    const b = button(null, 'file', () => {
      hold(b, true);
      b.textContent = 'Fetching from your phone…';
      pollState(mediaUrl('state', m.id, p.n)).then(() => {
        download(mediaUrl('get', m.id, p.n), p.name || 'attachment');
        b.replaceChildren(...label());
        hold(b, false);
      }, (e) => {
        b.replaceChildren(...label(), ' — ', said(e.message));
        hold(b, false);
      });
    });
    b.replaceChildren(...label());
    return b;
  }

  // ---- drawing the conversation ----

  const DAY_LONG = new Intl.DateTimeFormat([], { weekday: 'long', month: 'long', day: 'numeric' });
  const DAY_YEAR = new Intl.DateTimeFormat([], { weekday: 'long', month: 'long', day: 'numeric', year: 'numeric' });
  const CLOCK = new Intl.DateTimeFormat([], { hour: 'numeric', minute: '2-digit' });

  function dayLine(ts) {
    const d = new Date(ts);
    return (d.getFullYear() === new Date().getFullYear() ? DAY_LONG : DAY_YEAR).format(d);
  }

  const STATUS_WORD = { sending: 'Sending…', sent: 'Sent', delivered: 'Delivered' };

  function statusLine(m) {
    const line = el('div', 'meta ' + (m.out ? 'out' : 'in'));
    const time = CLOCK.format(new Date(m.ts));
    if (!m.out) {
      line.textContent = time;
      return line;
    }
    if (m.status === 'failed') {
      line.classList.add('bad');
      line.append(...told(m.reason ? ['Not sent — ', { said: m.reason }, ' '] : 'Not sent '));
      line.append(button('Try again', null, () => {
        sendText(m.body || '', S.thread, []).catch(failSaid);
      }));
      return line;
    }
    let word = STATUS_WORD[m.status] || m.status || '';
    if (m.status === 'queued') word = m.waiting ? 'Waiting for your phone' : 'Queued on your phone';
    line.append(time + ' · ' + word);
    if (m.waiting) {
      line.append(' ', button('Cancel', null, () => {
        api('/api/cancel', { cmd: m.waiting }).then(() => refresh()).catch(failSaid);
      }));
    }
    return line;
  }

  function bubble(m) {
    const b = el('div', 'm ' + (m.out ? 'out' : 'in'));
    b.dataset.id = String(m.id);
    if (m.id === S.selected) b.classList.add('sel');
    if (m.star) b.classList.add('starred');
    if (m.fwd) b.append(el('div', 'fwd', 'Forwarded'));
    if (m.reply) b.append(el('div', 'quote', (m.reply.out ? 'You: ' : '') + (m.reply.text || '')));
    if (m.gone) {
      b.append(el('span', 'gone', 'This message was deleted'));
    } else {
      const text = el('span', 'body');
      richText(text, m.body);
      b.append(text);
      if (m.edited) b.append(el('span', 'edited', ' (edited)'));
    }
    const reacts = (m.react || []).filter((r) => r && r.e);
    if (reacts.length) {
      const row = el('div', 'reacts');
      for (const r of reacts) {
        const chip = el('span', r.mine ? 'mine' : null, r.e + (r.n > 1 ? ' ' + r.n : ''));
        row.append(chip);
      }
      b.append(row);
    }
    if (m.att > 0) {
      let block = CHAT.attach.get(m.id);
      if (!block) {
        block = el('div', 'att');
        CHAT.attach.set(m.id, block);
        loadAttachments(m, block);
      }
      b.append(block);
    }
    const code = codeOffer(m);
    if (code) {
      b.append(el('br'));
      const copy = button('Copy ' + code, 'code', (ev) => {
        ev.stopPropagation();
        copyText(code);
        copy.textContent = 'Copied';
        setTimeout(() => { copy.textContent = 'Copy ' + code; }, 1500);
      });
      b.append(copy);
    }
    // Not a Tab stop, but it takes the focus back when its menu closes (unless the press
    // was on something inside it that took the focus).
    b.tabIndex = -1;
    b.addEventListener('contextmenu', (ev) => {
      // On text the reader has selected, the browser's own menu (Copy and the like).
      if (pointOnSelection(b, ev)) return;
      ev.preventDefault();
      const from = b.contains(document.activeElement) ? document.activeElement : b;
      msgMenu(m, { x: ev.clientX, y: ev.clientY }, from);
    });
    return b;
  }

  // True when a pointer's press lands on text selected inside the node.
  function pointOnSelection(node, ev) {
    if (!selectedIn(node)) return false;
    const range = window.getSelection().getRangeAt(0);
    return Array.from(range.getClientRects()).some((r) =>
      ev.clientX >= r.left && ev.clientX <= r.right && ev.clientY >= r.top && ev.clientY <= r.bottom);
  }

  function msgSig(m) {
    return JSON.stringify([m.ts, m.out, m.status, m.reason, m.waiting, m.body, m.fwd, m.reply, m.gone, m.edited, m.react,
      m.star, m.att, m.id === S.selected, S.find]);
  }

  // True while the reader has text selected inside the messages.
  function selectingInMessages() {
    const sel = window.getSelection();
    return !!sel && !sel.isCollapsed && sel.toString() !== '' && !!sel.anchorNode && $('msgs').contains(sel.anchorNode);
  }

  document.addEventListener('selectionchange', () => {
    if (S.deferredThread && !selectingInMessages()) {
      const t = S.deferredThread;
      S.deferredThread = null;
      renderThread(t);
    }
  });

  function renderThread(t) {
    if (!t || t.id !== undefined && t.id !== S.thread) return;
    if (selectingInMessages()) {
      S.deferredThread = t;
      return;
    }
    S.deferredThread = null;
    S.last = t;
    S.moreMsgs = t.more === true;
    $('title').textContent = t.title || 'Conversation';
    fillStrip(t);
    const box = $('msgs');
    const msgs = Array.isArray(t.messages) ? t.messages : [];
    if (box.firstChild) readerLeft(box);
    const stay = S.follow || !box.firstChild;
    const newest = msgs.length ? msgs[msgs.length - 1] : null;
    if (newest && newest.id !== S.lastId) {
      if (S.lastThread === S.thread && S.lastId && !S.follow && !newest.out) showJump(true);
      S.lastId = newest.id;
      S.lastThread = S.thread;
    }
    const shown = S.picsOnly ? msgs.filter((m) => m.att > 0) : msgs;
    const nodes = [];
    const kept = new Map();
    const days = new Map();
    let lastDay = null;
    for (const m of shown) {
      const day = dayLine(m.ts);
      if (day !== lastDay) {
        let d = CHAT.days.get(day);
        if (!d) {
          d = el('div', 'day', day);
          d.setAttribute('role', 'separator');
        }
        days.set(day, d);
        nodes.push(d);
        lastDay = day;
      }
      const sig = msgSig(m);
      let k = CHAT.bubbles.get(m.id);
      if (!k || k.sig !== sig) k = { nodes: [bubble(m), statusLine(m)], sig };
      kept.set(m.id, k);
      nodes.push(k.nodes[0], k.nodes[1]);
    }
    if (S.picsOnly && !shown.length) {
      nodes.push(el('div', 'day', 'No pictures or files in the messages loaded here' +
        (S.moreMsgs ? ' — scroll up to load older ones' : '')));
    }
    CHAT.bubbles = kept;
    CHAT.days = days;
    for (const id of [...CHAT.attach.keys()]) if (!kept.has(id)) CHAT.attach.delete(id);
    place(box, nodes);
    if (stay) toBottom();
    // While following the newest message (after sending, say) the marks are counted but
    // the list is not pulled back to the current one.
    if (S.find) refreshMarks(false, stay && S.follow);
  }

  function toBottom() {
    const box = $('msgs');
    box.scrollTop = box.scrollHeight;
    CHAT.bottomAt = { top: box.scrollTop, height: box.scrollHeight, client: box.clientHeight, width: box.clientWidth };
    CHAT.atBottom = true;
  }

  // A scroll of the reader's is seen by its event, which comes with the next frame (late on a
  // busy page). A change of the list before it (an answer drawn, a picture loaded) would put
  // the list back at its bottom under the reader: a reader still scrolling who is well above
  // where the page last put the list, while nothing has changed the list's size since (which
  // would move it without the reader), has left the newest message.
  function readerLeft(box) {
    const b = CHAT.bottomAt;
    if (!b || !readerScrolling()) return;
    if (box.scrollHeight !== b.height || box.clientHeight !== b.client || box.clientWidth !== b.width) return;
    if (box.scrollTop < b.top - 80) {
      S.follow = false;
      CHAT.atBottom = false;
    }
  }

  function nearBottom(box) { return box.scrollHeight - box.scrollTop - box.clientHeight < 24; }

  function showJump(on) {
    let j = $('jump');
    if (!j) {
      j = button('↓ New message', 'jump', () => {
        S.follow = true;
        showJump(false);
        toBottom();
      });
      j.id = 'jump';
      j.hidden = true;
      $('chat').append(j);
    }
    j.hidden = !on;
  }

  // Which scrolls of the messages are the reader's (they decide following) and which the
  // browser's own (keeping a message in place while the list's width or content changes):
  // a scroll while the reader holds a press or a finger on the list; within 0.7 s of a wheel,
  // a scrolling key or a finger lifted; and in the two frames after either, or after a scroll
  // so judged, however late those frames come (a busy page draws them late; a scroll that
  // goes on frame after frame, as a flung list's does, stays the reader's).
  const SCROLL_KEYS = new Set(['PageUp', 'PageDown', 'Home', 'End', 'ArrowUp', 'ArrowDown', ' ']);
  // Sets CHAT[key] until two frames were drawn after this call.
  function forTwoFrames(key) {
    const mark = {};
    CHAT[key] = mark;
    requestAnimationFrame(() => requestAnimationFrame(() => {
      if (CHAT[key] === mark) CHAT[key] = null;
    }));
  }
  function readerFrames() { forTwoFrames('inputFrame'); }
  function readerInput() {
    CHAT.input = Date.now();
    readerFrames();
  }
  const msgsBox = $('msgs');
  msgsBox.addEventListener('wheel', readerInput, { passive: true });
  msgsBox.addEventListener('keydown', (ev) => { if (SCROLL_KEYS.has(ev.key)) readerInput(); }, { passive: true });
  msgsBox.addEventListener('pointerdown', (ev) => {
    if (ev.pointerType === 'touch') return;  // fingers below: a pan cancels their pointer
    CHAT.held = ev.pointerId;
    readerFrames();
  }, { passive: true });
  for (const type of ['pointerup', 'pointercancel']) {
    window.addEventListener(type, (ev) => { if (CHAT.held === ev.pointerId) CHAT.held = null; }, { passive: true });
  }
  msgsBox.addEventListener('touchstart', () => {
    CHAT.touching = true;
    readerFrames();
  }, { passive: true });
  for (const type of ['touchend', 'touchcancel']) {
    // A flung list goes on after the last finger is lifted.
    window.addEventListener(type, (ev) => {
      if (!CHAT.touching || ev.touches.length) return;
      CHAT.touching = false;
      readerInput();
    }, { passive: true });
  }
  window.addEventListener('blur', () => {
    CHAT.held = null;
    CHAT.touching = false;
  });
  function readerScrolling() {
    return CHAT.held !== null || CHAT.touching || CHAT.inputFrame !== null || Date.now() - CHAT.input <= 700;
  }
  msgsBox.addEventListener('scroll', () => {
    const box = $('msgs');
    const fromBottom = box.scrollHeight - box.scrollTop - box.clientHeight;
    // In the frames right after the list changed size, the browser moves the list itself (to
    // keep a message in place): a press or finger held, or a frame after one, does not make
    // that the reader's. Its scroll may come before the size change is observed (a layout
    // made early, by the window's resize handlers say): the size is compared here too.
    resized(box);
    const byTime = Date.now() - CHAT.input <= 700;
    const byHold = (CHAT.held !== null || CHAT.touching || CHAT.inputFrame !== null) && !CHAT.resizedFrame;
    if (byTime || byHold) {
      readerFrames();
      S.follow = fromBottom < 80;
      CHAT.atBottom = fromBottom < 24;
      if (S.follow) showJump(false);
    }
    compactStrip(box, fromBottom > 160);
    if (box.scrollTop < 80 && S.moreMsgs && !CHAT.loadingOlder && S.thread !== null) olderMessages();
  }, { passive: true });

  // The strip above the list shrinks while the reader is away from the newest messages. The
  // list then starts higher: its scroll offset moves with it, so that the messages stay where
  // they are on the screen (a press on a link while the list still scrolls past this point
  // ends on the link, not on what slid under the pointer).
  function compactStrip(box, on) {
    const strip = $('strip');
    if (strip.classList.contains('compact') === on) return;
    const top = box.getBoundingClientRect().top;
    strip.classList.toggle('compact', on);
    const moved = box.getBoundingClientRect().top - top;
    if (moved) box.scrollTop += moved;
  }

  function olderMessages() {
    const box = $('msgs');
    const id = S.thread;
    CHAT.loadingOlder = true;
    S.msgLimit += 50;
    return api('/api/thread?id=' + encodeURIComponent(id) + '&limit=' + S.msgLimit).then((t) => {
      if (S.thread !== id) return;
      const oldHeight = box.scrollHeight;
      const oldTop = box.scrollTop;
      const follow = S.follow;
      S.follow = false;
      renderThread(t);
      S.follow = follow;
      box.scrollTop = box.scrollHeight - oldHeight + oldTop;
      CHAT.atBottom = nearBottom(box);
    }).catch(() => {}).finally(() => { CHAT.loadingOlder = false; });
  }

  // While following, a change of the list's content puts it back at its bottom.
  new MutationObserver(() => {
    readerLeft($('msgs'));
    if (S.follow && !CHAT.loadingOlder && S.view === 'chat') toBottom();
    else CHAT.atBottom = nearBottom($('msgs'));
  }).observe($('msgs'), { childList: true, subtree: true, characterData: true });

  // A change of the list's size (a narrower window, the composer or its strips growing)
  // keeps the scroll offset, which would slide the newest message out of sight: when it
  // was in view before, it stays in view.
  function resized(box) {
    const size = box.clientWidth + 'x' + box.clientHeight;
    if (size === CHAT.size) return;
    CHAT.size = size;
    forTwoFrames('resizedFrame');
  }
  new ResizeObserver(() => {
    resized($('msgs'));
    if (CHAT.atBottom && !CHAT.loadingOlder && S.view === 'chat') toBottom();
  }).observe($('msgs'));

  // ---- opening a conversation and sending ----

  function openThread(id) {
    callOffOpens();
    S.thread = id;
    S.lastId = 0;
    S.lastThread = null;
    S.selected = null;
    // Until its messages come, nothing of the one open before is acted on: Call stays off
    // rather than ring the other person.
    S.last = null;
    callButton.disabled = true;
    // Its draft at once: typing while the messages come goes into this conversation's draft,
    // never onto the text of the one before.
    if (S.loadDraft) S.loadDraft(id);
    S.msgLimit = 50;
    S.find = S.pendingFind || '';
    S.pendingFind = '';
    // Opened at a search match, the reader is at the match, not at the newest message.
    S.follow = !S.find;
    CHAT.bubbles.clear();
    CHAT.attach.clear();
    CHAT.bottomAt = null;
    $('msgs').replaceChildren();
    showJump(false);
    enter('chat');
    if (S.renderThreads) S.renderThreads();
    if (S.find) openFind(S.find);
    else closeFindBar(false);
    return api('/api/thread?id=' + encodeURIComponent(id) + '&limit=50').then((t) => {
      if (S.thread !== id) return undefined;
      renderThread(t);
      if (!S.find) toBottom();
      if (!S.find && !$('text').closest('[hidden]')) $('text').focus();
      return api('/api/read', { thread_id: id }).then(() => refresh());
    }).catch(fail);
  }

  // Sends a text to a conversation through the phone; resolves to the daemon's answer.
  function sendText(body, threadId, files) {
    S.follow = true;
    return api('/api/send', { thread_id: threadId, body, files: files || [] }).then((r) => {
      refresh();
      return r;
    });
  }

  // The list row of the open conversation, else its id and title.
  function openRow() {
    return (S.all || []).find((r) => r.thread_id === S.thread) ||
      { thread_id: S.thread, title: (S.last && S.last.title) || '' };
  }

  // The open conversation's own title, '' when it has none (or none is known yet): never
  // the heading's "Conversation" stand-in.
  function openTitle() {
    return String((S.last ? S.last.title : openRow().title) || '').trim();
  }

  // ---- the header strip ----

  const strip = $('strip');

  function chatButton(icon, word, tip, onClick) {
    const b = button('', 'cb', (ev) => { if (S.thread !== null) onClick(b, ev); });
    b.title = tip;
    b.setAttribute('aria-label', word);
    b.append(el('span', 'ic', icon), el('span', 'lbl', word));
    b.querySelector('.ic').setAttribute('aria-hidden', 'true');
    return b;
  }

  const chatbar = el('div');
  chatbar.id = 'chatbar';
  chatbar.setAttribute('role', 'toolbar');
  chatbar.setAttribute('aria-label', 'This conversation');
  const selChips = el('span', 'selchips');
  const contactButton = chatButton('👤', 'Contact', 'Contact info', () => { if (S.openContactInfo) S.openContactInfo(openRow()); });
  const historyButton = chatButton('🕒', 'History', 'History: every text and call with this person', () => { if (S.openHistory) S.openHistory(openRow()); });
  const callButton = chatButton('📞', 'Call', 'Ask your phone to ring this person', (b) => {
    const addrs = (S.last && S.last.addrs) || [];
    if (addrs.length !== 1) return;
    sure('Ring ' + ((S.last && S.last.title) || addrs[0]) + ' from your phone?').then((yes) => {
      if (!yes) return undefined;
      return api('/api/call', { num: addrs[0] }).then(() => {
        b.classList.add('on');
        setTimeout(() => b.classList.remove('on'), 4000);
      });
    }).catch(failSaid);
  });
  const findButton = chatButton('🔎', 'Find', 'Find in this conversation (Ctrl+F)', () => openFind(''));
  const picsButton = chatButton('🖼', 'Pictures', 'Show only messages with pictures or files', () => {
    S.picsOnly = !S.picsOnly;
    picsButton.classList.toggle('on', S.picsOnly);
    picsButton.setAttribute('aria-pressed', String(S.picsOnly));
    if (S.last) renderThread(S.last);
  });
  picsButton.setAttribute('aria-pressed', 'false');
  const moreButton = chatButton('⋯', 'More', 'More: pin, mute, archive, mark unread, delete', (b, ev) => {
    // The press that opens the menu must not reach the page, whose clicks close menus.
    ev.stopPropagation();
    const r = b.getBoundingClientRect();
    rowMenu(openRow(), { x: r.left, y: r.bottom + 4 });
  });
  chatbar.append(contactButton, historyButton, callButton, findButton, picsButton, selChips, moreButton);
  strip.append(chatbar);

  new ResizeObserver(() => { strip.classList.toggle('nolbl', strip.clientWidth < 1000); }).observe(strip);

  $('title').title = 'Contact info';
  $('title').addEventListener('click', () => { if (S.openContactInfo && S.thread !== null) S.openContactInfo(openRow()); });

  function fillStrip(t) {
    const addrs = Array.isArray(t.addrs) ? t.addrs : [];
    const name = t.title || addrs[0] || '?';
    const key = 'av:' + name;
    const holder = $('stripav');
    if (holder.dataset.key !== key) {
      holder.dataset.key = key;
      holder.replaceChildren(avatar(name, 44));
    }
    const sub = $('stripsub');
    if (addrs.length > 1) {
      sub.textContent = addrs.length + ' people';
    } else if (!addrs.length) {
      sub.textContent = '';
    } else {
      const id = S.thread;
      const d = digitsKey(addrs[0]);
      const paint = (c) => {
        if (S.thread !== id) return;
        if (!c) {
          sub.textContent = addrs[0];
          return;
        }
        const nums = (c.phones || []).length ? c.phones : [addrs[0]];
        sub.textContent = [c.company].concat(nums, c.emails || []).filter((x) => x).join(' · ');
      };
      if (CHAT.cards.has(d)) {
        paint(CHAT.cards.get(d));
      } else {
        sub.textContent = addrs[0];
        if (d.length >= 6) {
          CHAT.cards.set(d, null);
          api('/api/contacts?q=' + encodeURIComponent(d) + '&limit=10').then((r) => {
            const c = (r.contacts || []).find((x) => (x.phones || []).some((p) => digitsKey(p) === d)) || null;
            CHAT.cards.set(d, c);
            paint(c);
          }).catch(() => {});
        }
      }
    }
    callButton.disabled = addrs.length !== 1;
  }

  // ---- the selected message ----

  function selectMsg(id) {
    S.selected = S.selected === id ? null : id;
    if (S.last) renderThread(S.last);
    drawSelChips();
  }

  function drawSelChips() {
    const m = S.selected !== null && S.last ? (S.last.messages || []).find((x) => x.id === S.selected) : null;
    if (!m) {
      S.selected = null;
      selChips.replaceChildren();
      return;
    }
    const body = m.gone ? '' : m.body || '';
    const chips = [button(m.star ? '★ Unstar' : '☆ Star', 'chip', () => msgAct(m.id, m.star ? 'unstar' : 'star'))];
    if (body) chips.push(button('Copy text', 'chip', () => copyText(body)));
    chips.push(button('Copy time', 'chip', () => copyText(stamp(m.ts))));
    if (body && S.openNew) chips.push(button('Forward', 'chip', () => S.openNew({ text: body, focus: 'to' })));
    chips.push(button('Delete', 'chip danger', () => sure('Move this message to the trash on your phone and here?').then((yes) => {
      if (!yes) return undefined;
      S.selected = null;
      return msgAct(m.id, 'trash');
    })));
    const close = button('×', 'chip', () => selectMsg(m.id));
    close.setAttribute('aria-label', 'Clear the selection');
    chips.push(close);
    selChips.replaceChildren(...chips);
  }

  $('msgs').addEventListener('click', (ev) => {
    const b = ev.target.closest('.m');
    if (!b || ev.target.closest('a, button, img') || selectingInMessages()) return;
    selectMsg(Number(b.dataset.id));
  });

  // ---- the find bar ----

  const findbar = el('div');
  findbar.id = 'findbar';
  findbar.hidden = true;
  findbar.setAttribute('role', 'search');
  const findField = el('input');
  findField.type = 'search';
  findField.placeholder = 'Find in this conversation';
  findField.setAttribute('aria-label', 'Find in this conversation');
  const findCount = el('span', 'count');
  findCount.setAttribute('aria-live', 'polite');
  const up = button('↑', null, () => stepMark(-1));
  up.setAttribute('aria-label', 'Previous match');
  const down = button('↓', null, () => stepMark(1));
  down.setAttribute('aria-label', 'Next match');
  const shut = button('×', null, () => closeFindBar(true));
  shut.setAttribute('aria-label', 'Close find');
  // The count and the buttons keep together: in a narrow bar they go under the field.
  const findTools = el('span', 'tools');
  findTools.append(findCount, up, down, shut);
  findbar.append(findField, findTools);
  $('msgs').before(findbar);

  function openFind(word) {
    findbar.hidden = false;
    if (word) findField.value = word;
    findField.focus();
    findField.select();
  }

  function closeFindBar(focusText) {
    const had = !!S.find;
    findbar.hidden = true;
    findField.value = '';
    findCount.textContent = '';
    S.find = '';
    CHAT.marks = [];
    CHAT.markAt = -1;
    if (had && S.last) renderThread(S.last);
    if (focusText) $('text').focus();
  }

  function refreshMarks(move, stay) {
    CHAT.marks = Array.from($('msgs').querySelectorAll('mark'));
    if (!S.find) {
      findCount.textContent = '';
      return;
    }
    if (!CHAT.marks.length) {
      findCount.textContent = '0';
      CHAT.markAt = -1;
      return;
    }
    if (move || CHAT.markAt < 0 || CHAT.markAt >= CHAT.marks.length) CHAT.markAt = move ? CHAT.markAt : 0;
    showMark(stay);
  }

  function showMark(stay) {
    for (const mk of CHAT.marks) mk.classList.remove('cur');
    const mk = CHAT.marks[CHAT.markAt];
    if (!mk) return;
    mk.classList.add('cur');
    if (!stay) {
      mk.scrollIntoView({ block: 'center' });
      CHAT.atBottom = nearBottom($('msgs'));
    }
    findCount.textContent = (CHAT.markAt + 1) + '/' + CHAT.marks.length;
  }

  function stepMark(dir) {
    if (!CHAT.marks.length) return;
    CHAT.markAt = (CHAT.markAt + dir + CHAT.marks.length) % CHAT.marks.length;
    S.follow = false;
    showMark();
  }

  findField.addEventListener('input', () => {
    S.find = findField.value.trim().toLowerCase();
    S.follow = false;
    CHAT.markAt = 0;
    if (S.last) renderThread(S.last);
    refreshMarks(false);
  });
  findField.addEventListener('keydown', (ev) => {
    if (ev.key === 'Enter') {
      ev.preventDefault();
      stepMark(ev.shiftKey ? -1 : 1);
    }
  });

  document.addEventListener('keydown', (ev) => {
    if ((ev.ctrlKey || ev.metaKey) && (ev.key === 'f' || ev.key === 'F') && S.view === 'chat' && S.thread !== null && !topLayer()) {
      ev.preventDefault();
      openFind('');
    }
  });

  // ---- the switcher (narrow windows) ----

  let switcher = null;

  function closeSwitcher() {
    const was = !!switcher;
    if (switcher) switcher.remove();
    switcher = null;
    $('switch').setAttribute('aria-expanded', 'false');
    return was;
  }

  function drawSwitcher(list, q) {
    const text = q.trim().toLowerCase();
    const rows = (S.threads || []).filter((r) => !text || (r.title || 'Unknown').toLowerCase().includes(text) ||
      String(r.snippet || '').toLowerCase().includes(text)).slice(0, 60);
    if (!rows.length) {
      list.replaceChildren(el('p', 'none', 'Nothing found.'));
      return;
    }
    list.replaceChildren(...rows.map((r) => {
      const b = button('', 'sw' + (r.thread_id === S.thread ? ' on' : ''), () => {
        closeSwitcher();
        openThread(r.thread_id);
      });
      if (r.thread_id === S.thread) b.setAttribute('aria-current', 'true');
      b.append(avatar(r.title || 'Unknown', 30), el('span', 'name', r.title || 'Unknown'));
      if (r.unread > 0) b.append(el('span', 'badge', r.unread));
      return b;
    }));
  }

  $('switch').setAttribute('aria-label', 'Go to another conversation');
  $('switch').setAttribute('aria-expanded', 'false');
  $('switch').setAttribute('aria-controls', 'switcher');
  $('switch').addEventListener('click', (ev) => {
    ev.stopPropagation();
    if (switcher) {
      closeSwitcher();
      return;
    }
    switcher = el('div', 'switcher');
    const field = el('input');
    field.type = 'search';
    field.placeholder = 'Find a conversation';
    field.setAttribute('aria-label', 'Find a conversation');
    const list = el('div', 'swlist');
    field.addEventListener('input', () => drawSwitcher(list, field.value));
    switcher.append(field, list);
    switcher.addEventListener('click', (e) => e.stopPropagation());
    // Tab past its last conversation, or Shift+Tab before its field, closes it and gives the
    // focus back to its button: past it the focus would leave the page.
    switcher.addEventListener('keydown', (e) => {
      if (e.key !== 'Tab' || e.altKey || e.ctrlKey || e.metaKey) return;
      const items = Array.from(switcher.querySelectorAll('input, button'));
      if (document.activeElement !== items[e.shiftKey ? 0 : items.length - 1]) return;
      e.preventDefault();
      closeSwitcher();
      $('switch').focus();
    });
    switcher.id = 'switcher';
    switcher.tabIndex = -1;  // a press on a spot that takes no focus leaves it in the switcher
    $('chat').append(switcher);
    $('switch').setAttribute('aria-expanded', 'true');
    drawSwitcher(list, '');
    fitInWindow(switcher);
    field.focus();
  });
  document.addEventListener('click', () => { if (switcher) closeSwitcher(); });
  popUp(3, () => shown(switcher), () => {
    closeSwitcher();
    $('switch').focus();
  }, (a) => a === $('switch') || (!!switcher && switcher.contains(a)), closeSwitcher);
  // The find bar is no pop-up, but Esc closes it as one, once nothing nearer is open.
  popUp(8, () => shown(findbar), () => closeFindBar(true), (a) => findbar.contains(a));

  // ---- joining the spine ----

  S.openThread = openThread;
  S.drawThread = renderThread;
  S.selectMsg = selectMsg;
  S.showJump = showJump;
  S.toBottom = toBottom;
  S.stripFor = fillStrip;
  S.openTitle = openTitle;
  S.sendText = sendText;
