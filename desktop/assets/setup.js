// The setup page: links a phone by its QR code (or the typed code), follows the pairing
// to the six-digit comparison and ends on "all set"; with a phone already linked it
// opens on the management screen. It shares the rules of the focus and the layers with the
// main page: the build joins focus.js and this file inside one strict-mode function (see
// desktop/CMakeLists.txt), served as /setup.js.

  const stage = document.getElementById('stage');
  const steps = document.getElementById('steps');

  const STEPS = [['link', 'Link your phone'], ['done', 'All set']];
  // A code lasts two minutes; a new one comes before that. A test may shorten the wait.
  const newCodeMs = () => (Number(window.velmoNewCodeMs) > 0 ? Number(window.velmoNewCodeMs) : 80000);

  let setupState = null;  // the last GET /api/setup/state answer
  let pollTimer = null;   // the pairing poll (or the restart poll)
  let codeTimer = null;   // the next new code
  let gen = 0;            // the screen now live; answers for an older one are dropped

  // ---- shared pieces ----

  // The daemon's JSON API. Without contact with the daemon nothing goes out (contact.js):
  // the request rejects at once, with no status, and the screens that follow the daemon ask
  // again later as they do when it does not answer.
  function api(path, body, keepalive) {
    const init = {};
    if (body !== undefined) {
      init.method = 'POST';
      init.headers = { 'Content-Type': 'application/json', 'X-Velmod': '1' };
      init.body = JSON.stringify(body);
      if (keepalive) init.keepalive = true;
    }
    return ownJson(path, init);
  }

  function el(tag, cls, text) {
    const node = document.createElement(tag);
    if (cls) node.className = cls;
    if (text !== undefined && text !== null) node.textContent = String(text);
    return node;
  }

  function clear(node) {
    while (node.firstChild) node.removeChild(node.firstChild);
  }

  function btn(label, cls, onClick) {
    const b = el('button', cls, label);
    b.type = 'button';
    b.addEventListener('click', onClick);
    return b;
  }

  function img(src, alt, cls) {
    const i = el('img', cls);
    ownPicture(i, src);
    i.alt = alt;
    return i;
  }

  function actions(...buttons) {
    const row = el('div', 'actions');
    row.append(...buttons);
    return row;
  }

  function spinner() {
    const s = el('div', 'spinner');
    s.setAttribute('role', 'img');
    s.setAttribute('aria-label', 'Working');
    return s;
  }

  function stop() {
    clearTimeout(pollTimer);
    clearTimeout(codeTimer);
    pollTimer = null;
    codeTimer = null;
  }

  // Runs `fn` after `ms`, unless another screen has been drawn by then.
  function later(ms, fn) {
    const mine = gen;
    return setTimeout(() => { if (mine === gen) fn(); }, ms);
  }

  // A question in the page: one paragraph, "Cancel" and a red OK button, a layer (see
  // focus.js): while it is up the screen behind it is inert, Tab and Shift+Tab go round its
  // two buttons, Esc and a press on its backdrop answer no, and the press that takes it down
  // acts on nothing behind it.
  function sure(message, label) {
    return new Promise((resolve) => {
      const back = el('div', 'backdrop');
      const box = el('div', 'dialog');
      box.setAttribute('role', 'dialog');
      box.setAttribute('aria-modal', 'true');
      const text = el('p', null, message);
      text.id = 'suretext';
      box.setAttribute('aria-labelledby', 'suretext');
      const before = document.activeElement;
      let over = false;
      const close = (answer) => {
        if (over) return;
        over = true;
        back.remove();
        layerDown(back);
        focusBack(before);
        resolve(answer);
      };
      const cancel = btn('Cancel', null, () => close(false));
      const ok = btn(label || 'OK', 'danger', () => close(true));
      box.append(text, actions(cancel, ok));
      back.append(box);
      closeOnGround(back, () => close(false));
      document.body.append(back);
      cancel.focus();
      layerUp(back, false, () => close(false));
    });
  }

  function progress(step) {
    clear(steps);
    if (!step) return;
    const now = STEPS.findIndex((s) => s[0] === (step === 'allow' ? 'link' : step));
    STEPS.forEach(([, name], i) => {
      const li = el('li', i < now ? 'done' : i === now ? 'now' : '');
      li.setAttribute('aria-label', name);
      if (i === now) li.setAttribute('aria-current', 'step');
      steps.append(li);
    });
  }

  // Draws one screen: stops the timers of the one before, draws the progress and
  // moves the focus to the new heading.
  function show(step, build) {
    stop();
    gen++;
    progress(step);
    clear(stage);
    build(stage);
    const h = stage.querySelector('h1');
    if (h) {
      h.tabIndex = -1;
      h.focus();
    }
  }

  function heading(text) { return el('h1', null, text); }

  // Where the focus lands when nothing else can take it: the screen's heading.
  FOCUS.landing = () => stage.querySelector('h1');

  function phoneName(name) { return name || 'Your phone'; }

  // ---- start ----

  function start() {
    Promise.all([api('/api/setup/state'), api('/api/state')]).then(([setup, st]) => {
      setupState = setup;
      const hash = window.location.hash;
      const phones = st.phones || [];
      if (hash === '#link') link();
      else if (hash === '#allow') allow();
      else if (hash === '#done') done('Your phone');
      else if (phones.length > 0 && hash !== '#first') manage(phones);
      else link();
    }, (e) => {
      // A sealed key or a pending phone code: the main page has the cover that opens it.
      if (e.status === 423 || e.message === 'mfa') {
        ownGo('/', true);
        return;
      }
      show(null, (s) => {
        s.append(heading('Something went wrong'), el('p', 'err', e.message));
      });
    });
  }

  // ---- linking ----

  function portLine(st) {
    const line = el('p', 'portstate');
    const good = st.open && (!st.needs_allow || !st.on_standard);
    if (st.loopback) {
      // Reaching ourselves on a loopback address proves nothing for the phone.
      line.classList.add('bad');
      line.textContent = '⚠ ' + st.loopback.charAt(0).toUpperCase() + st.loopback.slice(1);
    } else if (good) {
      line.classList.add('ok');
      line.textContent = '✓ Port ' + st.port + ' is open, so your phone can reach this computer.' +
        (st.on_standard ? '' : ' (Port ' + st.standard_port + ' would need your password once; you can allow it later.)');
    } else {
      line.classList.add('bad');
      line.textContent = '⚠ Port ' + st.port + ' is not fully open yet. If the phone cannot connect, go back and press Allow.';
    }
    if (!st.on_standard && st.os === 'linux') {
      line.append(btn('Use port ' + st.standard_port + ' instead (asks for your password once)', null, () => allow()));
    }
    return line;
  }

  // `said`: why the user is back here, shown above the steps (the last pairing's end).
  function link(said) {
    show('link', (s) => {
      s.append(heading('Link your phone'));
      if (typeof said === 'string' && said) s.append(el('p', 'err', said));
      // In a wide window the steps and the code stand side by side, so the code is in
      // sight without scrolling; in a narrow one the code follows the steps.
      const cols = el('div', 'linkcols');
      const left = el('div');
      const how = el('ol', 'how');
      how.append(
        el('li', null, 'Open Velmo Plus on your phone. On its Plan page, check that its card of steps is all ticked, among them being on the same Wi-Fi as this computer.'),
        el('li', null, 'Tap Scan the code (or, with a computer already linked, Link another on the Plan page). The phone asks for its screen lock.'),
        el('li', null, 'Point the phone’s camera at the square below.'),
        el('li', null, 'Six numbers appear here and on the phone. Press Match on both only if they are the same.'));
      left.append(how);
      if (setupState) left.append(portLine(setupState));
      const code = el('div', 'code');
      cols.append(left, code);
      s.append(cols);
      const view = { code, qr: null, typed: null, addrs: null, when: null, note: null, row: null, watching: false };
      renew(view);
    });
  }

  function clock(ms) {
    return new Date(ms).toLocaleTimeString([], { hour: 'numeric', minute: '2-digit', second: '2-digit' });
  }

  // Makes a code and shows it. The first one builds the picture, the fold and the lines
  // under them; a renewal only swaps the picture and the texts, so an open fold, the
  // focus and the scroll stay as they are.
  function renew(view) {
    const mine = gen;
    clearTimeout(codeTimer);
    api('/api/pair/start', {}).then((offer) => {
      if (mine !== gen) return;
      // A phone reached the comparison first: that pairing goes on, with no new code.
      if (offer.kind === 'confirm') {
        confirmScreen(offer);
        return;
      }
      if (!view.qr) {
        view.qr = img('/api/pair/qr.svg?' + Date.now(), 'QR code to scan with your phone', 'qr');
        view.when = el('p', 'renew');
        const fold = el('details');
        fold.append(el('summary', null, 'Can’t scan? Type it instead'),
          el('p', null, 'On the phone, in Velmo Plus on the Plan page, open “Link a computer by typing its code” and type:'));
        const typed = el('p');
        view.typed = el('code', 'typed');
        typed.append(view.typed);
        const where = el('p', null, 'Address: ');
        view.addrs = el('code', 'addrs');
        where.append(view.addrs);
        fold.append(typed, where);
        view.note = el('p', 'dim');
        view.row = actions();
        view.code.replaceChildren(view.qr, view.when, fold, view.note, view.row);
      } else {
        ownPicture(view.qr, '/api/pair/qr.svg?' + Date.now());
        view.note.textContent = '';
        view.row.replaceChildren();
      }
      view.typed.textContent = offer.typed || '';
      view.addrs.textContent = (offer.addrs || []).join(', ');
      const wait = newCodeMs();
      view.when.textContent = 'A new code comes at ' + clock(Date.now() + wait) + '.';
      codeTimer = later(wait, () => renew(view));
      if (!view.watching) {
        view.watching = true;
        watch(view);
      }
    }, (e) => {
      if (mine !== gen) return;
      view.code.replaceChildren(el('p', 'err', 'Could not start linking: ' + e.message), actions(btn('Try again', 'primary', () => link())));
    });
  }

  // Follows the pairing through the state document until it needs the user.
  function watch(view) {
    const mine = gen;
    api('/api/state').then((st) => {
      if (mine !== gen) return;
      const p = st.pairing || { kind: 'idle' };
      if (p.kind === 'confirm') {
        confirmScreen(p);
      } else if (p.kind === 'done') {
        done(p.phone);
      } else if (p.kind === 'failed') {
        view.note.textContent = (p.message || 'Linking did not work.') + ' That code can’t be used again. Making a new one…';
        view.row.replaceChildren(btn('New code now', 'primary', () => renew(view)));
        clearTimeout(codeTimer);
        codeTimer = later(3000, () => renew(view));
        // Following goes on once the new code is out.
        view.watching = false;
      } else {
        if (p.kind === 'idle' && !view.row.firstChild) {
          view.row.replaceChildren(btn('Make a new code', 'primary', () => renew(view)));
        }
        pollTimer = later(700, () => watch(view));
      }
    }, () => {
      if (mine === gen) pollTimer = later(1500, () => watch(view));
    });
  }

  function confirmScreen(p) {
    show('link', (s) => {
      s.append(heading('Do the numbers match?'),
        el('p', 'big', phoneName(p.phone) + ' is showing six numbers. They should be exactly these:'),
        digits(p.sas || ''),
        el('p', 'dim', 'If they are different, press No and do not continue — someone else may be trying to connect.'));
      const yes = btn('Yes, they match', 'primary', () => answer(true));
      const no = btn('No', 'danger', () => answer(false));
      const answer = (ok) => {
        yes.disabled = no.disabled = true;
        api('/api/pair/confirm', { ok }).then(() => (ok ? awaitDone(p.phone) : link()), (e) => {
          // The daemon had ended this comparison: nothing was linked, and a new code follows.
          if (ok && e.status === 409) link(e.message + ' Try again with the new code.');
          else if (ok) awaitDone(p.phone);
          else link();
        });
      };
      s.append(actions(yes, no));
    });
  }

  // The six digits, read out one by one rather than as one large number.
  function digits(sas) {
    const d = el('div', 'digits', sas);
    d.setAttribute('role', 'img');
    d.setAttribute('aria-label', sas.split('').join(' '));
    return d;
  }

  function awaitDone(name) {
    show('link', (s) => {
      s.append(heading('Almost there…'), el('p', 'big', 'Now confirm on your phone too: press “They match”.'), spinner());
      const check = () => {
        const mine = gen;
        api('/api/state').then((st) => {
          if (mine !== gen) return;
          const p = st.pairing || { kind: 'idle' };
          if (p.kind === 'done') done(p.phone || name);
          else if (p.kind === 'failed') link((p.message || 'Linking did not work.') + ' Nothing was linked; try again with the new code.');
          else pollTimer = later(800, check);
        }, () => {
          if (mine === gen) pollTimer = later(1200, check);
        });
      };
      pollTimer = later(800, check);
    });
  }

  // What this install does by itself, said only where it is true here: the user service
  // that starts at sign-in, the entry in the applications menu.
  function installLines() {
    const st = setupState || {};
    const lines = [];
    if (st.autostart === true) lines.push('Velmo Plus starts by itself when you sign in.');
    if (st.menu === true) lines.push('You will find it in your applications menu.');
    return lines.length ? [el('p', 'dim', lines.join(' '))] : [];
  }

  function done(name) {
    show('done', (s) => {
      s.append(img('/icon.svg', '', 'hero'), heading('You’re all set'),
        el('p', 'big ok', phoneName(name) + ' is linked.'),
        el('p', null, 'Your messages are appearing on this computer now. Anything you write here is sent from your phone, as a normal text.'),
        ...installLines(),
        actions(
          btn('Open my messages', 'primary', () => {
            api('/api/setup/menu', {}, true).catch(() => {});
            ownGo('/');
          }),
          btn('Link another phone', null, () => link())));
    });
  }

  // ---- letting the phone reach this computer ----

  function allow(message, run) {
    show('allow', (s) => {
      s.append(heading('Let your phone reach this computer'),
        el('p', null, 'Your phone has to be able to knock on this computer’s door. Press Allow and the computer will ask for your password once.'),
        el('p', 'dim', 'This only opens the door for devices on your own home or office network. Nothing is opened to the internet.'));
      if (message) s.append(el('p', 'err', message));
      if (run) {
        const fold = el('details');
        fold.open = true;
        const lines = el('code', 'cmd', run);
        fold.append(el('summary', null, 'No password box appeared? Do it by hand instead'),
          el('p', null, 'Open the Terminal application, paste these lines, press Enter and type your password when it asks. Then come back and press Allow again.'),
          lines,
          actions(btn('Copy the lines', null, () => {
            const pick = () => window.getSelection().selectAllChildren(lines);
            try {
              navigator.clipboard.writeText(run).catch(pick);
            } catch (e) {
              pick();
            }
          })));
        s.append(fold);
      }
      const fallback = (setupState && setupState.fallback_port) || 47821;
      const go = btn('Allow', 'primary', () => {
        go.disabled = true;
        show('allow', (w) => {
          w.append(heading('Waiting for your password…'),
            el('p', null, 'A box asking for your password should be showing. Type it there. It can take a moment to appear.'),
            spinner());
        });
        api('/api/setup/allow', {}).then((r) => {
          if (r && r.ok === false) allow(r.error || 'That did not work. Press Allow to try again.', r.run);
          else restarting();
        }, (e) => {
          // Cut off by the restart that the permission asks for: no answer at all.
          if (e.status === undefined) restarting();
          else allow(e.message);
        });
      });
      s.append(actions(go, btn('Skip: use port ' + fallback + ' (no password)', null, () => link()), btn('Back', null, () => link())));
    });
  }

  function restarting() {
    show('allow', (s) => {
      s.append(heading('Finishing…'), el('p', null, 'Restarting Velmo Plus so it can use the new setting.'), spinner());
    });
    let reads = 0;
    const read = () => {
      reads++;
      const mine = gen;
      api('/api/setup/state').then((st) => {
        if (mine !== gen) return;
        if (st.on_standard || st.os !== 'linux' || reads > 3) {
          setupState = st;
          link();
        } else {
          pollTimer = later(1500, read);
        }
      }, () => {
        if (mine === gen) pollTimer = later(1200, read);
      });
    };
    read();
  }

  // ---- with a phone linked ----

  function manage(phones) {
    show(null, (s) => {
      s.append(heading('Velmo Plus'));
      if (!phones.length) s.append(el('p', null, 'No phone is linked.'));
      for (const p of phones) {
        const row = el('div', 'phone');
        const unlink = btn('Unlink', 'danger', () => {
          if (unlink.getAttribute('aria-disabled') === 'true') return;
          sure('Unlink ' + p.name + '? This computer will forget its messages. Your phone keeps everything.', 'Unlink')
            .then((yes) => {
              if (!yes) return;
              // Erasing a large copy takes a while: the button says so until the answer (and
              // keeps the focus, doing nothing meanwhile).
              unlink.setAttribute('aria-disabled', 'true');
              unlink.textContent = 'Unlinking and erasing…';
              row.setAttribute('aria-busy', 'true');
              api('/api/unlink', { device: p.id }).catch(() => {}).then(start);
            });
        });
        row.append(el('span', null, p.name + (p.state === 'live' ? ' — connected' : '')), unlink);
        s.append(row);
      }
      s.append(actions(
        btn('Open my messages', 'primary', () => ownGo('/')),
        btn('Link a phone', null, () => link())));
      const fold = el('details');
      const said = el('p', 'err');
      said.hidden = true;
      const remove = (question, label, purge) => () => {
        sure(question, label).then((yes) => {
          if (!yes) return;
          api('/api/setup/uninstall', { purge }).then((r) => {
            // A refusal is said here; the removal screen only follows a removal.
            if (r && r.ok === false) {
              said.textContent = r.error || 'The program could not be removed.';
              said.hidden = false;
            } else {
              gone();
            }
          }, (e) => {
            said.textContent = e.message;
            said.hidden = false;
          });
        });
      };
      fold.append(el('summary', null, 'Remove Velmo Plus from this computer'),
        el('p', 'dim', 'This removes the program. Your messages stay on your phone.'),
        actions(
          btn('Remove, keep my copy of the messages', 'danger',
            remove('Remove Velmo Plus? Your copy of the messages is kept.', 'Remove', false)),
          btn('Remove everything', 'danger',
            remove('Remove Velmo Plus and erase its copy of your messages? Your phone keeps everything.', 'Remove everything', true))),
        said);
      s.append(fold);
    });
  }

  function gone() {
    show(null, (s) => {
      s.append(heading('Velmo Plus is being removed'), el('p', null, 'You can close this window.'));
    });
  }

  start();
