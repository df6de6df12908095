// End-to-end, browser mode: the item editor on a fresh data folder with the official packs enabled.
// Each step adds a record from the assets page's Add action and reads back what the engine stored.
// Screenshots go to artifacts/editor/.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import path from 'node:path';
import { catalogue, openProgram, text, navigateInApp } from './server.mjs';
import { frames, until } from './waits.mjs';

const PACKS = ['obx-template-payment-card', 'obx-template-bank', 'obx-template-server', 'obx-template-crypto', 'obx-template-totp', 'obx-template-document'];
const FEATURES = ['tags', 'tagSuggestions', 'expiryReminders', 'duplicateWarnings'];
const PHRASE = [...Array(23).fill('abandon'), 'art'].join(' ');

describe('item editor', () => {
  let program;
  let page;
  let en;
  const shot = (name) => page.screenshot({ path: path.join(program.shots, `${name}.png`) });
  const editor = () => page.getByTestId('item-editor-dialog');
  const field = (type) => editor().getByTestId(`obx-item-field-${type}`);

  before(async () => {
    en = await catalogue('en');
    program = await openProgram('editor', {
      grantEngineCommands: ['templates.enableOfficialPack', 'features.setFeatureEnabled', 'assets.decryptAssetPayload', 'tags.listEntityTags'],
    });
    page = program.page;
    await page.locator('[data-obx-vault-shell]').waitFor({ timeout: 30_000 });
    for (const packId of PACKS) await program.invoke('templates.enableOfficialPack', { packId });
    for (const featureId of FEATURES) await program.invoke('features.setFeatureEnabled', { featureId, enabled: true });
    // The page reads the switches when a vault is unlocked: lock and open it again.
    await page.getByTestId('obx-dashboard-lock').click();
    await page.getByTestId('obx-entry-open-default').click({ timeout: 30_000 });
    await page.locator('[data-obx-vault-shell]').waitFor({ timeout: 30_000 });
    // The entry screen moves on to the dashboard once the vault is open: a link followed before that
    // would be overtaken by it.
    await page.waitForURL('**/dashboard', { timeout: 30_000 });
    // A settings page reads the switches afresh before it shows: the page then knows the ones just set.
    await navigateInApp(page, '/settings/general/display');
    await page.getByTestId('obx-nav-assets').click();
    await page.waitForURL('**/assets');
  });

  after(async () => {
    assert.deepEqual(program?.pageErrors ?? [], []);
    await program?.close();
  });

  async function stored(title) {
    const rows = await program.invoke('assets.listAssetItemsPage', { limit: 200 });
    const row = rows.find((r) => r.title === title);
    assert.ok(row, `no record titled ${title}`);
    return { row, payload: await program.invoke('assets.decryptAssetPayload', { id: row.id }) };
  }

  async function openAdd(category, title) {
    // A step that failed may have left the editor open.
    if (await editor().count()) {
      await page.keyboard.press('Escape');
      await closed();
    }
    await page.getByTestId('obx-item-create').click();
    await editor().waitFor();
    await editor().locator(`[data-testid="category-option"][data-category="${category}"]`).click();
    await editor().getByTestId('obx-item-title').fill(title);
  }

  async function save() {
    await editor().getByTestId('item-editor-save').click();
  }

  async function closed() {
    await editor().waitFor({ state: 'detached' });
  }

  it('opens the editor in create mode with Control+N and closes it with Escape', async () => {
    await page.locator('body').click({ position: { x: 700, y: 400 } });
    await page.keyboard.press('Control+n');
    await editor().waitFor();
    assert.equal(await editor().getByTestId('category-pick-list').count(), 1);
    assert.match(await editor().textContent(), new RegExp(text(en, 'assets.modal.createTitle')));
    await shot('00-type-pick');
    await page.keyboard.press('Escape');
    await closed();
  });

  it('the "no tags yet" hint of the record screen goes as soon as a tag is made elsewhere', async () => {
    const hint = page.getByTestId('asset-tags-empty-hint');
    await hint.waitFor();
    // Made through the engine, as another window would: the page hears it only through the tag events.
    await program.invoke('tags.ensureTagByName', { name: 'first-tag' });
    await hint.waitFor({ state: 'detached', timeout: 10_000 });
    assert.equal(new URL(page.url()).pathname, '/assets');
  });

  it('warns once about a card number failing its checksum, and "Save anyway" saves it', async () => {
    await openAdd('payment-card', 'Travel card');
    await field('pan').locator('input').first().fill('4111 1111 1111 1112');
    await save();
    const sheet = page.getByTestId('obx-proceed-dialog');
    await sheet.waitFor();
    assert.match(await sheet.textContent(), new RegExp(text(en, 'assets.form.paymentCard.luhnSheet.title')));
    await shot('01-luhn-warning');
    // Counted from here on: "Save anyway" must not ask again.
    await page.evaluate(() => {
      window.__obxSheets = 0;
      new MutationObserver(() => {
        if (document.querySelector('[data-testid="obx-proceed-dialog"]')) window.__obxSheets += 1;
      }).observe(document.body, { childList: true, subtree: true });
    });
    await page.getByTestId('obx-proceed-confirm').click();
    await closed();
    assert.equal(await page.evaluate(() => window.__obxSheets), 0);
    const { payload } = await stored('Travel card');
    assert.equal(payload.pan.replace(/\s/g, ''), '4111111111111112');
  });

  it('refuses a bank IBAN failing its checksum with its text and keeps the form', async () => {
    await openAdd('bank', 'Savings');
    await field('iban').locator('input').first().fill('GB82WEST12345698765433');
    await save();
    const error = editor().getByTestId('item-editor-error');
    await error.waitFor();
    assert.equal(await error.textContent(), 'Enter a valid IBAN (15–34 characters with correct checksum).');
    assert.equal(await field('iban').locator('input').first().inputValue(), 'GB82WEST12345698765433');
    assert.equal(await editor().getByTestId('obx-item-title').inputValue(), 'Savings');
    await shot('02-iban-refused');
    await editor().getByTestId('item-editor-cancel').click();
    await closed();
    const rows = await program.invoke('assets.listAssetItemsPage', { limit: 200 });
    assert.equal(rows.some((r) => r.title === 'Savings'), false);
  });

  it('saves a server with the address "::1"', async () => {
    await openAdd('server', 'Loopback box');
    await field('ipAddress').locator('input').first().fill('::1');
    await save();
    await closed();
    assert.equal((await stored('Loopback box')).payload.ipAddress, '::1');
  });

  it('adds and removes an extra field with the picker by keyboard, generates a password and saves', async () => {
    await openAdd('credential', 'Mail login');
    await field('username').locator('input').first().fill('me@example.test');
    const add = editor().getByTestId('obx-extra-field-add');
    await add.focus();
    await page.keyboard.press('Enter');
    const search = page.getByTestId('obx-field-picker-search');
    await search.waitFor();
    await page.keyboard.type('phone');
    // The list filters after its debounce (the whole list is drawn in a window, a short one is not);
    // the arrows move the active option.
    await page.locator('[data-testid="obx-field-picker-list"][data-windowed="false"]').waitFor();
    await page.keyboard.press('ArrowDown');
    await page.keyboard.press('ArrowUp');
    const active = page.getByTestId('obx-field-picker-list').locator('[data-active="true"]');
    await active.waitFor();
    const optionId = (await active.getAttribute('data-testid')).replace('obx-field-picker-option-', '');
    assert.match(optionId, /phone/i);
    await page.keyboard.press('Enter');
    await field(optionId).waitFor();
    await shot('03-extra-field-added');
    const remove = editor().getByTestId(`obx-extra-field-remove-${optionId}`);
    await remove.focus();
    await page.keyboard.press('Enter');
    await field(optionId).waitFor({ state: 'detached' });

    await editor().getByTestId('obx-field-generate-password').click();
    const password = field('password').locator('input').first();
    const generated = await until(() => password.inputValue(), 'a generated password');
    assert.ok(generated.length >= 12, `generated "${generated}"`);
    await shot('04-password-generated');
    await save();
    await closed();
    const { payload, row } = await stored('Mail login');
    assert.equal(payload.password, generated);
    assert.equal(payload.username, 'me@example.test');
    assert.equal(Object.keys(payload).includes(optionId), false, row.id);
  });

  it('stores a 24-word phrase typed in capitals in its normal form', async () => {
    await openAdd('crypto', 'Cold wallet');
    await editor().getByTestId('obx-mnemonic-input').fill(PHRASE.toUpperCase().replaceAll(' ', '  '));
    await save();
    await closed();
    assert.equal((await stored('Cold wallet')).payload.mnemonic, PHRASE);
  });

  it('commits a tag typed in the chip input when it loses the focus, typed while the fields were still being drawn', async () => {
    // The category's fields arrive late: the user is already typing in the tag input when the title
    // appears, and the title must not take the keyboard from there. The category's template is held
    // back until the first letters are typed.
    let delayed = 0;
    let releaseTemplate;
    const typed = new Promise((resolve) => (releaseTemplate = resolve));
    await page.route('**/ipc/invoke', async (route) => {
      if (route.request().postDataJSON()?.cmd === 'templates.resolveCategoryTemplate') {
        delayed += 1;
        await typed;
      }
      await route.continue();
    });
    const input = editor().getByTestId('tag-chip-text');
    const title = editor().getByTestId('obx-item-title');
    try {
      await page.getByTestId('obx-item-create').click();
      await editor().locator('[data-testid="category-option"][data-category="credential"]').click();
      await input.click();
      await page.keyboard.type('wo');
      assert.equal(await title.count(), 0, 'the title was drawn before the template arrived');
      releaseTemplate();
      await title.waitFor();
      // The editor looks for the title every 50 ms once the type is picked, for up to three seconds,
      // and nothing on the page marks its last look: give it a few looks at the drawn title.
      await frames(page, 20);
      await page.keyboard.type('rk');
    } finally {
      releaseTemplate();
      await page.unroute('**/ipc/invoke');
    }
    assert.ok(delayed > 0);
    assert.equal(await input.inputValue(), 'work');
    assert.equal(await title.inputValue(), '');
    await title.fill('Tagged login');
    await editor().getByTestId('tag-chip').first().waitFor();
    await shot('05-tag-chip');
    await save();
    await closed();
    const { row } = await stored('Tagged login');
    const tags = await program.invoke('tags.listEntityTags', { entityType: 'asset_item', entityId: row.id });
    assert.deepEqual(tags.map((tag) => tag.name), ['work']);
  });

  it('keeps what is typed after Enter while the tag is being made', async () => {
    // The engine's answer for the first tag is held back until the next name is typed in full.
    let release;
    const typed = new Promise((resolve) => (release = resolve));
    await page.route('**/ipc/invoke', async (route) => {
      if (route.request().postDataJSON()?.cmd === 'tags.ensureTagByName') await typed;
      await route.continue();
    });
    try {
      await openAdd('note', 'Two tags');
      const input = editor().getByTestId('tag-chip-text');
      await input.click();
      await page.keyboard.type('work');
      await page.keyboard.press('Enter');
      await page.keyboard.type('personal');
      release();
      await editor().locator('[data-testid="tag-chip"]', { hasText: 'work' }).waitFor();
      assert.equal(await input.inputValue(), 'personal');
      await page.keyboard.press('Enter');
      await editor().locator('[data-testid="tag-chip"]', { hasText: 'personal' }).waitFor();
      assert.equal(await input.inputValue(), '');
    } finally {
      release();
      await page.unroute('**/ipc/invoke');
    }
    await save();
    await closed();
    const { row } = await stored('Two tags');
    const tags = await program.invoke('tags.listEntityTags', { entityType: 'asset_item', entityId: row.id });
    assert.deepEqual(tags.map((tag) => tag.name).sort(), ['personal', 'work']);
  });

  it('raises the duplicate sheet for a second login with the same username and address; "Don\'t warn again" silences it', async () => {
    const login = async (title) => {
      await openAdd('credential', title);
      await field('username').locator('input').first().fill('dup@example.test');
      await field('url').locator('input').first().fill('https://mail.example.test/login');
      await save();
    };
    await login('Mail one');
    await closed();
    await login('Mail two');
    const sheet = page.getByTestId('duplicate-hint-sheet');
    await sheet.waitFor({ timeout: 10_000 });
    await shot('06-duplicate-sheet');
    await sheet.getByTestId('duplicate-hint-dont-warn').first().check();
    await sheet.getByTestId('duplicate-hint-save-anyway').click();
    const offer = page.getByTestId('tag-suggestion-not-now');
    await offer.waitFor();
    await offer.click();
    await closed();
    const { row } = await stored('Mail two');
    // Saved again from its detail pane, the dismissed pair raises no sheet.
    await navigateInApp(page, `/assets?selected=${row.id}`, '/assets**');
    await page.getByTestId('asset-detail-edit').click({ timeout: 30_000 });
    await editor().waitFor();
    await save();
    await closed();
    assert.equal(await page.getByTestId('duplicate-hint-sheet').count(), 0);
  });

  it('offers #expiring-soon after saving a document that expires within the reminder window', async () => {
    await openAdd('document', 'Passport');
    const soon = new Date(Date.now() + 10 * 86_400_000);
    const date = `${soon.getFullYear()}-${String(soon.getMonth() + 1).padStart(2, '0')}-${String(soon.getDate()).padStart(2, '0')}`;
    await field('expiryDate').locator('input').first().fill(date);
    await save();
    const add = page.getByTestId('tag-suggestion-add');
    await add.waitFor();
    assert.match(await page.locator('body').textContent(), new RegExp(text(en, 'expiry.tagSuggestion.title').replace('?', '\\?')));
    await shot('07-expiring-soon-offer');
    await add.click();
    await add.waitFor({ state: 'detached' });
    const { row } = await stored('Passport');
    const tags = await program.invoke('tags.listEntityTags', { entityType: 'asset_item', entityId: row.id });
    assert.deepEqual(tags.map((tag) => tag.name), ['expiring-soon']);
  });

  it('reads an authenticator from an otpauth link and shows the code oathtool gives', async () => {
    const secret = 'JBSWY3DPEHPK3PXP';
    await openAdd('totp', 'Example 2FA');
    await editor().getByTestId('obx-otpauth-paste').fill(`otpauth://totp/Example:me?secret=${secret.toLowerCase()}&issuer=Example`);
    await editor().getByTestId('obx-otpauth-apply').click();
    const code = editor().getByTestId('obx-totp-code');
    await code.waitFor();
    // The code on screen is refreshed as each period turns: it must agree with oathtool within a few
    // seconds (a reading across a period boundary, or before the refresh, is read again).
    let last = '';
    const matched = await until(
      async () => {
        const before = Math.floor(Date.now() / 1000);
        const shown = (await code.textContent()).replace(/\s/g, '');
        const after = Math.floor(Date.now() / 1000);
        const expected = execFileSync('oathtool', ['--totp', '-b', `--now=@${after}`, secret]).toString().trim();
        last = `${shown} against ${expected}`;
        return Math.floor(before / 30) === Math.floor(after / 30) && shown === expected;
      },
      'the shown code to match oathtool',
      { timeout: 15_000 },
    ).catch(() => false);
    assert.ok(matched, `the shown code never matched oathtool (last: ${last})`);
    await shot('08-authenticator');
    await save();
    await closed();
    const { payload } = await stored('Example 2FA');
    assert.equal(payload.totpSecret.toUpperCase(), secret);
  });

  it('takes a bare secret typed into the paste box on Save, and refuses a text that is no secret', async () => {
    await openAdd('totp', 'Typed 2FA');
    assert.equal(await editor().getByTestId('obx-totp-secret-label').innerText(), text(en, 'assets.form.totp.secretLabel'));
    const paste = editor().getByTestId('obx-otpauth-paste');
    await paste.fill('not a secret!');
    await save();
    const error = editor().getByTestId('item-editor-error');
    await error.waitFor();
    assert.equal(await error.innerText(), 'TOTP secret contains invalid Base32 characters');
    await editor().getByTestId('obx-otpauth-error').waitFor();
    assert.equal(await paste.inputValue(), 'not a secret!');
    await paste.fill('JBSWY3DPEHPK3PXP');
    await save();
    await closed();
    assert.equal((await stored('Typed 2FA')).payload.totpSecret, 'JBSWY3DPEHPK3PXP');
  });
});
