'use strict';
// A contact form's kept typing belongs to the phone it was typed for, an untouched form is
// not kept, and Save gives way to a change or a deletion the phone made meanwhile. A real
// daemon, the live stand-in phone (a second one linked here), Chromium.

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { keyUrl, until, resizeTo } = require('./harness');
const {
  ANN, BOB, PIN, TYPED, OLA, LAYERS, startWorld, focusAt, middle, title, annMsg, bobRow, openAnn, menuPath, openViewer, shots,
} = require('./layers_common');

let world;
let device;

before(async () => { ({ world, device } = await startWorld('layers_contacts')); });
after(async () => { if (world) await world.close(); });

// A second phone is linked here, last, with a contact of its own.
test("a contact form's kept typing belongs to its phone; an untouched form is not kept; a kept edit moves onto the phone's change", async () => {
  const { device: bob } = await world.stage.call('seed', { name: "Bob's phone", stay: true });
  await world.stage.call('contacts', { device: bob, contacts: [
    { id: 'p1', name: 'Pia Berg', company: '', phones: ['+15550899'], emails: [], starred: false, rows: 2 },
  ] });
  const fields = (page) => Promise.all(['#cname', '#ccompany', '#cphones', '#cemails'].map((s) => page.locator(s).inputValue()));
  const choose = async (page, name) => {
    for (let i = 0; i < 3 && !(await page.locator('#empty').isVisible()); i++) await page.keyboard.press('Escape');
    await page.locator('#empty').waitFor();
    const chip = page.locator('#checks [data-key="phone"]').getByRole('button', { name });
    await chip.click();
    await until(() => chip.getAttribute('aria-pressed'), 'true');
  };
  const plus = async (page) => {
    await page.locator('#modebar [data-mode="contacts"]').click();
    await page.locator('#sidecnew').click();
    await page.locator('#cform').waitFor();
  };
  const ola = async (page) => {
    await page.locator('#modebar [data-mode="contacts"]').click();
    await page.locator('#sidecontacts .crow', { hasText: 'Ola Nordin' }).click();
    await until(() => page.locator('#cname').inputValue(), 'Ola Nordin');
  };
  const esc = async (page) => {
    for (let i = 0; i < 3 && !(await page.locator('#empty').isVisible()); i++) await page.keyboard.press('Escape');
    await page.locator('#empty').waitFor();
  };
  // [what, what is done on Ann's phone, what is done then, how the form opens again, what it holds].
  const CASES = [
    ['a new contact typed on one phone, "+" on the other', async (page) => {
      await plus(page);
      await page.locator('#cname').fill('Rosa Marquez');
    }, (page) => choose(page, "Bob's phone"), plus, ['', '', '', '']],
    ['the same, back on the phone it was typed for', async () => {}, (page) => choose(page, "Ann's phone"), plus,
      ['Rosa Marquez', '', '', '']],
    ['"Add as contact" left untouched, then "+"', async (page) => {
      await page.locator('#ccancel').click();
      await page.locator('#modebar [data-mode="messages"]').click();
      await menuPath(page, bobRow(page), ['Contact info']);
      await page.locator('#cinfobody button', { hasText: 'Add as contact' }).click();
      await until(() => page.locator('#cphones').inputValue(), BOB);
    }, async () => {}, plus, ['', '', '', '']],
    ["a contact's kept edit, changed on the phone meanwhile", async (page) => {
      await ola(page);
      await page.locator('#ccompany').fill('Nordin Sails');
    }, async (page) => {
      await world.stage.call('contacts', { device, contacts: [Object.assign({}, OLA, { emails: ['ola@nordin.example'] })] });
      await page.locator('#modebar [data-mode="contacts"]').click();
      await page.locator('#sidecontacts .crow', { hasText: 'ola@nordin.example' }).waitFor();
    }, ola, ['Ola Nordin', 'Nordin Sails', '', 'ola@nordin.example']],
  ];
  await world.withPage(async (page) => {
    await page.goto(keyUrl(world));
    await page.locator('#checks [data-key="phone"]').getByRole('button', { name: "Bob's phone" }).waitFor();
    await choose(page, "Ann's phone");
    const bad = [];
    for (const [what, typed, between, reopen, want] of CASES) {
      await typed(page);
      await esc(page);
      await between(page);
      await reopen(page);
      const got = await fields(page);
      if (JSON.stringify(got) !== JSON.stringify(want)) bad.push(what + ': ' + JSON.stringify(got));
      if (what.startsWith('a contact')) await shots(page, 'contact-changed-meanwhile');
    }
    assert.deepEqual(bad, []);

    // Saved while the phone changed or deleted the contact under the open form, the lists
    // showing it or filtered so that they do not: asked first, Cancel the default. "Cancel"
    // saves nothing and keeps the typing, on the contact as the phone has it now (or as it
    // was, when the phone deleted it); "Save" of a deleted contact saves it as a new one.
    const saves = [];
    page.on('request', (r) => { if (new URL(r.url()).pathname === '/api/contacts/save') saves.push(JSON.parse(r.postData())); });
    const filter = async (text) => {
      for (const box of ['#sidecsearch', '#csearch']) if (await page.locator(box).isVisible()) await page.locator(box).fill(text);
    };
    const MAJ = { id: 'k2', name: 'Maj Lund', company: '', phones: ['+15550877'], emails: [], starred: false, rows: 2 };
    const asPhone = (emails) => Object.assign({}, OLA, { emails: [emails] });
    // [what, the lists' filter, the phone's contacts then, the question, the answer, the form after
    // (null: closed), what was saved].
    const SAVES = [
      ['changed, shown in the lists', '', [asPhone('ola@third.example')], 'Your phone changed Ola Nordin since you began.\nSave yours over it?',
        'Cancel', ['Ola Nordin', 'Nordin Sails', '', 'ola@third.example'], []],
      ['changed, filtered out of the lists', 'Maj', [asPhone('ola@fourth.example'), MAJ], 'Your phone changed Ola Nordin since you began.\nSave yours over it?',
        'Cancel', ['Ola Nordin', 'Nordin Sails', '', 'ola@fourth.example'], []],
      ['deleted', '', [MAJ], 'Your phone deleted Ola Nordin since you began.\nSave it as a new contact?',
        'Cancel', ['Ola Nordin', 'Nordin Sails', '', 'ola@fourth.example'], []],
      ['deleted, saved as a new one', '', [MAJ], 'Your phone deleted Ola Nordin since you began.\nSave it as a new contact?',
        'Save', null, [{ id: '', name: 'Ola Nordin', company: 'Nordin Sails', phones: [], emails: ['ola@fourth.example'] }]],
    ];
    const daemonHas = async () => (await world.api('GET', '/api/contacts')).json.contacts.map((c) => c.id + ' ' + c.emails.join(',')).sort();
    const wrong = [];
    for (const [what, typed, contacts, question, answer, after, saved] of SAVES) {
      saves.length = 0;
      await page.locator('#ccompany').fill('Nordin Sails');
      await filter(typed);
      await world.stage.call('contacts', { device, contacts });
      await until(daemonHas, contacts.map((c) => c.id + ' ' + c.emails.join(',')).sort(), what + ': the phone\'s contacts in the daemon');
      // Shown in the lists: as the phone has it now.
      const ola = contacts.find((c) => c.id === OLA.id);
      const row = page.locator('#sidecontacts .crow', { hasText: ola ? ola.emails[0] : OLA.name });
      if (!typed) await row.waitFor({ state: ola ? 'visible' : 'detached' });
      await page.locator('#cform button[type="submit"]').click();
      const asked = page.locator('.backdrop .ask', { hasText: question.split('\n')[0] });
      await until(async () => (await asked.count()) > 0 || saves.length > 0, true, what + ': asked or saved');
      if (!(await asked.count())) {
        wrong.push(what + ': saved unasked ' + JSON.stringify(saves));
        break;
      }
      const text = (await asked.locator('h2, p').allTextContents()).join('\n');
      if (text !== question) wrong.push(what + ': asked ' + JSON.stringify(text));
      const first = await page.evaluate(() => document.activeElement.textContent);
      if (first !== 'Cancel') wrong.push(what + ': ' + first + ' is the default');
      if (what === 'changed, filtered out of the lists' || what === 'deleted') await shots(page, 'contact-save-' + what.replace(/\W+/g, '-'));
      await asked.getByRole('button', { name: answer }).click();
      if (after) await until(() => fields(page), after, what + ': the form');
      else await page.locator('#cform').waitFor({ state: 'hidden' });
      await until(() => saves.slice(), saved, what + ': saved');
      await filter('');
    }
    await world.stage.call('contacts', { device, contacts: [OLA] });
    assert.deepEqual(wrong, []);
  }, { viewport: { width: 1280, height: 760 } });
});
