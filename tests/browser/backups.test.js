'use strict';
// Backups and this computer's files as a user meets them, against a real daemon whose home
// folder is a temporary one and the live stand-in phone: the Overview's backup tile (a
// folder chosen in the folder picker, a backup made with a passphrase, listed, a restore
// that brings a lost message back, a wrong passphrase, the weekly switch, the recovery
// key, a backup file picked by browsing), a conversation's history saved as Markdown into
// Documents, and files of this computer dropped on the conversation as file: links.

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { World, keyUrl, until, untilMatch } = require('./harness');

const ANN = '+15550701';
const ZONE = 'Asia/Kathmandu';  // UTC+5:45: a wrong sign or a lost quarter shows in a name
const now = Date.now();
const PASS = 'correct horse battery';

let world;
let phone;
let home;      // the daemon's home folder
let chosen;    // the folder chosen in the picker

before(async () => {
  home = fs.mkdtempSync(path.join(os.tmpdir(), 'velmod-home-'));
  chosen = path.join(home, 'Backups');
  fs.mkdirSync(chosen);
  fs.mkdirSync(path.join(home, '.secret'));
  fs.mkdirSync(path.join(home, 'Pictures'));
  world = new World('backups');
  await world.start(null, { HOME: home, XDG_DOCUMENTS_DIR: '' });
  // Weekly backups are on by default. They are switched off here, before the store holds a
  // message (until then the weekly check makes none), so that no backup of the daemon's own
  // adds to the ones the tests count.
  assert.equal((await world.api('GET', '/api/backup/auto')).json.on, true);
  assert.equal((await world.api('POST', '/api/backup/auto', { on: false })).status, 200);
  phone = await world.stage.call('seed', { name: "Ann's phone", stay: true, messages: [
    { from: ANN, body: 'The first of three', ts: now - 3 * 3600000, read: true, names: [[ANN, 'Ann Keeper']] },
    { from: ANN, body: 'The one that gets lost', ts: now - 2 * 3600000, read: true },
    { from: ANN, body: 'The last of three', ts: now - 3600000, read: true, out: true },
  ] });
  await world.stage.call('answer_mode', { device: phone.device, mode: 'yes', confirm: true });
});

after(async () => {
  if (world) await world.close();
  if (home) fs.rmSync(home, { recursive: true, force: true });
});

const tile = (page) => page.locator('#checks [data-key="backup"]');
const dialog = (page) => page.locator('.ask[role="dialog"]');
const note = (page) => tile(page).locator('p.note, p.err').last();
const rows = (page) => tile(page).locator('.kv tr').evaluateAll((tr) => tr.map((r) => [r.cells[0].textContent, r.cells[1].textContent]));
const count = async (body) => (await world.stage.call('query', { sql: 'SELECT count(*) FROM messages WHERE body = ?', args: [body] })).rows[0][0];

// The name a backup made at `ms` gets in the zone the page runs in.
function nameAt(ms) {
  const p = Object.fromEntries(new Intl.DateTimeFormat('en-GB', {
    timeZone: ZONE, hourCycle: 'h23', year: 'numeric', month: '2-digit', day: '2-digit', hour: '2-digit', minute: '2-digit', second: '2-digit',
  }).formatToParts(new Date(ms)).map((x) => [x.type, x.value]));
  return 'velmo' + p.year + p.month + p.day + '-' + p.hour + p.minute + p.second + '.velmobak';
}

// The Overview in the zone of the test, with the backup tile read.
async function openOverview(page) {
  const cdp = await page.context().newCDPSession(page);
  await cdp.send('Emulation.setTimezoneOverride', { timezoneId: ZONE });
  await page.setViewportSize({ width: 1280, height: 900 });
  await page.goto(keyUrl(world));
  await tile(page).locator('.kv').waitFor();
  await tile(page).locator('.kv td', { hasText: /^(no backups here yet|newest .*)$/ }).first().waitFor();
}

async function openAnn(page) {
  await page.setViewportSize({ width: 1280, height: 900 });
  await page.goto(keyUrl(world));
  await page.locator('#threads .t', { hasText: 'Ann Keeper' }).click();
  await page.locator('#title', { hasText: 'Ann Keeper' }).waitFor();
  await page.locator('#msgs .m').first().waitFor();
}

