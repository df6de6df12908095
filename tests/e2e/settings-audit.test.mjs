// End-to-end, browser mode: the quick-access settings section (pinned order and clearing recent
// items), the about dialog from the settings navigation and the tray, the privacy blur after a tray backup export that opened no save dialog, and a recovery file
// opened from the desktop, which opens its page once after the unlock and not at every later unlock.
// Screenshots go to artifacts/settings-audit/.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { randomBytes } from 'node:crypto';
import { writeFile } from 'node:fs/promises';
import path from 'node:path';
import { pathToFileURL } from 'node:url';
import { lockedPasswordVault } from './locked-vault.mjs';
import { catalogue, navigateInApp, openProgram, text } from './server.mjs';
import { until } from './waits.mjs';

const SHELL = '[data-obx-vault-shell]';
const BLUR = 'vault-privacy-blur';


// What the host sends the page through the bridge's page-event entry.
async function hostEmits(page, event, payload = null) {
  const token = await page.evaluate(() => sessionStorage.getItem('obx:ipc-token'));
  const response = await fetch(new URL('/ipc/emit', page.url()), {
    method: 'POST',
    headers: { 'Content-Type': 'application/json', Authorization: `Bearer ${token}` },
    body: JSON.stringify({ event, payload }),
  });
  assert.equal(response.status, 200);
}

describe('settings audit: quick access, the about dialog and the blur after a tray export', () => {
  let program;
  let page;
  let en;
  const ids = {};
  const shot = (name) => page.screenshot({ path: path.join(program.shots, `${name}.png`), fullPage: true });

  before(async () => {
    program = await openProgram('settings-audit', {
      grantEngineCommands: ['assets.createAssetItem', 'features.setFeatureEnabled'],
    });
    page = program.page;
    en = await catalogue('en');
    await page.locator(SHELL).waitFor({ timeout: 30_000 });
    for (const title of ['Alpha', 'Bravo', 'Charlie', 'Delta']) {
      ids[title] = (await program.invoke('assets.createAssetItem', { category: 'note', title, payload: { body: title } })).id;
    }
    await program.invoke('features.setFeatureEnabled', { featureId: 'quickAccess', enabled: true });
    for (const title of ['Alpha', 'Bravo', 'Charlie']) {
      await program.invoke('quickAccess.setItemPinned', { assetItemId: ids[title], pinnedNow: false });
    }
    // Pinned records are not listed as recent: Delta is the recent one.
    await program.invoke('quickAccess.noteRecentAccess', { assetItemId: ids.Delta });
    // The page reads the switches when the vault opens.
    await page.reload();
    await page.getByTestId('obx-entry-open-default').click({ timeout: 30_000 });
    await page.locator(SHELL).waitFor({ timeout: 30_000 });
  });

  after(() => program?.close());

  const pinnedTitles = () => page.getByTestId('obx-quick-access-pinned-title').allTextContents();
  const enginePinned = async () => (await program.invoke('quickAccess.loadQuickAccess')).pinned.map((item) => item.title);

  it('orders the pinned records and clears the recent ones', async () => {
    await navigateInApp(page, '/settings/preferences/quickAccess');
    await page.getByTestId('obx-settings-section-quickAccess').waitFor({ timeout: 30_000 });
    assert.equal(await page.getByTestId('obx-not-available').count(), 0);
    await until(async () => (await pinnedTitles()).length === 3, 'three pinned rows');
    const before = await enginePinned();
    assert.deepEqual(await pinnedTitles(), before);
    const rows = page.getByTestId('obx-quick-access-pinned-row');
    assert.equal(await rows.nth(0).getByTestId('obx-quick-access-move-up').isDisabled(), true);
    assert.equal(await rows.nth(2).getByTestId('obx-quick-access-move-down').isDisabled(), true);
    assert.equal(
      await rows.nth(0).getByTestId('obx-quick-access-move-down').getAttribute('aria-label'),
      text(en, 'quickAccess.settings.moveDown'),
    );
    await shot('quick-access-before');

    await rows.nth(0).getByTestId('obx-quick-access-move-down').click();
    const swapped = [before[1], before[0], before[2]];
    await until(async () => JSON.stringify(await pinnedTitles()) === JSON.stringify(swapped), 'the swapped order');
    assert.deepEqual(await enginePinned(), swapped);
    await rows.nth(2).getByTestId('obx-quick-access-move-up').click();
    const again = [before[1], before[2], before[0]];
    await until(async () => JSON.stringify(await pinnedTitles()) === JSON.stringify(again), 'the second move');
    assert.deepEqual(await enginePinned(), again);

    const clear = page.getByTestId('obx-quick-access-clear-recents');
    assert.deepEqual((await program.invoke('quickAccess.loadQuickAccess')).recent.map((item) => item.title), ['Delta']);
    assert.equal(await clear.isDisabled(), false);
    await clear.click();
    const dialog = page.getByTestId('obx-destructive-dialog');
    await dialog.waitFor();
    assert.match(await dialog.textContent(), new RegExp(text(en, 'quickAccess.settings.clearConfirmTitle').replace('?', '\\?')));
    await shot('quick-access-confirm');
    await page.getByTestId('obx-destructive-confirm').click();
    await page.getByTestId('obx-quick-access-status').waitFor();
    assert.equal((await page.getByTestId('obx-quick-access-status').textContent()).trim(), text(en, 'quickAccess.settings.clearRecentsDone'));
    assert.deepEqual((await program.invoke('quickAccess.loadQuickAccess')).recent, []);
    await until(() => clear.isDisabled(), 'nothing left to clear');
    await shot('quick-access-cleared');
  });

  it('opens the about dialog from the settings navigation and from the tray', async () => {
    await page.getByTestId('obx-settings-nav-group-support').click();
    await page.getByTestId('obx-settings-nav-entry-aboutVault').click();
    const about = page.getByTestId('obx-about');
    await about.waitFor();
    assert.equal((await page.locator('#obx-about-title').textContent()).trim(), text(en, 'about.productName'));
    assert.match((await page.getByTestId('obx-about-version').textContent()).trim(), /^v\d+\.\d+\.\d+/);
    const built = (await page.getByTestId('obx-about-built').textContent()).trim();
    assert.ok(built.length > 0);
    assert.equal(await page.getByTestId('obx-about-link-terms').count(), 1);
    await shot('about-from-settings');
    await page.getByTestId('obx-about-close').click();
    await about.waitFor({ state: 'detached' });

    await hostEmits(page, 'obx-tray-action', { action: 'show-about' });
    await about.waitFor();
    await page.keyboard.press('Escape');
    await about.waitFor({ state: 'detached' });
  });

  it('blurs at the next focus loss after a tray export that opened no dialog', async () => {
    await hostEmits(page, 'obx-tray-action', { action: 'export-backup' });
    const toast = page.getByTestId('obx-ephemeral-toast-message').filter({ hasText: text(en, 'settings.backup.exportFailed') });
    await toast.first().waitFor({ timeout: 30_000 });
    await hostEmits(page, 'obx-window-blur');
    await page.waitForFunction((name) => document.documentElement.classList.contains(name), BLUR, { timeout: 5_000 });
    await shot('blurred-after-export');
    await hostEmits(page, 'obx-window-focus');
    await page.waitForFunction((name) => !document.documentElement.classList.contains(name), BLUR);
    assert.deepEqual(program.pageErrors, []);
  });
});

