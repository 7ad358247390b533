'use strict';
// The stage hand's stand-in phone against a real daemon, without a page: a copy in
// compressed batches (a named conversation, a group, a pin pushed after the copy), a
// phone kept live that answers what the computer sends as it is told to and sends,
// reacts and pushes on request, serves a message's attachments and confirms a send with
// its own copy, and a copy held back so the phone stays syncing.

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { World } = require('./harness');

const ANN = '+15550001';
const BEA = '+15550002';
const CAI = '+15550003';
const DAN = '+15550004';
const EVE = '+15550006';

let world;
let device;

// Waits for `probe` to give something truthy (polling the daemon), failing after 15 s.
async function until(probe, what) {
  const end = Date.now() + 15000;
  for (;;) {
    const got = await probe();
    if (got) return got;
    if (Date.now() > end) throw new Error('never happened: ' + what);
    await new Promise((r) => setTimeout(r, 50));
  }
}

async function rows(sql, args, write) {
  return (await world.stage.call('query', { sql, args: args || [], write: !!write })).rows;
}

async function threadOf(number) {
  const id = (await world.api('GET', '/api/contact/thread?numbers=' + encodeURIComponent(number))).json.thread_id;
  assert.ok(id, 'no conversation with ' + number);
  return (await world.api('GET', '/api/thread?id=' + id)).json;
}

async function phoneState(dev) {
  return (await world.api('GET', '/api/state')).json.phones.find((p) => p.id === dev);
}

before(async () => {
  world = new World('stage');
  await world.start();
  ({ device } = await world.stage.call('seed', {
    name: "Ann's phone",
    stay: true,
    messages: [
      { from: ANN, body: 'Hello from Ann', names: [{ address: ANN, name: 'Ann Abbott' }], star: true, att: 2 },
      { addrs: [BEA, CAI], body: 'Group hello', names: [[BEA, 'Bea'], [CAI, 'Cai']] },
      { from: DAN, body: 'Sent from the phone', out: true, read: true },
    ],
    pushes: [{ kind: 'threads', data: [{ addrs: [DAN], pinned: true }] }],
  }));
});

after(async () => { if (world) await world.close(); });

test('a seeded copy holds its conversations, a group and the pin pushed after it', async () => {
  assert.equal((await phoneState(device)).state, 'live');
  const members = "(SELECT group_concat(address_raw, ' ') FROM " +
    '(SELECT address_raw FROM thread_members WHERE thread_id=t.id ORDER BY address_raw))';
  assert.deepEqual(await rows('SELECT ' + members + ', t.pinned FROM threads t ORDER BY t.id'),
    [[ANN, 0], [BEA + ' ' + CAI, 0], [DAN, 1]]);
  const ann = await threadOf(ANN);
  assert.equal(ann.title, 'Ann Abbott');
  assert.deepEqual(ann.messages.map((m) => [m.body, m.star, m.out, m.read]), [['Hello from Ann', true, false, false]]);
  assert.deepEqual(await rows("SELECT parts FROM messages WHERE body='Hello from Ann'"), [[3]]);
  const dan = await threadOf(DAN);
  assert.deepEqual(dan.messages.map((m) => [m.body, m.out, m.read]), [['Sent from the phone', true, true]]);
});

test('the live phone answers actions and read marks as told, and sends, reacts and pushes', async () => {
  const act = (id) => rows("INSERT INTO sync_acts(id,device,kind,args,state,ts) VALUES(?1,?2,'thread.pin','{}','waiting',1)",
    [id, device], true);
  const actState = async (id) => (await rows('SELECT state, reason FROM sync_acts WHERE id=?1', [id]))[0];

  await act('a1');
  const got = (await world.stage.call('received', { device, kind: 'Act', count: 1 })).messages;
  assert.deepEqual(got, [{ t: 'Act', id: 'a1', kind: 'thread.pin', args: '{}' }]);
  await until(async () => (await actState('a1'))[0] === 'accepted', 'the action accepted');

  await world.stage.call('answer_mode', { device, mode: 'no', reason: 'Not now' });
  await act('a2');
  await until(async () => (await actState('a2'))[0] === 'rejected', 'the action refused');
  assert.deepEqual(await actState('a2'), ['rejected', 'Not now']);

  await world.stage.call('answer_mode', { device, mode: 'none' });
  await act('a3');
  assert.equal((await world.stage.call('received', { device, kind: 'Act', count: 3 })).messages.length, 3);
  await world.stage.call('answer_mode', { device, mode: 'yes' });

  // A read mark for the phone's message 1 (Ann's), answered and so taken off the queue.
  await rows('INSERT INTO sync_readq(device, ref) VALUES(?1, 1)', [device], true);
  assert.deepEqual((await world.stage.call('received', { device, kind: 'Read', count: 1 })).messages,
    [{ t: 'Read', refs: [1] }]);
  await until(async () => (await rows('SELECT count(*) FROM sync_readq'))[0][0] === 0, 'the read mark cleared');
  assert.equal((await actState('a3'))[0], 'waiting');

  // Numbering goes on after the copy; what was sent is stored when send returns.
  assert.deepEqual((await world.stage.call('send', { device, messages: [{ from: ANN, body: 'Live hello' }] })).refs, [4]);
  assert.deepEqual((await threadOf(ANN)).messages.map((m) => m.body).sort(), ['Hello from Ann', 'Live hello']);

  await world.stage.call('react', { device, r: 1, by: ANN, emoji: '👍' });
  const reacted = (await threadOf(ANN)).messages.find((m) => m.body === 'Hello from Ann');
  assert.deepEqual(reacted.react, [{ e: '👍', mine: false, n: 1 }]);
  await world.stage.call('react', { device, r: 1, by: ANN, emoji: '👍', on: false });
  assert.deepEqual((await threadOf(ANN)).messages.find((m) => m.body === 'Hello from Ann').react, []);

  await world.stage.call('push', { device, kind: 'threads', data: '[]' });
  assert.deepEqual(await rows('SELECT count(*) FROM threads WHERE pinned=1'), [[0]]);

  await world.stage.call('hang', { device });
  assert.equal((await phoneState(device)).state, 'offline');
});

