// End-to-end, browser mode: custom templates on a fresh data folder. With `customTemplates` on, a
// "pet-record" template is built on the new template page with fields picked from the keyboard, the
// reserved and taken slugs are refused with their texts, a record of it is added in the item editor, its
// deletion is refused while the record uses it, it is exported from the settings templates section and
// imported into a second vault on another data folder. Without the feature the pages show where to switch it on.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { readFile, writeFile } from 'node:fs/promises';
import path from 'node:path';
import { navigateInApp as navigate, openProgram } from './server.mjs';

const GRANTS = ['features.setFeatureEnabled', 'templates.enableOfficialPack'];

// Opens the field type picker from the keyboard, types the query and moves with the arrow keys until
// the wanted type is the active option, then takes it with Enter.
async function pickFieldByKeyboard(page, query, typeId) {
  await page.getByTestId('obx-template-author-add-field').focus();
  await page.keyboard.press('Enter');
  const search = page.getByTestId('obx-field-picker-search');
  await search.waitFor();
  await page.waitForFunction(() => document.activeElement?.getAttribute('data-testid') === 'obx-field-picker-search');
  await page.keyboard.type(query);
  // The whole list is drawn in a window, a filtered one is not: the arrows move over the filtered list
  // only once it is drawn, or the filter landing between two keys would reset the active option.
  await page.locator('[data-testid="obx-field-picker-list"][data-windowed="false"]').waitFor();
  await page.getByTestId(`obx-field-picker-option-${typeId}`).waitFor();
  const active = () => page.locator('[data-testid^="obx-field-picker-option-"][data-active="true"]').getAttribute('data-testid');
  for (let step = 0; step < 20 && (await active()) !== `obx-field-picker-option-${typeId}`; step++) await page.keyboard.press('ArrowDown');
  assert.equal(await active(), `obx-field-picker-option-${typeId}`);
  await page.keyboard.press('Enter');
  await page.getByTestId('obx-field-picker').waitFor({ state: 'hidden' });
}

