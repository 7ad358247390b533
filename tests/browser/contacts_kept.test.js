'use strict';
// What is typed in a contact's form is kept until the phone takes it: a save the phone
// refuses, held first or at once, comes back with the phone's reason, and the lists and
// Contact info name the contact; typing met by a change the phone made meanwhile (at Save,
// after Esc, or with the form open) keeps only what the user changed over the phone's card.
// A real daemon, the live stand-in phone holding or refusing contact changes, Chromium.

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { World, keyUrl, until } = require('./harness');

const OMAR_NUM = '+15550700';
const OMAR = { id: 'o1', name: 'Omar Baker', company: '', phones: [OMAR_NUM], emails: [], starred: false, rows: 2 };
const LENA = { id: 'o2', name: 'Lena Ek', company: '', phones: ['+15550702'], emails: [], starred: false, rows: 2 };
const REASON = 'Contacts are read-only on this phone';
const as = (changes) => Object.assign({}, OMAR, changes);

let world;
let device;

before(async () => {
  world = new World('contacts_kept');
  await world.start();
  assert.equal((await world.api('POST', '/api/backup/auto', { on: false })).status, 200);
  ({ device } = await world.stage.call('seed', { name: "Omar's phone", stay: true, messages: [
    { from: OMAR_NUM, names: [[OMAR_NUM, 'Omar Baker']], body: 'See you at noon', ts: Date.now() - 3600000, read: true },
  ] }));
  await world.stage.call('contacts', { device, contacts: [OMAR, LENA] });
});

after(async () => { if (world) await world.close(); });

const fields = (page) => Promise.all(['#cname', '#ccompany', '#cphones', '#cemails'].map((s) => page.locator(s).inputValue()));
const sideRow = (page) => page.locator('#sidecontacts .crow', { hasText: 'Omar' });
const viewRow = (page) => page.locator('#clist .crow', { hasText: 'Omar' });
const text = (locator) => locator.evaluate((n) => n.textContent);
const daemonCard = async () => (await world.api('GET', '/api/contacts')).json.contacts.find((c) => c.id === OMAR.id);

// The phone as each case finds it: it takes changes, none held, its book Omar and Lena.
async function phoneAsAtFirst(card) {
  await world.stage.call('contact_mode', { device, mode: 'yes' });
  await world.stage.call('contact_release', { device, mode: 'no' });
  await phoneHas(card || OMAR);
}

async function phoneHas(card) {
  await world.stage.call('contacts', { device, contacts: [card, LENA] });
  await until(daemonCard, card, "the phone's card in the daemon");
}

// The number of actions the phone has got so far.
async function actsGot() {
  return (await world.stage.call('received', { device, kind: 'Act', count: 0 })).messages.length;
}

// Waits until the phone has got one action more than `before` (a held one is answered only then).
async function phoneGot(before) {
  const got = (await world.stage.call('received', { device, kind: 'Act', count: before + 1 })).messages;
  assert.equal(got.length, before + 1, 'the actions the phone got');
}

// A page at `width` with the side column in contacts mode, every contact save it sends kept.
async function openPage(page, width) {
  await page.addInitScript(() => localStorage.setItem('velmo.mode', 'contacts'));
  await page.setViewportSize({ width, height: 760 });
  page.saves = [];
  page.acts = [];
  page.on('request', (r) => { if (new URL(r.url()).pathname === '/api/contacts/save') page.saves.push(JSON.parse(r.postData())); });
  page.on('response', async (r) => {
    if (new URL(r.url()).pathname === '/api/contacts/save') page.acts.push((await r.json()).act);
  });
  await page.goto(keyUrl(world));
  await sideRow(page).waitFor();
}

// Omar's form, opened as a user does from the side list: its row's menu, "Contact info".
async function omarForm(page) {
  await sideRow(page).click({ button: 'right' });
  await page.locator('.rowmenu .mi', { hasText: 'Contact info' }).first().click();
  await page.locator('#cform').waitFor();
  await until(() => page.locator('#cname').inputValue(), 'Omar Baker');
}

