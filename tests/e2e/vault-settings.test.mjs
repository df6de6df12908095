// End-to-end: the vault sections of the settings in browser mode on a fresh data folder. The trash
// restored and emptied; the storage figure against the data folder's files; the security log's export
// against the rows shown; the sections that wait for sync, devices and the contact profile saying so,
// in German too (device sync with its peer-to-peer feature on); a password vault deleted after a
// wrong, then the right password; and "Delete all" behind its phrase, starting again on a new default
// vault. Both deletion dialogs are driven from the keyboard only. Screenshots go to artifacts/vault-settings/.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { readFile } from 'node:fs/promises';
import path from 'node:path';
import { catalogue, navigateInApp, openProgram, text } from './server.mjs';
import { createPasswordVaultOnScreen } from './entry-steps.mjs';
import { settled, until } from './waits.mjs';

// The page's byte format, written out again so that the figure is checked against an independent sum.
function formatStorageBytes(bytes) {
  if (!Number.isFinite(bytes) || bytes < 0) return '0 B';
  if (bytes < 1024) return `${Math.round(bytes)} B`;
  if (bytes < 1024 ** 2) return `${(bytes / 1024).toFixed(1)} KB`;
  if (bytes < 1024 ** 3) return `${(bytes / 1024 ** 2).toFixed(1)} MB`;
  return `${(bytes / 1024 ** 3).toFixed(2)} GB`;
}

