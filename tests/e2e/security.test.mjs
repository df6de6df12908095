// End-to-end, browser mode: the security and recovery settings on a fresh data folder. The default
// vault gets a master password (a mismatch first; the dialog keeps the keyboard inside and cannot be
// dismissed while it works), its kit is downloaded and read back by the engine, the recovery category
// then offers the password change and the kit export; a weak new password needs the override, then
// the kit sheet and "/unlock". With the preview features on, a duress PIN opens the decoy "Personal
// notes", and travel mode hides the notes under its banner until "Turn off" (categories under their
// registry names), then shows only a decoy picked by title. The backup section's device notification
// switch turns on only with the permission.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { readFile } from 'node:fs/promises';
import path from 'node:path';
import { catalogue, openProgram, text, navigateInApp } from './server.mjs';
import { settled, until } from './waits.mjs';

const TEST_ONLY = [
  'features.setFeatureEnabled',
  'assets.createAssetItem',
  'vaults.getAssetListState',
  'session.inspectRecoveryKit',
];

describe('security and recovery settings', () => {
  let program;
  let page;
  let en;
  const shot = (name) => page.screenshot({ path: path.join(program.shots, `${name}.png`), fullPage: true });

  // Client-side navigation, as a link in the page would do it: a full load would end the session.
  async function go(route, landing = route) {
    await navigateInApp(page, route, landing);
  }

  async function assertText(locator, expected) {
    await locator.waitFor();
    await until(async () => (await locator.textContent())?.trim() === expected, `"${expected}"`, { timeout: 10_000 }).catch(() => undefined);
    assert.equal((await locator.textContent())?.trim(), expected);
  }

  async function saveKitFromSheet(name, subtitleKey = 'entry.recoveryKit.subtitle') {
    await page.getByTestId('obx-recovery-kit-sheet').waitFor({ timeout: 60_000 });
    await assertText(page.getByTestId('obx-recovery-kit-subtitle'), text(en, subtitleKey));
    const [download] = await Promise.all([page.waitForEvent('download'), page.getByTestId('obx-recovery-kit-download').click()]);
    const saved = path.join(program.dataDir, name);
    await download.saveAs(saved);
    const kit = await program.invoke('session.inspectRecoveryKit', { kitB64: (await readFile(saved)).toString('base64') });
    assert.equal(kit.recoveryShareIndex, 3);
    await shot(`kit-${name}`);
    await page.getByTestId('obx-recovery-kit-ack').check();
    await page.getByTestId('obx-recovery-kit-continue').click();
    await page.getByTestId('obx-recovery-kit-sheet').waitFor({ state: 'detached' });
    return kit;
  }

  async function lock() {
    await page.locator('[data-testid="obx-dashboard-lock"], [data-testid="obx-settings-lock"]').first().click();
    await page.waitForURL('**/unlock');
    await page.getByTestId('obx-vault-picker').waitFor();
    // The unlock screen has loaded what it shows (a choice made before that is overtaken by it).
    await settled(page);
  }

  async function pick(name) {
    await page.getByTestId('obx-vault-picker').click();
    await page.getByTestId('obx-vault-option').filter({ hasText: name }).first().click();
    await assertText(page.getByTestId('obx-vault-picker-selected'), name);
  }

  async function unlockWith(name, password) {
    await pick(name);
    await page.getByTestId('obx-entry-password').fill(password);
    await page.getByTestId('obx-entry-submit').click();
    await page.getByTestId('obx-vault-chrome').waitFor({ timeout: 60_000 });
  }

  before(async () => {
    en = await catalogue('en');
    program = await openProgram('security', { grantEngineCommands: TEST_ONLY, holdableEvents: true });
    page = program.page;
    await page.getByTestId('obx-vault-chrome').waitFor({ timeout: 60_000 });
  });

  after(() => program?.close());

  it('gives the default vault a master password from the keyboard, mismatch first, and keeps its kit', async () => {
    await shot('01-default-vault');
    await go('/settings/security/lock');
    const open = page.getByTestId('obx-security-set-password');
    await open.waitFor();
    await open.focus();
    await page.keyboard.press('Enter');
    const dialog = page.getByTestId('obx-set-password-dialog');
    await dialog.waitFor();

    // Tab and Shift+Tab never leave the dialog.
    for (const key of ['Tab', 'Tab', 'Tab', 'Tab', 'Tab', 'Tab', 'Tab', 'Shift+Tab', 'Shift+Tab']) {
      await page.keyboard.press(key);
      assert.ok(await dialog.evaluate((node) => node.contains(document.activeElement)), `focus left the dialog on ${key}`);
    }
    await page.getByTestId('obx-set-password-new').fill('correct horse battery 42');
    await page.getByTestId('obx-set-password-confirm').fill('correct horse battery 43');
    await page.getByTestId('obx-set-password-confirm').press('Enter');
    await assertText(page.getByTestId('obx-set-password-error'), text(en, 'entry.create.passwordMismatch'));
    await shot('02-set-password-mismatch');

    await page.getByTestId('obx-set-password-confirm').fill('correct horse battery 42');
    // Submitting and pressing Escape at once: the working dialog stays.
    const stayed = await page.evaluate(async () => {
      document.querySelector('[data-testid="obx-set-password-submit"]').click();
      document.activeElement?.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true }));
      document.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true }));
      await Promise.resolve();
      const submit = document.querySelector('[data-testid="obx-set-password-submit"]');
      return submit !== null && submit.disabled;
    });
    assert.ok(stayed, 'the dialog closed or was not busy while the password was being set');
    await saveKitFromSheet('default.obxrecovery');
    await page.getByTestId('obx-security-set-password-block').waitFor({ state: 'detached' });
  });

  it('then offers the password change and the kit export under recovery', async () => {
    await go('/settings/recovery', '/settings/recovery/masterPassword');
    await page.getByTestId('obx-settings-section-masterPassword').waitFor();
    await shot('03-recovery-category');
    await go('/settings/recovery/recoveryKit');
    await page.getByTestId('obx-security-kit-password').fill('correct horse battery 42');
    const [download] = await Promise.all([page.waitForEvent('download'), page.getByTestId('obx-security-kit-export').click()]);
    const saved = path.join(program.dataDir, 'exported.obxrecovery');
    await download.saveAs(saved);
    const kit = await program.invoke('session.inspectRecoveryKit', { kitB64: (await readFile(saved)).toString('base64') });
    assert.equal(kit.recoveryShareIndex, 3);
    await page.getByTestId('obx-security-kit-done').waitFor();
    await page.getByTestId('obx-security-kit-save-as').waitFor();
    await shot('04-kit-exported');
  });

  it('changes the password: a weak one needs the override, then the kit and "/unlock"', async () => {
    await go('/settings/recovery/masterPassword');
    await page.getByTestId('obx-security-change-password-open').click();
    await page.getByTestId('obx-security-change-current').fill('correct horse battery 42');
    await page.getByTestId('obx-security-change-new').fill('password');
    await page.getByTestId('obx-security-change-confirm').fill('password');
    await page.getByTestId('obx-security-weak-warning').waitFor();
    await page.getByTestId('obx-security-change-submit').click();
    await assertText(
      page.getByTestId('obx-security-change-error'),
      text(en, 'settings.security.changeMasterPassword.weakPasswordWarning'),
    );
    await shot('05-weak-password');
    await page.getByTestId('obx-security-weak-override').check();
    // A wrong current password is named as such (the engine's code, whatever its words).
    await page.getByTestId('obx-security-change-current').fill('wrong horse battery 42');
    await page.getByTestId('obx-security-change-submit').click();
    await assertText(
      page.getByTestId('obx-security-change-error'),
      text(en, 'settings.security.changeMasterPassword.errorIncorrectCurrent'),
    );
    await page.getByTestId('obx-security-change-current').fill('correct horse battery 42');
    // The engine's state event ("a kit is pending") is held back until the page has read the session
    // again after the change: the kit must show all the same before the vault locks.
    program.events.hold();
    let changed = false;
    let reread = false;
    const watch = (response) => {
      if (!response.url().endsWith('/ipc/invoke')) return;
      const cmd = response.request().postDataJSON()?.cmd;
      if (cmd === 'session.changeMasterPassword') changed = true;
      else if (cmd === 'session.getSessionState' && changed) reread = true;
    };
    page.on('response', watch);
    try {
      await page.getByTestId('obx-security-change-submit').click();
      await until(() => reread, 'the page to read the session again after the change');
    } finally {
      page.off('response', watch);
    }
    // What the page does with that reading is done and drawn before the events go.
    await settled(page);
    assert.ok(program.events.release() > 0, 'no engine event was held back');
    // The new split's kit says the earlier one stopped working.
    await saveKitFromSheet('changed.obxrecovery', 'entry.recoveryKit.rotationSubtitle');
    await page.waitForURL('**/unlock', { timeout: 30_000 });
    await shot('06-unlock-after-change');
    await page.getByTestId('obx-entry-password').fill('password');
    await page.getByTestId('obx-entry-submit').click();
    await page.getByTestId('obx-vault-chrome').waitFor({ timeout: 60_000 });
  });

  it('opens the decoy "Personal notes" with the duress PIN', async () => {
    await program.invoke('features.setFeatureEnabled', { featureId: 'duressPin', enabled: true });
    await program.invoke('features.setFeatureEnabled', { featureId: 'travelMode', enabled: true });
    await go('/settings/security/duressPin');
    await page.getByTestId('obx-duress-enable').click();
    await page.getByTestId('obx-duress-master').fill('password');
    await page.getByTestId('obx-duress-pin').fill('246810');
    await page.getByTestId('obx-duress-confirm-pin').fill('246810');
    await page.getByTestId('obx-duress-decoy-name').fill('Personal notes');
    await page.getByTestId('obx-duress-save').click();
    await page.getByTestId('obx-duress-success').waitFor({ timeout: 60_000 });
    await shot('07-duress-set');
    await lock();
    await unlockWith('Default', '246810');
    await assertText(page.getByTestId('obx-vault-chrome-name'), 'Personal notes');
    await shot('08-decoy-open');
    await lock();
    await unlockWith('Default', 'password');
    await assertText(page.getByTestId('obx-vault-chrome-name'), 'Default');
  });

  it('travel mode hides the notes under its banner until "Turn off"', async () => {
    for (const title of ['Note one', 'Note two']) {
      await program.invoke('assets.createAssetItem', { category: 'note', title, payload: { body: 'x' } });
    }
    await program.invoke('assets.createAssetItem', {
      category: 'credential',
      title: 'Bank',
      payload: { username: 'a', password: 'b' },
    });
    const counts = async () => {
      const state = await program.invoke('vaults.getAssetListState');
      return { total: state.totalCount, notes: state.categoryCounts.note ?? 0, rows: state.rows.length };
    };
    assert.deepEqual(await counts(), { total: 3, notes: 2, rows: 3 });

    await go('/settings/security/travelMode');
    // Categories under the registry's names, never their slugs.
    const options = await program.invoke('templates.listCategoryOptions');
    const note = options.find((option) => option.id === 'note');
    const noteName = note.label || text(en, note.labelKey);
    assert.notEqual(noteName, 'note');
    await assertText(page.getByTestId('obx-travel-category-note').locator('xpath=..'), noteName);
    await page.getByTestId('obx-travel-enabled').click();
    await assertText(page.getByTestId('obx-travel-error'), text(en, 'settings.security.travelMode.enableBlocked'));
    await page.getByTestId('obx-travel-category-note').check();
    await page.getByTestId('obx-travel-enabled').check();
    const banner = page.getByTestId('obx-travel-mode-banner');
    await banner.waitFor({ timeout: 30_000 });
    await assertText(banner.locator('span').first(), text(en, 'shell.travelMode.banner'));
    assert.deepEqual(await counts(), { total: 1, notes: 0, rows: 1 });
    await shot('09-travel-on');

    await banner.getByRole('button', { name: text(en, 'shell.travelMode.turnOff') }).click();
    await banner.waitFor({ state: 'detached' });
    assert.deepEqual(await counts(), { total: 3, notes: 2, rows: 3 });
    // The section follows the banner's change without a reload (the banner goes with the command's
    // answer, the section with the engine's event after it).
    await page.waitForFunction(
      () => document.querySelector('[data-testid="obx-travel-enabled"]')?.checked === false,
      null,
      { timeout: 10_000 },
    );
    assert.equal(await page.getByTestId('obx-travel-enabled').isChecked(), false);
    await shot('10-travel-off');
    assert.deepEqual(program.pageErrors, []);
  });

  it('travel mode in decoy mode shows only the decoy picked by its title', async () => {
    await go('/settings/security/travelMode');
    await page.getByTestId('obx-travel-mode').selectOption('decoy_list');
    const decoys = page.getByTestId('obx-travel-decoys');
    await decoys.waitFor();
    await assertText(decoys.locator('p').nth(1), text(en, 'settings.security.travelMode.decoyEmpty'));
    // The picker finds records whatever is hidden; an unknown title finds nothing.
    await page.getByTestId('obx-travel-decoy-search').fill('nothing like this');
    await assertText(decoys.locator('p').last(), text(en, 'settings.security.travelMode.decoyNoResults'));
    await page.getByTestId('obx-travel-decoy-search').fill('Bank');
    const candidate = page.getByTestId('obx-travel-decoy-candidate');
    await candidate.filter({ hasText: 'Bank' }).waitFor();
    assert.equal(await candidate.count(), 1);
    await candidate.getByRole('button', { name: text(en, 'settings.security.travelMode.decoyAdd') }).click();
    const chosen = page.getByTestId('obx-travel-decoy-chosen');
    await chosen.filter({ hasText: 'Bank' }).waitFor();
    assert.equal(await candidate.getByRole('button').isDisabled(), true);
    await page.getByTestId('obx-travel-enabled').check();
    const banner = page.getByTestId('obx-travel-mode-banner');
    await banner.waitFor({ timeout: 30_000 });
    const counts = async () => {
      const state = await program.invoke('vaults.getAssetListState');
      return { total: state.totalCount, titles: state.rows.map((row) => row.title) };
    };
    assert.deepEqual(await counts(), { total: 1, titles: ['Bank'] });
    await shot('11-travel-decoy');

    await chosen.getByRole('button', { name: text(en, 'settings.security.travelMode.decoyRemove') }).click();
    await chosen.waitFor({ state: 'detached' });
    assert.deepEqual(await counts(), { total: 0, titles: [] });
    await banner.getByRole('button', { name: text(en, 'shell.travelMode.turnOff') }).click();
    await banner.waitFor({ state: 'detached' });
    assert.equal((await counts()).total, 3);
    assert.deepEqual(program.pageErrors, []);
  });

  it('turns backup notifications on only with the permission', async () => {
    await go('/settings/recovery/backup');
    const block = page.getByTestId('obx-backup-notifications');
    await block.waitFor();
    await page.getByTestId('obx-backup-never').waitFor();
    const toggle = page.getByTestId('obx-backup-notifications-toggle');
    assert.equal(await toggle.isChecked(), false);
    await toggle.click();
    // Done once the box is usable again and shows the outcome: checked, or the refusal note.
    await page.waitForFunction(() => {
      const box = document.querySelector('[data-testid="obx-backup-notifications-toggle"]');
      return !box.disabled && (box.checked || document.querySelector('[data-testid="obx-backup-notifications-refused"]'));
    });
    const permission = page.getByTestId('obx-backup-notifications-permission');
    const prefs = await program.invoke('expiry.readNotificationPrefs');
    const granted = prefs.expiryNotificationsPermissionState === 'granted';
    assert.equal(prefs.backupNotificationsEnabled, granted);
    // The section names the permission as the browser reports it, as the permissions summary does.
    const reported = await page.evaluate(async () => (await navigator.permissions.query({ name: 'notifications' })).state);
    const shown = { granted: 'permissionGranted', denied: 'permissionDenied' }[reported] ?? 'permissionDefault';
    await assertText(permission, text(en, `settings.backup.notifications.${shown}`));
    assert.equal(await toggle.isChecked(), granted);
    if (!granted) await page.getByTestId('obx-backup-notifications-refused').waitFor();
    // Reminders off: the switch cannot be used.
    await page.getByTestId('obx-backup-reminders').uncheck();
    await page.waitForFunction(() => {
      const reminders = document.querySelector('[data-testid="obx-backup-reminders"]');
      const box = document.querySelector('[data-testid="obx-backup-notifications-toggle"]');
      return !reminders.disabled && !reminders.checked && box.disabled;
    });
    await shot('12-backup-notifications');
    await page.getByTestId('obx-backup-reminders').check();
    assert.deepEqual(program.pageErrors, []);
  });
});