// Esc until the contacts view has gone (the Overview shows, or in one column the side list).
async function esc(page) {
  const gone = () => page.evaluate(() => document.getElementById('contacts').hidden);
  for (let i = 0; i < 3 && !(await gone()); i++) await page.keyboard.press('Escape');
  await until(gone, true, 'the contacts view gone');
}

const focused = (page) => page.evaluate(() => document.activeElement.id || document.activeElement.tagName);

test('a save the phone refuses, held or at once, comes back with its typing and why; the lists and Contact info name the contact', async () => {
  const TYPED = ['Omar Baker', 'Baker & Co', OMAR_NUM + ', +15550799', ''];
  // A phone's reason of 660 characters, the first a right-to-left override: a line's worth is said.
  const LONG = '\u202E' + 'Read-only. '.repeat(60);
  // [what, width, how the phone answers, where the user is when it does (the contacts view,
  // Omar's Contact info, his form opened again), the phone's reason].
  const CASES = [
    ['held, then refused', 1280, 'hold', 'contacts'],
    ['refused at once', 1280, 'no', 'contacts'],
    ['held, then refused', 760, 'hold', 'contacts'],
    ['refused at once', 760, 'no', 'contacts'],
    ['held, then refused in Contact info', 1280, 'hold', 'info'],
    ['held, then refused in Contact info', 760, 'hold', 'info'],
    ['held, then refused with his form open again and an address typed', 1280, 'hold', 'again'],
    ['refused at once for a long reason', 390, 'no', 'contacts', LONG],
  ];
  let shotForm = true;
  let shotInfo = true;
  const wrong = [];
  for (const [what, width, mode, where, reason = REASON] of CASES) {
    const name = what + ' at ' + width + ' px';
    const why = reason.length > 300 ? reason.slice(0, 300) + '…' : reason;
    const LINE = 'Your phone did not accept your change to Omar Baker: ' + why + ' Edit again';
    const ROW = 'Not saved by your phone: ' + why;
    const INFO = 'Your phone did not accept your change to this contact: ' + why + '. Edit contact shows what you typed.';
    const NOTE = 'Your phone did not accept this change: ' + why;
    const want = where === 'again' ? TYPED.slice(0, 3).concat('omar@new.example') : TYPED;
    await phoneAsAtFirst();
    await world.stage.call('contact_mode', mode === 'no' ? { device, mode, reason } : { device, mode });
    const before = await actsGot();
    await world.withPage(async (page) => {
      await openPage(page, width);
      await omarForm(page);
      await page.locator('#ccompany').fill(TYPED[1]);
      await page.locator('#cphones').fill(TYPED[2]);
      await page.locator('#cform button[type="submit"]').click();
      // Refused at once, the form may be back before a test could see it go.
      await until(() => page.acts.length, 1, name + ': saved');
      assert.deepEqual(page.saves, [{ id: OMAR.id, name: 'Omar Baker', company: 'Baker & Co', phones: [OMAR_NUM, '+15550799'], emails: [] }],
        name);
      await phoneGot(before);
      if (mode === 'hold') {
        await page.locator('#cform').waitFor({ state: 'hidden' });
        await page.locator('#cnote', { hasText: '2 contacts · 1 waiting for your phone' }).waitFor();
        if (where === 'info') {
          // The user goes on to Omar's conversation and his Contact info.
          if (width <= 760) await page.locator('#back4').click();
          await sideRow(page).click();
          await page.locator('#chat #title', { hasText: 'Omar Baker' }).waitFor();
          await page.locator('#chat #title').click();
          await page.locator('#cinfobody h3', { hasText: 'Omar Baker' }).waitFor();
        }
        if (where === 'again') {
          // His form again, as the phone has him still, and an address typed in it.
          await viewRow(page).locator('.main').click();
          await until(() => fields(page), ['Omar Baker', '', OMAR_NUM, ''], name + ': the form opened again');
          await page.locator('#cemails').fill('omar@new.example');
        }
        await world.stage.call('contact_release', { device, mode: 'no', reason });
      }
      if (where === 'info') {
        await until(() => text(page.locator('#cinfobody .refused')), INFO, name + ': Contact info');
        if (width > 760) await until(() => text(page.locator('#cprefused .refused')), LINE, name + ': the side list');
        if (shotInfo) await world.everyWidth(page, 'contact-info-refused');
        shotInfo = false;
        await page.locator('#cinfobody button', { hasText: 'Edit contact' }).click();
      }
      // The form is back with what was typed and why it was not saved, the focus in it.
      await page.locator('#cform').waitFor();
      await until(() => fields(page), want, name + ': the form');
      await until(() => page.locator('#cerr').textContent(), NOTE, name + ': its note');
      await until(() => focused(page), where === 'again' ? 'cemails' : 'cname', name + ': the focus');
      const [scroll, inner] = await page.evaluate(() => [document.documentElement.scrollWidth, window.innerWidth]);
      assert.ok(scroll <= inner, name + ': the page is ' + scroll + ' px wide');
      if (reason !== REASON) await world.shot(page, 'contact-refused-long-reason-' + width);
      // The lists name the contact: a line above them, and his row.
      await until(() => text(page.locator('#clist .refused[data-id]')), LINE, name + ': the contacts view');
      await until(() => text(viewRow(page).locator('.snip')), ROW, name + ": the view's row");
      if (shotForm) await world.everyWidth(page, 'contact-refused-form');
      await esc(page);
      await until(() => text(page.locator('#cprefused .refused')), LINE, name + ': the side list');
      await until(() => text(sideRow(page).locator('.snip')), ROW, name + ": the side list's row");
      if (shotForm) await world.everyWidth(page, 'contact-refused-side');
      shotForm = false;
      // "Edit again" brings the form back as it was left.
      await page.locator('#cprefused button', { hasText: 'Edit again' }).click();
      await page.locator('#cform').waitFor();
      await until(() => fields(page), want, name + ': the form again');
      await until(() => page.locator('#cerr').textContent(), NOTE, name + ': its note again');
      await until(() => focused(page), 'cname', name + ': the focus again');
      // Cancel gives the typing up, and with it what the lists said.
      await page.locator('#ccancel').click();
      await until(() => text(viewRow(page).locator('.snip')), OMAR_NUM, name + ": the view's row after Cancel");
      assert.equal(await page.locator('#cprefused .refused').count(), 0, name + ': the side line after Cancel');
      // Only the refusals this page did not make or has not told of by name stay, unnamed, in the view.
      const others = (await world.api('GET', '/api/contacts')).json.failed.filter((f) => f.id !== page.acts[0]).length;
      await until(() => page.locator('#clist .refused').count(), others, name + ': the lines after Cancel');
      assert.equal(await page.locator('#clist .refused[data-id]').count(), 0, name + ': the named line after Cancel');
    }).catch((e) => wrong.push(name + ': ' + String(e.message).split('\n')[0]));
  }
  // Another page tells of those refusals unnamed (it did not make them), the phone's text cut too.
  await world.withPage(async (page) => {
    await openPage(page, 390);
    await page.locator('#sidecnew').click();
    const said = () => page.locator('#clist .refused').allTextContents();
    await until(async () => (await said()).includes('Your phone did not accept a change: ' + LONG.slice(0, 300) + '…'), true,
      'the long refusal, seen from another page');
    const [scroll, inner] = await page.evaluate(() => [document.documentElement.scrollWidth, window.innerWidth]);
    assert.ok(scroll <= inner, 'another page: ' + scroll + ' px wide');
  }).catch((e) => wrong.push(String(e.message).split('\n')[0]));
  await phoneAsAtFirst();
  assert.deepEqual(wrong, []);
});