describe('vault settings', () => {
  let program;
  let page;
  let en;
  let de;
  const shot = (name) => page.screenshot({ path: path.join(program.shots, `${name}.png`), fullPage: true });
  const chrome = () => page.getByTestId('obx-vault-chrome');
  const focusedTestId = () => page.evaluate(() => document.activeElement?.getAttribute('data-testid') ?? document.activeElement?.tagName);
  // Until focus reaches the element; a failure names where focus and the page are instead.
  async function focusReaches(testId, what) {
    try {
      await until(async () => (await focusedTestId()) === testId, what, { timeout: 15_000 });
    } catch (error) {
      error.message += ` (focus on ${await focusedTestId()}, at ${page.url()})`;
      throw error;
    }
  }
  // Whether focus sits inside the open dialog.
  const focusInside = (testId) =>
    page.evaluate((id) => Boolean(document.querySelector(`[data-testid="${id}"]`)?.contains(document.activeElement)), testId);
  // More presses than the dialog has controls, both ways round: focus wraps and never leaves it.
  async function tabAroundInside(testId) {
    for (const key of ['Tab', 'Tab', 'Tab', 'Tab', 'Tab', 'Shift+Tab', 'Shift+Tab', 'Shift+Tab', 'Shift+Tab', 'Shift+Tab']) {
      await page.keyboard.press(key);
      assert.equal(await focusInside(testId), true, `focus left the dialog on ${key}`);
    }
  }

  before(async () => {
    [en, de] = await Promise.all([catalogue('en'), catalogue('de')]);
    program = await openProgram('vault-settings');
    page = program.page;
    await chrome().waitFor({ timeout: 30_000 });
    for (const featureId of ['activityLog', 'contactProfile', 'sharingOutbox', 'p2pReplicaSync']) {
      await program.invoke('features.setFeatureEnabled', { featureId, enabled: true });
    }
  });

  after(() => program?.close());

  it('restores one trashed item and empties the rest', async () => {
    const ids = [];
    for (const title of ['Alpha', 'Bravo', 'Charlie']) {
      ids.push((await program.invoke('assets.createAssetItem', { category: 'note', title, payload: { body: title } })).id);
    }
    for (const id of ids) await program.invoke('assets.deleteAssetItem', { id });
    await navigateInApp(page, '/settings/vault/trash');
    const rows = page.getByTestId('obx-trash-row');
    await until(async () => (await rows.count()) === 3, 'three trashed rows');
    const titles = async () => (await page.getByTestId('obx-trash-title').allTextContents()).sort();
    assert.deepEqual(await titles(), ['Alpha', 'Bravo', 'Charlie']);
    await shot('01-trash');

    await page.locator(`[data-testid="obx-trash-row"][data-item-id="${ids[1]}"]`).getByTestId('obx-trash-restore').click();
    await until(async () => (await rows.count()) === 2, 'two rows after the restore');
    assert.deepEqual(await titles(), ['Alpha', 'Charlie']);
    assert.equal((await program.invoke('assets.getAssetItem', { id: ids[1] })).trashedAt, null);
    await shot('02-trash-restored');

    await page.getByTestId('obx-trash-empty-all').click();
    await page.getByTestId('obx-destructive-dialog').waitFor();
    await shot('03-trash-empty-confirm');
    await page.getByTestId('obx-destructive-confirm').click();
    await page.getByTestId('obx-trash-empty').waitFor();
    assert.equal(await rows.count(), 0);
    assert.deepEqual(await program.invoke('assets.listTrashedAssetItems'), []);
    await shot('04-trash-emptied');
  });

  it('shows what the data folder takes on disk', async () => {
    await navigateInApp(page, '/settings/vault/storage');
    const usage = page.getByTestId('obx-storage-usage');
    await usage.waitFor();
    // The databases may move between the host's count and find's: read both again until they agree.
    let shown = '';
    let counted = '';
    await until(async () => {
      await page.getByTestId('obx-storage-refresh').click();
      await settled(page);
      shown = (await usage.textContent()).trim();
      const sizes = execFileSync('find', [path.join(program.dataDir, 'obx'), '-type', 'f', '-printf', '%s\\n'], { encoding: 'utf8' });
      counted = formatStorageBytes(sizes.split('\n').filter(Boolean).reduce((sum, size) => sum + Number(size), 0));
      return shown === counted;
    }, `the figure shown (${shown}) to be the sum of the files (${counted})`).catch((err) => {
      throw new Error(`${err.message}: shown ${shown}, counted ${counted}`);
    });
    // The data folder lies outside the home folder here: no path is shown.
    assert.equal(await page.getByTestId('obx-storage-path').count(), 0);
    await shot('05-storage');
  });

  it('exports the security log as the rows it shows', async () => {
    await navigateInApp(page, '/settings/advanced/activityLog');
    const rows = page.getByTestId('obx-activity-row');
    await rows.first().waitFor();
    const shownIds = await rows.evaluateAll((items) => items.map((item) => item.getAttribute('data-entry-id')));
    const download = page.waitForEvent('download');
    await page.getByTestId('obx-activity-export').click();
    const file = await download;
    const { vaultId } = await program.invoke('session.getSessionState');
    assert.match(file.suggestedFilename(), new RegExp(`^obx-security-log-${vaultId}-\\d{4}-\\d{2}-\\d{2}\\.json$`));
    const exported = JSON.parse(await readFile(await file.path(), 'utf8'));
    // The log is shorter than a page here: the file holds exactly the rows shown.
    assert.equal(await page.getByTestId('obx-activity-load-more').count(), 0);
    assert.deepEqual(exported.map((row) => row.id).sort(), [...shownIds].sort());
    for (const row of exported) assert.deepEqual(Object.keys(row).filter((k) => !['id', 'occurredAt', 'eventType', 'detailJson'].includes(k)), []);
    await page.getByTestId('obx-activity-notice').waitFor();
    await shot('06-activity-exported');
  });

  it('says plainly which sections wait, in English and German', async () => {
    // No section waits any more; the list stays for the next one that does.
    const waiting = [];
    for (const [locale, cat] of [['en', en], ['de', de]]) {
      if (locale === 'de') {
        await navigateInApp(page, '/settings/general/display');
        await page.getByTestId('obx-settings-locale-select').selectOption('de');
        await page.getByText(text(de, 'settings.sectionNav.title')).first().waitFor();
      }
      await navigateInApp(page, '/settings/vault/sync');
      const sync = page.getByTestId('obx-settings-section-sync');
      await sync.waitFor();
      // This build has no cloud address: the section says only that.
      assert.equal((await sync.getByTestId('obx-sync-api-not-configured').textContent()).trim(), text(cat, 'settings.sync.apiNotConfigured'));
      assert.equal(await sync.locator('button').count(), 0);
      // Device sync hosts on the local network now: its button is there, in the page's language.
      await navigateInApp(page, '/settings/vault/deviceSync');
      const deviceSync = page.getByTestId('obx-settings-section-deviceSync');
      await deviceSync.waitFor();
      assert.equal((await deviceSync.getByTestId('obx-device-sync-lan-host').textContent()).trim(), text(cat, 'settings.deviceSync.lanSyncHost'));
      // Peer-to-peer hosting is there too, with its feature on.
      assert.equal(await deviceSync.getByTestId('obx-device-sync-p2p-host-open').count(), 1);
      assert.equal(await deviceSync.getByTestId('obx-device-sync-backup-link').getAttribute('href'), '/settings/recovery/backup');
      await shot(`07-device-sync-${locale}`);
      for (const [route, testId] of waiting) {
        await navigateInApp(page, route);
        const section = page.getByTestId(testId);
        await section.waitFor();
        assert.equal((await section.getByTestId('obx-not-available-line').first().textContent()).trim(), text(cat, 'common.notAvailableYet'));
        assert.equal(await section.locator('button').count(), 0, `${route} offers no button`);
        await shot(`07-waiting-${locale}-${route.split('/').pop()}`);
      }
      // The contact profile section edits the profile, in the page's language.
      await navigateInApp(page, '/settings/sharing/profile');
      const profile = page.getByTestId('obx-settings-section-profile');
      await profile.waitFor();
      await profile.getByTestId('obx-profile-field-displayName').waitFor();
      assert.equal((await profile.getByText(text(cat, 'contactProfile.fields.displayName')).count()) > 0, true);
    }
    await navigateInApp(page, '/settings/general/display');
    await page.getByTestId('obx-settings-locale-select').selectOption('en');
    await page.getByText(text(en, 'settings.sectionNav.title')).first().waitFor();
  });

  it('deletes a password vault after a wrong, then the right password, from the keyboard', async () => {
    const password = 'a long deletion password';
    await page.getByTestId('obx-settings-lock').click();
    await createPasswordVaultOnScreen(page, 'Doomed', password);
    await chrome().waitFor();
    const doomed = (await program.invoke('session.getSessionState')).vaultId;

    await navigateInApp(page, '/settings/advanced/deleteVault');
    await settled(page);
    const dialog = page.getByTestId('obx-delete-vault-dialog');
    const field = page.getByTestId('obx-delete-vault-password');
    await page.getByTestId('obx-delete-this-vault').focus();
    await page.keyboard.press('Enter');
    await dialog.waitFor();
    await focusReaches('obx-delete-vault-password', 'focus on the password field');
    assert.equal(await page.getByTestId('obx-delete-vault-confirm').isDisabled(), true);
    assert.match(await page.getByTestId('obx-delete-vault-body').textContent(), new RegExp(text(en, 'settings.security.deleteVault.cannotUndo').replace('.', '\\.')));
    await page.keyboard.type('typed then cancelled');
    await tabAroundInside('obx-delete-vault-dialog');
    await page.keyboard.press('Escape');
    await dialog.waitFor({ state: 'detached' });

    await page.getByTestId('obx-delete-this-vault').focus();
    await page.keyboard.press('Enter');
    await dialog.waitFor();
    await focusReaches('obx-delete-vault-password', 'focus on the password field again');
    assert.equal(await field.inputValue(), '', 'the field is empty on reopening');
    await page.keyboard.type('wrong password');
    await page.keyboard.press('Enter');
    const error = page.getByTestId('obx-delete-vault-error');
    await error.waitFor();
    assert.equal((await error.textContent()).trim(), text(en, 'common.auth.incorrectPassword'));
    assert.ok((await program.invoke('vaults.getVaultProfiles')).some((v) => v.id === doomed), 'a wrong password keeps the vault');
    await shot('08-delete-wrong-password');

    await field.focus();
    await page.keyboard.press('Control+A');
    await page.keyboard.type(password);
    await page.keyboard.press('Enter');
    await page.waitForURL((url) => !url.pathname.startsWith('/settings'), { timeout: 30_000 });
    await until(async () => !(await program.invoke('vaults.getVaultProfiles')).some((v) => v.id === doomed), 'the vault gone');
    await shot('09-deleted');
  });

  it('keeps "Delete all" shut for "delete", wipes for "DELETE" and starts again on a new default vault', async () => {
    const before = await program.invoke('vaults.getVaultProfiles');
    assert.equal(before.length, 1);
    await page.getByTestId('obx-entry-open-default').click({ timeout: 30_000 });
    await chrome().waitFor({ timeout: 30_000 });
    await navigateInApp(page, '/settings/advanced/deleteVault');
    // The work the page does after opening a vault is done before the keys go to it.
    await settled(page);

    const dialog = page.getByTestId('obx-destructive-dialog');
    const phrase = page.getByTestId('obx-destructive-confirm-phrase');
    const confirm = page.getByTestId('obx-destructive-confirm');
    await page.getByTestId('obx-delete-all-vaults').focus();
    await page.keyboard.press('Enter');
    await dialog.waitFor();
    await focusReaches('obx-destructive-confirm-phrase', 'focus on the phrase field');
    await page.keyboard.type('delete');
    assert.equal(await confirm.isDisabled(), true, '"delete" keeps the button disabled');
    await shot('10-delete-all-lowercase');
    await tabAroundInside('obx-destructive-dialog');
    await page.keyboard.press('Escape');
    await dialog.waitFor({ state: 'detached' });
    assert.equal((await program.invoke('vaults.getVaultProfiles')).length, 1);

    await page.getByTestId('obx-delete-all-vaults').focus();
    await page.keyboard.press('Enter');
    await dialog.waitFor();
    await focusReaches('obx-destructive-confirm-phrase', 'focus on the phrase field again');
    assert.equal(await phrase.inputValue(), '', 'the phrase is empty on reopening');
    await page.keyboard.type('DELETE');
    assert.equal(await confirm.isDisabled(), false);
    await shot('11-delete-all-phrase');
    await page.keyboard.press('Enter');
    // The reload starts as a first start does: a new default vault, opened.
    await page.waitForURL((url) => !url.pathname.startsWith('/settings'), { timeout: 30_000 });
    await chrome().waitFor({ timeout: 60_000 });
    const after = await program.invoke('vaults.getVaultProfiles');
    assert.equal(after.length, 1);
    assert.equal(after[0].vaultKind, 'default');
    assert.notEqual(after[0].id, before[0].id);
    await shot('12-new-default-vault');
    assert.deepEqual(program.pageErrors, []);
  });
});
