'use strict';
// With this computer's program stopped, the Overview's Phone tile shows only what the page
// knows: the phone's name and that its state is not known, none of the last state it was
// told (connected or not, the network, when it was last heard, the device chips). And while
// it is stopped, a program that takes its page port gets nothing from the page that carries
// the page key, even one that passes the page's question on to a daemon with the same key
// on another port; once the daemon is back on its port, the page goes on by itself. A real
// daemon, stopped under the page; the stand-in phone; stand-in listeners of the test's own.

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const crypto = require('node:crypto');
const http = require('node:http');
const { World, keyUrl, until } = require('./harness');

const NOT_ANSWERING = "Velmo Plus on this computer is not answering, so the phone's state is not known.";
let world;

before(async () => {
  world = new World('stopped');
  await world.start();
  await world.stage.call('seed', { name: "Ann's phone", messages: [
    { from: '+15550811', body: 'Hello', ts: Date.now() - 60000, read: true, names: [['+15550811', 'Ann Stopped']] },
  ] });
});

after(async () => { if (world) await world.close(); });

test("with the daemon stopped the Phone tile shows only the phone's name and that its state is not known", async () => {
  await world.withPage(async (page, watcher) => {
    await page.goto(keyUrl(world));
    await page.locator('#threads .t').first().waitFor();
    if (await page.locator('#logo').isVisible()) await page.click('#logo');
    const tile = page.locator('#checks [data-key="phone"]');
    // What the daemon said while it answered: the phone linked but not connected.
    await tile.locator('.kv td', { hasText: 'Disconnected' }).waitFor();
    await world.shot(page, 'tile-answering');

    watcher.allow('ERR_CONNECTION_REFUSED', '/api/', 1000);
    watcher.allow('ERR_CONNECTION_RESET', '/api/', 1000);
    watcher.allow('ERR_EMPTY_RESPONSE', '/api/', 1000);
    assert.equal((await world.stage.call('stop')).code, 0);
    await page.locator('#status').filter({ hasText: 'Velmo Plus is not running.' }).waitFor();
    await page.locator('#checks [data-key="phone"].off').waitFor();
    const shown = await tile.evaluate((t) => Array.from(t.querySelectorAll('.pbody > *')).map((n) => n.textContent).filter((l) => l));
    assert.deepEqual(shown, ['Phone', "Ann's phone", 'Find my phone ▾', NOT_ANSWERING]);
    for (const scheme of ['light', 'dark']) {
      await page.emulateMedia({ colorScheme: scheme });
      for (const width of [390, 1280]) {
        await page.setViewportSize({ width, height: 760 });
        if (!(await tile.isVisible())) await page.click('#logo');
        await tile.scrollIntoViewIfNeeded();
        await world.shot(page, 'tile-stopped-' + width + '-' + scheme);
      }
    }
  }, { viewport: { width: 1280, height: 760 } });
});

// A program of this computer listening on the daemon's page port once it has gone: it notes
// every request it gets and answers the page's question with `hello(url)` (status and JSON
// text), anything else as the daemon's long poll would.
async function standIn(port, hello) {
  const got = [];
  const server = http.createServer((req, res) => {
    const seen = { method: req.method, url: req.url, cookie: req.headers.cookie, token: req.headers['x-token'] };
    got.push(seen);
    const answer = (status, text) => {
      res.writeHead(status, { 'Content-Type': 'application/json; charset=utf-8', Connection: 'close' });
      res.end(text);
    };
    if (req.method === 'GET' && new URL(req.url, 'http://x').pathname === '/api/hello') {
      hello(req.url).then(([status, text]) => {
        seen.answer = text;
        answer(status, text);
      }, () => answer(502, '{}'));
    } else {
      answer(200, JSON.stringify({ v: 1000 }));
    }
  });
  await new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(port, '127.0.0.1', resolve);
  });
  return {
    got,
    probes: () => got.filter((r) => r.url.startsWith('/api/hello')).length,
    close: () => new Promise((resolve) => {
      server.closeAllConnections();
      server.close(() => resolve());
    }),
  };
}