describe('custom templates', () => {
  let program;
  let second;
  let page;
  let exported;
  const shot = (name, on = page) => on.screenshot({ path: path.join(program.shots, `${name}.png`), fullPage: true });

  before(async () => {
    program = await openProgram('templates', { grantEngineCommands: GRANTS });
    page = program.page;
    await page.getByTestId('obx-vault-chrome').waitFor({ timeout: 30_000 });
    await program.invoke('templates.enableOfficialPack', { packId: 'obx-template-totp' });
  });

  after(async () => {
    await second?.close();
    await program?.close();
  });

  it('without the feature the pages show where to switch it on', async () => {
    await program.invoke('features.setFeatureEnabled', { featureId: 'customTemplates', enabled: false });
    await navigate(page, '/settings/general/templates/new');
    await page.getByTestId('obx-feature-disabled').waitFor();
    assert.match(await page.locator('#obx-feature-disabled-cta').getAttribute('href'), /^\/settings\/preferences\//);
    await shot('00-feature-off');
  });

  it('refuses reserved and taken slugs, then saves a template built from the keyboard', async () => {
    await program.invoke('features.setFeatureEnabled', { featureId: 'customTemplates', enabled: true });
    await navigate(page, '/settings/general/templates');
    await page.getByTestId('obx-settings-templates-custom').waitFor();
    await page.getByRole('link', { name: 'Create template' }).click();
    await page.waitForURL('**/settings/general/templates/new');
    await page.getByTestId('obx-template-author-form').waitFor();
    assert.equal((await page.getByTestId('obx-template-back').textContent()).trim(), '← Back to templates');

    const rows = page.getByTestId('obx-template-author-row');
    assert.deepEqual(await rows.evaluateAll((els) => els.map((el) => el.dataset.type)), ['title']);
    await page.getByTestId('obx-template-author-label').fill('Pet record');
    await page.getByTestId('obx-template-author-save').click();
    assert.equal((await page.getByTestId('obx-template-author-error').textContent()).trim(), 'Slug is required.');

    const refusals = [
      ['note', 'Slug "note" is reserved for a built-in template'],
      ['crypto', 'Slug "crypto" is reserved for an official template pack'],
      ['totp', 'Category slug "totp" is already in use'],
    ];
    for (const [slug, text] of refusals) {
      await page.getByTestId('obx-template-author-slug').fill(slug);
      await page.getByTestId('obx-template-author-save').click();
      await page
        .waitForFunction((want) => document.querySelector('[data-testid="obx-template-author-error"]')?.textContent?.trim() === want, text, { timeout: 10_000 })
        .catch(() => undefined);
      assert.equal((await page.getByTestId('obx-template-author-error').textContent()).trim(), text);
    }
    await shot('01-slug-refused');

    await page.getByTestId('obx-template-author-slug').fill('pet-record');
    await page.getByTestId('obx-template-author-description').fill('Our animals');
    await pickFieldByKeyboard(page, 'birth', 'birthDate');
    await pickFieldByKeyboard(page, 'notes', 'notes');
    await pickFieldByKeyboard(page, 'serial', 'serialNumber');
    assert.deepEqual(await rows.evaluateAll((els) => els.map((el) => el.dataset.type)), ['title', 'birthDate', 'notes', 'serialNumber']);

    // The row under the title cannot move up; moving the last row up keeps the title first.
    assert.equal(await rows.nth(1).getByTestId('obx-template-author-move-up').isDisabled(), true);
    await rows.nth(3).getByTestId('obx-template-author-move-up').click();
    assert.deepEqual(await rows.evaluateAll((els) => els.map((el) => el.dataset.type)), ['title', 'birthDate', 'serialNumber', 'notes']);
    await rows.nth(2).getByTestId('obx-template-author-field-label').fill('Microchip');
    await rows.nth(2).getByTestId('obx-template-author-required').check();
    await shot('02-form-filled');

    await page.getByTestId('obx-template-author-save').click();
    await page.waitForURL('**/settings/general/templates');
    await page.getByTestId('obx-settings-user-template-pet-record').waitFor();
    await shot('03-template-listed');

    const { templates } = await program.invoke('templates.getCategoryTemplates', {});
    const stored = templates.find((row) => row.slug === 'pet-record');
    assert.equal(stored.source, 'user');
    assert.equal(stored.label, 'Pet record');
    assert.deepEqual(
      stored.fields.map((f) => [f.type, f.label, f.required === true]),
      [
        ['title', 'Title', true],
        ['birthDate', stored.fields[1].label, false],
        ['serialNumber', 'Microchip', true],
        ['notes', stored.fields[3].label, false],
      ],
    );
  });

  it('edits under the same slug and refuses deletion while a record uses the template', async () => {
    // A record of the new category, added through the item editor.
    await navigate(page, '/assets');
    await page.getByTestId('obx-item-create').click();
    const editor = page.getByTestId('item-editor-dialog');
    await editor.waitFor();
    await editor.locator('[data-testid="category-option"][data-category="pet-record"]').click();
    await editor.getByTestId('obx-item-title').fill('Rex');
    await editor.getByTestId('obx-item-field-serialNumber').locator('input').first().fill('985112345678901');
    await shot('04-record-in-editor');
    await editor.getByTestId('item-editor-save').click();
    await editor.waitFor({ state: 'detached' });
    const records = await program.invoke('assets.listAssetItemsPage', { filters: {}, limit: 50 });
    assert.ok(records.some((r) => r.category === 'pet-record' && r.title === 'Rex'));

    await navigate(page, '/settings/general/templates');
    await page.getByTestId('obx-settings-user-template-pet-record').getByRole('link', { name: 'Edit' }).click();
    await page.waitForURL('**/settings/general/templates/pet-record');
    await page.getByTestId('obx-template-edit-page').waitFor();
    assert.equal((await page.getByTestId('obx-template-author-slug-readonly').textContent()).trim(), 'pet-record');
    await page.getByTestId('obx-template-author-label').fill('Pet');
    await page.getByTestId('obx-template-author-save').click();
    await page.waitForURL('**/settings/general/templates');
    const { templates } = await program.invoke('templates.getCategoryTemplates', {});
    assert.equal(templates.find((row) => row.slug === 'pet-record').label, 'Pet');

    await page.getByTestId('obx-settings-user-template-pet-record').getByRole('link', { name: 'Edit' }).click();
    await page.getByTestId('obx-template-edit-page').waitFor();
    await page.getByTestId('obx-template-author-delete').click();
    await page.getByRole('button', { name: 'Delete' }).last().click();
    const banner = page.getByTestId('obx-template-author-error');
    await banner.waitFor();
    assert.equal((await banner.textContent()).trim(), 'Cannot delete template "pet-record" \u2014 1 item(s) still use it');
    await shot('05-delete-refused');

    // A built-in template is not edited here.
    await navigate(page, '/settings/general/templates/credential');
    await page.waitForURL('**/settings/general/templates');
  });

  it('binds a card profile to the fields and stores issuance tiers', async () => {
    await program.invoke('features.setFeatureEnabled', { featureId: 'programIssuance', enabled: true });
    // The short path leads to the new template page.
    await navigate(page, '/settings/templates/new', '/settings/general/templates/new');
    await page.getByTestId('obx-template-author-form').waitFor();
    await page.getByTestId('obx-template-author-slug').fill('pet-card');
    await page.getByTestId('obx-template-author-label').fill('Pet card');
    for (const type of ['cardholderName', 'pan', 'expiryMonth', 'expiryYear']) await pickFieldByKeyboard(page, type, type);
    await page.getByTestId('obx-template-author-profile').selectOption('paymentCard');
    await page.getByTestId('obx-template-author-bindings').waitFor();
    assert.equal(await page.getByTestId('obx-template-author-binding-expiry').inputValue(), 'expiryMonth');
    assert.equal(await page.getByTestId('obx-template-author-binding-pan').inputValue(), 'pan');
    const panRow = page.locator('[data-testid="obx-template-author-row"][data-type="pan"]');
    await panRow.getByTestId('obx-template-author-issuance').check();
    assert.equal(await panRow.getByTestId('obx-template-author-issuance-tier').inputValue(), 'holder');
    assert.equal(await panRow.getByTestId('obx-template-author-issuance-fill').inputValue(), 'manualAtIssue');
    await shot('06-card-profile');
    await page.getByTestId('obx-template-author-save').click();
    await page.waitForURL('**/settings/general/templates');

    const { templates } = await program.invoke('templates.getCategoryTemplates', {});
    const stored = templates.find((row) => row.slug === 'pet-card');
    assert.equal(stored.displayProfile, 'paymentCard');
    assert.deepEqual(
      stored.displayBindings.find((b) => b.slot === 'expiry'),
      { slot: 'expiry', field: 'expiryMonth', companionField: 'expiryYear' },
    );
    assert.deepEqual(stored.fields.find((f) => f.type === 'pan').issuance, { tier: 'holder', fill: { kind: 'manualAtIssue' } });
  });

  it('exports the template and imports it into a second vault', async () => {
    await navigate(page, '/settings/general/templates');
    const row = page.getByTestId('obx-settings-user-template-pet-record');
    await row.waitFor();
    const [download] = await Promise.all([page.waitForEvent('download'), row.getByRole('button', { name: 'Export' }).click()]);
    assert.equal(download.suggestedFilename(), 'pet-record.obxtpl');
    exported = path.join(program.dataDir, 'pet-record.obxtpl');
    await download.saveAs(exported);
    const artifact = JSON.parse(await readFile(exported, 'utf8'));
    assert.equal(artifact.artifactKind, 'categoryTemplate');
    assert.equal(artifact.categories[0].slug, 'pet-record');

    second = await openProgram('templates-second', { grantEngineCommands: GRANTS });
    const other = second.page;
    await other.getByTestId('obx-vault-chrome').waitFor({ timeout: 30_000 });
    await second.invoke('features.setFeatureEnabled', { featureId: 'customTemplates', enabled: true });
    await navigate(other, '/settings/general/templates');
    await other.getByTestId('obx-settings-templates-custom').waitFor();
    const copy = path.join(second.dataDir, 'pet-record.obxtpl');
    await writeFile(copy, await readFile(exported));
    const [chooser] = await Promise.all([other.waitForEvent('filechooser'), other.getByTestId('obx-settings-templates-import').click()]);
    await chooser.setFiles(copy);
    await other.getByTestId('obx-settings-templates-success').waitFor();
    assert.equal((await other.getByTestId('obx-settings-templates-success').textContent()).trim(), 'Template imported.');
    await other.getByTestId('obx-settings-user-template-pet-record').waitFor();
    await shot('07-imported-second-vault', other);

    const { templates } = await second.invoke('templates.getCategoryTemplates', {});
    const imported = templates.find((t) => t.slug === 'pet-record');
    assert.equal(imported.source, 'user');
    assert.deepEqual(imported.fields.map((f) => f.type), ['title', 'birthDate', 'serialNumber', 'notes']);
    assert.deepEqual(program.pageErrors, []);
    assert.deepEqual(second.pageErrors, []);
  });
});
