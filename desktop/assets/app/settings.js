// The settings: one section at a time, chosen from the main menu, each a column of cards
// drawn from the state document and the settings routes. The open section is drawn again
// on every refresh; a card whose markup did not change is left as it is, so a refresh
// never takes the focus or an open selector away.

  const SECTIONS = {
    look: 'Appearance', phones: 'Phones', notes: 'Notifications', security: 'Security', plus: 'Remote access',
    about: 'About',
  };

  function openSettings(section) {
    const sec = Object.prototype.hasOwnProperty.call(SECTIONS, section) ? section : 'phones';
    S.section = sec;
    $('settings').dataset.sec = sec;
    $('settitle').textContent = SECTIONS[sec];
    enter('settings');
    $('settings').querySelector('.pane').scrollTop = 0;
  }

  function renderSettings() {
    if (gone) return;
    const sec = S.section;
    if (sec === 'look') renderLook();
    else if (sec === 'phones') renderPhones();
    else if (sec === 'notes') renderNotes();
    else if (sec === 'security') {
      renderPageLock();
      renderMfa();
      renderKeyLock();
    } else if (sec === 'plus') renderPlus();
    else if (sec === 'about') renderAbout();
  }

  // Puts the nodes in the holder unless what it shows is the same markup already. Which
  // radio is chosen is no part of the markup (setChoices sets it as a property only): a
  // card of the same markup takes the new choice in place. A card drawn anew gives the
  // focus it held to the control in the same place.
  function fillCard(holder, nodes) {
    if (!holder) return false;  // the page lost its key meanwhile
    const list = Array.isArray(nodes) ? nodes : [nodes];
    const html = list.map((n) => n.outerHTML).join('');
    const within = (ns, sel) => ns.flatMap((n) => (n.matches(sel) ? [n] : []).concat(Array.from(n.querySelectorAll(sel))));
    if (holder.innerHTML === html) {
      const want = within(list, 'input[type="radio"]');
      within([holder], 'input[type="radio"]').forEach((r, i) => { r.checked = want[i].checked; });
      return false;
    }
    const CONTROLS = 'button, input, select, textarea, summary, [tabindex]';
    const at = holder.contains(document.activeElement) ? within([holder], CONTROLS).indexOf(document.activeElement) : -1;
    const tag = at >= 0 ? document.activeElement.tagName : '';
    holder.replaceChildren(...list);
    const to = at >= 0 ? within(list, CONTROLS)[at] : null;
    if (to && to.tagName === tag) to.focus({ preventScroll: true });
    // A control gone with the card's change (a phone unlinked) leaves the focus to the card's first.
    if (at >= 0) keepFocus(within(list, CONTROLS)[0]);
    return true;
  }

  function setCard(title, fine) {
    const c = el('div', 'card');
    if (title) c.append(el('h3', null, title));
    if (fine) c.append(el('p', 'fine', fine));
    return c;
  }

  // A labelled on-off switch: a bold title, an optional fine sub line, and the knob.
  function switchRow(title, sub, on, onChange) {
    const row = el('div', 'switchrow');
    const text = el('div', 'swtext');
    const head = el('b', null, title);
    head.id = 'sw-' + title.replace(/\W+/g, '-').toLowerCase();
    text.append(head);
    if (sub) text.append(el('div', 'fine', sub));
    const knob = button('', 'toggle', () => onChange(knob.getAttribute('aria-checked') !== 'true', knob));
    knob.setAttribute('role', 'switch');
    knob.setAttribute('aria-checked', String(!!on));
    knob.setAttribute('aria-labelledby', head.id);
    row.append(text, knob);
    return row;
  }

  // A selector of [value, label] choices set to `value`.
  function setSelect(label, list, value, onChange) {
    const select = el('select');
    select.setAttribute('aria-label', label);
    for (const [v, text] of list) {
      const o = el('option', null, text);
      o.value = String(v);
      select.append(o);
    }
    select.value = String(value);
    if (onChange) select.addEventListener('change', () => onChange(select.value, select));
    return select;
  }

  // The same as a list of radio buttons, for choices whose words are too long for a
  // selector in a narrow window: each line wraps instead of being cut.
  function setChoices(label, list, value, onChange) {
    const group = el('div', 'choices');
    group.setAttribute('role', 'radiogroup');
    group.setAttribute('aria-label', label);
    const name = 'choice-' + label.replace(/\W+/g, '-').toLowerCase();
    for (const [v, text] of list) {
      const row = el('label');
      const radio = el('input');
      radio.type = 'radio';
      radio.name = name;
      radio.value = String(v);
      if (String(v) === String(value)) radio.checked = true;
      if (onChange) radio.addEventListener('change', () => onChange(radio.value, radio));
      row.append(radio, el('span', null, text));
      group.append(row);
    }
    return group;
  }

  // ---- Appearance ----

  const THEMES = [['system', 'Match this computer'], ['light', 'Light'], ['dark', 'Dark']];
  const SIZES = [['small', 'Smaller'], ['normal', 'Normal'], ['large', 'Larger']];

  function renderLook() {
    const theme = getPref('velmo-theme') || 'system';
    const size = getPref('velmo-size') || 'normal';
    const chipCard = (title, list, now, key) => {
      const c = setCard(title);
      const row = el('div', 'row chiprow');
      row.setAttribute('role', 'group');
      row.setAttribute('aria-label', title);
      for (const [v, text] of list) {
        const b = button(text, 'chip', () => {
          setPref(key, v);
          applyLook(getPref('velmo-theme'), getPref('velmo-size'));
          renderLook();
        });
        b.setAttribute('aria-pressed', String(v === now));
        row.append(b);
      }
      c.append(row);
      return c;
    };
    fillCard($('lookbox'), [chipCard('Theme', THEMES, theme, 'velmo-theme'), chipCard('Size', SIZES, size, 'velmo-size')]);
  }

  // ---- Phones ----

  // The phones being unlinked, by id (with their names): an erase of a large copy takes a
  // while, and the phone's card shows that it is under way until the answer, even once the
  // state no longer lists the phone.
  const UNLINKING = new Map();

  function unlinkingCard(name) {
    const c = el('div', 'card phonecard');
    c.setAttribute('aria-busy', 'true');
    c.append(el('b', null, name));
    const b = button('Unlinking and erasing this copy…', 'danger');
    hold(b, true);
    c.append(b);
    return c;
  }

  function unlink(p) {
    UNLINKING.set(p.id, p.name);
    renderPhones();
    return api('/api/unlink', { device: p.id }).finally(() => {
      UNLINKING.delete(p.id);
      renderPhones();
    }).then(() => refresh()).then(renderPhones);
  }

  function renderPhones() {
    const st = S.state;
    if (!st) return;
    const phones = Array.isArray(st.phones) ? st.phones : [];
    const cards = [];
    if (!phones.length && !UNLINKING.size) {
      cards.push(el('p', 'fine', 'No phone is linked. Press Link a phone and scan the code with Velmo Plus on your phone (Devices › Scan a computer’s code).'));
    }
    for (const p of phones) {
      if (UNLINKING.has(p.id)) {
        cards.push(unlinkingCard(p.name));
        continue;
      }
      const c = el('div', 'card phonecard');
      c.append(el('b', null, p.name));
      c.append(button('Unlink and erase this copy', 'danger', () => {
        sure('Unlink ' + p.name + '? The messages copied to this computer will be erased. Your phone keeps everything.')
          .then((yes) => (yes ? unlink(p) : undefined))
          .catch(failSaid);
      }));
      cards.push(c);
    }
    for (const [id, name] of UNLINKING) {
      if (!phones.some((p) => p.id === id)) cards.push(unlinkingCard(name));
    }
    fillCard($('phones'), cards);
    renderPairBox(st.pairing || { kind: 'idle' }, phones);
  }

  function pairThen(path, body) {
    return api(path, body).then(() => refresh()).catch(failSaid);
  }

  function renderPairBox(pairing, phones) {
    const kind = pairing.kind;
    let c;
    if (kind === 'waiting') {
      c = setCard('Scan this with your phone');
      const qr = el('img', 'pairqr');
      ownPicture(qr, '/api/pair/qr.svg?' + encodeURIComponent(String(pairing.expires_s)));
      qr.alt = 'Pairing code';
      qr.width = 220;
      qr.height = 220;
      c.append(qr, el('p', 'fine', 'No camera? In the phone app choose “Enter a code” and type this, with the address:'),
        el('p', 'typedcode', pairing.typed || ''),
        el('p', 'fine', (Array.isArray(pairing.addrs) ? pairing.addrs : []).join('  ')));
      const row = el('div', 'row');
      row.append(button('Cancel', null, () => pairThen('/api/pair/cancel', {})));
      c.append(row);
    } else if (kind === 'confirm') {
      c = setCard('Do the numbers match?');
      c.append(el('p', null, (pairing.phone || 'The phone') + ' should show the same six digits:'),
        el('p', 'typedcode', pairing.sas || ''));
      const row = el('div', 'row');
      row.append(button('They match', 'primary', () => pairThen('/api/pair/confirm', { ok: true })),
        button('They don’t', null, () => pairThen('/api/pair/confirm', { ok: false })));
      c.append(row);
    } else {
      c = el('div', 'pairidle');
      if (kind === 'failed' && pairing.message) c.append(el('p', 'err', pairing.message));
      if (kind === 'done') c.append(el('p', 'ok', 'Linked to ' + (pairing.phone || 'your phone') + '.'));
      c.append(button(phones.length ? 'Link another phone' : 'Link a phone', 'primary',
        () => pairThen('/api/pair/start', {})));
    }
    fillCard($('pairbox'), c);
  }

  // ---- Notifications, typing help, links ----

  const REGION_NAMES = { AU: 'Australian English', GB: 'British English', US: 'American English' };

  function renderNotes() {
    const cards = [];
    if (typeof Notification !== 'undefined') {
      const c = el('div', 'card');
      const on = getPref('note') === '1' && Notification.permission === 'granted';
      c.append(switchRow('Notify me of new texts', 'A desktop notification when a text arrives', on, (want) => {
        if (!want) {
          setPref('note', '0');
          renderNotes();
          return;
        }
        Promise.resolve(Notification.requestPermission()).catch(() => 'denied').then((p) => {
          setPref('note', p === 'granted' ? '1' : '0');
          renderNotes();
        });
      }));
      if (on) {
        const more = switchRow('Show the text in the notification', 'Otherwise it only says who it is from',
          getPref('notetext') === '1', (want) => {
            setPref('notetext', want ? '1' : '0');
            renderNotes();
          });
        more.classList.add('gap');
        c.append(more);
      }
      if (Notification.permission === 'denied') {
        c.append(el('p', 'err', 'Your browser is blocking notifications for this page; allow them in the site settings.'));
      }
      cards.push(c);
    }
    // The cards filled from answers keep what they show until their answers come.
    const shell = (id, title, fine) => {
      const old = document.getElementById(id);
      if (old) return old;
      const c = setCard(title, fine);
      c.id = id;
      return c;
    };
    cards.push(shell('typingcard', 'Typing help', 'The same setting as on your phone. Suggest shows spelling suggestions above the box. Suggest and fix also corrects the obvious slips as you type: dont and im get their apostrophe, a lone i becomes I, a sentence starts with a capital, and backspace straight after puts back what you typed.'));
    cards.push(shell('linkscard', 'Open links in', 'Choose where a link in a message opens. Programs that are not installed on this computer are greyed out.'));
    fillCard($('notebox'), cards);
    fillTyping();
    fillLinks();
  }

  function fillTyping() {
    Promise.all([api('/api/typing/level').catch(() => null), api('/api/typing/region').catch(() => null)]).then(([lv, rg]) => {
      const c = $('typingcard');
      if (!c) return;
      const nodes = [el('h3', null, 'Typing help'), c.querySelector('p.fine').cloneNode(true)];
      const level = lv && typeof lv.level === 'string' ? lv.level : 'auto';
      nodes.push(setChoices('Typing help', [['off', 'Off'], ['suggest', 'Suggest spellings'], ['auto', 'Suggest and fix the obvious slips']],
        level, (v) => api('/api/typing/level', { level: v }).catch(failSaid)));
      nodes.push(el('p', 'fine', 'Spelling and everyday words: Australian, British or American English.'));
      if (rg) {
        const auto = typeof rg.auto === 'string' ? rg.auto : '';
        nodes.push(setChoices('Spelling', [['', 'Automatic: ' + (REGION_NAMES[auto] || auto) + ', from your phone'],
          ['AU', 'Australian English'], ['GB', 'British English'], ['US', 'American English']],
        typeof rg.region === 'string' ? rg.region : '', (v) => api('/api/typing/region', { region: v }).catch(failSaid)));
      }
      fillCard(c, nodes);
    });
  }

  const LINK_GROUPS = [['browser', 'Browsers'], ['youtube', 'YouTube players'], ['video', 'Video players']];

  function fillLinks() {
    api('/api/openwith').then((r) => {
      const c = $('linkscard');
      if (!c) return;
      const targets = Array.isArray(r.targets) ? r.targets : [];
      const nodes = [el('h3', null, 'Open links in'), c.querySelector('p.fine').cloneNode(true)];
      for (const [member, kind, label] of [['youtube', 'youtube', 'YouTube links'], ['web', 'web', 'Other web links']]) {
        const select = el('select');
        select.setAttribute('aria-label', label);
        const def = el('option', null, "This computer's default");
        def.value = '';
        select.append(def);
        const ids = [''];
        for (const [group, name] of LINK_GROUPS) {
          const mine = targets.filter((t) => t && t.group === group && Array.isArray(t.handles) && t.handles.includes(kind));
          if (!mine.length) continue;
          const g = el('optgroup');
          g.label = name;
          for (const t of mine) {
            const o = el('option', null, t.label + (t.installed ? '' : ' — not installed'));
            o.value = t.id;
            if (!t.installed) o.disabled = true;
            g.append(o);
            ids.push(t.id);
          }
          select.append(g);
        }
        const chosen = typeof r[member] === 'string' ? r[member] : '';
        select.value = ids.includes(chosen) ? chosen : '';
        select.addEventListener('change', () => {
          const body = {};
          body[member] = select.value;
          api('/api/openwith', body).catch(failSaid);
        });
        const row = el('label', 'row linkrow', label + ' ');
        row.append(select);
        nodes.push(row);
      }
      const holder = el('div');
      holder.append(...nodes);
      if (c.innerHTML !== holder.innerHTML) c.replaceChildren(...nodes);
    }).catch(failSaid);
  }

  // ---- Security ----

  const IDLE_CHOICES = [[0, 'never'], [1, '1 minute'], [5, '5 minutes'], [15, '15 minutes'], [30, '30 minutes'], [60, '1 hour']];
  const AWAY_CHOICES = [[0, 'never'], [7, '7 days'], [14, '14 days'], [30, '30 days'], [90, '3 months'], [180, '6 months'], [365, '1 year']];

  // With a value not among the choices, that value is added so the selector shows it.
  function withValue(list, value, unit) {
    if (list.some((c) => c[0] === value) || typeof value !== 'number') return list;
    return list.concat([[value, value + ' ' + unit]]);
  }

  // The page-lock card and, under it, the card of the copy kept here.
  // A PIN set or removed: the card, or the cover when the page locked meanwhile (the
  // card is drawn again once the page opens).
  function lockChanged() {
    if (LOCK.shown) readLockState();
    else renderPageLock();
  }

  function renderPageLock() {
    Promise.all([api('/api/uilock/state'), api('/api/deadman').catch(() => null)]).then(([s, dm]) => {
      const lock = setCard('Lock the page', 'Cover and blur the page after a quiet spell. Unlock with a PIN, or by scanning a code with Velmo Plus on your phone.');
      const idle = setSelect('Lock after', withValue(IDLE_CHOICES, s.idle_min, 'minutes'), s.idle_min, (v) => {
        api('/api/uilock/config', { idle_min: Number(v) }).then((r) => {
          LOCK.idle = r.idle_min;
        }, (e) => notice(e.message));
      });
      idle.id = 'idlemin';
      const label = el('label', 'row', 'Lock after ');
      label.append(idle);
      const row = el('div', 'row');
      row.append(button(s.has_pin ? 'Change the PIN' : 'Set a PIN', null, () => {
        ask('New PIN', { note: 'At least 4 characters.', password: true, ok: 'Set PIN' }).then((pin) => {
          if (pin === null) return undefined;
          return api('/api/uilock/config', { pin }).then(lockChanged, (e) => notice(e.message));
        });
      }));
      if (s.has_pin) {
        row.append(button('Remove the PIN', null, () => {
          sure('Remove the PIN? The page can then only be unlocked with the phone.').then((yes) => {
            if (yes) return api('/api/uilock/config', { clear_pin: true }).then(lockChanged, (e) => notice(e.message));
            return undefined;
          });
        }));
      }
      const lockButton = button('Lock now', 'primary', () => {
        hold(lockButton, true);
        lockButton.textContent = 'Locking…';
        lockNow().catch((e) => notice(e.message)).finally(() => {
          hold(lockButton, false);
          lockButton.textContent = 'Lock now';
        });
      });
      row.append(lockButton);
      lock.append(label, row);
      const cards = [lock];
      if (dm) cards.push(deadmanCard(dm));
      fillCard($('pagelockbox'), cards);
    }).catch(fail);
  }

  function deadmanCard(dm) {
    const c = setCard('Messages copied to this computer', 'The copy can be erased automatically when no linked phone has connected for a time you choose. The link stays: the messages are copied again the next time the phone connects. Your phone is never touched.');
    const days = typeof dm.days === 'number' ? dm.days : 0;
    const select = setSelect('Erase the copy when the phone has been away for', withValue(AWAY_CHOICES, days, 'days'), days,
      (v) => api('/api/deadman', { days: Number(v) }).catch(failSaid));
    select.id = 'deadman';
    const label = el('label', 'row', 'Erase the copy when the phone has been away for ');
    label.append(select);
    const row = el('div', 'row');
    // The erase takes a while on a large copy: the button says it is under way until the answer.
    const again = button(RESYNCING.on ? 'Erasing this copy…' : 'Erase this copy and copy it again now', 'danger', () => {
      sure('Erase the messages copied to this computer and copy them again from the phone? Your phone keeps everything.')
        .then((yes) => {
          if (!yes) return undefined;
          RESYNCING.on = true;
          renderSettings();
          return api('/api/resync', {}).finally(() => {
            RESYNCING.on = false;
            renderSettings();
          }).then(() => refresh());
        }).catch(failSaid);
    });
    if (RESYNCING.on) {
      hold(again, true);
      row.setAttribute('aria-busy', 'true');
    }
    row.append(again);
    c.append(label, row);
    return c;
  }

  const RESYNCING = { on: false };

  // The phone code: a failed change puts the switch back and says why under it.
  function renderMfa(error) {
    const st = S.state;
    if (!st) return;
    const c = el('div', 'card');
    c.append(switchRow('Ask for a code from your phone', 'Opening this page needs the 6-digit code your phone shows under Settings, Linked computers. It changes every 30 seconds and is worked out on the phone: nothing is sent.',
      st.mfa === true, (on) => {
        api('/api/mfa/set', { on }).then(() => refresh()).then(() => renderMfa(), (e) => {
          if (e && (e.status === 401 || e.status === 423)) fail(e);
          renderMfa(e && e.message);
        });
      }));
    if (error) c.append(el('p', 'err', error));
    fillCard($('mfabox'), c);
  }

  // The key lock: the recovery code once, the sealed state with its removal, or the form.
  function renderKeyLock(error) {
    const st = S.state;
    if (!st) return;
    const c = setCard("Lock this computer's key");
    if (S.recovery) {
      c.append(el('p', null, 'The key is now sealed. Write down this recovery code and keep it somewhere safe. It is shown only once and opens the key if you forget your passphrase:'),
        el('p', 'typedcode', S.recovery));
      const row = el('div', 'row');
      row.append(button('I have saved it', 'primary', () => {
        S.recovery = null;
        renderKeyLock();
      }));
      c.append(row);
    } else if (st.protected === true) {
      c.append(el('p', null, 'The key is sealed. After a restart the program waits for your passphrase or PIN before it talks to your phone.'));
      const row = el('div', 'row');
      row.append(button('Remove the passphrase', 'danger', () => {
        ask('Remove the passphrase?', {
          note: 'The key will be stored without protection again. Type the passphrase, or the recovery code, to confirm.',
          password: true, ok: 'Remove',
        }).then((secret) => {
          if (secret === null) return undefined;
          return api('/api/lock/remove', { secret }).then(() => refresh()).then(() => renderKeyLock(), (e) => {
            if (e && (e.status === 401 || e.status === 423 || e.message === 'mfa')) fail(e);
            renderKeyLock(e && e.message);
          });
        });
      }));
      c.append(row);
    } else {
      c.append(el('p', 'fine', 'Anyone who copies this computer\'s key file could pose as it to your phone. A passphrase seals the file. The program still starts at login but waits for you. A short PIN can be guessed by someone who copies the file; 10 or more characters is much stronger. Your messages here are not encrypted by this.'));
      const form = el('form', 'row');
      const field = el('input');
      field.type = 'password';
      field.autocomplete = 'new-password';
      const go = el('button', 'primary', 'Lock with this passphrase');
      go.type = 'submit';
      form.append(named('New passphrase or PIN (6 or more characters)', field), go);
      form.addEventListener('submit', (ev) => {
        ev.preventDefault();
        if (held(go)) return;
        hold(go, true);
        api('/api/lock/set', { secret: field.value }).then((r) => {
          S.recovery = r && typeof r.recovery === 'string' ? r.recovery : null;
          return refresh().then(() => renderKeyLock());
        }, (e) => {
          if (e && (e.status === 401 || e.status === 423 || e.message === 'mfa')) fail(e);
          hold(go, false);
          const line = c.querySelector('.err');
          if (line) line.textContent = e.message;
        });
      });
      c.append(form);
    }
    c.append(el('p', 'err', error || ''));
    // A half-typed passphrase is never wiped by a refresh.
    const box = $('keylockbox');
    const typing = box.querySelector('input') && box.contains(document.activeElement);
    if (typing && !S.recovery && st.protected !== true && !error) return;
    fillCard(box, c);
  }

  // ---- Remote access ----

  function plusDo(path, body) {
    const line = $('plusbox').querySelector('.pluserr');
    if (line) line.textContent = '';
    return api(path, body).then(() => {
      S.plusEdit = false;
      renderPlus(true);
    }, (e) => {
      if (e && (e.status === 401 || e.status === 423 || e.message === 'mfa')) fail(e);
      const err = $('plusbox').querySelector('.pluserr');
      if (err) err.textContent = e.message;
    });
  }

  function plusField(placeholder, value, password) {
    const f = el('input');
    f.type = password ? 'password' : 'text';
    if (password) f.autocomplete = 'off';
    f.placeholder = placeholder;
    f.setAttribute('aria-label', placeholder);
    if (value) f.value = value;
    return f;
  }

  // The key of the link code the status says is showing (empty when none): a hash of its
  // text. The QR picture's address carries it, so that a card drawn again for the same code
  // keeps its picture; a new address would load it again, the square blank meanwhile.
  function plusQrKey(p) {
    if (!(p.signed_in && p.link === 'waiting' && p.qr)) return Promise.resolve('');
    return api('/api/plus/qr.txt').then((q) => {
      let h = 0x811c9dc5;
      for (const ch of String(q.text)) h = Math.imul(h ^ ch.codePointAt(0), 16777619) >>> 0;
      return h.toString(16);
    }, () => String(Date.now()));
  }

  function renderPlus(force) {
    const box = $('plusbox');
    // What is being typed is never wiped.
    if (!force && box.contains(document.activeElement) && document.activeElement.tagName === 'INPUT') return;
    api('/api/plus/status').then((p) => plusQrKey(p).then((qrKey) => {
      if (!force && box.contains(document.activeElement) && document.activeElement.tagName === 'INPUT') return;
      const c = setCard('Remote access');
      const pill = el('span', 'pill' + (p.connected ? ' on' : ''), p.connected ? 'Connected' : 'Not connected');
      c.querySelector('h3').append(' ', pill);
      c.append(el('p', 'err pluserr', typeof p.error === 'string' ? p.error : ''));
      if (!p.configured || S.plusEdit) {
        c.append(el('p', 'fine', 'The address and the 64-character key of the Plus service.'));
        const addr = plusField('host:port', typeof p.address === 'string' ? p.address : '');
        const key = plusField('Service key (64 hex digits)', '', true);
        const row = el('div', 'row');
        row.append(addr, key, button('Save', 'primary', () => plusDo('/api/plus/config', { addr: addr.value, key: key.value })));
        c.append(row);
      } else {
        const svc = el('p', null, 'Service ' + p.address + ' ');
        svc.append(button('Change', 'link', () => {
          S.plusEdit = true;
          renderPlus(true);
        }));
        c.append(svc);
        if (!p.signed_in) {
          c.append(el('p', 'fine', 'Sign in with the phone number your phone uses for Plus. This computer joins as an extra device; the phone stays signed in.'));
          const num = plusField('Your phone number', '');
          num.type = 'tel';
          const row = el('div', 'row');
          row.append(num, button('Sign in', 'primary', () => plusDo('/api/plus/enrol', { number: num.value })));
          c.append(row);
        } else {
          c.append(el('p', null, 'Signed in as ' + p.number + ' (' + p.device + ')'));
          const row = el('div', 'row');
          if (p.link === 'none' || p.link === 'declined' || p.link === 'unlinked_by_phone') {
            if (p.link === 'unlinked_by_phone') {
              c.append(el('p', 'err', 'Your phone removed the link.'));
              row.append(button('OK', null, () => plusDo('/api/plus/ack', {})));
            }
            if (p.notified === false) c.append(el('p', 'fine', 'The phone was not told because it was offline; remove this computer in the Plus app.'));
            row.append(button('Link to my phone (show a code)', 'primary', () => plusDo('/api/plus/link', {})));
          } else if (p.link === 'waiting') {
            c.append(el('p', null, 'On your phone open Velmo Plus, tap Plan, then Link another, and point the camera at this square.'));
            if (p.qr) {
              const img = el('img', 'pairqr');
              ownPicture(img, '/api/plus/qr.svg?' + qrKey);
              img.width = 220;
              img.height = 220;
              img.alt = 'QR code to scan with your phone';
              c.append(img);
            } else {
              c.append(el('p', 'err', 'That code ran out. Press Cancel and make a new one.'));
            }
            row.append(button('Cancel', null, () => plusDo('/api/plus/unlink', {})));
          } else if (p.link === 'approved') {
            c.append(el('p', null, 'Approved. Type the 6-digit code your phone shows; it changes every 30 seconds.'));
            const code = plusField('123 456', '');
            code.inputMode = 'numeric';
            code.maxLength = 7;
            code.autocomplete = 'one-time-code';
            row.append(code, button('Confirm', 'primary', () => plusDo('/api/plus/code', { code: code.value })),
              button('Cancel', null, () => plusDo('/api/plus/unlink', {})));
            if (p.locked_s > 0) c.append(el('p', 'err', 'Too many wrong codes. Try again in ' + counted(p.locked_s, 'second', 'seconds') + '.'));
          } else {
            row.append(button('Unlink from my phone', 'danger', () => {
              sure("Unlink this computer from your phone's Plus?").then((yes) => (yes ? plusDo('/api/plus/unlink', {}) : undefined));
            }));
          }
          c.append(row);
        }
      }
      fillCard(box, c);
    })).catch(() => {});
  }

  // ---- About ----

  function renderAbout() {
    const st = S.state;
    $('about').textContent = 'Velmo Plus for computer ' + (st && st.version ? shortVer(st.version) : '');
    $('ver').textContent = '';
    const c = setCard('Remove Velmo Plus from this computer', 'Removes the program. Your messages stay on your phone.');
    const row = el('div', 'row');
    const remove = (purge) => () => {
      const q = purge
        ? "Remove Velmo Plus and erase this computer's copy of your messages? Your phone keeps everything."
        : 'Remove Velmo Plus from this computer? The messages copied here are kept.';
      sure(q).then((yes) => {
        // The program removes itself: an error of the request is not worth a word.
        if (yes) api('/api/setup/uninstall', { purge }).catch(() => {});
      });
    };
    row.append(button('Remove, keep my copy of the messages', null, remove(false)),
      button('Remove everything', 'danger', remove(true)));
    c.append(row);
    fillCard($('removebox'), c);
  }