// What the stand-in got, judged once it has had `n` of the page's questions (or anything
// else from the page): only questions, each with a nonce of its own, none with the key.
async function onlyQuestions(listener, n, what) {
  await until(() => listener.got.length >= n && (listener.probes() >= n || listener.got.some((r) => r.cookie || r.token)), true,
    what + ': the page asked ' + n + ' times', 30000);
  judge(listener, what);
}

// Everything the stand-in has had so far: questions only, none with the key, no nonce twice.
function judge(listener, what) {
  for (const r of listener.got) {
    assert.equal(r.cookie, undefined, what + ': ' + r.method + ' ' + r.url + ' carried a cookie');
    assert.equal(r.token, undefined, what + ': ' + r.method + ' ' + r.url + ' carried X-Token');
    assert.match(r.method + ' ' + r.url, /^GET \/api\/hello\?n=[0-9a-f]{32}$/, what);
  }
  assert.equal(new Set(listener.got.map((r) => r.url)).size, listener.got.length, what + ': a nonce asked twice');
}

test('a program on the page port while the daemon is stopped gets no key from the page; the daemon back, the page goes on', async () => {
  // A daemon with the same page key on another port (another data folder, the key copied).
  const twin = new World('stopped-twin');
  try {
    // The test before leaves the daemon stopped.
    if (!(await world.api('GET', '/api/state').then((r) => r.status === 200, () => false))) await world.stage.call('start');
    await twin.start();
    assert.equal((await twin.stage.call('stop')).code, 0);
    await twin.stage.call('write', { name: 'web.token', text: world.daemon.token + '\n' });
    await twin.start();
    const proofKey = crypto.createHmac('sha256', world.daemon.token).update('velmod page proof').digest();
    const proofFor = (nonce, port) => crypto.createHmac('sha256', proofKey).update(nonce + ':' + port).digest('hex');

    await world.withPage(async (page, watcher) => {
      await page.goto(keyUrl(world));
      await page.locator('#threads .t').first().waitFor();
      const stopped = page.locator('#status').filter({ hasText: 'Velmo Plus is not running.' });
      await watcher.whileStopped(async () => {
        let down = false;
        let listener = null;
        try {
          assert.equal((await world.stage.call('stop')).code, 0);
          down = true;
          // 1. A listener that answers the question, but not with the proof.
          listener = await standIn(world.daemon.web_port, async () => [200, JSON.stringify({ proof: 'ab'.repeat(32) })]);
          await onlyQuestions(listener, 4, 'a listener with a wrong proof');
          await stopped.waitFor();
          // What the user does meanwhile sends nothing there either.
          await page.locator('#threads .t').first().click();
          const asked = listener.probes();
          await until(() => listener.probes() > asked, true, 'a question after the press', 30000);
          await world.shot(page, 'taken-port');
          judge(listener, 'a listener with a wrong proof');
          await listener.close();

          // 2. A listener that passes the question on to the twin, whose right proof is for
          // its own port.
          listener = await standIn(world.daemon.web_port, async (url) => {
            const r = await fetch(twin.base + url);
            return [r.status, await r.text()];
          });
          await onlyQuestions(listener, 3, 'a listener passing the question on');
          const answered = () => listener.got.filter((r) => r.answer !== undefined);
          await until(() => answered().length >= 3, true, 'the twin answered three questions', 30000);
          for (const r of answered()) {
            const nonce = r.url.split('n=')[1];
            assert.deepEqual(JSON.parse(r.answer), { proof: proofFor(nonce, twin.daemon.web_port) }, 'the twin answered');
          }
          assert.ok(await stopped.isVisible(), 'the page shows that the daemon is not running');
          judge(listener, 'a listener passing the question on');
          await listener.close();
          listener = null;
        } finally {
          if (listener) await listener.close();
          if (down) await world.stage.call('start');
        }
        // 3. Its daemon back on its port: the page goes on, without being opened again.
        await stopped.waitFor({ state: 'detached' });
        await page.locator('#status').filter({ hasText: "Ann's phone" }).waitFor();
        assert.equal((await page.evaluate(() => fetch('/api/state').then((r) => r.status))), 200);
      });
    });
  } finally {
    await twin.close();
  }
});
