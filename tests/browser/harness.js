'use strict';
// The browser tests' harness: Debian's Chromium driven headless by playwright-core,
// a real daemon and stand-in phones through the stage hand (stage.py), and the rules
// every test keeps: a console error, a page error, a content-security-policy violation
// or a browser dialog fails the test, and each screen visited is saved as a screenshot
// under the build folder.

const { chromium } = require('playwright-core');
const { spawn, execFileSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const readline = require('node:readline');
const assert = require('node:assert/strict');
const { isDeepStrictEqual } = require('node:util');

const REPO = path.resolve(__dirname, '..', '..');
const SHOTS = process.env.VELMOD_SHOTS || path.join(REPO, 'build', 'browser-shots');
const CHROMIUM = '/usr/bin/chromium';
const PYTHON = '/usr/bin/python3';
const WIDTHS = [320, 390, 760, 761, 1280];

function program() {
  const bin = process.env.VELMOD_BIN;
  if (!bin) throw new Error('VELMOD_BIN is not set (the velmod program to test)');
  return bin;
}

// ---- the stage hand: one Python process, one JSON line per operation ----

class Stage {
  constructor() {
    this.proc = spawn(PYTHON, [path.join(__dirname, 'stage.py')], {
      env: { ...process.env, VELMOD_BIN: program(), PYTHONPATH: path.join(REPO, 'tests', 'e2e'), PYTHONDONTWRITEBYTECODE: '1' },
      stdio: ['pipe', 'pipe', 'inherit'],
    });
    this.waiting = [];
    this.exited = new Promise((resolve) => this.proc.on('exit', resolve));
    readline.createInterface({ input: this.proc.stdout }).on('line', (line) => {
      const next = this.waiting.shift();
      if (next) next(JSON.parse(line));
    });
    this.proc.on('exit', () => {
      for (const w of this.waiting.splice(0)) w({ error: 'the stage hand ended' });
    });
  }

  // Runs one operation; rejects with the stage's error text.
  call(op, args) {
    return new Promise((resolve, reject) => {
      this.waiting.push((answer) => {
        if (answer.error) reject(new Error(op + ': ' + answer.error + (answer.trace ? '\n' + answer.trace : '')));
        else resolve(answer);
      });
      this.proc.stdin.write(JSON.stringify({ op, ...(args || {}) }) + '\n');
    });
  }

  async close() {
    this.proc.stdin.end();
    await this.exited;
  }
}

// ---- the browser ----

const CHROMIUM_ARGS = [
  '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
  '--disable-component-update', '--disable-sync',
];

// A fresh Chromium on a new, empty profile folder (removed again by close()).
async function openBrowser(viewport) {
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'velmod-chromium-'));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: CHROMIUM,
    headless: true,
    args: CHROMIUM_ARGS,
    viewport: viewport || { width: 1100, height: 760 },
  });
  context.profile = profile;
  return context;
}

async function closeBrowser(context) {
  await context.close();
  fs.rmSync(context.profile, { recursive: true, force: true });
}

// The console errors of requests cut off by a stopped daemon: the one in flight when it
// stops, and any made before it is back.
const CUT_OFF = ['ERR_CONNECTION_REFUSED', 'ERR_CONNECTION_RESET', 'ERR_EMPTY_RESPONSE'];

// Reports what the page does wrong. Failed requests the test expects (a wrong
// passphrase answered 403) are allowed by name: allow(what, urlPart, times) lets `times`
// console errors whose text holds `what` and whose source holds `urlPart` pass. Requests
// cut off while the daemon is stopped are allowed for every route: `whileStopped(run)`
// lets them pass while `run` stops the daemon and waits for the page to have it back.
function watch(page) {
  const problems = [];
  const allowed = [];
  let stopped = 0;
  // Leaving a page while the browser still fetches its manifest aborts the fetch, and the
  // browser may then report the cut-off manifest as unreadable. Such a report is the
  // browser's, not the page's: as many as there were aborted fetches are let pass.
  const manifestErrors = [];
  let manifestAborted = 0;
  page.on('requestfailed', (r) => {
    if (new URL(r.url()).pathname === '/manifest.webmanifest') manifestAborted++;
  });
  page.on('console', (msg) => {
    if (msg.type() !== 'error') return;
    const text = msg.text();
    const url = (msg.location() && msg.location().url) || '';
    if (stopped > 0 && CUT_OFF.some((what) => text.includes(what))) return;
    const i = allowed.findIndex((a) => text.includes(a.what) && (url.includes(a.url) || text.includes(a.url)));
    if (i >= 0) {
      if (--allowed[i].times <= 0) allowed.splice(i, 1);
      return;
    }
    const problem = 'console error: ' + text + (url ? ' (' + url + ')' : '');
    if (text.startsWith('Manifest:')) manifestErrors.push(problem);
    else problems.push(problem);
  });
  page.on('pageerror', (err) => problems.push('page error: ' + err.message));
  page.on('dialog', (dialog) => {
    problems.push('browser dialog: ' + dialog.type() + ' ' + dialog.message());
    dialog.dismiss().catch(() => {});
  });
  return {
    get problems() { return problems.concat(manifestErrors.slice(manifestAborted)); },
    allow(what, url, times) { allowed.push({ what, url, times: times || 1 }); },
    async whileStopped(run) {
      stopped++;
      try {
        return await run();
      } finally {
        stopped--;
      }
    },
  };
}