test('the backup tile: a folder from the picker, a backup with a passphrase, listed, restored', async () => {
  await world.withPage(async (page, watcher) => {
    await openOverview(page);
    await until(() => tile(page).locator('.lbl').textContent(), 'Velmo backup');
    await until(() => tile(page).locator('.val').textContent(), 'No backup yet');
    assert.deepEqual(await rows(page), [['In this folder', 'no backups here yet'],
      ['Phone', 'Velmo Messages makes its own weekly backup on the phone (Settings, Backup)']]);
    await until(() => tile(page).locator('p.hint').textContent(), "You have not saved the recovery key yet. Without it, backups cannot be opened if this computer's key is ever lost.");
    const folder = tile(page).getByRole('combobox', { name: 'Backup folder' });
    await until(() => folder.locator('option').allTextContents(), ['This computer (Velmo folder)', 'Choose a folder…']);
    await world.everyWidthInView(page, 'tile', '#checks [data-key="backup"]');

    // The folder picker: Home at first, only what the daemon will open offered (no "/", no
    // hidden folder, no Up above the home folder) and the reason said; then a folder.
    await folder.selectOption({ label: 'Choose a folder…' });
    const picker = dialog(page);
    await picker.locator('.fslist .fsitem').first().waitFor();
    await until(() => picker.locator('h2').textContent(), 'Choose a folder');
    await until(() => picker.locator('p.fine').first().textContent(), fs.realpathSync(home));
    const items = () => picker.locator('.fslist .fsitem').allTextContents();
    assert.deepEqual(await items(), ['📁 Backups', '📁 Pictures']);
    await until(() => picker.locator('.chip').allTextContents(), ['Home']);
    await until(() => picker.getByRole('checkbox').count(), 0);
    await until(() => picker.getByRole('button', { name: '↑ Up' }).isDisabled(), true);
    await until(() => picker.locator('p.fine').last().textContent(), 'Backups stay in your home folder or on a drive, outside hidden folders.');
    // Every place it offers opens.
    for (const place of (await world.api('GET', '/api/fs/list')).json.places) {
      assert.equal((await world.api('GET', '/api/fs/list?path=' + encodeURIComponent(place.path))).status, 200, place.path);
    }
    assert.equal((await world.api('GET', '/api/fs/list?hidden=1')).json.dirs.some((d) => d.name === '.secret'), false);
    await picker.locator('.fsitem', { hasText: 'Backups' }).click();
    await picker.locator('p.fine', { hasText: fs.realpathSync(chosen) }).waitFor();
    await until(() => picker.locator('.fslist').textContent(), 'Nothing here.');
    await until(() => picker.getByRole('button', { name: 'Use this folder' }).isEnabled(), true);
    await world.everyWidthInView(page, 'picker', '.ask');
    await picker.getByRole('button', { name: 'Use this folder' }).click();
    await picker.waitFor({ state: 'detached' });
    const dir = fs.realpathSync(chosen);
    await folder.locator('option', { hasText: dir }).waitFor({ state: 'attached' });
    await until(() => folder.inputValue(), dir);

    // A backup sealed with a passphrase, named in the page's own time.
    await tile(page).getByLabel('Your own passphrase (empty: this computer’s key)').fill(PASS);
    const from = nameAt(Date.now());
    await tile(page).getByRole('button', { name: 'Back up now' }).click();
    await note(page).filter({ hasText: /^Saved / }).waitFor();
    const to = nameAt(Date.now());
    const said = await note(page).textContent();
    const m = /^Saved (velmo\d{8}-\d{6}\.velmobak) \(sealed with your passphrase\): 3 messages, 0 attachments\.$/.exec(said);
    assert.ok(m, said);
    const name = m[1];
    assert.ok(name >= from && name <= to, name + ' is not between ' + from + ' and ' + to);
    assert.deepEqual(fs.readdirSync(chosen), [name]);
    await tile(page).locator('.kv td', { hasText: /^newest / }).waitFor();
    assert.match((await rows(page))[0][1], /^newest (today|yesterday) \d\d:\d\d · .+ · encrypted · 1 backup$/);
    await untilMatch(() => tile(page).locator('.val').textContent(), /^Last backup /);
    const restoreFrom = tile(page).getByRole('combobox', { name: 'Restore from…' });
    const listed = await restoreFrom.locator('option').allTextContents();
    assert.equal(listed.length, 2);
    assert.equal(listed[0], 'Restore from…');
    assert.match(listed[1], new RegExp('^' + name.replace('.', '\\.') + ' · (today|yesterday) \\d\\d:\\d\\d · encrypted$'));

    // A restore without a choice says so; then one message is lost and comes back.
    await tile(page).getByRole('button', { name: 'Restore' }).click();
    await note(page).filter({ hasText: 'Choose a backup to restore from the list.' }).waitFor();
    await world.stage.call('query', { sql: "DELETE FROM messages WHERE body = 'The one that gets lost'", write: true });
    assert.equal(await count('The one that gets lost'), 0);
    await restoreFrom.selectOption({ index: 1 });
    await tile(page).getByRole('button', { name: 'Restore' }).click();
    await until(() => dialog(page).locator('h2').textContent(), 'Restore from this backup? Messages this computer already has are skipped; nothing is deleted.');
    await world.everyWidthInView(page, 'restore-question', '.ask');
    await dialog(page).getByRole('button', { name: 'Restore' }).click();
    await note(page).filter({ hasText: /^Restored / }).waitFor();
    await until(() => note(page).textContent(), 'Restored 1 message (2 already here, 0 attachments).');
    assert.equal(await count('The one that gets lost'), 1);
    await world.everyWidthInView(page, 'restored', '#checks [data-key="backup"]');

    // A wrong passphrase: the one sentence for every wrong key.
    watcher.allow('400', '/api/backup/restore');
    await tile(page).getByLabel('Your own passphrase (empty: this computer’s key)').fill('not the passphrase');
    await tile(page).getByRole('button', { name: 'Restore' }).click();
    await dialog(page).getByRole('button', { name: 'Restore' }).click();
    await tile(page).locator('p.err', { hasText: /^Restore failed: / }).waitFor();
    await until(() => tile(page).locator('p.err').last().textContent(), 'Restore failed: wrong passphrase or key: type ' +
      'the passphrase this backup was made with, or its recovery key');
    await until(() => tile(page).getByRole('button', { name: 'Restore' }).isEnabled(), true);
  });
});