test('typing over a change the phone made meanwhile keeps only what the user changed: at Save, after Esc, with the form open', async () => {
  const KEPT = 'Your phone changed this contact since you began: your changes are kept on it as your phone has it now.';
  const OVER_COMPANY = 'Your phone changed this contact since you began: your changes are kept on it as your phone has it ' +
    'now, and Save puts your company over its own.';
  const saved = (c) => Object.assign({ id: OMAR.id, name: 'Omar Baker', company: '', phones: [OMAR_NUM], emails: [] }, c);
  // [what, typed, the phone's card then, how the form meets it (Save asked, Esc and Omar
  // opened again, Omar opened again with the form open), the form then and its note (none
  // when Save asks), what Save sends].
  const CASES = [
    ['Save over a rename, the company typed', { ccompany: 'Baker & Co' }, as({ name: 'Omar B. Baker' }), 'save', null,
      saved({ name: 'Omar B. Baker', company: 'Baker & Co' })],
    ['Save over a rename and an address, the name typed too', { cname: 'Omar Baker Jr', ccompany: 'Baker & Co' },
      as({ name: 'Omar B. Baker', emails: ['omar@baker.example'] }), 'save', null,
      saved({ name: 'Omar Baker Jr', company: 'Baker & Co', emails: ['omar@baker.example'] })],
    ['kept after Esc, an address added meanwhile', { ccompany: 'Typed Co' }, as({ emails: ['omar@baker.example'] }), 'esc',
      [['Omar Baker', 'Typed Co', OMAR_NUM, 'omar@baker.example'], KEPT],
      saved({ company: 'Typed Co', emails: ['omar@baker.example'] })],
    ['kept after Esc, the company changed meanwhile', { ccompany: 'Typed Co' }, as({ company: 'Phone Co' }), 'esc',
      [['Omar Baker', 'Typed Co', OMAR_NUM, ''], OVER_COMPANY], saved({ company: 'Typed Co' })],
    ['the form open, Omar opened again after a rename', { cemails: 'omar@typed.example' }, as({ name: 'Omar B. Baker' }), 'again',
      [['Omar B. Baker', '', OMAR_NUM, 'omar@typed.example'], KEPT], saved({ name: 'Omar B. Baker', emails: ['omar@typed.example'] })],
  ];
  const wrong = [];
  for (const [what, typed, card, how, after, sent] of CASES) {
    await phoneAsAtFirst();
    const before = await actsGot();
    await world.withPage(async (page) => {
      await openPage(page, 1280);
      await omarForm(page);
      for (const [id, value] of Object.entries(typed)) await page.locator('#' + id).fill(value);
      if (how === 'esc') await esc(page);
      await phoneHas(card);
      // The side list shows the phone's card, as the user sees it, before it is opened again.
      await until(() => text(sideRow(page).locator('.name')), card.name, what + ': the side row');
      const line = [card.company, ...card.phones, ...card.emails].filter((s) => s).join(' · ');
      await until(() => text(sideRow(page).locator('.snip')), line, what + ': the side row');
      if (how !== 'save') {
        await sideRow(page).click({ button: 'right' });
        await page.locator('.rowmenu .mi', { hasText: 'Contact info' }).first().click();
        await page.locator('#cform').waitFor();
        // Read once the form shows what is wanted (or has had the time to).
        await until(() => fields(page), after[0], what + ': the form').catch(() => null);
        const got = [await fields(page), await page.locator('#cerr').textContent()];
        if (JSON.stringify(got) !== JSON.stringify(after)) wrong.push(what + ': the form ' + JSON.stringify(got));
        if (how === 'esc' && what.includes('company')) await world.everyWidth(page, 'contact-kept-over-change');
      }
      await page.locator('#cform button[type="submit"]').click();
      if (how === 'save') {
        const asked = page.locator('.backdrop .ask');
        await asked.waitFor();
        const q = (await asked.locator('h2, p').allTextContents()).join('\n');
        const want = 'Your phone changed ' + card.name + ' since you began.\nSave yours over it?';
        if (q !== want) wrong.push(what + ': asked ' + JSON.stringify(q));
        await asked.getByRole('button', { name: 'Save' }).click();
      }
      await page.locator('#cform').waitFor({ state: 'hidden' });
      await until(() => page.saves.length, 1, what + ': saved once');
      await phoneGot(before);
      if (JSON.stringify(page.saves[0]) !== JSON.stringify(sent)) wrong.push(what + ': saved ' + JSON.stringify(page.saves[0]));
      // The phone has taken it before the next case sets its book.
      const { id, ...asSaved } = page.saves[0];
      await until(async () => {
        const c = await daemonCard();
        return c && { name: c.name, company: c.company, phones: c.phones, emails: c.emails };
      }, asSaved, what + ': the phone took it');
    });
  }
  await phoneAsAtFirst();
  assert.deepEqual(wrong, []);
});