// Waits until `read()` (an async reading of the page) deep-equals `want`, and then returns
// it; when it does not within `timeout` ms, fails with the last reading (`what` names it,
// else the reading's own source). A test reads a state once the page shows it, not when
// some other element appears or at once after an action.
async function until(read, want, what, timeout) {
  return poll(read, (got) => isDeepStrictEqual(got, want), (got) => assert.deepEqual(got, want, what || String(read)), timeout);
}

// until, for a reading that must match the regular expression `re`.
async function untilMatch(read, re, what, timeout) {
  return poll(read, (got) => re.test(got), (got) => assert.match(got, re, what || String(read)), timeout);
}

// Sets the window's size and waits until the page has had its resize event (which closes
// open menus), so that a menu opened next is not closed by a resize that arrives late. The
// page notes the event from before the size changes: a listener put in place while it
// changes may come after the event, and wait for ever. (Events, not frames or timers: a
// test may have stopped the page's clock.)
async function resizeTo(page, size) {
  const now = page.viewportSize();
  if (now && now.width === size.width && now.height === size.height) return;
  await page.evaluate(() => {
    window.__resized = false;
    window.addEventListener('resize', () => { window.__resized = true; }, { once: true });
  });
  await page.setViewportSize(size);
  await page.evaluate(() => window.__resized || new Promise((done) => window.addEventListener('resize', done, { once: true })));
}

// Stops the page's installed clock `ahead` ms after its present time. The clock runs on
// until the pause reaches the page: a moment that passed on the way is aimed at again.
async function pauseClock(page, ahead) {
  for (;;) {
    const at = await page.evaluate((ms) => Date.now() + ms, ahead);
    try {
      await page.clock.pauseAt(at);
      return at;
    } catch (e) {
      if (!/fast-forward to the past/.test(String(e && e.message))) throw e;
    }
  }
}

// A promise that resolves once the page has read its state again and that refresh has
// settled: the page starts its next long poll only then. Made before the change that
// causes the refresh.
function refreshed(page) {
  return new Promise((resolve) => {
    let read = false;
    const seen = (r) => {
      const path = new URL(r.url()).pathname;
      if (path === '/api/state') read = true;
      else if (read && path === '/api/poll') {
        page.off('request', seen);
        resolve();
      }
    };
    page.on('request', seen);
  });
}

// Waits until the element's text is `text` (the whole of it).
function textIs(locator, text, timeout) {
  return until(() => locator.textContent(), text, 'the text of ' + locator, timeout);
}

