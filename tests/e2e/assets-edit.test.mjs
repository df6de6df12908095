// End-to-end, browser mode: the editor opened on a record of the record screen. A record is updated
// and the pane, the list and the engine agree; a draft is saved with a schedule (the list's badge, the
// pane's banner and preview, the live record untouched), published from the editor, and another one
// discarded; a bank account becomes a login through the type dialog, carrying over what its preview
// listed. Records are made through the engine. Screenshots go to artifacts/assets/edit/.
import { after, before, beforeEach, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { catalogue, navigateInApp, openProgram, text } from './server.mjs';
import { settled, until, untilClock } from './waits.mjs';

describe('editing a record from the record screen', () => {
  let program;
  let page;
  let en;
  const ids = {};
  const shot = (name) => page.screenshot({ path: path.join(program.shots, `${name}.png`) });
  const editor = () => page.getByTestId('item-editor-dialog');
  const field = (scope, type) => scope.getByTestId(`obx-item-field-${type}`).locator('input, textarea').first();
  const pane = () => page.getByTestId('asset-detail-pane');
  const row = (id) => page.locator(`[data-testid="asset-row"][data-item-id="${id}"]`);
  const toast = (key) => page.getByTestId('obx-ephemeral-toast-message').getByText(text(en, key), { exact: true }).first();


  // Stored state of a record: its row, its decrypted payload and its live draft.
  async function stored(id) {
    const item = await program.invoke('assets.getAssetItem', { id });
    const opened = await program.invoke('assets.decryptAssetPayloadWithExtras', { id });
    const draft = await program.invoke('drafts.getItemDraft', { itemId: id });
    return { item, payload: opened.payload, draft };
  }

  // Selects the record by its row (the list shows every record of the vault).
  async function select(id) {
    await row(id).click();
    await page.locator(`[data-testid="asset-detail-slot"][data-item-id="${id}"]`).waitFor();
    await pane().getByTestId('asset-detail-title').waitFor({ timeout: 30_000 });
  }

  async function openEditor(id) {
    await select(id);
    await page.getByTestId('asset-detail-edit').click();
    await editor().waitFor();
    await editor().getByTestId('obx-item-title').waitFor();
  }

  // A typed value must stay: nothing the form loads afterwards may take it back (once every engine
  // command the page has running is answered and drawn, it still shows what was typed).
  async function fillKept(input, value) {
    await input.fill(value);
    await settled(page);
    assert.equal(await input.inputValue(), value, 'the field did not keep what was typed');
  }

  const closed = () => editor().waitFor({ state: 'detached' });

  // The pane refreshes after the engine's event: its field shows the value once the refresh ran.
  const paneShows = (type, value) =>
    until(async () => (await field(pane(), type).inputValue()) === value, `${type} "${value}" in the pane`);

  // A login's draft saved through the engine, once the list shows its badge.
  async function saveLoginDraft(id, title, payload, scheduledPublishAt = null) {
    await program.invoke('drafts.saveAssetItemDraft', { itemId: id, category: 'credential', title, payload, extraFieldTypes: [], scheduledPublishAt });
    await row(id).getByTestId('asset-row-draft-badge').waitFor();
  }

  // The date input's text of a day counted from today, in the page's time zone.
  const dayFromToday = (days) =>
    page.evaluate((offset) => {
      const d = new Date();
      d.setDate(d.getDate() + offset);
      const pad = (n) => String(n).padStart(2, '0');
      return `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}`;
    }, days);

  before(async () => {
    en = await catalogue('en');
    program = await openProgram(path.join('assets', 'edit'), { grantEngineCommands: ['templates.enableOfficialPack'], holdableEvents: true });
    page = program.page;
    await page.locator('[data-obx-vault-shell]').waitFor({ timeout: 30_000 });
    await program.invoke('templates.enableOfficialPack', { packId: 'obx-template-bank' });
    const create = async (category, title, payload, extraFieldTypes = []) =>
      (await program.invoke('assets.createAssetItem', { category, title, payload, extraFieldTypes })).id;
    ids.router = await create('credential', 'Router login', { username: 'admin', password: 'pw-router-1', url: 'https://router.test', notes: '' });
    ids.mail = await create('credential', 'Mail login', { username: 'ann', password: 'pw-mail-1', url: 'https://mail.test', notes: '' });
    ids.shed = await create('credential', 'Shed lock', { username: 'gardener', password: 'pw-shed-1', url: '', notes: 'by the door' });
    ids.gate = await create('credential', 'Gate code', { username: 'keyholder', password: 'pw-gate-1', url: '', notes: '' });
    // The phone number is an extra field no login has: it goes to the notes.
    ids.bank = await create(
      'bank',
      'Savings account',
      {
        bankName: 'Utopia Bank',
        accountNumber: '12345678',
        iban: 'GB82WEST12345698765432',
        swiftBic: 'DEUTDEFF',
        notes: 'joint account',
        phoneNumber: '+44 20 7946 0000',
      },
      ['phoneNumber'],
    );
    ids.oldBank = await create('bank', 'Closed account', { bankName: 'Old Bank', accountNumber: '99887766' });
    await program.invoke('assets.archiveAssetItem', { id: ids.oldBank });
    // Switches are read afresh by a settings page; then the record screen.
    await navigateInApp(page, '/settings/general/display');
    await page.getByTestId('obx-nav-assets').click();
    await page.waitForURL('**/assets');
    await row(ids.bank).waitFor({ timeout: 30_000 });
  });

  // Each step reads only the toasts it raised.
  beforeEach(async () => {
    const dismiss = page.getByTestId('obx-ephemeral-toast').getByRole('button', { name: text(en, 'ephemeral.dismiss') });
    // A toast may time out between the count and the click.
    while ((await dismiss.count()) > 0) await dismiss.first().click({ timeout: 1000 }).catch(() => undefined);
  });

  after(async () => {
    assert.deepEqual(program?.pageErrors ?? [], []);
    await program?.close();
  });

  it('updates a record: the pane, the list and the engine hold the new values', async () => {
    await openEditor(ids.router);
    assert.equal(await editor().getByTestId('obx-item-title').inputValue(), 'Router login');
    assert.equal(await field(editor(), 'username').inputValue(), 'admin');
    await fillKept(editor().getByTestId('obx-item-title'), 'Home router');
    await fillKept(field(editor(), 'username'), 'root');
    await shot('01-edit-form');
    await editor().getByTestId('item-editor-save').click();
    await closed();

    const { item, payload, draft } = await stored(ids.router);
    assert.equal(item.title, 'Home router');
    assert.equal(payload.username, 'root');
    assert.equal(payload.password, 'pw-router-1');
    assert.equal(draft, null);
    await until(async () => (await row(ids.router).getByTestId('asset-row-title').innerText()) === 'Home router', 'the new title in the list');
    // The row's preview line is the login's user name.
    await until(async () => (await row(ids.router).innerText()).split('\n').map((line) => line.trim()).includes('root'), 'the new user name in the list');
    await until(async () => (await pane().getByTestId('asset-detail-title').innerText()) === 'Home router', 'the new title in the pane');
    await paneShows('username', 'root');
    await shot('02-updated');
  });

  it('saves a draft scheduled for tomorrow: badge, banner and preview; the live record is unchanged', async () => {
    await openEditor(ids.mail);
    await fillKept(editor().getByTestId('obx-item-title'), 'Mail login (new)');
    await fillKept(field(editor(), 'username'), 'ann.new');
    const date = await dayFromToday(1);
    // 09:30 of that day in the page's time zone.
    const at = await page.evaluate((day) => {
      const [year, month, dayOfMonth] = day.split('-').map(Number);
      return new Date(year, month - 1, dayOfMonth, 9, 30, 0, 0).getTime();
    }, date);
    await editor().getByTestId('item-editor-schedule-date').fill(date);
    await editor().getByTestId('item-editor-schedule-time').fill('09:30');
    await shot('03-draft-scheduled-form');
    await editor().getByTestId('item-editor-save-draft').click();
    await closed();

    const { item, payload, draft } = await stored(ids.mail);
    assert.equal(item.title, 'Mail login');
    assert.equal(payload.username, 'ann');
    assert.ok(draft, 'a draft is stored');
    assert.equal(draft.title, 'Mail login (new)');
    assert.equal(draft.scheduledPublishAt, at);
    const opened = await program.invoke('drafts.decryptAssetItemDraft', { itemId: ids.mail });
    assert.equal(opened.payload.username, 'ann.new');

    const badge = row(ids.mail).getByTestId('asset-row-draft-badge');
    await badge.waitFor();
    assert.equal(await badge.innerText(), text(en, 'assets.draft.badgeScheduled'));
    assert.equal(await row(ids.mail).getByTestId('asset-row-title').innerText(), 'Mail login');
    const banner = pane().getByTestId('item-draft-banner');
    await banner.waitFor();
    assert.match(await banner.innerText(), new RegExp(`^${text(en, 'assets.draft.bannerScheduled').replace('{label}', '')}`));
    // The pane shows the live record until the preview is asked for.
    assert.equal(await field(pane(), 'username').inputValue(), 'ann');
    await banner.getByTestId('draft-preview').click();
    await pane().getByTestId('draft-preview-label').waitFor();
    await paneShows('username', 'ann.new');
    await shot('04-draft-preview');
    await banner.getByTestId('draft-preview').click();
    await pane().getByTestId('draft-preview-label').waitFor({ state: 'detached' });
    assert.equal(await field(pane(), 'username').inputValue(), 'ann');
  });

  it('publishes the draft from the editor: the draft becomes the record', async () => {
    await openEditor(ids.mail);
    // The editor opens on the draft, with its schedule.
    await until(async () => (await editor().getByTestId('obx-item-title').inputValue()) === 'Mail login (new)', 'the draft in the form');
    assert.equal(await field(editor(), 'username').inputValue(), 'ann.new');
    assert.equal(await editor().getByTestId('item-editor-schedule-time').inputValue(), '09:30');
    await shot('05-editor-on-draft');
    await editor().getByTestId('item-editor-publish-draft').click();
    await closed();
    await toast('assets.draft.publishedToast').waitFor();

    const { item, payload, draft } = await stored(ids.mail);
    assert.equal(item.title, 'Mail login (new)');
    assert.equal(payload.username, 'ann.new');
    assert.equal(payload.password, 'pw-mail-1');
    assert.equal(draft, null);
    await row(ids.mail).getByTestId('asset-row-draft-badge').waitFor({ state: 'detached' });
    await until(async () => (await row(ids.mail).getByTestId('asset-row-title').innerText()) === 'Mail login (new)', 'the published title in the list');
    await pane().getByTestId('item-draft-banner').waitFor({ state: 'detached' });
    await until(async () => (await pane().getByTestId('asset-detail-title').innerText()) === 'Mail login (new)', 'the published title in the pane');
    await paneShows('username', 'ann.new');
    await shot('06-published');
  });

  it('discards a draft: the record keeps its published values and the badge goes', async () => {
    await openEditor(ids.shed);
    await fillKept(field(editor(), 'username'), 'keeper');
    await editor().getByTestId('item-editor-save-draft').click();
    await closed();
    const badge = row(ids.shed).getByTestId('asset-row-draft-badge');
    await badge.waitFor();
    assert.equal(await badge.innerText(), text(en, 'assets.draft.badge'));
    assert.match(await pane().getByTestId('item-draft-banner').innerText(), new RegExp(text(en, 'assets.draft.bannerPending')));

    await page.getByTestId('asset-detail-edit').click();
    await editor().waitFor();
    await until(async () => (await field(editor(), 'username').inputValue()) === 'keeper', 'the draft in the form');
    await editor().getByTestId('item-editor-discard-draft').click();
    await toast('assets.draft.discardedToast').waitFor();
    // The editor stays open on what it showed; the draft buttons are gone.
    await editor().getByTestId('item-editor-discard-draft').waitFor({ state: 'detached' });
    assert.equal(await field(editor(), 'username').inputValue(), 'keeper');
    await shot('07-draft-discarded');
    await editor().getByTestId('item-editor-cancel').click();
    await closed();

    const { item, payload, draft } = await stored(ids.shed);
    assert.equal(item.title, 'Shed lock');
    assert.equal(payload.username, 'gardener');
    assert.equal(draft, null);
    await badge.waitFor({ state: 'detached' });
    await pane().getByTestId('item-draft-banner').waitFor({ state: 'detached' });
    await paneShows('username', 'gardener');
  });

  it('publishes a draft that fell due before the editor opens it from the row menu', async () => {
    await select(ids.mail);
    const dueAt = Date.now() + 1500;
    await saveLoginDraft(ids.router, 'Home router', { username: 'root.due', password: 'pw-router-1', url: 'https://router.test', notes: '' }, dueAt);
    assert.equal((await stored(ids.router)).payload.username, 'root');
    await untilClock(page, dueAt + 300);
    // The event of the publish the editor makes as it opens reaches the page only after the publish
    // has answered, as on a loaded machine: it is the editor's own and must not close it.
    program.events.hold();
    await row(ids.router).getByTestId('asset-row-menu').click();
    await page.getByTestId('asset-row-action-edit').click();
    await editor().waitFor();
    await toast('assets.draft.publishedToast').waitFor();
    assert.ok(program.events.release() > 0, 'no engine event was held back');
    await settled(page);
    assert.ok(await editor().isVisible(), 'the editor closed on the event of its own publish');
    await until(async () => (await field(editor(), 'username').inputValue()) === 'root.due', 'the published draft in the form');
    assert.equal(await editor().getByTestId('item-editor-publish-draft').count(), 0);
    assert.equal(await editor().getByTestId('item-editor-schedule-date').inputValue(), '');
    const { payload, draft } = await stored(ids.router);
    assert.equal(payload.username, 'root.due');
    assert.equal(draft, null);
    await editor().getByTestId('item-editor-cancel').click();
    await closed();
    await row(ids.router).getByTestId('asset-row-draft-badge').waitFor({ state: 'detached' });
  });

  it('publishes at once a draft whose schedule has passed', async () => {
    await openEditor(ids.gate);
    await fillKept(field(editor(), 'username'), 'porter');
    await editor().getByTestId('item-editor-schedule-date').fill(await dayFromToday(-1));
    await editor().getByTestId('item-editor-save-draft').click();
    await closed();
    await toast('assets.draft.publishedToast').waitFor();
    const { payload, draft } = await stored(ids.gate);
    assert.equal(payload.username, 'porter');
    assert.equal(draft, null);
    assert.equal(await row(ids.gate).getByTestId('asset-row-draft-badge').count(), 0);
    await paneShows('username', 'porter');
  });

  it('saves the live record over a draft, says the draft is still there, and discards it from the pane', async () => {
    await openEditor(ids.gate);
    await fillKept(field(editor(), 'username'), 'porter.draft');
    // The engine's "draft saved" event reaches the page only once the editor has been opened again
    // on that draft and typed in: it must not put the draft back over the typing.
    program.events.hold();
    await editor().getByTestId('item-editor-save-draft').click();
    await closed();

    await page.getByTestId('asset-detail-edit').click();
    await editor().waitFor();
    await until(async () => (await field(editor(), 'username').inputValue()) === 'porter.draft', 'the draft in the form');
    await field(editor(), 'username').fill('porter.live');
    assert.ok(program.events.release() > 0, 'no engine event was held back');
    await row(ids.gate).getByTestId('asset-row-draft-badge').waitFor();
    // Whatever the editor loads on that event has arrived and is drawn.
    await settled(page);
    assert.equal(await field(editor(), 'username').inputValue(), 'porter.live', 'the late event put the draft back');
    await editor().getByTestId('item-editor-save').click();
    await closed();
    await toast('assets.draft.stillExistsAfterLiveSave').waitFor();
    let now = await stored(ids.gate);
    assert.equal(now.payload.username, 'porter.live');
    assert.ok(now.draft, 'the draft stays');
    assert.equal((await program.invoke('drafts.decryptAssetItemDraft', { itemId: ids.gate })).payload.username, 'porter.draft');
    assert.equal(await row(ids.gate).getByTestId('asset-row-draft-badge').count(), 1);

    const banner = pane().getByTestId('item-draft-banner');
    await banner.getByTestId('draft-discard').click();
    await toast('assets.draft.discardedToast').waitFor();
    await banner.waitFor({ state: 'detached' });
    await row(ids.gate).getByTestId('asset-row-draft-badge').waitFor({ state: 'detached' });
    now = await stored(ids.gate);
    assert.equal(now.draft, null);
    assert.equal(now.payload.username, 'porter.live');
    await paneShows('username', 'porter.live');
  });

  it('changes the type of a record with a draft after discarding the draft it asks about', async () => {
    await saveLoginDraft(ids.gate, 'Gate code', { username: 'later', password: 'pw-gate-1', url: '', notes: '' });
    await openEditor(ids.gate);
    await until(async () => (await field(editor(), 'username').inputValue()) === 'later', 'the draft in the form');
    await editor().getByTestId('item-editor-change-type').click();
    const dialog = page.getByTestId('category-migration-dialog');
    await dialog.waitFor();
    await dialog.locator('[data-testid="category-option"][data-category="note"]').click();
    const ask = page.getByTestId('obx-proceed-dialog');
    await ask.waitFor();
    assert.equal(await ask.locator('h2').innerText(), text(en, 'assets.categoryMigration.discardDraftTitle'));
    await shot('10-type-change-discards-draft');
    await ask.getByTestId('obx-proceed-confirm').click();
    await dialog.getByTestId('category-migration-from-to').waitFor();
    assert.equal(await dialog.getByTestId('category-migration-from-to').innerText(), 'Credential → Secure Note');
    assert.equal((await stored(ids.gate)).draft, null);
    await dialog.getByTestId('category-migration-confirm').click();
    await dialog.waitFor({ state: 'detached' });
    await toast('assets.categoryMigration.successToast').waitFor();
    const { item, payload } = await stored(ids.gate);
    assert.equal(item.category, 'note');
    assert.match(payload.body, /porter\.live/);
    // The editor shows the note as stored, with no draft left to publish.
    await until(async () => (await field(editor(), 'body').inputValue()) === payload.body, 'the note in the form');
    assert.equal(await editor().getByTestId('item-editor-publish-draft').count(), 0);
    await editor().getByTestId('item-editor-cancel').click();
    await closed();
    await row(ids.gate).getByTestId('asset-row-draft-badge').waitFor({ state: 'detached' });
    await until(async () => (await pane().getByTestId('asset-detail-category').innerText()) === 'Secure Note', 'the new type in the pane');
  });

  it('changes a bank account into a login, carrying over the fields its preview listed', async () => {
    await openEditor(ids.bank);
    await editor().getByTestId('item-editor-change-type').click();
    const dialog = page.getByTestId('category-migration-dialog');
    await dialog.waitFor();
    assert.equal(await dialog.locator('h2').innerText(), 'Choose new type');
    // The current type is not offered.
    assert.equal(await dialog.locator('[data-testid="category-option"][data-category="bank"]').count(), 0);
    await dialog.locator('[data-testid="category-option"][data-category="credential"]').click();
    await dialog.getByTestId('category-migration-from-to').waitFor();
    assert.equal(await dialog.locator('h2').innerText(), 'Review migration');
    assert.equal(
      await dialog.getByTestId('category-migration-from-to').innerText(),
      text(en, 'assets.categoryMigration.fromTo').replace('{from}', 'Bank Account').replace('{to}', 'Credential'),
    );
    // Labels are the field types' plain names; the bank's values go into the login's notes.
    const mapped = await dialog.getByTestId('category-migration-mapped').allInnerTexts();
    assert.deepEqual(
      mapped.map((entry) => entry.split('\n').map((part) => part.trim())),
      [
        ['bank Name → notes', 'Utopia Bank'],
        ['account Number → notes', '12345678'],
        ['iban → notes', 'GB82WEST12345698765432'],
        ['swift Bic → notes', 'DEUTDEFF'],
      ],
    );
    assert.equal(
      await dialog.getByTestId('category-migration-unmapped').innerText(),
      'Unmapped fields (copied to notes): phone Number',
    );
    assert.equal(
      await dialog.getByTestId('category-migration-empty-required').innerText(),
      'You will need to fill in: username, password',
    );
    await shot('08-type-preview');
    await dialog.getByTestId('category-migration-confirm').click();
    await dialog.waitFor({ state: 'detached' });
    await toast('assets.categoryMigration.successToast').waitFor();

    // The editor stays open on the login's fields.
    await field(editor(), 'username').waitFor();
    const notes = await field(editor(), 'notes').inputValue();
    const { item, payload } = await stored(ids.bank);
    assert.equal(item.category, 'credential');
    assert.equal(payload.notes, notes);
    assert.equal(
      payload.notes,
      [
        'bank Name: Utopia Bank',
        'account Number: 12345678',
        'iban: GB82WEST12345698765432',
        'swift Bic: DEUTDEFF',
        'joint account',
        '',
        '--- Migration notes ---',
        'phone Number: +44 20 7946 0000',
      ].join('\n'),
    );
    assert.equal(payload.username ?? '', '');
    await shot('09-type-changed');

    // The editor now edits a login: its type dialog starts from the new type.
    await editor().getByTestId('item-editor-change-type').click();
    await dialog.waitFor();
    assert.match(await dialog.innerText(), new RegExp(text(en, 'assets.modal.typeLabel').replace('{type}', 'Credential')));
    await dialog.locator('[data-testid="category-option"][data-category="bank"]').waitFor();
    assert.equal(await dialog.locator('[data-testid="category-option"][data-category="credential"]').count(), 0);
    await dialog.getByTestId('category-migration-close').click();
    await dialog.waitFor({ state: 'detached' });
    // And saves the login's fields.
    await fillKept(field(editor(), 'username'), 'saver');
    await editor().getByTestId('item-editor-save').click();
    await closed();
    const saved = await stored(ids.bank);
    assert.equal(saved.item.category, 'credential');
    assert.equal(saved.payload.username, 'saver');
    assert.equal(saved.payload.notes, payload.notes);
    await until(async () => (await pane().getByTestId('asset-detail-category').innerText()) === 'Credential', 'the new type in the pane');
    await until(async () => /Credential/.test(await row(ids.bank).innerText()), 'the new type in the list');
  });

  it('refuses to edit a record archived elsewhere with "Asset not found."', async () => {
    await select(ids.mail);
    await program.invoke('assets.archiveAssetItem', { id: ids.mail });
    await page.getByTestId('asset-detail-edit').click();
    const error = page.getByTestId('asset-detail-error');
    await error.waitFor();
    assert.equal(await error.innerText(), 'Asset not found.');
    assert.equal(await editor().count(), 0);
    await program.invoke('assets.unarchiveAssetItem', { id: ids.mail });
  });

  it('changes the type of an archived record from its context menu', async () => {
    await page.getByTestId('asset-lifecycle-archived').click();
    await row(ids.oldBank).waitFor();
    await row(ids.oldBank).click({ button: 'right' });
    await page.getByTestId('asset-row-action-changeType').click();
    const dialog = page.getByTestId('category-migration-dialog');
    await dialog.waitFor();
    await dialog.locator('[data-testid="category-option"][data-category="credential"]').click();
    await dialog.getByTestId('category-migration-from-to').waitFor();
    assert.deepEqual(
      (await dialog.getByTestId('category-migration-mapped').allInnerTexts()).map((entry) => entry.split('\n')[0].trim()),
      ['bank Name → notes', 'account Number → notes'],
    );
    await dialog.getByTestId('category-migration-confirm').click();
    await dialog.waitFor({ state: 'detached' });
    await toast('assets.categoryMigration.successToast').waitFor();
    const { item, payload } = await stored(ids.oldBank);
    assert.equal(item.category, 'credential');
    assert.ok(item.archivedAt, 'still archived');
    assert.equal(payload.notes, 'bank Name: Old Bank\naccount Number: 99887766');
    await until(async () => /Credential/.test(await row(ids.oldBank).innerText()), 'the new type in the archived list');
    await page.getByTestId('asset-lifecycle-active').click();
    await row(ids.router).waitFor();
  });

  it('edits a record on a phone-sized window through the pane\'s Actions menu', async () => {
    await page.setViewportSize({ width: 375, height: 740 });
    try {
      await row(ids.router).click();
      await pane().getByTestId('asset-detail-title').waitFor();
      await page.getByTestId('asset-detail-actions-menu').click();
      await page.getByTestId('asset-detail-action-edit').click();
      await editor().waitFor();
      await fillKept(field(editor(), 'url'), 'https://router.home.test');
      await shot('11-phone-editor');
      await editor().getByTestId('item-editor-save').click();
      await closed();
      assert.equal((await stored(ids.router)).payload.url, 'https://router.home.test');
      await paneShows('url', 'https://router.home.test');
      await page.getByTestId('asset-detail-back').click();
      await row(ids.router).waitFor();
    } finally {
      await page.setViewportSize({ width: 1280, height: 800 });
    }
  });
});