test('the weekly switch, the recovery key and a backup picked by browsing', async () => {
  await world.withPage(async (page) => {
    await openOverview(page);
    const backups = path.join(world.daemon.home, 'backups');
    const weekly = tile(page).getByRole('checkbox', { name: /^Back up automatically every week/ });
    await until(() => weekly.isChecked(), false);
    const switched = () => page.waitForResponse((r) => r.url().endsWith('/api/backup/auto') && r.request().method() === 'POST');
    try {
      await Promise.all([switched(), weekly.check()]);
      assert.equal(fs.existsSync(path.join(backups, '.automatic-off')), false);
      assert.deepEqual((await world.api('GET', '/api/backup/auto')).json.on, true);
      await Promise.all([switched(), weekly.uncheck()]);
      assert.equal(fs.existsSync(path.join(backups, '.automatic-off')), true);
    } finally {
      assert.equal((await world.api('POST', '/api/backup/auto', { on: false })).status, 200);
    }

    // The recovery key: the computer's own backup key, for people; then marked saved.
    await tile(page).getByRole('button', { name: 'Recovery key…' }).click();
    const ask = dialog(page);
    await ask.locator('h2').waitFor();
    await until(() => ask.locator('h2').textContent(), 'Keep this recovery key somewhere safe (print it).');
    const lines = await ask.locator('p.fine').allTextContents();
    assert.match(lines[0], /^([0-9A-F]{4}-){15}[0-9A-F]{4}$/);
    assert.equal(lines[0], (await world.api('GET', '/api/backup/key')).json.key);
    assert.equal(lines[1], 'It opens any backup made without your own passphrase, on any computer. Copy it now?');
    await world.everyWidthInView(page, 'recovery-key', '.ask');
    await ask.getByRole('button', { name: 'Copy' }).click();
    await page.locator('.ask h2', { hasText: 'Have you saved the recovery key somewhere safe?' }).waitFor();
    await dialog(page).getByRole('button', { name: 'I saved it' }).click();
    await tile(page).locator('p.hint').waitFor({ state: 'detached' });
    assert.equal(fs.existsSync(path.join(backups, '.key-saved')), true);

    // Browse… in file mode: the newest backup of the folder it is in.
    await tile(page).getByRole('button', { name: 'Browse…' }).click();
    const picker = dialog(page);
    await picker.locator('.fslist .fsitem').first().waitFor();
    await until(() => picker.locator('h2').textContent(), 'Choose a backup file');
    await until(() => picker.getByRole('button', { name: 'Use the newest here' }).isDisabled(), true);
    await picker.locator('.fsitem', { hasText: 'Backups' }).click();
    await picker.locator('.fsitem', { hasText: /^🔒 velmo/ }).waitFor();
    const file = fs.readdirSync(chosen)[0];
    await untilMatch(() => picker.locator('.fsitem').first().textContent(), new RegExp('^🔒 ' + file.replace('.', '\\.') + ' · .+ · (today|yesterday) \\d\\d:\\d\\d$'));
    await world.everyWidthInView(page, 'picker-file', '.ask');
    // The choice shows at once, before the list of its folder arrives, and stays when it does.
    let release;
    const held = new Promise((resolve) => { release = resolve; });
    const isList = (u) => u.pathname === '/api/backup' && u.searchParams.has('dir');
    await page.route(isList, async (route) => {
      await held;
      await route.continue();
    });
    await picker.getByRole('button', { name: 'Use the newest here' }).click();
    await picker.waitFor({ state: 'detached' });
    const dir = fs.realpathSync(chosen);
    const restoreFrom = tile(page).getByRole('combobox', { name: 'Restore from…' });
    await until(() => tile(page).getByRole('combobox', { name: 'Backup folder' }).inputValue(), dir);
    await until(() => restoreFrom.inputValue(), path.join(dir, file));
    release();
    await restoreFrom.locator('option', { hasText: new RegExp('^' + file.replace('.', '\\.') + ' · ') }).waitFor({ state: 'attached' });
    await page.unroute(isList);
    await until(() => restoreFrom.inputValue(), path.join(dir, file));

    // The same file picked again after the list was set back to no choice.
    await restoreFrom.selectOption({ index: 0 });
    await tile(page).getByRole('button', { name: 'Browse…' }).click();
    await dialog(page).locator('.fsitem', { hasText: /^🔒 velmo/ }).waitFor();
    await dialog(page).getByRole('button', { name: 'Use the newest here' }).click();
    await dialog(page).waitFor({ state: 'detached' });
    await until(() => restoreFrom.inputValue(), path.join(dir, file));

    // Escape closes the picker without a choice.
    await tile(page).getByRole('button', { name: 'Browse…' }).click();
    await dialog(page).locator('.fslist .fsitem').first().waitFor();
    await page.keyboard.press('Escape');
    await dialog(page).waitFor({ state: 'detached' });
    await until(() => restoreFrom.inputValue(), path.join(dir, file));
  });
});