describe('settings audit: a recovery file opened at launch', () => {
  let vault;

  before(async () => {
    vault = await lockedPasswordVault('settings-audit-recovery', 'a long recovery-file password');
  });

  after(async () => {
    await vault?.dispose();
  });

  it('opens the recovery page once, and the next unlock goes to the dashboard', async () => {
    // Recovery files reach the page as "file:" links (the program takes only backups and shares as
    // plain paths).
    const file = path.join(vault.dataDir, 'Device.OBXRECOVERY');
    await writeFile(file, randomBytes(256));
    await vault.open({ args: [pathToFileURL(file).href] });
    const { page } = vault;
    await page.waitForURL('**/unlock');
    await until(async () => (await page.evaluate(() => sessionStorage.getItem('obx:pendingOpenFileRoute'))) === '/link', 'the stash');

    await vault.unlock();
    await page.waitForURL('**/link', { timeout: 30_000 });
    await until(
      async () =>
        (await page.evaluate(() => [
          sessionStorage.getItem('obx:pendingOpenObxrecoveryPath'),
          sessionStorage.getItem('obx:pendingOpenObxrecoveryBytes'),
          sessionStorage.getItem('obx:pendingOpenFileRoute'),
        ])).every((value) => value === null),
      'the recovery page taking its file',
    );
    await vault.shot('01-recovery-page-after-unlock');

    await hostEmits(page, 'obx-tray-action', { action: 'lock' });
    await vault.unlock();
    await page.waitForURL('**/dashboard', { timeout: 30_000 });
    await vault.shot('02-dashboard-at-next-unlock');
    assert.deepEqual(vault.pageErrors, []);
  });
});