async function poll(read, done, fail, timeout) {
  const end = Date.now() + (timeout || 30000);
  for (;;) {
    const got = await read();
    if (done(got)) return got;
    if (Date.now() > end) fail(got);
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
}

// The page names a day by the local calendar at the moment it draws, so a test that runs
// across midnight must expect the names of that moment, not of when its data was made.
// dayHead(ts): "Today", "Yesterday" or null for older; dayWords(from): what may stand for a
// time between `from` and now ("today", or either word once midnight fell in between).
function daysBack(ts) {
  const day = (t) => { const d = new Date(t); return Date.UTC(d.getFullYear(), d.getMonth(), d.getDate()); };
  return Math.round((day(Date.now()) - day(ts)) / 86400000);
}
const dayHead = (ts) => ['Today', 'Yesterday'][daysBack(ts)] || null;
const dayWords = (from) => (daysBack(from) === 0 ? 'today' : '(?:today|yesterday)');

// Every page reports content-security-policy violations as console errors.
const REPORT_CSP = () => {
  document.addEventListener('securitypolicyviolation', (e) => {
    console.error('CSP violation: ' + e.violatedDirective + ' blocked ' + e.blockedURI);
  });
};

// ---- one test file's world: a daemon, a browser, screenshots ----

class World {
  constructor(name) {
    this.name = name;
    this.stage = new Stage();
    this.shotDir = path.join(SHOTS, name);
    fs.rmSync(this.shotDir, { recursive: true, force: true });
    fs.mkdirSync(this.shotDir, { recursive: true });
    this.shots = 0;
    this.context = null;
    this.daemon = null;
  }

  async start(config, env) {
    this.started = Date.now();
    this.daemon = await this.stage.call('start', Object.assign(config ? { config } : {}, env ? { env } : {}));
    this.base = 'http://127.0.0.1:' + this.daemon.web_port;
    return this.daemon;
  }

  async browser(viewport) {
    if (!this.context) {
      this.context = await openBrowser(viewport);
      await this.context.addInitScript(REPORT_CSP);
    }
    return this.context;
  }

  // A new page whose faults fail the test; `run` gets (page, watcher).
  async withPage(run, opts) {
    const o = opts || {};
    const context = await this.browser();
    if (o.fresh !== false) await context.clearCookies();
    const page = await context.newPage();
    if (o.viewport) await page.setViewportSize(o.viewport);
    const watcher = watch(page);
    try {
      await run(page, watcher);
    } catch (e) {
      await this.report(page);
      throw e;
    } finally {
      await page.close();
    }
    assert.deepEqual(watcher.problems, [], 'the page did something wrong');
  }

  // What a failed test leaves to read: the page's last screen and the daemon's last log
  // lines, on standard error.
  async report(page) {
    try {
      const file = await this.shot(page, 'failed');
      process.stderr.write('the page at the failure: ' + file + '\n');
    } catch (e) {
      process.stderr.write('no screenshot of the failure: ' + e.message + '\n');
    }
    if (!this.daemon) return;
    try {
      const { lines } = await this.stage.call('log', { last: 60 });
      process.stderr.write("the daemon's last log lines:\n" + lines.map((l) => '  ' + l + '\n').join(''));
    } catch (e) {
      process.stderr.write("no log lines from the daemon: " + e.message + '\n');
    }
  }

  // Saves a screenshot of the page: <build>/browser-shots/<file>/<nn>-<label>.png.
  async shot(page, label) {
    this.shots += 1;
    const file = path.join(this.shotDir, String(this.shots).padStart(2, '0') + '-' + label + '.png');
    await page.screenshot({ path: file });
    return file;
  }

  // Screenshots at every width from 320 px, light and dark, each checked for sideways
  // scroll (the document no wider than the window); `ready(width)` runs before each.
  async everyWidth(page, label, ready) {
    for (const scheme of ['light', 'dark']) {
      await page.emulateMedia({ colorScheme: scheme });
      for (const width of WIDTHS) {
        await page.setViewportSize({ width, height: 760 });
        if (ready) await ready(width);
        const [scroll, inner] = await page.evaluate(() => [document.documentElement.scrollWidth, window.innerWidth]);
        assert.ok(scroll <= inner, label + ' at ' + width + ' px, ' + scheme + ': ' + scroll + ' px wide');
        await this.shot(page, label + '-' + width + '-' + scheme);
      }
    }
    await page.emulateMedia({ colorScheme: 'light' });
    await page.setViewportSize({ width: 1280, height: 760 });
  }

  // everyWidth with `show` (a selector) in view and within the window at each width; in
  // one column the logo gives the Overview the window when `show` is not shown.
  async everyWidthInView(page, label, show) {
    await this.everyWidth(page, label, async () => {
      const target = page.locator(show).first();
      if (!(await target.isVisible()) && await page.locator('#logo').isVisible()) await page.click('#logo');
      await target.scrollIntoViewIfNeeded();
      const [right, inner] = await target.evaluate((n) => [n.getBoundingClientRect().right, window.innerWidth]);
      assert.ok(right <= inner, label + ': ' + show + ' ends at ' + right + ' px of ' + inner);
    });
  }

  // A request to the daemon's API as another client: the page key in X-Token.
  async api(method, apiPath, body) {
    const headers = { 'X-Token': this.daemon.token };
    const init = { method, headers };
    if (method === 'POST') {
      headers['X-Velmod'] = '1';
      headers['Content-Type'] = 'application/json';
      init.body = JSON.stringify(body === undefined ? {} : body);
    }
    const r = await fetch(this.base + apiPath, init);
    const text = await r.text();
    let json = null;
    try { json = JSON.parse(text); } catch (e) { json = null; }
    return { status: r.status, json, text, headers: r.headers };
  }

  async close() {
    if (this.context) await closeBrowser(this.context);
    await this.stage.close();
  }
}

// The text of the first QR code in a picture, read by zbarimg.
function readQr(file) {
  return execFileSync('zbarimg', ['-q', '--raw', file], { encoding: 'utf8' }).trim();
}

// The page's way in: its key as the query t (answered with the key cookie).
function keyUrl(world, pagePath) {
  return world.base + (pagePath || '/') + '?t=' + world.daemon.token;
}

module.exports = { World, dayHead, dayWords, readQr, keyUrl, openBrowser, closeBrowser, watch, until, untilMatch, textIs, resizeTo, refreshed, pauseClock, REPORT_CSP, Stage, REPO };