test('Save as Markdown writes the history into Documents, and a copy downloads', async () => {
  await world.withPage(async (page) => {
    await openAnn(page);
    await page.locator('#chatbar button[aria-label="History"]').click();
    await page.locator('#histlist .hrow').first().waitFor();
    const save = page.locator('#histchips .chip', { hasText: /^Save as Markdown$/ });
    await until(() => save.getAttribute('title'), 'Writes this history to a .md file in your Documents folder, in a Velmo Plus folder');
    await save.click();
    const said = page.locator('#histchips .saved');
    await said.locator('a').waitFor();
    const folder = path.join(home, 'Documents', 'Velmo Plus');
    const saved = fs.readdirSync(folder);
    assert.equal(saved.length, 1);
    assert.match(saved[0], /^History - Ann Keeper - .+\.md$/);
    const file = path.join(folder, saved[0]);
    await until(() => said.textContent(), 'Saved to ' + file + ' Download a copy');
    const text = fs.readFileSync(file, 'utf8');
    for (const body of ['The first of three', 'The one that gets lost', 'The last of three']) assert.ok(text.includes(body), body);
    await until(() => save.isEnabled(), true);
    await world.everyWidth(page, 'history-saved');

    const [download] = await Promise.all([page.waitForEvent('download'), said.locator('a', { hasText: 'Download a copy' }).click()]);
    assert.equal(download.suggestedFilename(), saved[0]);
    assert.equal(fs.readFileSync(await download.path(), 'utf8'), text);

    // A second save never overwrites the first.
    await Promise.all([page.waitForResponse((r) => r.url().endsWith('/api/history/save')), save.click()]);
    assert.deepEqual(fs.readdirSync(folder).sort(), [saved[0], saved[0].replace(/\.md$/, ' (1).md')].sort());
  });
});

