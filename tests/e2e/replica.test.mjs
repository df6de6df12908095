// End-to-end, two data folders: A holds a vault and saves its recovery kit; B links the same vault
// from the kit on "/link", starts again and unlocks it with its master password. Each device then
// exports a backup in the backup section (browser mode saves into a folder of the test) and imports
// the other's; afterwards both list both devices, this one first. Then B restores A's newer backup on
// "/restore/backup", and A resets a forgotten password on "/recover" with its device share and the
// current kit. Shots under artifacts/replica/.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { mkdtemp, readdir, readFile, rm } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { lockedPasswordVault } from './locked-vault.mjs';
import { catalogue, invokeEngine, navigateInApp, text } from './server.mjs';
import { settled, until } from './waits.mjs';

const PASSWORD = 'a long replica password';
const OTHER = 'the other device password';

describe('linking a second device', () => {
  let a;
  let b;
  let en;
  let saveA;
  let saveB;

  before(async () => {
    en = await catalogue('en');
    saveA = await mkdtemp(path.join(tmpdir(), 'obx-e2e-replica-save-a-'));
    saveB = await mkdtemp(path.join(tmpdir(), 'obx-e2e-replica-save-b-'));
    a = await lockedPasswordVault('replica/a', PASSWORD);
    b = await lockedPasswordVault('replica/b', OTHER);
  });

  after(async () => {
    await a?.dispose();
    await b?.dispose();
    for (const dir of [saveA, saveB]) if (dir) await rm(dir, { recursive: true, force: true });
  });

  async function unlockNamed(vault, name, password) {
    const page = vault.page;
    await page.waitForURL('**/unlock');
    await settled(page);
    await page.getByTestId('obx-vault-picker').click();
    await page.getByTestId('obx-vault-option').filter({ hasText: name }).click();
    await page.getByTestId('obx-entry-password').fill(password);
    await page.getByTestId('obx-entry-submit').click();
    await page.getByTestId('obx-vault-chrome').waitFor({ timeout: 60_000 });
  }

  async function exportBackup(vault, folder, slug) {
    const page = vault.page;
    await navigateInApp(page, '/settings/recovery/backup');
    await page.getByTestId('obx-backup-export-full').click();
    const message = page.getByTestId('obx-backup-export-message');
    await until(async () => ((await message.textContent())?.includes('Checksum') ? true : null), 'the export to finish', { timeout: 60_000 });
    const files = (await readdir(folder)).filter((f) => f.endsWith('.obxbackup'));
    assert.equal(files.length, 1, `one backup in ${folder}: ${files}`);
    assert.match(files[0], new RegExp(`^obx-${slug}-full-\\d+\\.obxbackup$`));
    const file = path.join(folder, files[0]);
    // The checksum the section shows is the file's (once the section has read the new bookkeeping).
    const digest = createHash('sha256').update(await readFile(file)).digest('hex');
    const matches = (shown) => shown.includes(digest.slice(0, 4)) && shown.includes(digest.slice(-4));
    let shown = '';
    await until(
      async () => (matches((shown = (await page.getByTestId('obx-backup-checksum').textContent()) ?? '')) ? true : null),
      'the section to show the new checksum',
      { timeout: 10_000 },
    ).catch(() => undefined);
    assert.ok(matches(shown), `${shown} against ${digest}`);
    return file;
  }

  async function importBackup(vault, file) {
    const page = vault.page;
    await navigateInApp(page, '/settings/recovery/backup');
    await page.getByTestId('obx-backup-import-file').setInputFiles(file);
    const message = page.getByTestId('obx-backup-import-message');
    await message.waitFor({ timeout: 60_000 });
    assert.equal((await message.textContent())?.trim(), text(en, 'settings.backup.importDataDone'));
  }

  async function listedDevices(vault) {
    const page = vault.page;
    await navigateInApp(page, '/settings/vault/enrolledDevices');
    const rows = page.getByTestId('obx-enrolled-device');
    await until(async () => ((await rows.count()) === 2 ? true : null), 'both devices listed', { timeout: 30_000 });
    return rows.evaluateAll((items) => items.map((item) => item.getAttribute('data-status')));
  }

  it('links B from the kit A saved, and B unlocks it after a restart', async () => {
    await a.open({ env: { OBX_TEST_SAVE_DIR: saveA } });
    await a.unlock();
    await a.page.getByTestId('obx-vault-chrome').waitFor({ timeout: 60_000 });
    const address = await a.server.address;
    const [vault] = await invokeEngine(address, 'vaults.getVaultProfiles');
    const kit = await invokeEngine(address, 'session.exportRecoveryKit', { vaultId: vault.id, masterPassword: PASSWORD });
    assert.ok(kit.kitB64);

    await b.open({ env: { OBX_TEST_SAVE_DIR: saveB } });
    const page = b.page;
    await page.waitForURL('**/unlock');
    await page.goto(new URL('/link', page.url()).href);
    await page.getByTestId('obx-link-kit-file').setInputFiles({ name: kit.fileName, mimeType: 'application/octet-stream', buffer: Buffer.from(kit.kitB64, 'base64') });
    await page.getByTestId('obx-link-kit-name').waitFor();
    await page.getByTestId('obx-entry-name').fill('Linked');
    await page.getByTestId('obx-entry-password').fill(PASSWORD);
    await b.shot('01-link-from-kit');
    await page.getByTestId('obx-entry-submit').click();
    await page.waitForURL('**/dashboard', { timeout: 60_000 });
    assert.equal(await page.evaluate(() => sessionStorage.getItem('obx:replicaEnrollImportPrompt')), '1');
    await b.shot('02-linked');

    await b.close();
    await b.open({ env: { OBX_TEST_SAVE_DIR: saveB } });
    await unlockNamed(b, 'Linked', PASSWORD);
    await b.shot('03-unlocked-after-restart');
    assert.deepEqual([...a.pageErrors, ...b.pageErrors], []);
  });

  it('exchanges backups and then lists both devices on both, this one first', async () => {
    const fromA = await exportBackup(a, saveA, 'locked');
    // B named the vault itself when it linked it.
    const fromB = await exportBackup(b, saveB, 'linked');
    await importBackup(b, fromA);
    await importBackup(a, fromB);
    assert.deepEqual((await listedDevices(a))[0], 'thisDevice');
    await a.shot('04-devices-on-a');
    const onB = await listedDevices(b);
    assert.equal(onB[0], 'thisDevice');
    assert.equal(onB[1], 'active');
    await b.shot('05-devices-on-b');
    assert.deepEqual([...a.pageErrors, ...b.pageErrors], []);
  });

  it('restores a backup file chosen on "/restore/backup"', async () => {
    const addressA = await a.server.address;
    await invokeEngine(addressA, 'assets.createAssetItem', { category: 'note', title: 'Passport', payload: {} });
    for (const f of await readdir(saveA)) await rm(path.join(saveA, f));
    // A's name may have come from B's backup: any slug.
    const fromA = await exportBackup(a, saveA, '[a-z0-9-]+');
    const addressB = await b.server.address;
    const titlesOnB = async () => (await invokeEngine(addressB, 'assets.listAssetItemsPage')).map((row) => row.title);
    assert.ok(!(await titlesOnB()).includes('Passport'));

    const page = b.page;
    await navigateInApp(page, '/restore/backup');
    await page.getByTestId('obx-restore-backup-file').setInputFiles(fromA);
    const status = page.getByTestId('obx-restore-backup-status');
    await status.waitFor({ timeout: 60_000 });
    assert.equal((await status.textContent())?.trim(), text(en, 'settings.backup.importDataDone'));
    assert.ok((await titlesOnB()).includes('Passport'));
    await b.shot('06-restored-on-b');
    assert.deepEqual(b.pageErrors, []);
  });

  // On B: both programs share the session's keyring, where the device share of this vault is B's
  // since B linked it.
  it('resets the forgotten password on "/recover" with this device and the current kit', async () => {
    const NEW = 'a brand new replica password';
    const [vault] = await invokeEngine(await a.server.address, 'vaults.getVaultProfiles');
    const kit = await invokeEngine(await b.server.address, 'session.exportRecoveryKit', { vaultId: vault.id, masterPassword: PASSWORD });
    const page = b.page;
    const pick = async () => {
      await page.getByTestId('obx-vault-picker').click();
      await page.locator(`[data-testid="obx-vault-option"][data-vault-id="${vault.id}"]`).click();
    };
    await navigateInApp(page, '/dashboard');
    await page.getByTestId('obx-dashboard-lock').click();
    await page.waitForURL('**/unlock');
    await page.goto(new URL('/recover', page.url()).href);
    await settled(page);
    await pick();
    await page.getByTestId('obx-recover-device-ready').waitFor();
    await page.getByTestId('obx-recover-kit-file').setInputFiles({ name: kit.fileName, mimeType: 'application/octet-stream', buffer: Buffer.from(kit.kitB64, 'base64') });
    await page.getByText(kit.fileName).waitFor();
    await page.getByTestId('obx-recover-password').fill(NEW);
    await page.getByTestId('obx-recover-password-confirm').fill(NEW);
    await b.shot('07-recover-form');
    await page.getByTestId('obx-recover-submit').click();
    // The reset made a new kit: its sheet asks to keep it before the vault is opened again.
    await page.getByTestId('obx-recovery-kit-sheet').waitFor({ timeout: 60_000 });
    await page.getByTestId('obx-recovery-kit-ack').check();
    await page.getByTestId('obx-recovery-kit-continue').click();
    await page.getByTestId('obx-recover-unlock-password').fill(NEW);
    await page.getByTestId('obx-recover-unlock-submit').click();
    await page.waitForURL('**/dashboard', { timeout: 60_000 });
    await b.shot('08-recovered');

    // After a restart the old password no longer opens it and the new one does.
    await b.close();
    await b.open({ env: { OBX_TEST_SAVE_DIR: saveB } });
    await assert.rejects(
      invokeEngine(await b.server.address, 'session.unlockThresholdVault', { vaultId: vault.id, masterPassword: PASSWORD }),
      (err) => err.engineError?.code === 'incorrect_password',
    );
    await b.page.waitForURL('**/unlock');
    await settled(b.page);
    await b.page.getByTestId('obx-vault-picker').click();
    await b.page.locator(`[data-testid="obx-vault-option"][data-vault-id="${vault.id}"]`).click();
    await b.page.getByTestId('obx-entry-password').fill(NEW);
    await b.page.getByTestId('obx-entry-submit').click();
    await b.page.getByTestId('obx-vault-chrome').waitFor({ timeout: 60_000 });
    await b.shot('09-unlocked-with-new-password');
    assert.deepEqual(b.pageErrors, []);
  });
});