test('typing is never lost to the phone: Save over its change declined, its contact deleted, a refusal after a rename', async () => {
  const KEPT = 'Your phone changed this contact since you began: your changes are kept on it as your phone has it now.';
  const DELETED = 'Your phone deleted this contact since you began: Save asks to make it a new one.';
  const GONE = 'Your phone deleted Omar Baker since you began: your changes are kept, and Save asks to make it a new contact. Edit again';
  const RENAMED = as({ name: 'Omar Renamed', emails: ['o@x.example'] });
  // [what, width, how the phone meets the typing (a rename, then Save declined by a key or a
  // press; Omar deleted after Esc; a rename while the save is held, then refused), the form
  // after and its note, the line the side list shows].
  const CASES = [
    ['Save over a rename declined with Cancel', 1280, 'Cancel', [['Omar B. Baker', 'Typed Co', OMAR_NUM, ''], KEPT]],
    ['Save over a rename declined with Esc', 760, 'Escape', [['Omar B. Baker', 'Typed Co', OMAR_NUM, ''], KEPT]],
    ['Save over a rename declined with Enter on Cancel', 390, 'Enter', [['Omar B. Baker', 'Typed Co', OMAR_NUM, ''], KEPT]],
    ['Omar deleted after Esc', 390, 'deleted', [['Omar Baker', 'Typed Co', OMAR_NUM, ''], DELETED], GONE],
    ['Omar deleted after Esc', 1280, 'deleted', [['Omar Baker', 'Typed Co', OMAR_NUM, ''], DELETED], GONE],
    ['renamed while the save is held, then refused', 1280, 'renamed', null,
      'Your phone did not accept your change to Omar Renamed: ' + REASON + ' Edit again'],
  ];
  const wrong = [];
  for (const [what, width, how, after, line] of CASES) {
    const name = what + ' at ' + width + ' px';
    await phoneAsAtFirst();
    if (how === 'renamed') await world.stage.call('contact_mode', { device, mode: 'hold' });
    const before = await actsGot();
    await world.withPage(async (page) => {
      await openPage(page, width);
      await omarForm(page);
      await page.locator('#ccompany').fill('Typed Co');
      if (how === 'deleted') {
        await esc(page);
        await world.stage.call('contacts', { device, contacts: [LENA] });
        await until(() => text(page.locator('#cprefused')), line, name + ': the side list');
        await page.locator('#cprefused button', { hasText: 'Edit again' }).click();
        await page.locator('#cform').waitFor();
      } else if (how === 'renamed') {
        await page.locator('#cform button[type="submit"]').click();
        await page.locator('#cform').waitFor({ state: 'hidden' });
        await phoneGot(before);
        await phoneHas(RENAMED);
        await world.stage.call('contact_release', { device, mode: 'no', reason: REASON });
        await page.locator('#cform').waitFor();
        await until(() => text(page.locator('#cprefused')), line, name + ': the side list');
        await until(() => text(page.locator('#clist .refused[data-id]')), line, name + ': the contacts view');
        return;
      } else {
        await phoneHas(as({ name: 'Omar B. Baker' }));
        await page.locator('#cform button[type="submit"]').click();
        const asked = page.locator('.backdrop .ask');
        await asked.waitFor();
        if (how === 'Cancel') await asked.getByRole('button', { name: 'Cancel' }).click();
        else await page.keyboard.press(how);
        await asked.waitFor({ state: 'hidden' });
        await until(() => focused(page), 'BUTTON', name + ': the focus back on Save');
      }
      await until(async () => [await fields(page), await page.locator('#cerr').textContent()], after, name + ': the form');
      if (page.saves.length) wrong.push(name + ': saved ' + JSON.stringify(page.saves));
    }).catch((e) => wrong.push(name + ': ' + String(e.message).split('\n')[0]));
  }
  await phoneAsAtFirst();
  assert.deepEqual(wrong, []);
});