test('a history\'s "Saved to … Download a copy" line stays while its chips change what it shows, until it closes', async () => {
  await world.withPage(async (page) => {
    await openAnn(page);
    const history = page.locator('#chatbar button[aria-label="History"]');
    await history.click();
    await page.locator('#histlist .hrow').first().waitFor();
    await page.locator('#histchips .chip', { hasText: /^Save as Markdown$/ }).click();
    const said = page.locator('#histchips .saved');
    await said.locator('a').waitFor();
    const line = await said.textContent();
    assert.match(line, /^Saved to .+\.md Download a copy$/);
    const kinds = () => page.locator('#histlist').evaluate((l) => Array.from(l.children).map((n) => n.className));
    for (const [chip, shows] of [['Messages', 'hrow sms'], ['Calls', 'none'], ['All', 'hrow sms']]) {
      await page.locator('#histchips .chip', { hasText: new RegExp('^' + chip + '$') }).click();
      await until(() => page.locator('#histchips .chip[aria-pressed="true"]').textContent(), chip);
      await until(async () => (await kinds()).filter((k) => k !== 'hday').every((k) => k.startsWith(shows)), true, chip);
      assert.equal(await said.textContent(), line, 'after ' + chip);
    }
    await world.shot(page, 'history-saved-after-chips');
    // The link still downloads the history.
    const [download] = await Promise.all([page.waitForEvent('download'), said.locator('a').click()]);
    assert.match(download.suggestedFilename(), /^History - Ann Keeper - .+\.md$/);

    // Closed and opened again, the history has no line until it is saved again.
    await page.locator('#back5').evaluate((b) => b.click());
    await page.locator('#threads .t', { hasText: 'Ann Keeper' }).click();
    await history.click();
    await page.locator('#histlist .hrow').first().waitFor();
    assert.equal(await said.textContent(), '');
  });
});

test('files of this computer dropped as file: links: sent as they are, a hidden one refused', async () => {
  const pic = path.join(home, 'Pictures', 'sun+moon 1.png');
  const bytes = Buffer.from('not really a picture, but the bytes count');
  fs.writeFileSync(pic, bytes);
  fs.writeFileSync(path.join(home, '.secret', 'id_key.txt'), 'keep out');
  fs.symlinkSync(path.join(home, '.secret', 'id_key.txt'), path.join(home, 'Pictures', 'looks-fine.txt'));
  await world.withPage(async (page, watcher) => {
    await openAnn(page);
    const drop = (uris) => page.locator('#chat').evaluate((chat, list) => {
      const dt = new DataTransfer();
      dt.setData('text/uri-list', list);
      chat.dispatchEvent(new DragEvent('dragenter', { dataTransfer: dt, bubbles: true, cancelable: true }));
      const shown = !chat.querySelector('.drop').hidden;
      chat.dispatchEvent(new DragEvent('drop', { dataTransfer: dt, bubbles: true, cancelable: true }));
      return shown;
    }, uris);
    const uri = 'file://' + pic.split('/').map((p) => encodeURIComponent(p).replace(/%2B/g, '+')).join('/');
    assert.ok(uri.includes('sun+moon%201.png'), uri);
    assert.equal(await drop('# a comment\n' + uri + '\n'), true);
    await page.locator('#tray .chip', { hasText: 'sun+moon 1.png' }).waitFor();
    await until(() => page.locator('#tray .chip').allTextContents(), ['📎 sun+moon 1.png×']);
    await world.everyWidth(page, 'dropped-file', async () => { await page.locator('#tray').scrollIntoViewIfNeeded(); });

    // A link that looks fine but leads into a hidden folder.
    watcher.allow('403', '/api/upload-local');
    await drop('file://' + path.join(home, 'Pictures', 'looks-fine.txt'));
    const notice = page.locator('.ask h2');
    await notice.waitFor();
    await until(() => notice.textContent(), 'looks-fine.txt: that file is not in your home folder or on a drive');
    await world.shot(page, 'hidden-refused');
    await page.locator('.ask').getByRole('button', { name: 'OK' }).click();
    await until(() => page.locator('#tray .chip').allTextContents(), ['📎 sun+moon 1.png×']);

    // Sent: the phone gets the file's own bytes under its own name.
    const cmds = (await world.stage.call('received', { device: phone.device, kind: 'Cmd' })).messages.length;
    const puts = (await world.stage.call('received', { device: phone.device, kind: 'Put' })).messages.length;
    await page.locator('#text').fill('From this computer');
    await page.locator('#composer button', { hasText: /^Send$/ }).click();
    const cmd = (await world.stage.call('received', { device: phone.device, kind: 'Cmd', count: cmds + 1 })).messages[cmds];
    assert.equal(cmd.files.length, 1);
    const pieces = (await world.stage.call('received', { device: phone.device, kind: 'Put', count: puts + 1 })).messages
      .slice(puts).filter((p) => p.id === cmd.files[0]);
    assert.ok(pieces.length >= 1);
    assert.equal(pieces[0].name, 'sun+moon 1.png');
    assert.equal(Buffer.concat(pieces.map((p) => Buffer.from(p.data, 'base64'))).toString(), bytes.toString());
  });
});

