// Contact with the daemon: when a page may send anything to its own address. Both page
// programs join this file after focus.js (see desktop/CMakeLists.txt).
//
// The browser adds the key cookie to every request to this address: the page's reads and
// writes, its pictures, its downloads, a reload. They go while the daemon answers. Once a
// request finds nothing there, or something that does not answer as the daemon does, the
// daemon has gone (stopped, restarting, being updated), and any program of this computer may
// have taken its port since. From then on the page sends nothing to its own address but one
// question that carries no cookie, GET /api/hello with a fresh nonce, until the program
// answering it proves to be its daemon: an HMAC of the nonce and this page's port under the
// proof key that the daemon's state document gave the page while it answered. A listener
// that passes the question on to a daemon on another port gets that port's proof, which does
// not count. Then the page goes on, and what waited for the daemon goes out.
//
// What no page can hold back: the navigation that loads it (an address opened, a reload by
// the user), a link opened through the browser's own menu, and the key cookie going to every
// other port of 127.0.0.1 that this browser visits (cookies do not tell ports apart).

  const CONTACT = {
    on: true,             // the daemon answers: requests may go
    proof: null,          // the proof key of the last state document (64 hex digits)
    ended: () => false,   // the page has ended (set by the page): nothing more goes out
    refused: () => {},    // a link to the page's own address was held back (set by the page)
    waiting: [],          // what waits for contact
    asking: false,        // the questions are being asked
    held: new Map(),      // pictures whose own address waits for contact, with that address
  };
  const CONTACT_PAUSE = 1500;  // ms between two questions not answered with the proof
  const HEX64 = /^[0-9a-f]{64}$/;

  // True for an http(s) address of this page's own origin (blob: and data: addresses load
  // nothing from it).
  function ownAddress(url) {
    try {
      const u = new URL(url, window.location.href);
      return (u.protocol === 'http:' || u.protocol === 'https:') && u.origin === window.location.origin;
    } catch (e) {
      return false;
    }
  }

  function notRunning() { return new Error('Velmo Plus is not running.'); }

  // A request to the page's own address, with its cookies: refused at once without contact;
  // one that finds nothing answering loses contact.
  function ownFetch(path, init) {
    if (!CONTACT.on || CONTACT.ended()) return Promise.reject(notRunning());
    return fetch(path, Object.assign({}, init, { credentials: 'same-origin' })).catch((e) => {
      if (!(e && e.name === 'AbortError')) loseContact();
      throw e;
    });
  }

  // ownFetch of a JSON answer: a status outside 200-299 rejects with the answer's error text
  // and the status. The daemon answers every call with JSON: an answer that is not JSON is
  // not its answer, and loses contact. The state document's proof key is kept.
  function ownJson(path, init) {
    return ownFetch(path, init).then((r) => r.json().then((j) => {
      // Kept whatever the status (a page owing the phone code is told the state with one).
      if (path.split('?')[0] === '/api/state' && j && typeof j.proof === 'string' && HEX64.test(j.proof)) {
        CONTACT.proof = j.proof;
      }
      if (r.status < 200 || r.status > 299) {
        const e = new Error(j && typeof j.error === 'string' ? j.error : r.statusText);
        e.status = r.status;
        throw e;
      }
      return j;
    }, (e) => {
      // A request called off while its answer was read has lost nothing.
      if (!(e && e.name === 'AbortError')) loseContact();
      throw e;
    }));
  }

  // A picture from the page's own address: set now with contact, else when contact is back
  // (what it shows meanwhile stays).
  function ownPicture(img, url) {
    if (CONTACT.on && !CONTACT.ended()) {
      CONTACT.held.delete(img);
      img.src = url;
      return;
    }
    holdPicture(img);
    CONTACT.held.set(img, url);
  }

  // A picture still to load from the page's own address loads nothing until contact is back.
  function holdPicture(img) {
    if ((img.complete && img.naturalWidth > 0) || !img.hasAttribute('src') || !ownAddress(img.src)) return;
    CONTACT.held.set(img, img.getAttribute('src'));
    img.removeAttribute('src');
  }

  // A page of the daemon's (or a window of its address) opens once there is contact.
  function ownGo(path, replace) {
    inContact().then(() => {
      if (replace) window.location.replace(path);
      else window.location.href = path;
    });
  }

  // False for an address of the page's own while there is no contact.
  function mayOpen(url) {
    return (CONTACT.on && !CONTACT.ended()) || !ownAddress(url);
  }

  // Resolves once the page is in contact with its daemon (at once when it is).
  function inContact() {
    return CONTACT.on ? Promise.resolve() : new Promise((resolve) => CONTACT.waiting.push(resolve));
  }

  function loseContact() {
    if (!CONTACT.on) return;
    CONTACT.on = false;
    // Pictures still to load (those further down a conversation load as they scroll into
    // view) wait with the rest.
    for (const img of Array.from(document.images)) holdPicture(img);
    askAgain();
  }

  function regainContact() {
    if (CONTACT.on) return;
    CONTACT.on = true;
    const held = Array.from(CONTACT.held);
    CONTACT.held.clear();
    for (const [img, url] of held) if (img.isConnected) img.src = url;
    for (const go of CONTACT.waiting.splice(0)) go();
  }

  // Asks until the daemon proves it is back: at once, then every CONTACT_PAUSE ms.
  function askAgain() {
    if (CONTACT.asking) return;
    CONTACT.asking = true;
    const ask = () => {
      if (CONTACT.ended()) return;
      helloOnce().then((yes) => {
        if (!yes) {
          setTimeout(ask, CONTACT_PAUSE);
          return;
        }
        CONTACT.asking = false;
        regainContact();
      });
    };
    ask();
  }

  // Before a request that follows a pause with nothing of this page's waiting at the daemon
  // (a poll refused as busy), in which the daemon may have gone unseen: asks once without
  // cookies, and loses contact unless the answer proves it is still there.
  function stillThere() {
    if (!CONTACT.on) return Promise.resolve();
    return helloOnce().then((yes) => {
      if (!yes) loseContact();
    });
  }

  function hexBytes(hex) {
    const out = new Uint8Array(hex.length / 2);
    for (let i = 0; i < out.length; i++) out[i] = parseInt(hex.substr(2 * i, 2), 16);
    return out;
  }

  // One question: true when the answer is this page's daemon's proof for the nonce and
  // this page's port.
  function helloOnce() {
    const key = CONTACT.proof;
    if (!key || !window.crypto || !crypto.subtle) return Promise.resolve(false);
    const nonce = Array.from(crypto.getRandomValues(new Uint8Array(16)), (b) => b.toString(16).padStart(2, '0')).join('');
    const port = window.location.port || (window.location.protocol === 'https:' ? '443' : '80');
    return fetch('/api/hello?n=' + nonce, { credentials: 'omit', cache: 'no-store', redirect: 'error' })
      .then((r) => r.json())
      .then((j) => {
        if (!j || typeof j.proof !== 'string' || !HEX64.test(j.proof)) return false;
        return crypto.subtle.importKey('raw', hexBytes(key), { name: 'HMAC', hash: 'SHA-256' }, false, ['verify'])
          .then((k) => crypto.subtle.verify('HMAC', k, hexBytes(j.proof), new TextEncoder().encode(nonce + ':' + port)));
      })
      .catch(() => false);
  }

  // A link to the page's own address (a download, the setup page) is not followed without
  // contact.
  for (const type of ['click', 'auxclick']) {
    document.addEventListener(type, (ev) => {
      if (CONTACT.on && !CONTACT.ended()) return;
      const a = ev.target instanceof Element ? ev.target.closest('a[href]') : null;
      if (!a || !ownAddress(a.href)) return;
      ev.preventDefault();
      if (!CONTACT.ended()) CONTACT.refused();
    }, true);
  }
