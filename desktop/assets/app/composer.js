// The two boxes that send through the phone: the composer at the foot of a conversation
// (drafts, dictation, emoji, quick replies, send later, files by picker, paste and drop)
// and the new-message form (recipient chips and suggestions, the phone choice), and the
// typing help both boxes share: underlined words with guesses, the next-word strip and
// automatic fixes that Backspace takes back. Positions in the typing requests and answers
// are UTF-16 offsets into the box's text, as the box counts them.

  const EMOJI = ['😀', '😂', '😊', '😍', '😘', '😉', '😎', '🤔', '😮', '😢', '😭', '😡', '👍', '👎', '👏', '🙏', '💪',
    '👋', '❤️', '🔥', '🎉', '✅', '❌', '⭐', '😴', '🤣', '🥺', '😅', '😇', '🤗', '🙌', '👀', '🍕', '☕', '🎂', '🚗', '🏠',
    '📞'];
  const MAX_FILE_BYTES = 25 * 1024 * 1024;
  const MAX_FILES = 10;
  const BOX_MAX_PX = 160;

  // A word of the typing help: letters (A-Z, a-z, U+00C0 to U+024F) and apostrophes.
  const WORD_RUN = /[A-Za-z\u00C0-\u024F']+/g;
  const WORD_CHAR = /[A-Za-z\u00C0-\u024F']/;
  // The partly typed word at the end of a text: its letters and apostrophes.
  const WORD_TAIL = /[\p{L}\p{M}'\u2019]*$/u;
  // The characters that, typed at the end, ask for a fix of the word before them.
  const FIX_TRIGGER = /^[\s.,!?;:]$/;
  // Any character the fix route may count as part of a word (it walks over alphabetic
  // characters and apostrophes; marks and digits are taken in too, so the walk here goes
  // at least as far).
  const FIX_WORDISH = /[\p{Alphabetic}\p{L}\p{M}\p{N}'\u2019]/u;
  // The next-word route reads the last 400 characters; 800 UTF-16 units hold at least that.
  const NEXT_TAIL = 800;

  // The start of the tail a piece of the text is sent from: never inside a surrogate pair.
  function tailFrom(text, at) {
    if (at <= 0) return 0;
    const c = text.charCodeAt(at);
    return c >= 0xDC00 && c <= 0xDFFF ? at - 1 : at;
  }

  // Where the text sent for a fix starts. The fix reads the word just ended, the spaces
  // before it, the character before those and the one before that; the route reads only
  // the first 4000 characters, so a long draft sent whole would be fixed in the middle.
  function fixFrom(text) {
    let i = text.length - 1;  // the character that asked for the fix
    const before = (k) => {
      const lo = text.charCodeAt(k - 1);
      return lo >= 0xDC00 && lo <= 0xDFFF && k >= 2 ? text.slice(k - 2, k) : text.charAt(k - 1);
    };
    while (i > 0 && FIX_WORDISH.test(before(i))) i -= before(i).length;
    while (i > 0 && text.charAt(i - 1) === ' ') i--;
    return tailFrom(text, Math.max(0, i - 3));
  }

  const COMPOSE = {
    draftKey: (id) => 'draft.' + id,
    panel: null,      // the open emoji or quick-reply panel
    dictation: null,  // the running speech recognition
    dragDepth: 0,
    saving: 0,        // the timer of the draft write waiting for its task
    pending: null,    // { thread, text } of that write
    boxFor: null,     // the conversation whose draft the box was last given
    filesFor: new Map(),  // conversation id -> the files of its tray while another is open
  };

  // The server decides by its typing level whether a word is fixed; the page always asks.
  function fixOn() { return true; }

  function lastWord(text) {
    const all = text.match(WORD_RUN);
    return all ? all[all.length - 1] : '';
  }

  function firstWord(text) {
    const m = text.match(WORD_RUN);
    return m ? m[0] : '';
  }

  // ---- the typing help of one text box ----

  // Shown and laid out: not hidden itself nor inside a hidden view.
  function onScreen(node) { return !node.hidden && node.getClientRects().length > 0; }

  // Attaches the typing help to `box`: the underline mirror behind it, and the spelling
  // and next-word strips put before `before`. `opts.thread()` names the conversation the
  // next words are asked for (null for none); `opts.changed()` runs after every change of
  // the text, typed or made here. Returns { set(text), hide() }.
  function typingAids(box, before, opts) {
    const A = {
      issues: [],       // { start, end, wrong } of the last check, moved with the edits since
      issuesText: '',   // the text the issues belong to
      checkSeq: 0,
      nextSeq: 0,
      suggestSeq: 0,
      nextText: null,   // the text the next-word strip was made for
      undo: null,       // { len, before, word } of the last automatic fix
      undone: new Set(),  // words whose fix was taken back: never fixed again in this box
      spell: null,      // { start, end, word, shown, raw } of the spelling strip
      checkTimer: 0,
      nextTimer: 0,
      blurTimer: 0,
    };
    box.spellcheck = false;
    const wrap = el('div', 'typewrap');
    const mirror = el('div', 'mirror');
    mirror.setAttribute('aria-hidden', 'true');
    box.before(wrap);
    wrap.append(mirror, box);
    const anchor = before === box ? wrap : before;

    const spell = el('div', 'spell');
    spell.setAttribute('role', 'toolbar');
    spell.setAttribute('aria-label', 'Spelling suggestions');
    spell.hidden = true;
    const next = el('div', 'next');
    next.setAttribute('role', 'toolbar');
    next.setAttribute('aria-label', 'Next word');
    next.hidden = true;
    anchor.before(spell, next);
    // Pressing in a strip leaves the focus (and the caret) in the box.
    for (const strip of [spell, next]) strip.addEventListener('mousedown', (ev) => ev.preventDefault());

    // ---- underlines ----

    // The mirror's nodes: the plain pieces of text and, between them, the marked words.
    // While the marked words stay where they were, only the pieces' texts are set, so a
    // key typed in a long draft touches one text node.
    const M = { spans: [], texts: [document.createTextNode('\u200B')], marks: [] };
    mirror.append(M.texts[0]);

    function setData(node, text) {
      if (node.data !== text) node.data = text;
    }

    function paint() {
      const text = box.value;
      const spans = [];
      let at = 0;
      for (const is of A.issues) {
        if (is.start < at || is.end > text.length || is.end <= is.start) continue;
        spans.push(is);
        at = is.end;
      }
      const same = spans.length === M.spans.length && spans.every((is, k) => is.start === M.spans[k].start &&
        is.end === M.spans[k].end && is.wrong === M.spans[k].wrong);
      if (same) {
        let from = 0;
        spans.forEach((is, k) => {
          setData(M.texts[k], text.slice(from, is.start));
          setData(M.marks[k].firstChild, text.slice(is.start, is.end));
          from = is.end;
        });
        setData(M.texts[spans.length], text.slice(from) + '\u200B');
        return;
      }
      M.spans = spans;
      M.texts = [];
      M.marks = [];
      const nodes = [];
      let from = 0;
      for (const is of spans) {
        const piece = document.createTextNode(text.slice(from, is.start));
        const mark = el('span', is.wrong ? 'bad wrongword' : 'bad', text.slice(is.start, is.end));
        M.texts.push(piece);
        M.marks.push(mark);
        nodes.push(piece, mark);
        from = is.end;
      }
      // The zero-width space keeps a last empty line as tall as the box's.
      const last = document.createTextNode(text.slice(from) + '\u200B');
      M.texts.push(last);
      nodes.push(last);
      mirror.replaceChildren(...nodes);
    }

    // The mirror scrolls with the box (read after the frame's layout, never in a key's handler).
    function syncScroll() {
      requestAnimationFrame(() => { mirror.scrollTop = box.scrollTop; });
    }

    // Keeps the issues an edit left alone, moved by what it added or took away.
    function moveIssues(text) {
      const old = A.issuesText;
      if (old === text) return;
      const n = Math.min(old.length, text.length);
      let p = 0;
      while (p < n && old.charCodeAt(p) === text.charCodeAt(p)) p++;
      let s = 0;
      while (s < n - p && old.charCodeAt(old.length - 1 - s) === text.charCodeAt(text.length - 1 - s)) s++;
      const oldEnd = old.length - s;
      const delta = text.length - old.length;
      const kept = [];
      for (const is of A.issues) {
        if (is.end < p || (is.end === p && !WORD_CHAR.test(text.charAt(p)))) {
          kept.push(is);
        } else if (is.start > oldEnd || (is.start === oldEnd && !WORD_CHAR.test(text.charAt(oldEnd + delta - 1)))) {
          kept.push({ start: is.start + delta, end: is.end + delta, wrong: is.wrong });
        }
      }
      A.issues = kept;
      A.issuesText = text;
    }

    function setIssues(issues, text) {
      A.issues = issues.filter((is) => is && typeof is.start === 'number' && typeof is.end === 'number')
        .map((is) => ({ start: is.start, end: is.end, wrong: is.wrong === true }));
      A.issuesText = text;
      paint();
    }

    function check() {
      clearTimeout(A.checkTimer);
      const seq = ++A.checkSeq;
      const text = box.value;
      if (!text.trim()) {
        setIssues([], text);
        return;
      }
      api('/api/typing/check', { text }).then((r) => {
        if (seq !== A.checkSeq || box.value !== text) return;
        setIssues(Array.isArray(r.issues) ? r.issues : [], text);
      }).catch(fail);
    }

    // ---- the spelling strip ----

    function hideSpell() {
      A.spell = null;
      A.suggestSeq++;
      if (!spell.hidden) {
        spell.hidden = true;
        spell.replaceChildren();
      }
    }

    function suggestAt() {
      const text = box.value;
      const c = box.selectionStart;
      if (c !== box.selectionEnd || A.issuesText !== text) {
        hideSpell();
        return;
      }
      const is = A.issues.find((i) => i.start <= c && c <= i.end);
      if (!is) {
        hideSpell();
        return;
      }
      const word = text.slice(is.start, is.end);
      const head = text.slice(0, is.start);
      const seq = ++A.suggestSeq;
      api('/api/typing/suggest', { word, prev: lastWord(head), before: head, after: firstWord(text.slice(is.end)) })
        .then((r) => {
          if (seq !== A.suggestSeq || box.value !== text) return;
          drawSpell(is, word, Array.isArray(r.guesses) ? r.guesses.filter((g) => typeof g === 'string' && g) : []);
        }).catch(fail);
    }

    function drawSpell(is, word, guesses) {
      hideNext();
      const raw = guesses.slice(0, 3);
      // A guess for a capitalised word is offered capitalised.
      const shown = /^[A-Z]/.test(word) ? raw.map((g) => g.charAt(0).toUpperCase() + g.slice(1)) : raw;
      A.spell = { start: is.start, end: is.end, word, shown, raw };
      const items = shown.map((g, k) => button(g, 'guess', () => pick(k)));
      if (!items.length) items.push(el('span', 'none', 'No suggestions'));
      const keep = button('Keep', 'keep', keepTyped);
      keep.title = 'Keep it as I typed it';
      items.push(keep);
      spell.replaceChildren(...items);
      spell.hidden = false;
    }

    function pick(k) {
      const sp = A.spell;
      if (!sp) return;
      const text = box.value;
      if (text.slice(sp.start, sp.end) === sp.word) {
        const put = text.slice(0, sp.start) + sp.shown[k] + text.slice(sp.end);
        setText(put, sp.start + sp.shown[k].length);
      }
      api('/api/typing/pick', { typed: sp.word, chosen: sp.raw[k] }).catch(fail);
      hideSpell();
      box.focus();
      check();
    }

    function keepTyped() {
      const sp = A.spell;
      if (!sp) return;
      api('/api/typing/keep', { word: sp.word }).then(() => check(), fail);
      hideSpell();
      box.focus();
    }

    // ---- the next-word strip ----

    function hideNext() {
      A.nextText = null;
      if (!next.hidden) {
        next.hidden = true;
        next.replaceChildren();
      }
    }

    function askNext() {
      clearTimeout(A.nextTimer);
      const text = box.value;
      const seq = ++A.nextSeq;
      if (!text.trim() || box.selectionStart !== text.length || box.selectionEnd !== text.length) {
        hideNext();
        return;
      }
      const thread = opts.thread();
      const tail = text.slice(tailFrom(text, text.length - NEXT_TAIL));
      api('/api/typing/next', { text: tail, thread: thread === undefined ? null : thread }).then((r) => {
        if (seq !== A.nextSeq || !spell.hidden || box.value !== text) return;
        const rows = (Array.isArray(r.rows) ? r.rows : [])
          .map((row) => (Array.isArray(row) ? row.filter((w) => typeof w === 'string' && w) : []))
          .filter((row) => row.length);
        if (!rows.length) {
          hideNext();
          return;
        }
        drawNext(rows, text);
      }).catch(fail);
    }

    function drawNext(rows, text) {
      const cells = [];
      rows.forEach((row, r) => {
        // Second, first, third: the best word in the middle.
        for (const k of [1, 0, 2]) {
          const w = row[k];
          if (!w) {
            cells.push(el('span', 'gap'));
            continue;
          }
          const b = button(w, (r ? 'second' : 'first') + (k === 0 ? ' best' : ''), () => takeNext(w));
          cells.push(b);
        }
      });
      A.nextText = text;
      next.replaceChildren(...cells);
      next.hidden = false;
    }

    function takeNext(word) {
      const text = box.value;
      if (text !== A.nextText) return;
      const head = text.slice(0, text.length - text.match(WORD_TAIL)[0].length);
      const put = head + word + ' ';
      setText(put, put.length);
      hideNext();
      box.focus();
      A.nextTimer = setTimeout(askNext, 60);
    }

    // ---- automatic fixes ----

    // Sends the end of the text the fix reads; its positions count from there.
    function askFix(text) {
      const from = fixFrom(text);
      if (text.length - from > 4000) return;
      api('/api/typing/fix', { text: text.slice(from) }).then((r) => {
        const f = r && r.fix;
        if (!f || box.value !== text || typeof f.with !== 'string') return;
        if (!(f.start >= 0 && f.start <= f.end && from + f.end <= text.length)) return;
        const start = from + f.start;
        const end = from + f.end;
        const word = text.slice(start, end).toLowerCase();
        // A fix taken back once is not made again.
        if (A.undone.has(word)) return;
        const put = text.slice(0, start) + f.with + text.slice(end);
        setText(put, put.length);
        A.undo = { len: put.length, before: text, word };
        check();
      }).catch(fail);
    }

    // Backspace right after a fix puts back what was typed, without the character that
    // asked for the fix, and keeps the word as typed.
    function takeBack() {
      const u = A.undo;
      A.undo = null;
      const put = u.before.slice(0, -1);
      A.undone.add(u.word);
      setText(put, put.length);
      api('/api/typing/keep', { word: u.word }).catch(fail);
    }

    // ---- changes ----

    // A change the page makes: not a typed input, so the undo record stays.
    function setText(text, caret) {
      box.value = text;
      box.setSelectionRange(caret, caret);
      changed();
      syncScroll();
    }

    function changed() {
      moveIssues(box.value);
      opts.changed();
      paint();
      clearTimeout(A.checkTimer);
      A.checkTimer = setTimeout(check, 300);
    }

    box.addEventListener('input', (ev) => {
      A.undo = null;
      hideSpell();
      changed();
      clearTimeout(A.nextTimer);
      A.nextTimer = setTimeout(askNext, 160);
      // Typed at the very end, a space or a mark closes a word: ask for its fix.
      const text = box.value;
      const typed = ev.inputType === 'insertLineBreak' ? '\n' : ev.inputType === 'insertText' ? (ev.data || '') : '';
      const last = typed.slice(-1);
      if (last && FIX_TRIGGER.test(last) && !ev.isComposing && box.selectionEnd === text.length &&
          text.endsWith(last) && fixOn()) {
        setTimeout(() => askFix(text), 0);
      }
    });

    box.addEventListener('keydown', (ev) => {
      const plain = !ev.shiftKey && !ev.ctrlKey && !ev.altKey && !ev.metaKey;
      if (!spell.hidden && ev.key === 'Tab' && plain && A.spell && A.spell.shown.length) {
        ev.preventDefault();
        pick(0);
      } else if (ev.key === 'Backspace' && plain && A.undo && box.selectionStart === box.selectionEnd &&
          box.selectionEnd === box.value.length && box.value.length === A.undo.len) {
        ev.preventDefault();
        takeBack();
      }
    });
    box.addEventListener('keyup', (ev) => {
      if (/^(ArrowLeft|ArrowRight|ArrowUp|ArrowDown|Home|End)$/.test(ev.key)) suggestAt();
    });
    box.addEventListener('click', suggestAt);
    box.addEventListener('scroll', () => { mirror.scrollTop = box.scrollTop; }, { passive: true });
    box.addEventListener('blur', () => {
      clearTimeout(A.blurTimer);
      A.blurTimer = setTimeout(() => {
        const f = document.activeElement;
        if (f === box || spell.contains(f) || next.contains(f)) return;
        hideSpell();
        hideNext();
      }, 150);
    });

    function hide() {
      hideSpell();
      hideNext();
    }

    // Esc hides the strips on screen, the focus in the box.
    popUp(4, () => onScreen(spell) || onScreen(next), () => {
      hide();
      box.focus();
    }, (a) => a === box || spell.contains(a) || next.contains(a));

    return {
      // Puts a new text in the box (a draft, an empty box after sending): the last
      // check's issues, the undo and the strips go with the old text. Counts as a
      // change (opts.changed), not as typing.
      set(text) {
        box.value = text;
        A.undo = null;
        A.issues = [];
        A.issuesText = text;
        A.checkSeq++;
        A.nextSeq++;
        clearTimeout(A.checkTimer);
        clearTimeout(A.nextTimer);
        hide();
        opts.changed();
        paint();
        syncScroll();
        if (text.trim()) A.checkTimer = setTimeout(check, 300);
      },
      hide,
    };
  }

  // ---- the composer ----

  const box = $('text');
  const composer = $('composer');

  // The composer's row, left to right: the tray (a row of its own), the box, the tools
  // and "Send".
  function tool(icon, tip, name) {
    const b = button(icon, 'tool');
    b.title = tip;
    b.setAttribute('aria-label', name);
    return b;
  }
  const tray = el('div');
  tray.id = 'tray';
  tray.hidden = true;
  tray.setAttribute('aria-live', 'polite');
  const attachButton = tool('📎', 'Add a picture or file', 'Add a picture or file');
  const mic = tool('🎤', 'Dictate', 'Dictate a message');
  mic.setAttribute('aria-pressed', 'false');
  const emojiButton = tool('🙂', 'Emoji', 'Emoji');
  const quickButton = tool('⚡', 'Quick replies', 'Quick replies');
  const laterButton = tool('🕒', 'Send later', 'Send later');
  for (const b of [emojiButton, quickButton]) {
    b.setAttribute('aria-haspopup', 'true');
    b.setAttribute('aria-expanded', 'false');
    b.setAttribute('aria-controls', 'panel');
  }
  const picker = el('input');
  picker.type = 'file';
  picker.multiple = true;
  picker.hidden = true;
  picker.setAttribute('aria-label', 'Add a picture or file');
  composer.prepend(tray);
  $('send').before(attachButton, mic, emojiButton, quickButton, laterButton, picker);

  // The box grows with its text up to 160 px. Once there, a longer text keeps that height
  // and is not measured again (a measure lays the whole text out while the key waits).
  // A box not laid out (its view hidden, as while a conversation opens) has nothing to
  // measure: it keeps the size its style gives and is measured once it is shown.
  const SIZE = { height: 0, len: 0 };
  function sizeBox() {
    const len = box.value.length;
    if (!box.getClientRects().length) {
      SIZE.height = 0;
      box.style.height = '';
      return;
    }
    if (SIZE.height >= BOX_MAX_PX && len >= SIZE.len) {
      SIZE.len = len;
      return;
    }
    box.style.height = 'auto';
    SIZE.height = Math.min(box.scrollHeight + 2, BOX_MAX_PX);
    SIZE.len = len;
    box.style.height = SIZE.height + 'px';
  }
  window.addEventListener('resize', () => {
    SIZE.height = 0;
    if (S.view === 'chat') sizeBox();
  });
  new ResizeObserver(() => {
    if (!SIZE.height && box.getClientRects().length) sizeBox();
  }).observe(box);

  // The draft is written in the task after the key's, once for keys that come together:
  // a long draft's write stays out of the key's own handling.
  function saveDraft() {
    sizeBox();
    if (S.thread === null) return;
    // An emptied box has sent, scheduled or given up what the phone refused of it.
    if (!box.value.trim()) {
      const thread = S.thread;
      dropMarks((m) => m.kind === 'sched' && m.thread === thread);
    }
    if (COMPOSE.pending && COMPOSE.pending.thread !== S.thread) writeDraft();
    COMPOSE.pending = { thread: S.thread, text: box.value };
    if (!COMPOSE.saving) COMPOSE.saving = setTimeout(writeDraft, 0);
  }

  function writeDraft() {
    clearTimeout(COMPOSE.saving);
    COMPOSE.saving = 0;
    const p = COMPOSE.pending;
    COMPOSE.pending = null;
    if (!p) return;
    if (p.text) setPref(COMPOSE.draftKey(p.thread), p.text);
    else dropPref(COMPOSE.draftKey(p.thread));
  }
  window.addEventListener('pagehide', writeDraft);

  const aids = typingAids(box, composer, { thread: () => S.thread, changed: saveDraft });

  function loadDraft(id) {
    // A draft still waiting for its write goes first: it may be this conversation's own.
    writeDraft();
    // The tray holds the files of the conversation the box was given: they stay with it, and
    // come back when it is opened again (a send from the next one would take them along).
    const from = COMPOSE.boxFor;
    if (from !== null && from !== id && S.files.length) {
      COMPOSE.filesFor.set(from, (COMPOSE.filesFor.get(from) || []).concat(S.files));
      S.files = [];
    }
    COMPOSE.boxFor = id;
    aids.set(getPref(COMPOSE.draftKey(id)) || '');
    const kept = COMPOSE.filesFor.get(id);
    if (kept) {
      COMPOSE.filesFor.delete(id);
      S.files = kept.concat(S.files);
    }
    drawTray();
  }

  // Text put into the box by the page's own buttons counts as typed.
  function putText(text, replaceSelection) {
    const from = replaceSelection ? box.selectionStart : box.value.length;
    const to = replaceSelection ? box.selectionEnd : box.value.length;
    box.setRangeText(text, from, to, 'end');
    box.dispatchEvent(new Event('input', { bubbles: true }));
    box.focus();
  }

  function appendText(text) {
    const sep = box.value && !/\s$/.test(box.value) ? ' ' : '';
    box.setSelectionRange(box.value.length, box.value.length);
    putText(sep + text, false);
  }

  function enterSends(field, form) {
    field.addEventListener('keydown', (ev) => {
      if (ev.key !== 'Enter' || ev.shiftKey || ev.isComposing || ev.keyCode === 229 || ev.defaultPrevented) return;
      ev.preventDefault();
      form.requestSubmit();
    });
  }
  enterSends(box, composer);

  composer.addEventListener('submit', (ev) => {
    ev.preventDefault();
    const text = box.value;
    if (!text.trim() && !S.files.length) return;
    if (S.uploading > 0) {
      notice('Wait a moment: a file is still being added.');
      return;
    }
    const thread = S.thread;
    const files = S.files;
    S.files = [];
    drawTray();
    aids.set('');
    S.sendText(text, thread, files.map((f) => f.id)).catch((e) => {
      // Nothing was sent: the words and files come back to their conversation (while another
      // is open now, the words to its draft and the files to its tray, kept until it is opened
      // again).
      putBack(thread, text);
      if (S.thread === thread && COMPOSE.boxFor === thread) {
        S.files = files.concat(S.files);
        drawTray();
      } else if (files.length) {
        COMPOSE.filesFor.set(thread, files.concat(COMPOSE.filesFor.get(thread) || []));
      }
      failSaid(e);
    });
  });

  // ---- files ----

  function drawTray() {
    const chips = S.files.map((f) => {
      const chip = el('span', 'chip file', '📎 ' + f.name);
      const x = button('×', 'x', () => {
        S.files = S.files.filter((g) => g !== f);
        drawTray();
        box.focus();
      });
      x.setAttribute('aria-label', 'Remove ' + f.name);
      chip.append(x);
      return chip;
    });
    if (S.uploading > 0) chips.push(el('span', 'adding', 'Adding…'));
    tray.replaceChildren(...chips);
    tray.hidden = !chips.length;
  }

  function upload(file) {
    const headers = { 'X-Velmod': '1' };
    if (S.phoneId) headers['X-Phone'] = S.phoneId;
    const query = '?name=' + encodeURIComponent(file.name || 'file') + '&mime=' + encodeURIComponent(file.type || '');
    return ownFetch('/api/upload' + query, { method: 'POST', headers, body: file })
      .then((r) => r.json().catch(() => ({})).then((j) => {
        if (r.status < 200 || r.status > 299) throw new Error(j && typeof j.error === 'string' ? j.error : 'could not add it');
        return j;
      }));
  }

  // Adds browser files to the next message, one after another.
  function addFiles(list) {
    let chain = Promise.resolve();
    for (const file of Array.from(list || [])) {
      chain = chain.then(() => {
        if (file.size > MAX_FILE_BYTES) {
          notice(file.name + ' is larger than 25 MB, which is too large to send.');
          return undefined;
        }
        if (S.files.length >= MAX_FILES) {
          notice('Up to 10 files can go in one message.');
          return undefined;
        }
        S.uploading += 1;
        drawTray();
        return upload(file).then((r) => {
          S.files.push({ id: r.id, name: r.name || file.name || 'file' });
        }, (e) => notice((file.name || 'file') + ': ' + e.message)).finally(() => {
          S.uploading -= 1;
          drawTray();
        });
      });
    }
    return chain;
  }

  attachButton.addEventListener('click', () => picker.click());
  picker.addEventListener('change', () => {
    const files = Array.from(picker.files || []);
    picker.value = '';
    addFiles(files);
  });

  box.addEventListener('paste', (ev) => {
    const files = ev.clipboardData ? Array.from(ev.clipboardData.files || []) : [];
    if (!files.length) return;
    ev.preventDefault();
    addFiles(files);
  });

  // A file:// address of this computer, read by the daemon itself.
  function addLocal(uri) {
    S.uploading += 1;
    drawTray();
    return api('/api/upload-local', { uri }).then((r) => {
      S.files.push({ id: r.id, name: r.name || 'file' });
    }, (e) => {
      let name = '';
      try { name = decodeURIComponent(uri.split('/').pop() || ''); } catch (x) { name = ''; }
      notice((name || 'that file') + ': ' + e.message);
    }).finally(() => {
      S.uploading -= 1;
      drawTray();
    });
  }

  // A web address fetched by the page and added as a file (one of the page's own, such as a
  // picture dragged from a conversation, only while the daemon answers: contact.js).
  function addFetched(url) {
    return (ownAddress(url) ? ownFetch(url) : fetch(url, { credentials: 'omit' })).then((r) => {
      if (!r.ok) throw new Error(r.statusText);
      return r.blob();
    }).then((blob) => {
      let name = '';
      try { name = decodeURIComponent(new URL(url).pathname.split('/').pop() || ''); } catch (x) { name = ''; }
      return addFiles([new File([blob], name || 'file', { type: blob.type })]);
    }, () => notice('That link could not be fetched as a file here. Save it to this computer first, then drop the saved file.'));
  }

  function addAddresses(text) {
    let chain = Promise.resolve();
    for (const raw of String(text).split(/\r?\n/)) {
      const line = raw.trim();
      if (!line || line.startsWith('#')) continue;
      if (/^file:\/\//i.test(line)) {
        chain = chain.then(() => addLocal(line));
      } else if (/^https?:\/\//i.test(line)) {
        chain = chain.then(() => addFetched(line));
      }
    }
    return chain;
  }

  const chat = $('chat');
  const dropNote = el('div', 'drop', 'Drop here to send');
  dropNote.hidden = true;
  chat.append(dropNote);

  function carriesDrop(ev) {
    const types = ev.dataTransfer ? Array.from(ev.dataTransfer.types || []) : [];
    return S.thread !== null && (types.includes('Files') || types.includes('text/uri-list'));
  }

  chat.addEventListener('dragenter', (ev) => {
    if (!carriesDrop(ev)) return;
    ev.preventDefault();
    COMPOSE.dragDepth += 1;
    dropNote.hidden = false;
  });
  chat.addEventListener('dragover', (ev) => {
    if (!carriesDrop(ev)) return;
    ev.preventDefault();
    ev.dataTransfer.dropEffect = 'copy';
  });
  chat.addEventListener('dragleave', () => {
    COMPOSE.dragDepth = Math.max(0, COMPOSE.dragDepth - 1);
    if (!COMPOSE.dragDepth) dropNote.hidden = true;
  });
  chat.addEventListener('drop', (ev) => {
    COMPOSE.dragDepth = 0;
    dropNote.hidden = true;
    if (!carriesDrop(ev)) return;
    ev.preventDefault();
    const files = Array.from(ev.dataTransfer.files || []);
    if (files.length) addFiles(files);
    else addAddresses(ev.dataTransfer.getData('text/uri-list'));
  });

  // ---- the panels: emoji and quick replies ----

  function closePanel() {
    if (!COMPOSE.panel) return;
    const p = COMPOSE.panel;
    COMPOSE.panel = null;
    p.node.remove();
    p.opener.setAttribute('aria-expanded', 'false');
  }

  // Opens a panel above the composer (or closes it when it is the one open).
  function togglePanel(opener, cls, label, fill) {
    const was = COMPOSE.panel && COMPOSE.panel.opener;
    closePanel();
    if (was === opener) return null;
    const node = el('div', cls);
    node.setAttribute('role', 'group');
    node.setAttribute('aria-label', label);
    node.id = 'panel';
    node.tabIndex = -1;  // a press between its buttons leaves the focus in it
    composer.append(node);
    COMPOSE.panel = { node, opener };
    opener.setAttribute('aria-expanded', 'true');
    fill(node);
    fitInWindow(node);
    return node;
  }
  // Esc closes the open panel, the focus back on its button (or in the box, when it is there).
  popUp(6, () => !!COMPOSE.panel && onScreen(COMPOSE.panel.node), () => {
    const opener = COMPOSE.panel.opener;
    const inBox = document.activeElement === box;
    closePanel();
    if (!inBox) opener.focus();
  }, (a) => !!COMPOSE.panel && (COMPOSE.panel.node.contains(a) || a === COMPOSE.panel.opener || a === box), closePanel);
  document.addEventListener('click', (ev) => {
    if (COMPOSE.panel && !COMPOSE.panel.node.contains(ev.target) && !COMPOSE.panel.opener.contains(ev.target)) closePanel();
  });

  emojiButton.addEventListener('click', () => {
    togglePanel(emojiButton, 'emoji', 'Emoji', (node) => {
      for (const e of EMOJI) node.append(button(e, null, () => putText(e, true)));
      node.firstChild.focus();
    });
  });

  // A quick reply's words with its placeholders filled in for the open conversation.
  function fillReply(text) {
    let name = S.openTitle();
    // A number or a group (a comma) is not a name to greet.
    if (!name || /^[\d+\s()[\]-]*$/.test(name) || name.includes(',')) name = '';
    const first = name.split(/\s+/)[0] || '';
    const now = new Date();
    const fills = {
      first: () => first || 'there',
      name: () => name || 'there',
      day: () => now.toLocaleDateString([], { weekday: 'long' }),
      date: () => new Intl.DateTimeFormat([], { dateStyle: 'medium' }).format(now),
      time: () => new Intl.DateTimeFormat([], { timeStyle: 'short' }).format(now),
    };
    return String(text).replace(/\{([a-z]+)\}/g, (all, key) => (fills[key] ? fills[key]() : all));
  }

  // Quick replies read the phone's templates.
  quickButton.addEventListener('click', () => {
    const node = togglePanel(quickButton, 'quick', 'Quick replies', (n) => n.append(el('p', 'fine', 'Looking up…')));
    if (!node) return;
    api('/api/templates').then((r) => {
      if (!COMPOSE.panel || COMPOSE.panel.node !== node) return;
      // A quick reply is {title, body}; one of another shape is counted, not offered.
      const readable = (t) => t !== null && typeof t === 'object' && typeof t.body === 'string' &&
        (t.title === undefined || typeof t.title === 'string');
      const all = Array.isArray(r.items) ? r.items : null;
      const items = all ? all.filter(readable) : [];
      const unread = all ? all.length - items.length : 1;
      const unreadNote = () => el('p', 'fine', all
        ? counted(unread, 'quick reply', 'quick replies') + ' from your phone could not be read.'
        : 'Your phone\'s quick replies could not be read.');
      if (!items.length && unread) {
        node.replaceChildren(unreadNote());
        return;
      }
      if (!items.length) {
        node.replaceChildren(el('p', 'fine', 'No quick replies yet. Add them in Velmo Messages on the phone (Settings, ' +
          'Quick replies); they appear here. Choosing one puts it in the box for you to read and send.'));
        return;
      }
      node.replaceChildren(...items.map((t) => {
        const b = button(t.title || t.body, null, () => {
          closePanel();
          appendText(fillReply(t.body));
        });
        b.title = t.body;
        return b;
      }));
      if (unread) node.append(unreadNote());
      node.firstChild.focus();
    }).then(() => {
      if (COMPOSE.panel && COMPOSE.panel.node === node) fitInWindow(node);
    }, (e) => {
      closePanel();
      fail(e);
    });
  });

  // ---- send later ----

  function suggestedTime() {
    const d = new Date(Date.now() + 3600000);
    return d.getFullYear() + '-' + two(d.getMonth() + 1) + '-' + two(d.getDate()) + ' ' + two(d.getHours()) + ':00';
  }

  laterButton.addEventListener('click', () => {
    if (S.thread === null) return;
    if (!box.value.trim()) {
      notice('Write the message first, then choose Send later.');
      return;
    }
    const thread = S.thread;
    const text = box.value;
    const title = S.openTitle() || 'this conversation';
    const suggestion = suggestedTime();
    // The browser's date and time picker; its value is the same text with a "T".
    ask('Send later', {
      note: 'Your phone sends it at that time, even if this computer is off. Choose the day and the time.',
      value: suggestion.replace(' ', 'T'),
      type: 'datetime-local',
      ok: 'Schedule',
    }).then((answer) => {
      if (answer === null || !answer.trim()) return undefined;
      const m = /^(\d{4})-(\d{2})-(\d{2})[ T](\d{1,2}):(\d{2})$/.exec(answer.trim());
      if (!m) return notice('That is not a date and time. Example: ' + suggestion);
      const at = new Date(Number(m[1]), Number(m[2]) - 1, Number(m[3]), Number(m[4]), Number(m[5]));
      const when = at.toLocaleString([], { dateStyle: 'medium', timeStyle: 'short' });
      return api('/api/scheduled/add', { thread_id: thread, body: text, when: at.getTime() }).then((r) => {
        if (S.thread === thread && box.value === text) {
          box.value = '';
          box.dispatchEvent(new Event('input', { bubbles: true }));
        }
        awaitPhone(r && r.act, (ok, reason) => { if (!ok) scheduleRefused(thread, title, text, r.act, reason); });
        return notice('Scheduled. Your phone will send it on ' + when + '.');
      });
    }).catch(failSaid);
  });

  // A message the phone would not schedule goes back to its conversation's box, before what
  // was typed there since, and is said to be there until that box is sent or emptied.
  function scheduleRefused(thread, title, text, act, reason) {
    putBack(thread, text);
    markRefused({
      key: 'sched ' + act, kind: 'sched', thread, reason,
      said: ['Your phone did not schedule your message to ', el('bdi', null, title)],
      after: 'It is back in the box.',
      act: ['Open', 'Open ' + title, () => { if (S.openThread) S.openThread(thread); }],
    });
  }

  // Puts a text back in its conversation's box (its draft, while another is shown), before
  // what the box holds; a box that holds it still is left as it is. The caret stays in what
  // was typed.
  function putBack(thread, text) {
    const merged = (now) => (now.includes(text) ? now : now.trim() ? text + '\n' + now : text);
    if (S.thread === thread && COMPOSE.boxFor === thread) {
      const now = box.value;
      const next = merged(now);
      if (next === now) return;
      const typing = document.activeElement === box;
      const [from, to] = [box.selectionStart, box.selectionEnd];
      aids.set(next);
      const moved = next.length - now.length;
      if (typing) box.setSelectionRange(from + moved, to + moved);
      return;
    }
    if (COMPOSE.pending && COMPOSE.pending.thread === thread) writeDraft();
    const now = getPref(COMPOSE.draftKey(thread)) || '';
    const next = merged(now);
    if (next !== now) setPref(COMPOSE.draftKey(thread), next);
  }

  // ---- dictation, where the browser hears speech ----

  const Hearing = window.SpeechRecognition || window.webkitSpeechRecognition;
  mic.hidden = !Hearing;
  mic.addEventListener('click', () => {
    if (COMPOSE.dictation) {
      COMPOSE.dictation.stop();
      return;
    }
    let rec;
    try {
      rec = new Hearing();
    } catch (e) {
      mic.title = 'Dictation: ' + (e.message || 'not available');
      return;
    }
    rec.lang = navigator.language || 'en';
    rec.continuous = true;
    rec.interimResults = false;
    rec.onresult = (ev) => {
      for (let i = ev.resultIndex; i < ev.results.length; i++) {
        if (ev.results[i].isFinal) appendText(ev.results[i][0].transcript.trim());
      }
    };
    rec.onerror = (ev) => {
      mic.title = 'Dictation: ' + (ev.error === 'not-allowed' ? 'microphone not allowed' : ev.error);
    };
    rec.onend = () => {
      COMPOSE.dictation = null;
      mic.classList.remove('live');
      mic.setAttribute('aria-pressed', 'false');
      box.focus();
    };
    COMPOSE.dictation = rec;
    mic.title = 'Dictate';
    mic.classList.add('live');
    mic.setAttribute('aria-pressed', 'true');
    try {
      rec.start();
    } catch (e) {
      rec.onend();
    }
  });

  // ---- the new-message form ----

  const TO = [];
  // `forText` is the trimmed text the suggestions were asked for: a list drawn for
  // another text than the field's is never chosen. `heard` is the text of the last answer
  // taken (an empty one too), `asking` the request on its way ({q, seq, done}), and
  // `waiting` is set while a key waits for the list of the text just typed.
  const NEW = { people: [], at: -1, forText: null, heard: null, asking: null, waiting: false, lookTimer: 0, leaveTimer: 0, seq: 0, quiet: false, pressing: false, afterPress: null };
  // How long Enter, "," or ";" wait for the list of the text just typed.
  const LIST_WAIT_MS = 1500;
  const toField = $('to');
  const peopleBox = $('people');
  // The suggestions scroll, and a box that scrolls is a Tab stop of its own unless it says
  // not; its options take no focus (the field keeps it and names the highlighted one), so
  // neither does the box: Tab from the field goes on to the next control, not into a list
  // that the field's blur then hides.
  peopleBox.tabIndex = -1;
  // A press in the list keeps the focus in the field, as a press on a suggestion does.
  peopleBox.addEventListener('mousedown', (ev) => ev.preventDefault());
  const newText = $('newtext');
  const newForm = $('newform');

  const newAids = typingAids(newText, newText, { thread: () => null, changed: () => {} });
  enterSends(newText, newForm);

  function renderTo() {
    $('chipsTo').replaceChildren(...TO.map((r) => {
      const label = r.name || r.number;
      const chip = el('span', 'chip to', label);
      const x = button('×', 'x', () => {
        const i = TO.indexOf(r);
        if (i >= 0) TO.splice(i, 1);
        renderTo();
        toField.focus();
      });
      x.setAttribute('aria-label', 'Remove ' + label);
      chip.append(x);
      return chip;
    }));
  }

  function closePeople() {
    NEW.people = [];
    NEW.at = -1;
    NEW.forText = null;
    NEW.seq++;
    peopleBox.hidden = true;
    peopleBox.replaceChildren();
    toField.setAttribute('aria-expanded', 'false');
    toField.removeAttribute('aria-activedescendant');
  }

  function drawPeople() {
    if (!NEW.people.length) {
      closePeople();
      return;
    }
    peopleBox.replaceChildren(...NEW.people.map((p, i) => {
      const o = el('div', 'person' + (i === NEW.at ? ' on' : ''));
      o.id = 'person' + i;
      o.setAttribute('role', 'option');
      o.setAttribute('aria-selected', String(i === NEW.at));
      o.append(el('span', 'name', p.name || p.number));
      if (p.name) o.append(el('span', 'num', p.number));
      o.addEventListener('click', () => addTo(p));
      return o;
    }));
    peopleBox.hidden = false;
    toField.setAttribute('aria-expanded', 'true');
    if (NEW.at >= 0) toField.setAttribute('aria-activedescendant', 'person' + NEW.at);
    else toField.removeAttribute('aria-activedescendant');
  }

  const digits = (t) => String(t).replace(/\D/g, '');

  // The first suggestion is highlighted for a typed name; for a typed number only when it
  // is that same number, so Enter never swaps what was typed for someone else.
  function showPeople(people, q) {
    const chosen = new Set(TO.map((r) => r.number));
    NEW.people = people.filter((p) => p && typeof p.number === 'string' && p.number && !chosen.has(p.number));
    NEW.forText = q;
    const num = numberIn(q);
    NEW.at = NEW.people.length && q && (!num || digits(NEW.people[0].number) === digits(num)) ? 0 : -1;
    drawPeople();
  }

  // Asks for the suggestions of the field's text; resolves once the answer is taken or dropped.
  function lookup() {
    const q = toField.value.trim();
    const seq = ++NEW.seq;
    const done = api('/api/people?q=' + encodeURIComponent(q)).then((r) => {
      if (seq !== NEW.seq || document.activeElement !== toField || toField.value.trim() !== q) return;
      NEW.heard = q;
      showPeople(Array.isArray(r.people) ? r.people : [], q);
    }).catch(fail);
    NEW.asking = { q, seq, done };
    return done;
  }

  // Enter, "," or ";" with the list on screen for the field's text: adds the highlighted
  // suggestion, else a typed number. False when the key has nothing to add and is not
  // swallowed (Enter then submits the form).
  function takeKey(key) {
    const hit = NEW.at >= 0 && NEW.forText === toField.value.trim() ? NEW.people[NEW.at] : null;
    const num = typedNumber();
    if (hit || num) {
      addTo(hit || { number: num, name: '' });
      return true;
    }
    return key !== 'Enter';
  }

  // The key came before the list of the text just typed: wait for that list (a short
  // while), then do what the key would have done had the user waited. Typing on, or
  // leaving the field, meanwhile drops the key.
  function takeKeyWhenListed(key) {
    const q = toField.value.trim();
    clearTimeout(NEW.lookTimer);
    const a = NEW.asking;
    const listed = a && a.q === q && a.seq === NEW.seq ? a.done : lookup();
    NEW.waiting = true;
    Promise.race([listed, wait(LIST_WAIT_MS)]).then(() => {
      NEW.waiting = false;
      if (toField.value.trim() !== q || document.activeElement !== toField) return;
      if (!takeKey(key)) newForm.requestSubmit();
    });
  }

  // The field's text when it is a phone number: "+" or not, then three or more digits,
  // spaces, brackets or "-".
  function typedNumber() { return numberIn(toField.value.trim()); }

  function numberIn(t) { return /^\+?[\d\s()-]{3,}$/.test(t) ? t : ''; }

  function addTo(r) {
    if (!TO.some((x) => x.number === r.number)) TO.push({ number: r.number, name: r.name || '' });
    toField.value = '';
    closePeople();
    renderTo();
  }

  toField.addEventListener('input', () => {
    clearTimeout(NEW.lookTimer);
    NEW.lookTimer = setTimeout(lookup, 120);
    // The list on screen was drawn for the text before: nothing in it is highlighted.
    if (NEW.at >= 0 && toField.value.trim() !== NEW.forText) {
      NEW.at = -1;
      drawPeople();
    }
  });
  toField.addEventListener('focus', () => {
    clearTimeout(NEW.leaveTimer);
    NEW.afterPress = null;
    if (!NEW.quiet) lookup();
  });
  // The suggestions lie in the page's flow: a press that took the focus from the field (on
  // Send below them, or on a person) ends before they go, or what was pressed would move from
  // under the pointer before the press is a click.
  const pressEnded = () => {
    NEW.pressing = false;
    const then = NEW.afterPress;
    NEW.afterPress = null;
    if (then) then();
  };
  document.addEventListener('pointerdown', () => { NEW.pressing = true; }, true);
  document.addEventListener('pointerup', pressEnded, true);
  document.addEventListener('pointercancel', pressEnded, true);
  toField.addEventListener('blur', () => {
    clearTimeout(NEW.lookTimer);
    const leave = () => {
      NEW.leaveTimer = setTimeout(() => {
        const n = typedNumber();
        if (n) addTo({ number: n, name: '' });
        closePeople();
      }, 120);
    };
    if (NEW.pressing) NEW.afterPress = leave;
    else leave();
  });
  toField.addEventListener('keydown', (ev) => {
    const n = NEW.people.length;
    if ((ev.key === 'ArrowDown' || ev.key === 'ArrowUp') && n && NEW.forText === toField.value.trim()) {
      ev.preventDefault();
      NEW.at = ev.key === 'ArrowDown' ? (NEW.at + 1) % n : (NEW.at <= 0 ? n - 1 : NEW.at - 1);
      drawPeople();
    } else if (ev.key === 'Enter' || ev.key === ',' || ev.key === ';') {
      const q = toField.value.trim();
      if (NEW.waiting) {
        ev.preventDefault();
      } else if (q && !typedNumber() && NEW.heard !== q) {
        ev.preventDefault();
        takeKeyWhenListed(ev.key);
      } else if (takeKey(ev.key)) {
        ev.preventDefault();
      }
    } else if (ev.key === 'Backspace' && !toField.value && TO.length) {
      ev.preventDefault();
      TO.pop();
      renderTo();
    }
  });
  // Esc closes the suggestions, the focus in the field (given back without asking for them
  // again, when it was elsewhere).
  popUp(5, () => onScreen(peopleBox), () => {
    closePeople();
    NEW.quiet = true;
    toField.focus();
    NEW.quiet = false;
  }, (a) => a === toField);

  newForm.addEventListener('submit', (ev) => {
    ev.preventDefault();
    const submit = newForm.querySelector('button[type="submit"]');
    if (held(submit)) return;
    const err = $('newerr');
    err.textContent = '';
    const n = typedNumber();
    if (n) addTo({ number: n, name: '' });
    if (!TO.length) {
      err.textContent = 'Who is it for? Type a name or a phone number.';
      toField.focus();
      return;
    }
    const body = { to: TO.map((r) => r.number).join(','), body: newText.value };
    const from = $('newfrom');
    if (!from.hidden && from.value) body.device = from.value;
    hold(submit, true);
    api('/api/send', body).then((r) => {
      TO.length = 0;
      renderTo();
      toField.value = '';
      newAids.set('');
      refresh();
      if (r && r.thread_id !== undefined && S.openThread) S.openThread(r.thread_id);
    }, (e) => {
      if (e.status === 401 || e.status === 423 || e.message === 'mfa') fail(e);
      else err.textContent = e.message;
    }).finally(() => hold(submit, false));
  });

  // Opens the new-message form; `o.to` (numbers) and `o.text` start it afresh, `o.name`
  // labels a single recipient's chip, and `o.focus` ("to" or "text") says where the focus goes.
  function openNew(o) {
    const opts = o || {};
    if (opts.to || opts.text !== undefined) {
      TO.length = 0;
      const to = opts.to || [];
      const name = to.length === 1 && typeof opts.name === 'string' ? opts.name : '';
      for (const number of to) TO.push({ number: String(number), name });
      toField.value = '';
      newAids.set(opts.text || '');
    }
    $('newerr').textContent = '';
    closePeople();
    renderTo();
    show('compose-new');
    S.thread = null;
    if (S.renderThreads) S.renderThreads();
    (opts.focus === 'text' ? newText : toField).focus();
  }

  // ---- joining the spine ----

  S.loadDraft = loadDraft;
  S.addFiles = addFiles;
  S.drawTray = drawTray;
  S.openNew = openNew;
  drawTray();