test('Back up now on the default choice saves into the Velmo folder; a copy is listed by its name', async () => {
  await world.withPage(async (page) => {
    await openOverview(page);
    const own = path.join(world.daemon.home, 'backups');
    // A weekly backup made while the weekly switch was on for its test goes first.
    for (const name of fs.readdirSync(own)) if (name.endsWith('.velmobak')) fs.rmSync(path.join(own, name));
    const folder = tile(page).getByRole('combobox', { name: 'Backup folder' });
    await until(() => folder.inputValue(), '');
    await until(() => tile(page).getByLabel('Your own passphrase (empty: this computer’s key)').inputValue(), '');
    await tile(page).getByRole('button', { name: 'Back up now' }).click();
    await note(page).filter({ hasText: /^(Saved|Backup failed)/ }).waitFor();
    const said = await note(page).textContent();
    const m = /^Saved (velmo\d{8}-\d{6}\.velmobak) \(sealed with this computer’s key\): \d+ messages, \d+ attachments?\.$/.exec(said);
    assert.ok(m, said);
    const made = m[1];
    assert.ok(fs.readdirSync(own).includes(made), made);
    await tile(page).locator('.kv td', { hasText: /^newest .* · 1 backup$/ }).waitFor();
    await world.everyWidthInView(page, 'default-backup', '#checks [data-key="backup"]');

    // A backup from a year ago copied in today: listed by the time its name carries (the
    // page's zone, UTC+5:45), after the one just made.
    const copy = 'velmo20250101-120000.velmobak';
    fs.copyFileSync(path.join(own, made), path.join(own, copy));
    const listed = (await world.api('GET', '/api/backup')).json.files;
    assert.deepEqual(listed.map((f) => [f.name, f.ts]).slice(0, 2),
      [[made, listed[0].ts], [copy, Date.UTC(2025, 0, 1, 12, 0, 0) - 345 * 60000]]);
    await page.reload();
    await tile(page).locator('.kv td', { hasText: /^newest .* · 2 backups$/ }).waitFor();
    const options = await tile(page).getByRole('combobox', { name: 'Restore from…' }).locator('option').allTextContents();
    assert.equal(options.length, 3);
    assert.ok(options[1].startsWith(made + ' · '), options[1]);
    assert.ok(options[2].startsWith(copy + ' · ') && !/today|yesterday/.test(options[2]), options[2]);
    fs.rmSync(path.join(own, copy));
  });
});

test('a picture and a history named outside ASCII download under their whole names', async () => {
  const ZOE = '+15550702';
  const title = 'Ζωή Zoë 日本 😀';
  const picture = 'Ζωή 😀.png';
  const PNG = 'iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==';
  const { refs } = await world.stage.call('send', { device: phone.device, messages: [
    { from: ZOE, body: '', att: 1, read: true, names: [[ZOE, title]] }] });
  await world.stage.call('media', { device: phone.device, r: refs[0], parts: [{ mime: 'image/png', name: picture, data: PNG }] });
  await world.withPage(async (page) => {
    await page.setViewportSize({ width: 1280, height: 900 });
    await page.goto(keyUrl(world));
    await page.locator('#threads .t', { hasText: title }).click();
    await page.locator('#title', { hasText: title }).waitFor();
    // The picture, fetched as it shows, saved from the viewer.
    await page.waitForFunction(() => [...document.querySelectorAll('#msgs img.pic')].some((i) => i.complete && i.naturalWidth === 1));
    await page.locator('#msgs img.pic').first().click();
    const save = page.locator('.viewer a[title="Save this picture"]');
    await until(() => save.getAttribute('download'), picture);
    const [pic] = await Promise.all([page.waitForEvent('download'), save.click()]);
    assert.equal(pic.suggestedFilename(), picture);
    await page.keyboard.press('Escape');
    await page.locator('.viewer').waitFor({ state: 'detached' });

    // The history, saved into Documents under its title; the copy downloads under the same name.
    await page.locator('#chatbar button[aria-label="History"]').click();
    await page.locator('#histlist .hrow').first().waitFor();
    await page.locator('#histchips .chip', { hasText: /^Save as Markdown$/ }).click();
    const said = page.locator('#histchips .saved');
    await said.locator('a').waitFor();
    // (The emoji is no letter or number: the file name has "_" for it.)
    const saved = fs.readdirSync(path.join(home, 'Documents', 'Velmo Plus')).filter((n) => n.startsWith('History - Ζωή Zoë 日本 _ - '));
    assert.equal(saved.length, 1, fs.readdirSync(path.join(home, 'Documents', 'Velmo Plus')).join(' | '));
    const [copy] = await Promise.all([page.waitForEvent('download'), said.locator('a').click()]);
    assert.equal(copy.suggestedFilename(), saved[0]);
  });
});