let dee;

test('the live phone serves a message\'s attachments in pieces', async () => {
  dee = (await world.stage.call('seed', {
    name: "Dee's phone",
    stay: true,
    messages: [{ from: EVE, body: 'Look at this', att: 1 }, { from: EVE, body: 'No pictures here' }],
  })).device;
  const [pictureId, plainId] = (await threadOf(EVE)).messages.map((m) => m.id);
  // Three pieces' worth: a PNG signature and then bytes that change along the way.
  const picture = Buffer.alloc(60001);
  Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]).copy(picture);
  for (let i = 8; i < picture.length; i++) picture[i] = (i * 31 + (i >> 8)) & 0xff;
  const registered = await world.stage.call('media', {
    device: dee, r: 1, parts: [{ mime: 'image/png', name: 'beach.png', w: 640, h: 480, data: picture.toString('base64') }],
  });
  const part = { n: 0, mime: 'image/png', name: 'beach.png', size: picture.length, w: 640, h: 480 };
  assert.deepEqual(registered.parts, [part]);

  // Polled as the page polls, until the phone's answer settles the row.
  const settled = (query) => until(async () => {
    const j = (await world.api('GET', query)).json;
    return j.state !== 'waiting' && j.state !== 'asked' && j;
  }, query);
  const listed = await settled('/api/media/list?id=' + pictureId);
  assert.deepEqual([listed.state, listed.parts], ['done', [part]]);
  const state = await settled('/api/media/state?id=' + pictureId + '&n=0');
  assert.deepEqual([state.state, state.got, state.total, state.mime], ['done', picture.length, picture.length, 'image/png']);
  const got = await fetch(world.base + '/api/media/get?id=' + pictureId + '&n=0', { headers: { 'X-Token': world.daemon.token } });
  assert.equal(got.status, 200);
  assert.ok(Buffer.from(await got.arrayBuffer()).equals(picture), 'the served bytes are the picture\'s');
  // A message with nothing registered has no attachments.
  const none = await settled('/api/media/list?id=' + plainId);
  assert.deepEqual([none.state, none.parts], ['done', []]);
});

test('the live phone confirms a send with its own copy, which ends the wait', async () => {
  await world.stage.call('answer_mode', { device: dee, mode: 'yes', confirm: true });
  const sent = await world.api('POST', '/api/send', { thread_id: (await threadOf(EVE)).id, body: 'On my way' });
  assert.equal(sent.status, 200, sent.text);
  const cmd = (await world.stage.call('received', { device: dee, kind: 'Cmd', count: 1 })).messages;
  assert.deepEqual(cmd.map((c) => [c.id, c.addrs, c.body]), [[sent.json.cmd, [EVE], 'On my way']]);
  const mine = await until(async () => {
    const m = (await threadOf(EVE)).messages.find((x) => x.id === sent.json.message_id);
    return m && m.status === 'sent' && m;
  }, 'the send confirmed');
  assert.deepEqual([mine.out, mine.waiting, mine.body], [true, null, 'On my way']);
  assert.deepEqual((await threadOf(EVE)).messages.map((m) => m.body), ['Look at this', 'No pictures here', 'On my way']);
  await world.stage.call('hang', { device: dee });
});

test('a held copy keeps the phone syncing with nothing copied until it is finished', async () => {
  const from = '+15550005';
  const bob = (await world.stage.call('seed', {
    name: "Bob's phone",
    copying: 2,
    messages: [{ from, body: 'one' }, { from, body: 'two' }],
  })).device;
  const syncing = await phoneState(bob);
  assert.deepEqual([syncing.state, syncing.total, syncing.synced], ['syncing', 2, 0]);
  const count = "SELECT count(*) FROM messages WHERE body IN ('one', 'two')";
  assert.deepEqual(await rows(count), [[0]]);
  await world.stage.call('finish_copy', { device: bob });
  assert.equal((await phoneState(bob)).state, 'offline');
  assert.deepEqual(await rows(count), [[2]]);
});

test('seed_many makes distinct conversations, most of them named', async () => {
  const many = await world.stage.call('seed_many', { name: "Cy's phone", count: 700, per: 2, start: 100 });
  assert.deepEqual([many.first, many.last], ['+15550000100', '+15550000799']);
  assert.deepEqual(await rows("SELECT count(*) FROM threads WHERE key LIKE '%5550000%'"), [[700]]);
  assert.deepEqual(await rows("SELECT count(*) FROM messages WHERE address_norm LIKE '%5550000%'"), [[1400]]);
  const named = (await rows("SELECT count(*) FROM sync_names WHERE address_norm LIKE '%5550000%'"))[0][0];
  assert.equal(named, 600);
});
