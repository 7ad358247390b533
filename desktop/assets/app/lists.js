// Contacts (a view of the main column and the side column's second mode), the contact form,
// the person menu, the lists of the history view (Starred, Calls, Scheduled, Blocked and a
// conversation's history), Contact info and the picture viewer.
// The phone keeps the contacts: an edit made here is only asked of the phone, and shows
// once the phone has applied it and pushed its list again. Lists draw the phone's own JSON
// as it was pushed: a member of the wrong type counts as absent and an item that is not an
// object is skipped, so a malformed push draws what it can and never throws.
//
// The views share one function scope: this file keeps its names in its own block and
// joins the others through the hooks of `S`.

  {

    // ---- reading the phone's JSON ----

    const isObj = (x) => x !== null && typeof x === 'object' && !Array.isArray(x);
    const txt = (x) => (typeof x === 'string' ? x : '');
    const num = (x) => (typeof x === 'number' && Number.isFinite(x) ? x : null);
    const texts = (x) => (Array.isArray(x) ? x.filter((s) => typeof s === 'string') : []);
    const objs = (x) => (Array.isArray(x) ? x.filter(isObj) : []);
    const blank = (s) => s.trim() === '';

    function readContact(x) {
      return {
        id: txt(x.id), name: txt(x.name), company: txt(x.company), phones: texts(x.phones).filter((s) => !blank(s)),
        emails: texts(x.emails).filter((s) => !blank(s)), starred: x.starred === true,
      };
    }

    // Dates a browser can draw; anything else draws as nothing.
    const validTs = (ts) => num(ts) !== null && Math.abs(ts) <= 8.64e15;
    const STAMP = new Intl.DateTimeFormat([], { dateStyle: 'medium', timeStyle: 'short' });
    const DATE = new Intl.DateTimeFormat([], { dateStyle: 'medium' });
    const whenText = (ts) => (validTs(ts) ? STAMP.format(new Date(ts)) : '');

    const plural = (n, one, many) => n + (n === 1 ? one : many);

    function setText(node, text) {
      if (node.textContent !== text) node.textContent = text;
    }

    // A row pressed with a click, Enter or Space; its menu opened by a right click or the
    // Menu key. A row holding a button of its own is pressed from the keyboard through its
    // part `keys` (a button is never inside another).
    function pressable(node, onPress, onMenu, keys) {
      const focus = keys || node;
      focus.tabIndex = 0;
      focus.setAttribute('role', 'button');
      node.addEventListener('click', onPress);
      focus.addEventListener('keydown', (ev) => {
        if (ev.target !== focus) return;
        if (ev.key === 'Enter' || ev.key === ' ') {
          ev.preventDefault();
          onPress(ev);
        } else if (onMenu && (ev.key === 'ContextMenu' || (ev.key === 'F10' && ev.shiftKey))) {
          ev.preventDefault();
          const b = node.getBoundingClientRect();
          onMenu({ x: b.left + 24, y: b.bottom - 8 });
        }
      });
      if (onMenu) {
        node.addEventListener('contextmenu', (ev) => {
          ev.preventDefault();
          onMenu({ x: ev.clientX, y: ev.clientY });
        });
      }
    }

    // A new message to a number, with the name it goes by.
    const canMessage = () => !!S.openNew;
    function messageTo(number, name) {
      if (canMessage()) S.openNew({ to: [number], name: name || '', focus: 'text' });
    }

    function ring(number, who) {
      return sure('Ring ' + (who || number) + ' from your phone?').then((yes) => (
        yes ? api('/api/call', { num: plainNum(number) }).then(() => true) : false));
    }

    function threadFor(numbers) {
      return api('/api/contact/thread?numbers=' + encodeURIComponent(numbers.join(','))).then((r) => num(r && r.thread_id));
    }

    // ---- one contact row (the view and the side column) ----

    // Rows are copies of one made once: a page of 80 is drawn while the list scrolls.
    const ROW = (() => {
      const row = el('div', 't crow');
      const main = el('div', 'main');
      const who = el('div', 'who');
      const top = el('div', 'top');
      top.append(el('span', 'name'));
      who.append(top, el('div', 'snip'));
      main.append(who);
      row.append(main);
      return row;
    })();

    function contactRow(c, side, onPress, onMenu) {
      const named = !blank(c.name);
      const first = c.phones[0] || c.emails[0] || '';
      const title = named ? c.name : !blank(c.company) ? c.company : first;
      const row = ROW.cloneNode(true);
      const main = row.firstChild;
      const who = main.firstChild;
      const top = who.firstChild;
      const name = top.firstChild;
      if (c.id) row.dataset.cid = c.id;
      name.textContent = title || '(No name)';
      if (!title || (!side && !named && !first)) name.className = 'name noname';
      if (c.starred) {
        const star = el('span', 'star', '★');
        star.title = 'Favourite';
        star.setAttribute('aria-label', 'Favourite');
        top.append(star);
      }
      const bits = [];
      if (!blank(c.company) && (!side || c.company !== title)) bits.push(c.company);
      const line = bits.concat(c.phones, c.emails).join(' · ');
      const mark = markOf(c);
      if (mark) {
        // A change the phone refused shows in the row's line, in red, until its typing goes.
        who.lastChild.replaceChildren('Not saved by your phone: ', said(mark.reason));
        who.lastChild.classList.add('bad');
      } else if (!side || line !== title) {
        who.lastChild.textContent = line;
      }
      main.prepend(avatar(named ? c.name : c.phones[0] || '?', 40));
      if (!side && c.phones.length && canMessage()) {
        const b = button('✉', 'msgbtn', (ev) => {
          ev.stopPropagation();
          messageTo(c.phones[0], c.name);
        });
        b.title = 'Message';
        b.setAttribute('aria-label', 'Message ' + (title || c.phones[0]));
        row.append(b);
        pressable(row, onPress, onMenu, main);
      } else if (onPress) {
        pressable(row, onPress, onMenu);
      }
      return row;
    }

    const personOf = (c) => ({ name: c.name, phones: c.phones, emails: c.emails, contact: c });

    // The note before the rows: how many, and how many changes wait for the phone.
    function countNote(r) {
      const total = num(r.total) || 0;
      const pending = num(r.pending) || 0;
      return plural(total, ' contact', ' contacts') + (pending > 0 ? ' · ' + pending + ' waiting for your phone' : '');
    }

    function unknownNote() {
      const phones = (S.state && S.state.phones) || [];
      return phones.length
        ? 'Your phone has not sent its contacts yet. They appear here a moment after it connects.'
        : 'Link a phone to see its contacts here.';
    }

    // ---- the contacts view ----

    // `editing` is the contact the form holds (null for a new one), `base` the fields it
    // was filled with, `phone` the phone it is for and `slot` the key its typing was set aside
    // under when that is not its contact's (a new contact the phone refused); `aside` the
    // typing of forms another form took the place of (see openContactForm); `opener` what
    // opened the form, where the focus goes when it closes, and `left` where it went then;
    // `marks` the refusals whose typing is kept, by the key of that typing, `told` the
    // actions refused that the page has told of by name, and `gone` the contacts the phone
    // deleted while typing for them was kept, by the key of that typing.
    const VIEW = {
      seq: 0, key: null, typing: null, editing: null, base: null, phone: '', slot: null, aside: new Map(), opener: null,
      left: null, marks: new Map(), told: new Set(), gone: new Map(), asking: null,
    };

    function loadContacts() {
      if (!pageOpen()) return Promise.resolve();
      const q = $('csearch').value;
      const seq = ++VIEW.seq;
      return latest(VIEW, '/api/contacts?q=' + encodeURIComponent(q)).then((r) => {
        if (seq !== VIEW.seq || !isObj(r)) return;
        drawContactsView(r, q);
      }).catch(fail);
    }

    function drawContactsView(r, q) {
      const list = $('clist');
      const note = $('cnote');
      if (r.known !== true) {
        VIEW.key = null;
        setText(note, unknownNote());
        list.replaceChildren();
        return;
      }
      const rows = objs(r.contacts).map(readContact);
      if (namesSeen(rows)) drawSideMarks();
      const failed = objs(r.failed);
      heardFailed(r);
      const key = JSON.stringify([r.as_of, q, r.total, r.pending, r.contacts, r.failed, marksKey()]);
      if (key === VIEW.key) return;
      VIEW.key = key;
      setText(note, countNote(r));
      // A refusal of a change made here names its contact; others say what the phone said.
      const marks = marksHere();
      const nodes = marks.map(markLine).concat(goneHere().map(goneLine));
      checkGone();
      for (const f of failed) {
        if (VIEW.told.has(txt(f.id))) continue;
        const line = el('p', 'refused', 'Your phone did not accept a change: ');
        line.append(said(txt(f.reason) || 'refused'));
        line.setAttribute('role', 'alert');
        nodes.push(line);
      }
      for (const c of rows) {
        nodes.push(contactRow(c, false, () => openContactForm(c), (pos) => personMenu(personOf(c), pos)));
      }
      if (!rows.length) nodes.push(el('p', 'none', q.trim() ? 'Nothing found.' : 'No contacts.'));
      redrawKeeping(list, () => list.replaceChildren(...nodes));
    }

    $('csearch').addEventListener('input', () => {
      clearTimeout(VIEW.typing);
      VIEW.typing = setTimeout(loadContacts, 150);
    });
    $('cnew').addEventListener('click', () => openContactForm(null));

    // ---- the contact form ----

    const splitList = (text) => String(text).split(/[,;\n]/).map((s) => s.trim()).filter((s) => s);

    const FORM_FIELDS = ['cname', 'ccompany', 'cphones', 'cemails'];
    const FIELD_WORDS = ['name', 'company', 'numbers', 'email addresses'];

    // The form keeps what was typed until Cancel, Save or Delete: leaving the view (Esc, Back,
    // another view) leaves it as it is. Typing that another form takes the place of is set
    // aside for its phone and contact: "+" shows a new contact left unsaved again, and the
    // same contact its unsaved changes, on the phone they were typed for only. A form left
    // as it was filled (an "Add as contact" not typed in) is not kept. Typing saved is kept
    // until the phone answers: refused, it comes back as typing set aside, marked with the
    // phone's reason. Typing kept over a change the phone made meanwhile moves onto the
    // contact as the phone has it now: a field the user left as it was takes the phone's value.
    const phoneNow = () => (curPhone(S.state) || {}).id || '';
    const typedNow = () => FORM_FIELDS.map((id) => $(id).value);
    const fieldsOf = (c) => (c ? [c.name, c.company, c.phones.join(', '), c.emails.join(', ')] : ['', '', '', '']);
    // A field as it would be saved: "a,b" and "a, b " are the same numbers.
    const fieldText = (v, i) => (i < 2 ? String(v).trim() : splitList(v).join(', '));
    const sameField = (a, b, i) => fieldText(a, i) === fieldText(b, i);
    const sameFields = (a, b) => !!a && !!b && a.every((v, i) => sameField(v, b[i], i));
    // Typing begun over `base`, moved onto `now`.
    const mergeFields = (base, typed, now) => typed.map((v, i) => (sameField(v, base[i], i) ? now[i] : v));
    // The fields that `now` has otherwise than both `base` and the typing.
    const changedApart = (base, typed, now) => FIELD_WORDS.filter((w, i) => !sameField(now[i], base[i], i) &&
      !sameField(now[i], typed[i], i));
    // Of those, the ones the typing changed too: Save puts the typing over them.
    const clashes = (base, typed, now) => FIELD_WORDS.filter((w, i) => !sameField(typed[i], base[i], i) &&
      !sameField(now[i], base[i], i) && !sameField(now[i], typed[i], i));
    // The typing set aside, and the phone's refusals, are keyed by phone and contact; a new
    // contact the phone refused by the action that asked for it.
    const asideKey = (phone, c, act) => JSON.stringify(act ? [phone, '', act] : [phone, (c && c.id) || '']);
    const formKey = () => VIEW.slot || asideKey(VIEW.phone, VIEW.editing);
    const touched = () => !$('cform').hidden && !sameFields(typedNow(), VIEW.base);

    const deletedNote = 'Your phone deleted this contact since you began: Save asks to make it a new one.';
    const wordList = (words) => (words.length < 2 ? words.join('')
      : words.slice(0, -1).join(', ') + ' and ' + words[words.length - 1]);
    function keptNote(clash) {
      return 'Your phone changed this contact since you began: your changes are kept on it as your phone has it now' +
        (clash.length ? ', and Save puts your ' + wordList(clash) + ' over its own.' : '.');
    }
    // The form's note on a refused change, and what follows it.
    function refusedNote(reason, more) {
      const why = said(reason);
      const out = ['Your phone did not accept this change: ', why];
      if (more) out.push(nextSentence(why.textContent), more);
      return out;
    }

    // Sets the open form's typing aside, when there is any, and closes it without moving the
    // focus. Typing put back as it was filled leaves no refusal to tell of.
    function setFormAside() {
      const key = formKey();
      if (touched()) VIEW.aside.set(key, { editing: VIEW.editing, base: VIEW.base, typed: typedNow() });
      else if (!$('cform').hidden && dropKept(key)) marksChanged();
      $('cform').hidden = true;
      VIEW.editing = null;
      VIEW.slot = null;
    }

    function openContactForm(contact) {
      openForm(contact ? readContact(contact) : null, null, true);
    }

    // Shows the form for `c` (null: a new contact) or for the typing set aside under `slot`;
    // with `focus` false (the form comes back by itself) the focus stays where it is.
    function openForm(c, slot, focus) {
      const phone = phoneNow();
      const hidden = $('cform').hidden;
      // Closed, the form gives the focus back to what opened it (a contact's row, "+").
      if (hidden || (focus && !$('cform').contains(document.activeElement))) VIEW.opener = focusNote(document.activeElement);
      const open = !hidden && VIEW.phone === phone;
      const held = VIEW.editing;
      const key = slot || (!c || c.id ? asideKey(phone, c) : null);
      // The form shown already: the same contact as the phone still has it, or a new one typed in.
      const keep = open && key === formKey() && (slot ? true : c ? !!(c.id && sameFields(fieldsOf(c), VIEW.base)) : touched());
      let note = null;
      if (!keep) {
        note = '';
        let values = fieldsOf(c);
        let editing = c;
        let base = values;
        if (open && !slot && c && c.id && held && held.id === c.id && touched()) {
          // The same contact pressed again since the phone changed it: the typing moves onto it.
          const typed = typedNow();
          note = keptNote(clashes(VIEW.base, typed, values));
          values = mergeFields(VIEW.base, typed, values);
        } else {
          setFormAside();
          const kept = key === null ? null : VIEW.aside.get(key);
          if (key !== null) VIEW.aside.delete(key);
          if (kept && !slot && c && !sameFields(kept.base, values)) {
            note = keptNote(clashes(kept.base, kept.typed, values));
            values = mergeFields(kept.base, kept.typed, values);
          } else if (kept) {
            values = kept.typed;
            editing = kept.editing;
            base = kept.base;
          }
        }
        if (sameFields(values, base)) note = '';
        VIEW.editing = editing;
        VIEW.base = base;
        VIEW.slot = slot;
        VIEW.phone = phone;
        FORM_FIELDS.forEach((id, i) => { $(id).value = values[i]; });
        const mark = VIEW.marks.get(formKey());
        note = mark ? refusedNote(mark.reason, note) : [note];
      }
      if (S.view !== 'contacts') show('contacts');
      $('cdel').hidden = !(VIEW.editing && VIEW.editing.id);
      if (note !== null) $('cerr').replaceChildren(...note);
      $('cform').hidden = false;
      if (!focus) return;
      $('contacts').querySelector('.pane').scrollTop = 0;
      $('cname').focus();
    }

    // The contact of this id as the phone's list in the daemon has it now: null when the list
    // lacks it, undefined when there is no list to tell. Read a page at a time, from the first.
    function contactNow(id) {
      const step = (offset) => api('/api/contacts?limit=5000&offset=' + offset).then((r) => {
        if (!isObj(r) || r.known !== true) return undefined;
        const got = objs(r.contacts);
        const hit = got.find((x) => txt(x.id) === id);
        if (hit) {
          const c = readContact(hit);
          if (namesSeen([c])) marksChanged();
          return c;
        }
        const next = offset + got.length;
        return got.length && next < (num(r.total) || 0) ? step(next) : null;
      });
      return step(0);
    }

    // Another phone chosen: the form typed for the one before is set aside for it.
    function phoneChosen() {
      marksChanged();
      if ($('cform').hidden || VIEW.phone === phoneNow()) return;
      const had = $('cform').contains(document.activeElement);
      setFormAside();
      if (had) keepFocus($('csearch'));
    }

    // The focus the form held goes back to what opened it, else to the contact's row in the
    // view, else to the view's search field.
    function closeContactForm() {
      const c = VIEW.editing;
      const had = $('cform').contains(document.activeElement);
      $('cform').hidden = true;
      VIEW.editing = null;
      VIEW.base = null;
      VIEW.slot = null;
      VIEW.left = null;
      if (!had) return;
      const row = c && c.id ? Array.from($('clist').querySelectorAll('[data-cid]')).find((r) => r.dataset.cid === c.id) : null;
      // A row with a button of its own takes the focus in its main part.
      keepFocus(noted(VIEW.opener), row && (row.querySelector('.main[tabindex]') || row), $('csearch'));
      const a = document.activeElement;
      VIEW.left = { note: focusNote(a), value: 'value' in a ? a.value : null };
    }

    // What the lists say of typing given up: its refusal, its contact deleted. True when any.
    function dropKept(key) {
      const refused = VIEW.marks.delete(key);
      return VIEW.gone.delete(key) || refused;
    }

    // The form's typing given up (Cancel, Delete, saved again): its refusal goes with it.
    function dropMark() {
      if (dropKept(formKey())) marksChanged();
    }

    function reloadContacts() {
      if (S.view === 'contacts') loadContacts();
      if (SIDE.mode === 'contacts') loadSide(false);
    }

    $('cform').addEventListener('submit', (ev) => {
      ev.preventDefault();
      const c = VIEW.editing;
      const typed = typedNow();
      const toSave = (f) => ({ name: f[0].trim(), company: f[1].trim(), phones: splitList(f[2]), emails: splitList(f[3]) });
      const wanted = toSave(typed);
      if (!wanted.name && !wanted.phones.length && !wanted.emails.length) {
        $('cerr').textContent = 'A contact needs a name, a number or an email.';
        return;
      }
      const submit = $('cform').querySelector('button[type="submit"]');
      if (held(submit)) return;
      // Typed for another phone than the one chosen now: set aside for it, never saved here.
      if (VIEW.phone !== phoneNow()) {
        phoneChosen();
        return;
      }
      // The contact as the phone's list has it now (not as the lists drew it: a filtered or
      // unloaded list lacks its row): changed or deleted since the form was filled, saving
      // asks first; saved, what the user changed goes over the phone's card as it is now.
      hold(submit, true);
      $('cerr').textContent = '';
      const key = formKey();
      (c && c.id ? contactNow(c.id) : Promise.resolve(undefined)).then((now) => {
        if (VIEW.editing !== c || $('cform').hidden || formKey() !== key) return undefined;
        const gone = now === null;
        const changed = !!now && changedApart(VIEW.base, typed, fieldsOf(now)).length > 0;
        const asked = gone
          ? sure('Your phone deleted ' + (c.name || 'this contact') + ' since you began.\nSave it as a new contact?', 'Save', true)
          : changed ? sure('Your phone changed ' + (now.name || 'this contact') + ' since you began.\nSave yours over it?', 'Save', true)
            : Promise.resolve(true);
        return asked.then((yes) => {
          if (!yes && gone) {
            $('cerr').textContent = deletedNote;
            return undefined;
          }
          if (!yes) {
            // Not saved over it: the typing stays, moved onto the contact as the phone has it now.
            const base = fieldsOf(now);
            const mine = typedNow();
            const kept = keptNote(clashes(VIEW.base, mine, base));
            FORM_FIELDS.forEach((id, i) => { $(id).value = mergeFields(VIEW.base, mine, base)[i]; });
            VIEW.editing = now;
            VIEW.base = base;
            const mark = VIEW.marks.get(formKey());
            $('cerr').replaceChildren(...(mark ? refusedNote(mark.reason, kept) : [kept]));
            return undefined;
          }
          const card = gone ? null : now || c;
          const base = now ? fieldsOf(now) : gone ? fieldsOf(null) : VIEW.base;
          const fields = now ? mergeFields(VIEW.base, typed, base) : typed;
          const saved = toSave(fields);
          return api('/api/contacts/save', Object.assign({ id: (card && card.id) || '' }, saved)).then((r) => {
            keepSent(r && r.act, { phone: VIEW.phone, editing: card && card.id ? card : null, base, typed: fields,
              label: (card && card.id && card.name) || saved.name || saved.phones[0] || saved.emails[0] || '' });
            dropMark();
            closeContactForm();
            reloadContacts();
          });
        });
      }).catch((e) => {
        $('cerr').textContent = e.message;
        fail(e);
      }).finally(() => hold(submit, false));
    });
    $('ccancel').addEventListener('click', () => {
      dropMark();
      closeContactForm();
    });
    $('cdel').addEventListener('click', () => {
      const c = VIEW.editing;
      if (!c || !c.id) return;
      sure('Delete ' + (c.name || 'this contact') + ' from your phone?').then((yes) => {
        if (!yes) return undefined;
        return api('/api/contacts/delete', { id: c.id }).then(() => {
          dropMark();
          closeContactForm();
          reloadContacts();
        }, (e) => {
          $('cerr').textContent = e.message;
          fail(e);
        });
      });
    });

    // ---- saved typing, until the phone answers ----

    // A save sent is kept until the phone accepts it (see awaitPhone); the refusals GET
    // /api/contacts lists tell of it too.
    function keepSent(act, rec) {
      awaitPhone(act, (ok, reason) => { if (!ok) refused(Object.assign({ act }, rec), reason); });
    }

    // The refused contact changes an answer of GET /api/contacts lists.
    const heardFailed = (r) => heardActs(objs(r && r.failed).map((f) => ({
      id: txt(f.id), state: 'rejected', reason: txt(f.reason),
    })));

    // A save the phone refused: its typing is set aside again (under what is typed for the
    // same contact now), marked with the reason; the lists and Contact info say so. Where the
    // user still looks at the contacts view with no form open, the form comes back with it.
    function refused(rec, reason) {
      const key = rec.editing ? asideKey(rec.phone, rec.editing) : asideKey(rec.phone, null, rec.act);
      VIEW.marks.set(key, { reason, label: rec.label, act: rec.act, phone: rec.phone, editing: rec.editing });
      VIEW.told.add(rec.act);
      if (!$('cform').hidden && VIEW.phone === rec.phone && formKey() === key) {
        // The same contact's form is open again: the refused typing goes under what is typed now.
        const under = mergeFields(rec.base, rec.typed, VIEW.base);
        const values = mergeFields(VIEW.base, typedNow(), under);
        FORM_FIELDS.forEach((id, i) => { $(id).value = values[i]; });
        $('cerr').replaceChildren(...refusedNote(reason));
        marksChanged();
        return;
      }
      // Typing set aside for the same contact since goes over the refused typing.
      const had = VIEW.aside.get(key);
      VIEW.aside.set(key, had
        ? { editing: had.editing, base: had.base, typed: mergeFields(had.base, had.typed, mergeFields(rec.base, rec.typed, had.base)) }
        : { editing: rec.editing, base: rec.base, typed: rec.typed });
      marksChanged();
      reopen(key, false).catch(fail);
    }

    // Shows the form for the typing set aside under `key` (a refused save), a contact's as the
    // phone has it now: `asked` by the user, or coming back by itself while the contacts view
    // is shown with no form open, the focus following only when it is where the save left it
    // (a field there as it was left).
    function reopen(key, asked) {
      const mark = VIEW.marks.get(key);
      const free = () => $('cform').hidden && S.view === 'contacts' && !!mark && mark.phone === phoneNow() &&
        VIEW.marks.has(key);
      if (!mark || (!asked && !free())) return Promise.resolve();
      const put = (c) => {
        if (asked) openForm(c, c ? null : key, true);
        else if (free()) openForm(c, c ? null : key, focusLost() || stillLeft());
      };
      if (!mark.editing) {
        put(null);
        return Promise.resolve();
      }
      return contactNow(mark.editing.id).then((now) => put(now || mark.editing));
    }

    function stillLeft() {
      const a = document.activeElement;
      return !!VIEW.left && noted(VIEW.left.note) === a && ('value' in a ? a.value : null) === VIEW.left.value;
    }

    // The refusals of the phone chosen now.
    const marksHere = () => Array.from(VIEW.marks.values()).filter((m) => m.phone === phoneNow());
    const markOf = (c) => (c && c.id ? VIEW.marks.get(asideKey(phoneNow(), c)) || null : null);
    const goneHere = () => Array.from(VIEW.gone.entries()).filter(([, g]) => g.phone === phoneNow());
    const marksKey = () => JSON.stringify([marksHere().map((m) => [m.act, m.reason, m.label]), goneHere().map(([k]) => k)]);

    // Contacts as the phone has them now: a refusal names its contact as the phone now calls
    // it. True when a name changed.
    function namesSeen(contacts) {
      let changed = false;
      for (const m of VIEW.marks.values()) {
        const c = m.editing && contacts.find((x) => x.id === m.editing.id);
        const label = c ? c.name || c.company || c.phones[0] || c.emails[0] || '' : '';
        if (label && label !== m.label) {
          m.label = label;
          changed = true;
        }
      }
      return changed;
    }

    // A line that names the contact whose change the phone refused, and reopens its typing.
    function markLine(m) {
      const who = m.label || 'a contact';
      const what = m.editing ? 'Your phone did not accept your change to ' : 'Your phone did not accept the new contact ';
      const line = el('p', 'refused', what);
      line.append(el('bdi', null, who), ': ', said(m.reason), ' ');
      line.dataset.id = m.act;
      const again = button('Edit again', 'link', () => {
        reopen(m.editing ? asideKey(m.phone, m.editing) : asideKey(m.phone, null, m.act), true).catch(failSaid);
      });
      again.setAttribute('aria-label', 'Edit ' + who + ' again');
      line.append(again);
      return line;
    }

    // Typing kept for a contact (its form left open, or set aside) that the phone has deleted
    // since: the lists say so, as refusals are said, until the typing is saved or given up.
    function checkGone() {
      const phone = phoneNow();
      const kept = [];
      if (touched() && VIEW.phone === phone && VIEW.editing && VIEW.editing.id) kept.push([formKey(), VIEW.editing]);
      for (const [key, a] of VIEW.aside) {
        if (a.editing && a.editing.id && key === asideKey(phone, a.editing)) kept.push([key, a.editing]);
      }
      for (const [key, c] of kept) {
        if (VIEW.gone.has(key)) continue;
        contactNow(c.id).then((now) => {
          if (now !== null || VIEW.gone.has(key) || phoneNow() !== phone) return;
          const held = touched() && formKey() === key;
          if (!held && !VIEW.aside.has(key)) return;
          VIEW.gone.set(key, { phone, editing: c, label: c.name || c.company || c.phones[0] || c.emails[0] || '' });
          if (held) $('cerr').textContent = deletedNote;
          marksChanged();
        }).catch(fail);
      }
    }

    // A line that names the contact the phone deleted under kept typing, and reopens it.
    function goneLine([key, g]) {
      const who = g.label || 'a contact';
      const line = el('p', 'refused', 'Your phone deleted ');
      line.append(el('bdi', null, who), ' since you began: your changes are kept, and Save asks to make it a new contact. ');
      line.dataset.id = 'gone:' + key;
      const again = button('Edit again', 'link', () => {
        openForm(g.editing, null, true);
        $('cerr').textContent = deletedNote;
      });
      again.setAttribute('aria-label', 'Edit ' + who + ' again');
      line.append(again);
      return line;
    }

    // Draws what the refusals change: the lists (their rows and lines) and Contact info.
    function marksChanged() {
      VIEW.key = null;
      SIDE.key = null;
      if (pageOpen()) reloadContacts();
      drawSideMarks();
      markInfo();
    }

    function drawSideMarks() {
      const box = $('cprefused');
      const key = marksKey();
      if (box.dataset.key === key) return;
      box.dataset.key = key;
      redrawKeeping(box, () => box.replaceChildren(...marksHere().map(markLine).concat(goneHere().map(goneLine)).map((line) => {
        line.setAttribute('role', 'alert');
        return line;
      })));
    }

    // ---- the side column in contacts mode ----

    const SIDE = {
      mode: 'messages', filter: '', loaded: 0, total: 0, busy: false, again: false, picked: null, empty: 0,
      cleanOk: true, known: false, key: null, asOf: null, chips: null, typing: null, rows: [], holdNote: false,
      asking: null,
    };
    const sideList = $('sidecontacts');
    sideList.setAttribute('aria-label', 'Contacts');

    function setMode(mode) {
      applyMode(mode);
      if (SIDE.mode === 'contacts') $('sidecsearch').focus();
    }

    function applyMode(mode) {
      const contacts = mode === 'contacts';
      SIDE.mode = contacts ? 'contacts' : 'messages';
      setPref('velmo.mode', SIDE.mode);
      $('side').classList.toggle('contacts-mode', contacts);
      $('contactpane').hidden = !contacts;
      for (const tab of $('modebar').querySelectorAll('[data-mode]')) {
        tab.setAttribute('aria-selected', String(tab.dataset.mode === SIDE.mode));
        tab.tabIndex = tab.dataset.mode === SIDE.mode ? 0 : -1;
      }
      if (contacts) loadSide(false);
    }

    $('modebar').addEventListener('click', (ev) => {
      const tab = ev.target.closest('[data-mode]');
      if (tab) setMode(tab.dataset.mode);
    });
    $('modebar').addEventListener('keydown', (ev) => {
      if (ev.key !== 'ArrowLeft' && ev.key !== 'ArrowRight') return;
      ev.preventDefault();
      setMode(SIDE.mode === 'contacts' ? 'messages' : 'contacts');
      const on = $('modebar').querySelector('[aria-selected="true"]');
      if (on) on.focus();
    });

    // One request at a time: a fresh load asked for while one runs follows it.
    function loadSide(more) {
      if (!pageOpen()) return Promise.resolve();
      if (SIDE.busy) {
        // The load under way is called off when a fresh one is asked for: it is of a text
        // or filter the page has moved past.
        if (!more) {
          SIDE.again = true;
          if (SIDE.asking) SIDE.asking.abort();
        }
        return Promise.resolve();
      }
      SIDE.busy = true;
      const q = $('sidecsearch').value;
      const filter = SIDE.filter;
      const limit = more ? 80 : Math.max(80, SIDE.loaded);
      const offset = more ? SIDE.loaded : 0;
      const url = '/api/contacts?q=' + encodeURIComponent(q) + '&filter=' + encodeURIComponent(filter) +
        '&limit=' + limit + '&offset=' + offset;
      return latest(SIDE, url).then((r) => {
        // More rows of a search or filter since changed are dropped: a fresh load follows.
        const current = q === $('sidecsearch').value && filter === SIDE.filter;
        if (SIDE.mode === 'contacts' && isObj(r) && (current || !more)) drawSide(r, more, q, filter, limit);
      }).catch(fail).finally(() => {
        SIDE.busy = false;
        if (SIDE.again) {
          SIDE.again = false;
          loadSide(false);
        }
      });
    }

    function drawSide(r, more, q, filter, limit) {
      const note = $('cpnote');
      SIDE.known = r.known === true;
      heardFailed(r);
      const got = objs(r.contacts).map(readContact);
      namesSeen(got);
      drawSideMarks();
      if (!SIDE.known) {
        SIDE.key = null;
        SIDE.loaded = SIDE.total = SIDE.empty = 0;
        SIDE.rows = [];
        drawSideChips();
        note.dataset.key = '';
        setText(note, unknownNote());
        sideList.replaceChildren();
        return;
      }
      SIDE.total = num(r.total) || 0;
      SIDE.empty = num(r.empty) || 0;
      SIDE.cleanOk = r.clean_ok !== false;
      // The same list as last time changes nothing on screen: scroll and hover stay.
      const keyOf = (n) => JSON.stringify([r.as_of, q, filter, Math.max(80, n), n, r.pending, marksKey()]);
      if (!more) {
        const key = JSON.stringify([r.as_of, q, filter, limit, got.length, r.pending, marksKey()]);
        if (key === SIDE.key) return;
        SIDE.key = key;
        SIDE.asOf = r.as_of;
        checkGone();
      }
      drawSideChips();
      drawSideNote(r);
      const from = more ? SIDE.rows.length : 0;
      const nodes = got.map((c, k) => sideRow(c, from + k));
      if (more) {
        SIDE.rows = SIDE.rows.concat(got);
        SIDE.loaded += got.length;
        sideList.append(...inPages(nodes));
        // What is drawn now is what a fresh load of as many rows brings, when both pages
        // come from the same list of the phone.
        SIDE.key = r.as_of === SIDE.asOf ? keyOf(SIDE.loaded) : null;
        return;
      }
      SIDE.rows = got;
      SIDE.loaded = got.length;
      if (!got.length) {
        redrawKeeping(sideList, () => sideList.replaceChildren(el('p', 'none', q.trim() || filter ? 'Nothing found.' : 'No contacts.')));
        return;
      }
      const top = sideList.scrollTop;
      redrawKeeping(sideList, () => {
        sideList.replaceChildren(...inPages(nodes));
        sideList.scrollTop = top;
      });
    }

    // Rows go into blocks of 80 that are laid out and painted only near the view: a page
    // appended to thousands of rows lays out itself, not the rows above it.
    function inPages(rows) {
      const blocks = [];
      for (let i = 0; i < rows.length; i += 80) {
        const block = el('div', 'cpage');
        block.append(...rows.slice(i, i + 80));
        blocks.push(block);
      }
      return blocks;
    }

    // A side row: its contact is SIDE.rows[i]; the list's own handlers press it (a list of
    // thousands of rows holds no handlers per row).
    function sideRow(c, i) {
      const row = contactRow(c, true);
      row.dataset.i = String(i);
      row.tabIndex = 0;
      row.setAttribute('role', 'button');
      if (c.id && c.id === SIDE.picked) {
        row.classList.add('on');
        row.setAttribute('aria-current', 'true');
      }
      return row;
    }

    function drawSideNote(r) {
      const note = $('cpnote');
      if (SIDE.holdNote) return;
      const text = countNote(r);
      const cleanable = SIDE.filter === 'empty' && SIDE.total > 0;
      const key = text + '|' + cleanable + '|' + SIDE.cleanOk;
      if (note.dataset.key === key) return;
      note.dataset.key = key;
      note.replaceChildren(text);
      if (!cleanable) return;
      if (SIDE.cleanOk) {
        note.append(' ', button('Delete ' + Math.min(SIDE.total, 100) + ' from your phone', 'link danger', cleanEmpty));
      } else {
        note.append(' · your phone must be updated before these can be cleaned up here');
      }
    }

    const SIDE_CHIPS = [['All', ''], ['No number', 'nonumber'], ['Empty', 'empty']];

    function drawSideChips() {
      const box = $('cchips');
      // Nothing to choose from before the phone has sent its contacts.
      const shown = SIDE.known ? SIDE_CHIPS.filter((c) => c[1] !== 'empty' || SIDE.empty > 0) : [];
      const key = JSON.stringify([shown.map((c) => c[1]), SIDE.empty, SIDE.filter]);
      if (SIDE.chips === key) return;
      SIDE.chips = key;
      if (!box.getAttribute('role')) {
        box.setAttribute('role', 'group');
        box.setAttribute('aria-label', 'Show');
      }
      const labelled = shown.map(([label, value]) => [value === 'empty' ? 'Empty (' + SIDE.empty + ')' : label, value]);
      place(box, choiceChips(box, 'side', labelled, SIDE.filter, (value) => {
        SIDE.filter = value;
        sideList.scrollTop = 0;
        drawSideChips();
        loadSide(false);
      }));
    }

    function pickContact(c, row) {
      SIDE.picked = c.id || null;
      for (const old of sideList.querySelectorAll('.crow.on')) {
        old.classList.remove('on');
        old.removeAttribute('aria-current');
      }
      row.classList.add('on');
      row.setAttribute('aria-current', 'true');
      if (!c.phones.length) {
        openContactForm(c);
        return Promise.resolve();
      }
      return threadFor(c.phones).then((id) => {
        if (id !== null && S.openThread) S.openThread(id);
        else if (canMessage()) messageTo(c.phones[0], c.name);
        else openContactForm(c);
      }).catch(failSaid);
    }

    $('sidecsearch').addEventListener('input', () => {
      clearTimeout(SIDE.typing);
      SIDE.typing = setTimeout(() => loadSide(false), 150);
    });
    $('sidecnew').addEventListener('click', () => openContactForm(null));
    const sideHit = (ev) => {
      const row = ev.target.closest('.crow');
      const c = row && SIDE.rows[Number(row.dataset.i)];
      return c ? { row, c } : null;
    };
    sideList.addEventListener('click', (ev) => {
      const hit = sideHit(ev);
      if (hit) pickContact(hit.c, hit.row);
    });
    sideList.addEventListener('contextmenu', (ev) => {
      const hit = sideHit(ev);
      if (!hit) return;
      ev.preventDefault();
      personMenu(personOf(hit.c), { x: ev.clientX, y: ev.clientY });
    });
    sideList.addEventListener('keydown', (ev) => {
      const hit = sideHit(ev);
      if (!hit || ev.target !== hit.row) return;
      if (ev.key === 'Enter' || ev.key === ' ') {
        ev.preventDefault();
        pickContact(hit.c, hit.row);
      } else if (ev.key === 'ContextMenu' || (ev.key === 'F10' && ev.shiftKey)) {
        ev.preventDefault();
        const b = hit.row.getBoundingClientRect();
        personMenu(personOf(hit.c), { x: b.left + 24, y: b.bottom - 8 });
      }
    });
    sideList.addEventListener('scroll', () => {
      const b = sideList;
      if (SIDE.busy || SIDE.loaded >= SIDE.total || b.scrollTop + b.clientHeight < b.scrollHeight - 300) return;
      loadSide(true);
    }, { passive: true });

    // Deletes the empty cards one after another, then looks again once the phone has had
    // a moment.
    function cleanEmpty() {
      return sure('Delete up to 100 empty contact cards from your phone? They hold no name, number, email or other ' +
        'detail. This cannot be undone.').then((yes) => {
        if (!yes) return undefined;
        return api('/api/contacts?filter=empty&limit=100').then((r) => {
          const ids = objs(r && r.contacts).map((c) => txt(c.id)).filter((id) => id);
          let chain = Promise.resolve();
          for (const id of ids) chain = chain.then(() => api('/api/contacts/delete', { id }));
          return chain.then(() => {
            // The note stays while the phone deletes them.
            const note = $('cpnote');
            note.dataset.key = '';
            note.textContent = 'Asked your phone to delete ' + ids.length + '.';
            keepFocus();
            SIDE.holdNote = true;
            setTimeout(() => {
              SIDE.holdNote = false;
              SIDE.key = null;
              loadSide(false);
            }, 2500);
          });
        });
      }).catch(failSaid);
    }

    // Each refresh reloads what is shown. One whose state document could not be read waits
    // for the first that is (unless the page lock covers the page, whose end refreshes).
    function onChanged() {
      if (gone || LOCK.shown) return;
      if (!S.state) {
        setTimeout(onChanged, 200);
        return;
      }
      if (!pageOpen()) return;
      if (S.view === 'contacts') loadContacts();
      if (SIDE.mode === 'contacts') loadSide(false);
    }
    document.addEventListener('velmo-changed', onChanged);

    // ---- the person menu ----

    // The contact behind a person: the one given, else the first found by the number.
    function contactFor(person) {
      if (person.contact) return Promise.resolve(person.contact);
      const number = person.phones[0];
      if (!number) return Promise.resolve(null);
      return api('/api/contacts?q=' + encodeURIComponent(number) + '&limit=20').then((r) => {
        const first = objs(r && r.contacts)[0];
        return first ? readContact(first) : null;
      });
    }

    function personMenu(who, pos) {
      const p = {
        name: txt(who.name), phones: texts(who.phones), emails: texts(who.emails),
        contact: isObj(who.contact) ? readContact(who.contact) : null,
      };
      const number = p.phones[0] || '';
      const address = p.emails[0] || '';
      const named = !blank(p.name);
      openMenu(pos, (m) => {
        m.head(p.name || number || address || 'Contact');
        if (number) m.item('Call ' + number, () => ring(number, p.name).catch(failSaid));
        if (number && canMessage()) m.item('Message', () => messageTo(number, p.name));
        m.item(named || p.contact ? 'Contact info' : 'Add as contact', () => contactFor(p).then((c) => {
          openContactForm(c || { name: p.name, phones: p.phones, emails: p.emails });
        }).catch(failSaid));
        if (number) m.item('History', () => personHistory(p).catch(failSaid));
        if (address) m.item('Email ' + address, () => api('/api/openmail', { address }).catch(failSaid));
        m.sub('Manage', (s) => {
          s.item('Favourite', () => favourite(p).catch(failSaid));
          if (number) s.item('Copy number', () => copyText(number));
          if (address) s.item('Copy email address', () => copyText(address));
        });
        if (p.contact && p.contact.id) {
          const c = p.contact;
          m.sub('More', (s) => {
            s.item('Merge same-name contacts…', () => mergeSameName(c).catch(failSaid));
            s.item('Delete contact…', () => deleteContact(c).catch(failSaid), 'danger');
          });
        }
      });
    }

    function personHistory(p) {
      if (!p.phones.length) return notice('This person has no number.');
      return threadFor(p.phones).then((id) => {
        if (id === null) return notice('No messages with this person yet.');
        return openHistory({ thread_id: id, title: p.name || p.phones[0] });
      });
    }

    function favourite(p) {
      return contactFor(p).then((c) => {
        if (!c || !c.id) return notice('Add this person to your contacts first.');
        return api('/api/contacts/star', { id: c.id, on: !c.starred }).then(() => {
          reloadContacts();
          return notice(c.starred ? 'Removed from favourites.' : 'Added to favourites (the phone applies it shortly).');
        });
      });
    }

    function mergeSameName(c) {
      const same = c.name.trim().toLowerCase();
      return api('/api/contacts?q=' + encodeURIComponent(c.name)).then((r) => {
        const others = objs(r && r.contacts).map(readContact)
          .filter((o) => o.id && o.id !== c.id && o.name.trim().toLowerCase() === same);
        if (!others.length || !same) return notice('No other contact is named ' + (c.name || 'this') + '.');
        const n = others.length;
        return sure('Join ' + n + ' other ' + (n === 1 ? 'card' : 'cards') + ' named ' + c.name + ' into this one on your ' +
          'phone? Nothing is deleted; the phone can split them again.').then((yes) => {
          if (!yes) return undefined;
          return api('/api/contacts/merge', { ids: [c.id].concat(others.map((o) => o.id)) }).then(() => {
            reloadContacts();
            return notice('The phone applies the merge shortly.');
          });
        });
      });
    }

    function deleteContact(c) {
      return sure('Delete ' + (c.name || 'this contact') + ' from your phone?').then((yes) => {
        if (!yes) return undefined;
        return api('/api/contacts/delete', { id: c.id }).then(reloadContacts);
      });
    }

    // ---- the lists of the history view ----

    const LISTS = { seq: 0, history: null, filter: 'all', calls: null, saved: null };

    // Shows the history view with a heading, its chips and "Looking up…", the focus in it
    // (a chip pressed keeps it); the number to check that an answer still belongs to what is shown.
    function openFrame(title, chips) {
      $('histtitle').textContent = title;
      const box = $('histchips');
      if (chips) {
        box.setAttribute('role', 'group');
        box.setAttribute('aria-label', 'Show');
      }
      place(box, chips || []);
      $('histnote').textContent = 'Looking up…';
      const list = $('histlist');
      list.replaceChildren();
      list.setAttribute('aria-busy', 'true');
      enter('history');
      $('history').querySelector('.pane').scrollTop = 0;
      return ++LISTS.seq;
    }

    function settle(seq) {
      if (seq === LISTS.seq) $('histlist').removeAttribute('aria-busy');
    }

    function listRow(cls, lines) {
      const row = el('div', 'lrow ' + cls);
      const body = el('div', 'who');
      for (const [c, text] of lines) if (text !== null) body.append(el('div', c, text));
      row.append(body);
      return row;
    }

    function openStarred() {
      const seq = openFrame('Starred');
      return api('/api/starred').then((r) => {
        if (seq !== LISTS.seq) return;
        const items = objs(r && r.items);
        $('histnote').textContent = items.length
          ? plural(items.length, ' starred message', ' starred messages')
          : 'No starred messages. Right-click or select a message and choose Star.';
        $('histlist').replaceChildren(...items.map((it) => {
          const title = txt(it.title) || 'Conversation';
          const row = listRow('star', [
            ['name', it.out === true ? 'You to ' + title : title],
            ['text', txt(it.body) || '(picture or file)'],
            ['when', whenText(it.ts)],
          ]);
          const id = num(it.thread_id);
          if (id !== null && S.openThread) pressable(row, () => S.openThread(id));
          return row;
        }));
      }).catch((e) => {
        if (seq === LISTS.seq) $('histnote').textContent = '';
        fail(e);
      }).finally(() => settle(seq));
    }

    // The call kinds: the word in the Calls list and in a history.
    const CALL_WORDS = new Map([
      ['incoming', ['Received', 'Incoming call']], ['outgoing', ['Dialled', 'Outgoing call']],
      ['missed', ['Missed', 'Missed call']], ['voicemail', ['Voicemail', 'Voicemail']],
      ['rejected', ['Declined', 'Declined call']], ['blocked', ['Blocked', 'Blocked call']],
    ]);
    const callWord = (what, inHistory) => (CALL_WORDS.get(what) || ['Call', 'Call'])[inHistory ? 1 : 0];
    const CALL_CHIPS = [['All', null], ['Missed', 'missed'], ['Received', 'incoming'], ['Dialled', 'outgoing']];

    function openCalls(kind) {
      const what = CALL_CHIPS.some((c) => c[1] === kind) ? kind : null;
      const seq = openFrame('Calls', choiceChips($('histchips'), 'calls', CALL_CHIPS, what, openCalls));
      return api('/api/recents?limit=300' + (what ? '&what=' + what : '')).then((r) => {
        if (seq !== LISTS.seq) return;
        const note = $('histnote');
        if (!isObj(r) || r.known !== true) {
          note.textContent = r && r.allowed === false
            ? 'Your phone does not share its call log. Allow Call log for Velmo Messages in the phone\'s settings.'
            : 'Your phone has not sent its call list yet. This fills in a moment after it connects.';
          return;
        }
        const calls = objs(r.calls).filter((c) => !blank(txt(c.number)));
        note.textContent = calls.length
          ? plural(calls.length, ' call', ' calls') + ' · click one to ring it back from your phone'
          : 'No calls of this kind.';
        $('histlist').replaceChildren(...calls.map((c) => callRow(c, seq)));
      }).catch((e) => {
        if (seq === LISTS.seq) $('histnote').textContent = '';
        fail(e);
      }).finally(() => settle(seq));
    }

    function callRow(c, seq) {
      const number = txt(c.number);
      const name = txt(c.name);
      const secs = num(c.secs) || 0;
      const what = txt(c.what);
      let line = callWord(what, false) + (secs > 0 ? ' · ' + fmtDur(secs) : '');
      if (name) line += ' · ' + number;
      const row = listRow('call', [['name', name || number], ['text', line], ['when', whenText(c.ts)]]);
      if (what === 'missed') row.classList.add('missed');
      pressable(row, () => ring(number, name).then((asked) => {
        if (asked && seq === LISTS.seq) $('histnote').textContent = 'Asked your phone to ring ' + (name || number) + '.';
      }).catch(failSaid), (pos) => personMenu({ name, phones: [number], emails: [] }, pos));
      return row;
    }

    // What a list with no rows reads, in the list: the focus of its last row, gone, stays
    // on the list, which then says why it is empty.
    function emptyLine(text) {
      const list = $('histlist');
      if (!list.querySelector('.none')) list.append(el('p', 'none', text));
    }

    // A button that holds itself while it asks; success removes the row (keyed by `key`), its
    // focus going to the next row, a failure lets the button go again and says why in the row.
    function rowAction(row, key, label, ask, after) {
      row.dataset.id = key;
      const b = button(label, null, () => {
        hold(b, true);
        err.textContent = '';
        ask().then(() => {
          if (row.parentNode) dropRow(row.parentNode, row);
          if (after) after();
        }, (e) => {
          hold(b, false);
          err.textContent = e.message || 'That did not work.';
          fail(e);
        });
      });
      const err = el('p', 'err');
      err.setAttribute('role', 'alert');
      row.append(b);
      row.querySelector('.who').append(err);
      return b;
    }

    function openScheduled() {
      const seq = openFrame('Scheduled');
      return api('/api/scheduled').then((r) => {
        if (seq !== LISTS.seq) return;
        const note = $('histnote');
        if (!isObj(r) || r.known !== true) {
          note.textContent = 'Your phone has not said yet what it has scheduled. This fills in a moment after it connects.';
          return;
        }
        if (!Array.isArray(r.items)) {
          note.textContent = 'Your phone\'s list of scheduled messages could not be read.';
          return;
        }
        // An item is {id, addrs, body, when, repeat}; one of another shape is counted, not
        // drawn. The phone refreshes its list every few minutes: texts already gone are left out.
        const readable = (it) => isObj(it) && Array.isArray(it.addrs) && it.addrs.length > 0 &&
          texts(it.addrs).length === it.addrs.length && typeof it.body === 'string' &&
          (num(it.when) !== null || !blank(txt(it.repeat)));
        const unread = r.items.filter((it) => !readable(it)).length;
        const since = Date.now() - 30000;
        const items = r.items.filter(readable).filter((it) => !blank(txt(it.repeat)) || it.when > since);
        const pending = num(r.pending) || 0;
        const count = () => {
          const n = $('histlist').querySelectorAll('.lrow').length;
          const parts = [];
          if (n) parts.push(n + ' waiting to be sent');
          else if (!unread) emptyLine('Nothing is scheduled.');
          if (unread) parts.push(counted(unread, 'scheduled message', 'scheduled messages') + ' from your phone could not be read');
          if (pending > 0) parts.push(pending + ' change(s) waiting for your phone');
          note.textContent = parts.join(' · ');
        };
        $('histlist').replaceChildren(...items.map((it) => {
          const repeat = txt(it.repeat);
          const when = whenText(it.when);
          const row = listRow('sched', [
            ['name', texts(it.addrs).join(', ')],
            ['text', txt(it.body)],
            ['when', (when ? 'Sends ' + when : '') + (blank(repeat) ? '' : (when ? ' · ' : '') + 'repeats ' + repeat)],
          ]);
          const id = num(it.id);
          if (id !== null && Number.isInteger(id)) {
            rowAction(row, String(id), 'Cancel', () => api('/api/scheduled/cancel', { id }), count);
          }
          return row;
        }));
        count();
      }).catch((e) => {
        if (seq === LISTS.seq) $('histnote').textContent = '';
        fail(e);
      }).finally(() => settle(seq));
    }

    function openBlocked() {
      const seq = openFrame('Blocked');
      return api('/api/blocked').then((r) => {
        if (seq !== LISTS.seq) return;
        const note = $('histnote');
        if (!isObj(r) || r.known !== true) {
          note.textContent = 'Your phone has not said yet which numbers it blocks. This fills in a moment after it connects.';
          return;
        }
        const items = objs(r.items).filter((it) => !blank(txt(it.address)));
        const count = () => {
          const n = $('histlist').querySelectorAll('.lrow').length;
          note.textContent = n ? plural(n, ' blocked number', ' blocked numbers') : '';
          if (!n) emptyLine('Nothing is blocked.');
        };
        $('histlist').replaceChildren(...items.map((it) => {
          const address = txt(it.address);
          const name = txt(it.name);
          const day = validTs(it.ts) ? DATE.format(new Date(it.ts)) : '';
          const line = (name ? address + ' · ' : '') + (it.reason === 'spam' ? 'reported as spam' : 'blocked') +
            (day ? ' · ' + day : '');
          const row = listRow('blocked', [['name', name || address], ['text', line]]);
          rowAction(row, address, 'Unblock', () => api('/api/blocked/unblock', { address }), count);
          return row;
        }));
        count();
      }).catch((e) => {
        if (seq === LISTS.seq) $('histnote').textContent = '';
        fail(e);
      }).finally(() => settle(seq));
    }

    // ---- a conversation's history ----

    const HIST_CHIPS = [['All', 'all'], ['Messages', 'sms'], ['Calls', 'call']];

    function openHistory(conv) {
      const id = num(conv && conv.thread_id);
      if (id === null) return Promise.resolve();
      const title = txt(conv.title);
      LISTS.history = null;
      LISTS.filter = 'all';
      LISTS.saved = null;
      const seq = openFrame(title || 'History', historyChips(id));
      return api('/api/history?id=' + encodeURIComponent(id) + '&limit=3000').then((h) => {
        if (seq !== LISTS.seq || !isObj(h)) return;
        const items = objs(h.items).filter((it) => validTs(it.ts) && (it.kind === 'sms' || it.kind === 'call'));
        // The count of the whole history, as its export counts it; the list holds the newest.
        const total = Math.max(num(h.total) || 0, items.length);
        let text = plural(total, ' item', ' items');
        if (total > items.length) text += ' · the newest ' + items.length + ' are shown';
        if (texts(h.addrs).length === 1 && h.calls_known !== true) {
          text += ' · calls appear here once your phone has sent its call log';
          if (h.calls_allowed === false) text += ' (allow the call log for Velmo Messages on the phone)';
        }
        $('histnote').textContent = text;
        LISTS.history = items;
        drawHistory();
      }).catch((e) => {
        if (seq === LISTS.seq) $('histnote').textContent = '';
        fail(e);
      }).finally(() => settle(seq));
    }

    // The chips of a history, then "Save as Markdown" and the line that says where it saved:
    // both stay while the view shows this history, whatever the chips show.
    function historyChips(id) {
      const box = $('histchips');
      const chips = choiceChips(box, 'history:' + id, HIST_CHIPS, LISTS.filter, (value) => {
        LISTS.filter = value;
        place(box, historyChips(id));
        drawHistory();
      });
      if (!LISTS.saved) {
        const save = button('Save as Markdown', 'chip');
        save.title = 'Writes this history to a .md file in your Documents folder, in a Velmo Plus folder';
        const said = el('span', 'fine saved');
        said.setAttribute('aria-live', 'polite');
        save.addEventListener('click', () => saveHistory(id, save, said));
        LISTS.saved = [save, said];
      }
      return chips.concat(LISTS.saved);
    }

    function saveHistory(id, b, said) {
      const tz = new Date().getTimezoneOffset();
      hold(b, true);
      b.textContent = 'Saving…';
      said.replaceChildren();
      return api('/api/history/save', { id, tz }).then((r) => {
        const link = el('a', null, 'Download a copy');
        link.href = '/api/history/export?id=' + encodeURIComponent(id) + '&tz=' + tz;
        link.download = '';
        said.replaceChildren('Saved to ' + txt(r && r.path) + ' ', link);
      }, (e) => {
        said.textContent = 'Could not save: ' + e.message;
        fail(e);
      }).finally(() => {
        hold(b, false);
        b.textContent = 'Save as Markdown';
      });
    }

    function drawHistory() {
      const list = $('histlist');
      const items = (LISTS.history || []).filter((it) => LISTS.filter === 'all' || it.kind === LISTS.filter);
      const nodes = [];
      let day = null;
      for (const it of items) {
        const d = dayStart(it.ts);
        if (d !== day) {
          day = d;
          nodes.push(el('h3', 'hday', dayLabel(it.ts)));
        }
        nodes.push(it.kind === 'call' ? historyCall(it) : historyText(it));
      }
      if (!nodes.length && LISTS.history) nodes.push(el('p', 'none', 'Nothing here.'));
      list.replaceChildren(...nodes);
    }

    function historyCall(it) {
      const what = txt(it.what);
      const secs = num(it.secs) || 0;
      const icon = what === 'missed' ? '↶' : what === 'outgoing' ? '↗' : '↙';
      const row = el('div', 'hrow call' + (what === 'missed' ? ' missed' : ''));
      const mark = el('span', 'ic', icon);
      mark.setAttribute('aria-hidden', 'true');
      const body = el('div', 'who');
      body.append(el('div', 'name', callWord(what, true)),
        el('div', 'when', WHEN.time.format(new Date(it.ts)) + (secs > 0 ? ' · ' + fmtDur(secs) : '')));
      row.append(mark, body);
      return row;
    }

    function historyText(it) {
      const out = it.out === true;
      const att = num(it.att) || 0;
      const row = el('div', 'hrow sms' + (out ? ' out' : ''));
      const mark = el('span', 'ic', out ? '↗' : '↙');
      mark.setAttribute('aria-hidden', 'true');
      const body = el('div', 'who');
      const text = txt(it.body);
      if (text || !att) body.append(el('div', 'text', text || '(attachment)'));
      body.append(el('div', 'when', WHEN.time.format(new Date(it.ts)) + ' · ' + (out ? 'Sent' : 'Received')));
      const id = num(it.id);
      if (att > 0 && id !== null) {
        const block = el('div', 'att');
        body.append(block);
        loadAttachments({ id, att }, block);
      }
      row.append(mark, body);
      return row;
    }

    // ---- Contact info ----

    const last9 = (n) => String(n).replace(/\D/g, '').slice(-9);

    function openContactInfo(conv) {
      const id = num(conv && conv.thread_id);
      if (id === null) return Promise.resolve();
      const title = txt(conv.title);
      const box = $('cinfobody');
      box.replaceChildren(el('p', 'note', 'Looking up…'));
      enter('cinfo');
      const seq = ++LISTS.seq;
      return api('/api/history?id=' + encodeURIComponent(id) + '&limit=1').then((h) => {
        if (seq !== LISTS.seq) return undefined;
        const addrs = texts(h && h.addrs);
        if (addrs.length !== 1) {
          const card = el('div', 'card cinfo');
          card.append(el('h3', 'big', title || 'Group'), el('p', 'fine', addrs.length + ' people'));
          for (const a of addrs) card.append(el('div', 'addr', a));
          box.replaceChildren(card);
          return undefined;
        }
        const number = addrs[0];
        const digits = last9(number);
        return api('/api/contacts?q=' + encodeURIComponent(digits) + '&limit=20').then((r) => {
          if (seq !== LISTS.seq) return;
          heardFailed(r);
          let contact = null;
          if (String(number).replace(/\D/g, '').length >= 6) {
            const found = objs(r && r.contacts).map(readContact).find((c) => c.phones.some((p) => last9(p) === digits));
            contact = found || null;
          }
          box.replaceChildren(infoCard({ thread_id: id, title }, number, contact, !!(r && r.known === true)));
        });
      }).catch((e) => {
        if (seq === LISTS.seq) box.replaceChildren();
        fail(e);
      });
    }

    function infoCard(conv, number, contact, known) {
      const card = el('div', 'card cinfo');
      const name = (contact && contact.name) || conv.title || number;
      const head = el('div', 'cihead');
      head.append(avatar(name, 64), el('h3', 'big', name));
      card.append(head);
      if (contact) {
        if (contact.company) card.append(el('p', 'fine', contact.company));
        for (const p of contact.phones) card.append(el('div', 'addr', p));
        for (const a of contact.emails) card.append(el('div', 'addr', a));
        const line = el('p', 'refused');
        line.dataset.contact = contact.id;
        line.setAttribute('role', 'alert');
        card.append(line);
        markInfoLine(line);
      } else {
        card.append(el('div', 'addr', number),
          el('p', 'fine', known ? 'This number is not in your contacts.' : 'Your phone has not sent its contacts yet.'));
      }
      const row = el('div', 'row');
      if (S.openThread) row.append(button('Message', 'primary', () => S.openThread(conv.thread_id)));
      row.append(button('History', null, () => openHistory(conv)));
      row.append(contact
        ? button('Edit contact', null, () => openContactForm(contact))
        : button('Add as contact', null, () => openContactForm({ name: '', phones: [number], emails: [] })));
      card.append(row);
      return card;
    }

    // A change to the card's contact that the phone refused, said on the card while its
    // typing is kept (Edit contact shows it).
    function markInfoLine(line) {
      const mark = line.dataset.contact ? markOf({ id: line.dataset.contact }) : null;
      if (mark) {
        const why = said(mark.reason);
        line.replaceChildren('Your phone did not accept your change to this contact: ', why,
          nextSentence(why.textContent), 'Edit contact shows what you typed.');
      } else {
        line.replaceChildren();
      }
      line.hidden = !mark;
    }

    function markInfo() {
      for (const line of $('cinfobody').querySelectorAll('p.refused[data-contact]')) markInfoLine(line);
    }

    // ---- the picture viewer ----

    // The attachment pictures of the view shown, and the pressed one's place among them. A
    // picture without a name of its own carries "picture" as its text.
    function openLightbox(img) {
      const pics = [...document.querySelectorAll('img.pic')].filter((p) => p === img || !p.closest('[hidden]'));
      let at = Math.max(0, pics.indexOf(img));
      const back = el('div', 'viewer');
      back.setAttribute('role', 'dialog');
      back.setAttribute('aria-modal', 'true');
      back.setAttribute('aria-label', 'Picture');
      const big = el('img');
      const caption = el('p', 'cap');
      caption.setAttribute('aria-live', 'polite');
      const save = el('a', 'vbtn', 'Save');
      save.title = 'Save this picture';
      const before = focusNote(document.activeElement);
      const nameOf = (p) => (p.alt && p.alt !== 'picture' ? p.alt : '');
      const draw = () => {
        const p = pics[at] || img;
        ownPicture(big, p.src);
        big.alt = p.alt || 'picture';
        const name = nameOf(p);
        caption.textContent = (at + 1) + ' of ' + pics.length + (name ? ' · ' + name : '');
        save.href = p.src;
        save.download = name || 'picture';
      };
      const step = (d) => {
        at = (at + d + pics.length) % pics.length;
        draw();
      };
      const close = () => {
        document.removeEventListener('keydown', onKey, true);
        back.remove();
        layerDown(back);
        focusBack(before);
      };
      // The viewer keeps its arrow keys (Esc closes it, as it closes every layer). A question
      // over it keeps them instead.
      const onKey = (ev) => {
        const top = topLayer();
        if (top && top.node !== back) return;
        if (ev.key === 'ArrowRight' && pics.length > 1) step(1);
        else if (ev.key === 'ArrowLeft' && pics.length > 1) step(-1);
        else return;
        ev.preventDefault();
        ev.stopPropagation();
      };
      const bar = el('div', 'vbar');
      if (pics.length > 1) {
        const prev = button('‹', 'vbtn', () => step(-1));
        prev.title = 'Previous picture';
        prev.setAttribute('aria-label', 'Previous picture');
        const next = button('›', 'vbtn', () => step(1));
        next.title = 'Next picture';
        next.setAttribute('aria-label', 'Next picture');
        bar.append(prev, next);
      }
      const shut = button('Close', 'vbtn', close);
      bar.append(save, shut);
      const frame = el('figure');
      frame.append(big, caption, bar);
      back.append(frame);
      closeOnGround(back, close);
      document.addEventListener('keydown', onKey, true);
      document.body.append(back);
      draw();
      shut.focus();
      layerUp(back, false, close);
    }

    // ---- joining the spine ----

    S.loadContacts = loadContacts;
    S.openContactForm = openContactForm;
    S.phoneChosen = phoneChosen;
    S.setMode = setMode;
    S.openStarred = openStarred;
    S.openCalls = openCalls;
    S.openList = (which) => (which === 'blocked' ? openBlocked() : openScheduled());
    S.openHistory = openHistory;
    S.openContactInfo = openContactInfo;
    S.personMenu = personMenu;
    S.openLightbox = openLightbox;
    applyMode(getPref('velmo.mode'));
  }
