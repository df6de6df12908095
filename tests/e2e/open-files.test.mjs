// End-to-end, browser mode: files handed to the program at launch while a vault with a master password
// is locked. The entry screen shows that only the first file opens, the unlock goes to the file's
// page once (an 8 MiB backup does not fit the tab's storage and still routes, by its path), and the next
// unlock goes to the dashboard.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { randomBytes } from 'node:crypto';
import { mkdir, writeFile } from 'node:fs/promises';
import path from 'node:path';
import { lockedPasswordVault } from './locked-vault.mjs';
import { catalogue, text } from './server.mjs';
import { until } from './waits.mjs';

describe('files opened at launch', () => {
  let vault;

  before(async () => {
    vault = await lockedPasswordVault('open-files', 'a long open-files password');
  });

  after(async () => {
    await vault?.dispose();
  });

  it('opens the first supported file once after the unlock, with its notice', async () => {
    const files = path.join(vault.dataDir, 'opened');
    await mkdir(files);
    const backup = path.join(files, 'A.OBXBACKUP');
    const share = path.join(files, 'b.obxshare');
    await writeFile(backup, randomBytes(8 * 1024 * 1024));
    await writeFile(share, randomBytes(64));
    await vault.open({ args: [backup, share] });
    const { page } = vault;

    await page.waitForURL('**/unlock');
    await page.getByTestId('obx-open-intent-notice').waitFor({ timeout: 30_000 });
    const en = await catalogue('en');
    const notice = page.getByTestId('obx-open-intent-notice');
    assert.equal((await notice.textContent()).trim(), text(en, 'entry.openIntent.multipleFilesOne').replace('{count}', '1'));
    await vault.shot('01-locked-with-notice');
    // The backup's bytes were too large for the tab's storage: its path stands for it.
    const stash = await page.evaluate(() => ({
      path: sessionStorage.getItem('obx:pendingOpenObxbackupPath'),
      bytes: sessionStorage.getItem('obx:pendingOpenObxbackupBytes'),
      route: sessionStorage.getItem('obx:pendingOpenFileRoute'),
    }));
    assert.deepEqual(stash, { path: backup, bytes: null, route: '/restore/backup' });

    await vault.unlock();
    await page.waitForURL('**/restore/backup', { timeout: 30_000 });
    await vault.shot('02-backup-page-after-unlock');
    // The page reads the file (through the host, for one this large) and then ends the hand-off.
    await until(
      async () => (await page.evaluate(() => sessionStorage.getItem('obx:pendingOpenFileRoute'))) === null,
      'the restore page to end the hand-off',
    );

    // The next unlock goes where it always goes (the lock as the host's tray sends it).
    const token = await page.evaluate(() => sessionStorage.getItem('obx:ipc-token'));
    const emitted = await fetch(new URL('/ipc/emit', page.url()), {
      method: 'POST',
      headers: { 'Content-Type': 'application/json', Authorization: `Bearer ${token}` },
      body: JSON.stringify({ event: 'obx-tray-action', payload: { action: 'lock' } }),
    });
    assert.equal(emitted.status, 200);
    await vault.unlock();
    await page.waitForURL('**/dashboard', { timeout: 30_000 });
    await vault.shot('03-dashboard-at-next-unlock');
    assert.deepEqual(vault.pageErrors, []);
  });
});
