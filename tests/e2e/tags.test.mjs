// End-to-end, browser mode: the tag hub, the tags settings section and the tag suggestions switch
// over the default vault. Records and tags are made through the engine's commands. Screenshots go
// to artifacts/tags/.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { catalogue, openProgram, text, navigateInApp } from './server.mjs';
import { settled } from './waits.mjs';

const SHELL = '[data-obx-vault-shell]';
const GRANTS = ['assets.createAssetItem', 'tags.ensureTagByName', 'features.setFeatureEnabled'];

describe('tag hub and tag settings', () => {
  let program;
  let page;
  let url;
  let en;
  const ids = {};
  const shot = (name) => page.screenshot({ path: path.join(program.shots, `${name}.png`), fullPage: true });
  const pathname = () => decodeURI(new URL(page.url()).pathname);
  const row = (name) => page.locator(`[data-testid="tags-settings-row"][data-tag-name="${name}"]`);
  const storeData = () => program.invoke('tags.loadTagStoreData');

  // A typed address is the page going away, which locks the vault: open the default vault again,
  // which returns to the address.
  async function visit(address) {
    await page.goto(new URL(address, url).href);
    await page.getByTestId('obx-entry-open-default').click({ timeout: 30_000 });
    await page.locator(SHELL).waitFor({ timeout: 30_000 });
  }

  // A link followed inside the page (the vault stays unlocked), as the settings screens will offer.
  async function follow(address) {
    await navigateInApp(page, address);
  }

  // The records the global search finds for a query.
  async function searchIds(query) {
    await page.keyboard.press('Control+/');
    await page.getByTestId('global-search-overlay').waitFor();
    await page.getByTestId('global-search-input').fill(query);
    await page.waitForFunction(
      () =>
        document.querySelector('[data-testid="global-search-empty"]') ||
        document.querySelector('[data-testid="global-search-hit"]'),
    );
    // The search's last answers are in.
    await settled(page);
    const found = await page.getByTestId('global-search-hit').evaluateAll((rows) => rows.map((row) => row.dataset.hitId));
    await page.keyboard.press('Escape');
    await page.getByTestId('global-search-overlay').waitFor({ state: 'detached' });
    return found;
  }

  before(async () => {
    en = await catalogue('en');
    program = await openProgram('tags', { grantEngineCommands: GRANTS });
    page = program.page;
    url = (await program.server.address).url;
    await page.locator(SHELL).waitFor({ timeout: 30_000 });
    for (const featureId of ['globalSearch', 'quickAccess', 'tags', 'tagSuggestions']) {
      await program.invoke('features.setFeatureEnabled', { featureId, enabled: true });
    }
    const workItems = await program.invoke('tags.ensureTagByName', { name: 'Work Items' });
    const home = await program.invoke('tags.ensureTagByName', { name: 'Home' });
    ids.workItems = workItems.id;
    ids.home = home.id;
    const make = async (title, tagIds) =>
      (await program.invoke('assets.createAssetItem', { category: 'credential', title, payload: {}, tagIds })).id;
    ids.alpha = await make('Invoice Alpha', [workItems.id]);
    ids.beta = await make('Boiler manual', [home.id]);
  });

  after(() => program?.close());

  it('/tags/Work%20Items opens the hub of "work items" with a view-all link carrying the tag', async () => {
    await visit('/tags/Work%20Items');
    await page.getByTestId('tag-hub-name').waitFor();
    assert.equal(pathname(), '/tags/Work Items');
    assert.equal(await page.getByTestId('tag-hub-name').textContent(), '#Work Items');
    assert.equal(await page.title(), 'Work Items');
    assert.deepEqual(await page.getByTestId('tag-hub-row-title').allTextContents(), ['Invoice Alpha']);
    assert.equal(await page.getByTestId('tag-hub-count').textContent(), '1 item');
    const href = await page.getByTestId('tag-hub-view-all-asset').getAttribute('href');
    assert.equal(new URL(href, url).searchParams.get('tags'), ids.workItems);
    await shot('01-hub');
  });

  it('the pin toggle pins the tag, and the dashboard shows it', async () => {
    const pin = page.getByTestId('tag-hub-pin');
    assert.equal(await pin.getAttribute('aria-pressed'), 'false');
    await pin.click();
    await page.locator('[data-testid="tag-hub-pin"][aria-pressed="true"]').waitFor();
    assert.deepEqual((await storeData()).pinnedIds, [ids.workItems]);
    await shot('02-hub-pinned');

    await page.getByTestId('tag-hub-back').click();
    await page.waitForURL('**/dashboard');
    const section = page.getByTestId('pinned-tags-section');
    await section.getByTestId('tag-shortcut-chip').first().waitFor();
    assert.match(await section.getByTestId('tag-shortcut-chip').first().textContent(), /Work Items/);
    await shot('03-dashboard-pinned');
  });

  it('a search for the tag name finds its record before the rename', async () => {
    assert.deepEqual(await searchIds('items'), [ids.alpha]);
  });

  it('the settings section refuses an invalid name without sending it, then renames and recolours', async () => {
    await follow('/settings/general/tags');
    await row('work items').waitFor();
    await shot('04-settings');
    await shot('04-settings');
    await row('work items').getByTestId('tags-settings-edit').click();
    await page.getByTestId('tags-settings-name').fill('Office.');
    await page.getByTestId('tags-settings-save').click();
    assert.equal(await page.getByTestId('tags-settings-error').textContent(), text(en, 'tags.error.invalidChars'));
    assert.equal((await storeData()).tags.find((t) => t.id === ids.workItems).name, 'Work Items');
    await shot('05-invalid-name');

    await page.getByTestId('tags-settings-name').fill('Office');
    await page.locator('[data-testid="tags-settings-color"][data-color="#ef4444"]').click();
    await page.getByTestId('tags-settings-save').click();
    await row('office').waitFor();
    assert.equal(await row('work items').count(), 0);
    const renamed = (await storeData()).tags.find((t) => t.id === ids.workItems);
    assert.equal(renamed.name, 'Office');
    assert.equal(renamed.color, '#ef4444');
    await shot('06-renamed');
  });

  it('after the rename, the old name no longer finds the record and the new one does', async () => {
    assert.deepEqual(await searchIds('items'), []);
    assert.deepEqual(await searchIds('office'), [ids.alpha]);
  });

  it('pins from the list and reorders the pinned tags', async () => {
    const pinnedRows = () => page.getByTestId('tags-settings-pinned-row').evaluateAll((rows) => rows.map((r) => r.dataset.tagName));
    assert.deepEqual(await pinnedRows(), ['office']);
    await row('home').getByTestId('tags-settings-pin').click();
    await page.waitForFunction(() => document.querySelectorAll('[data-testid="tags-settings-pinned-row"]').length === 2);
    assert.deepEqual(await pinnedRows(), ['office', 'home']);
    await page.getByTestId('tags-settings-move-up').nth(1).click();
    await page.waitForFunction(
      () => document.querySelector('[data-testid="tags-settings-pinned-row"]')?.getAttribute('data-tag-name') === 'home',
    );
    assert.deepEqual((await storeData()).pinnedIds, [ids.home, ids.workItems]);
    assert.equal(await page.getByTestId('tags-settings-move-up').first().isDisabled(), true);
    await shot('07-pinned-order');
  });

  it('deleting asks for confirmation first', async () => {
    await row('home').getByTestId('tags-settings-delete').click();
    const dialog = page.getByTestId('obx-destructive-dialog');
    await dialog.waitFor();
    assert.match(await dialog.textContent(), /Delete the tag Home\?/);
    await shot('08-delete-confirm');
    await page.getByTestId('obx-destructive-cancel').click();
    assert.equal(await row('home').count(), 1);

    await row('home').getByTestId('tags-settings-delete').click();
    await page.getByTestId('obx-destructive-confirm').click();
    await row('home').waitFor({ state: 'detached' });
    assert.deepEqual((await storeData()).tags.map((t) => t.name), ['Office']);
    await shot('09-deleted');
  });

  it('the suggestions switch writes suggestTagsEnabled', async () => {
    await follow('/settings/preferences/tagSuggestions');
    const toggle = page.getByTestId('tag-suggestions-switch');
    await page.locator('[data-testid="tag-suggestions-switch"]:not([disabled])').waitFor();
    assert.equal(await toggle.isChecked(), true);
    await toggle.click();
    await page.getByTestId('tag-suggestions-notice').waitFor();
    assert.equal((await page.getByTestId('tag-suggestions-notice').textContent()).trim(), text(en, 'settings.tags.suggestTagsDisabledMessage'));
    assert.deepEqual(await program.invoke('tags.readTagSuggestionsPreference'), { suggestTagsEnabled: false });
    await shot('10-suggestions-off');

    await toggle.click();
    await page.waitForFunction(
      (want) => document.querySelector('[data-testid="tag-suggestions-notice"]')?.textContent?.trim() === want,
      text(en, 'settings.tags.suggestTagsEnabledMessage'),
    );
    assert.deepEqual(await program.invoke('tags.readTagSuggestionsPreference'), { suggestTagsEnabled: true });
    await shot('11-suggestions-on');
    assert.deepEqual(program.pageErrors, []);
  });
});