test('long names outside ASCII download and save under names a browser and a disk take', async () => {
  const RARE = '+15550703';
  const title = 'A' + '𠀋'.repeat(60);    // and sixty four-byte letters
  const picture = '😀'.repeat(62) + '.png';  // 252 bytes
  const PNG = 'iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==';
  const { refs } = await world.stage.call('send', { device: phone.device, messages: [
    { from: RARE, body: '', att: 1, read: true, names: [[RARE, title]] }] });
  await world.stage.call('media', { device: phone.device, r: refs[0], parts: [{ mime: 'image/png', name: picture, data: PNG }] });
  const bytes = (s) => Buffer.byteLength(s, 'utf8');
  await world.withPage(async (page) => {
    await page.setViewportSize({ width: 1280, height: 900 });
    await page.goto(keyUrl(world));
    await page.locator('#threads .t', { hasText: title }).click();
    await page.locator('#title', { hasText: title }).waitFor();
    // The picture: its name cut by bytes before the extension, and the download whole.
    await page.waitForFunction(() => [...document.querySelectorAll('#msgs img.pic')].some((i) => i.complete && i.naturalWidth === 1));
    await page.locator('#msgs img.pic').first().click();
    const save = page.locator('.viewer a[title="Save this picture"]');
    const [pic] = await Promise.all([page.waitForEvent('download'), save.click()]);
    assert.equal(pic.suggestedFilename(), '😀'.repeat(49) + '.png');
    assert.ok(bytes(pic.suggestedFilename()) <= 200);
    assert.equal(await pic.failure(), null);
    await page.keyboard.press('Escape');
    await page.locator('.viewer').waitFor({ state: 'detached' });

    // The history: saved into Documents under a name the disk takes, with its date and
    // extension; the copy downloads under the same name.
    await page.locator('#chatbar button[aria-label="History"]').click();
    await page.locator('#histlist .hrow').first().waitFor();
    await page.locator('#histchips .chip', { hasText: /^Save as Markdown$/ }).click();
    const said = page.locator('#histchips .saved');
    await said.locator('a').waitFor();
    const saved = fs.readdirSync(path.join(home, 'Documents', 'Velmo Plus')).filter((n) => n.startsWith('History - A𠀋'));
    assert.equal(saved.length, 1, fs.readdirSync(path.join(home, 'Documents', 'Velmo Plus')).join(' | '));
    assert.match(saved[0], /^History - A(𠀋){29} - \d{4}-\d\d-\d\d\.md$/u);
    const [copy] = await Promise.all([page.waitForEvent('download'), said.locator('a').click()]);
    assert.equal(copy.suggestedFilename(), saved[0]);
    assert.equal(await copy.failure(), null);

    // The conversation exported as text from the list: whole characters, at most 200 bytes.
    const row = page.locator('#threads .t', { hasText: title });
    await row.click({ button: 'right' });
    const menu = page.locator('.rowmenu');
    await menu.waitFor();
    await menu.locator('.mi', { hasText: 'Manage' }).click();
    const [text] = await Promise.all([page.waitForEvent('download'),
      menu.locator('.mi', { hasText: 'Export conversation (text)…' }).click()]);
    assert.equal(text.suggestedFilename(), 'A' + '𠀋'.repeat(49) + '.txt');
    assert.equal(await text.failure(), null);
  });
});
