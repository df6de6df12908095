// End-to-end, browser mode: files handed to the program at launch while a vault with a master password
// is locked. The entry screen shows that only the first file opens, the unlock goes to the file's
// page once (an 8 MiB backup does not fit the tab's storage and still routes, by its path), and the next
// unlock goes to the dashboard.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { randomBytes } from 'node:crypto';
import { mkdir, mkdtemp, rm, writeFile } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { artifacts, catalogue, invokeEngine, launchChromium, startServer, stopServer, text } from './server.mjs';

const PASSWORD = 'a long open-files password';

describe('files opened at launch', () => {
  const shots = path.join(artifacts, 'desktop', 'open-files');
  let dataDir;
  let server;
  let browser;
  let page;
  const pageErrors = [];
  const shot = (name) => page.screenshot({ path: path.join(shots, `${name}.png`), fullPage: true });

  async function openPage(extra = {}) {
    server = startServer(dataDir, extra);
    const address = await server.address;
    browser = await launchChromium();
    page = await (await browser.newContext({ viewport: { width: 1280, height: 800 } })).newPage();
    page.on('pageerror', (err) => pageErrors.push(String(err)));
    await page.goto(address.url);
    await page.locator('#obx-boot-shell').waitFor({ state: 'detached' });
  }

  async function closePage() {
    await browser?.close();
    browser = null;
    if (server) await stopServer(server.child);
    server = null;
  }

  before(async () => {
    await rm(shots, { recursive: true, force: true });
    await mkdir(shots, { recursive: true });
    dataDir = await mkdtemp(path.join(tmpdir(), 'obx-e2e-open-files-'));
    // A vault with a master password, and no default vault: the next start shows the unlock screen.
    await openPage();
    await page.getByTestId('obx-dashboard-lock').click();
    await page.waitForURL('**/unlock');
    await page.getByTestId('obx-entry-link-create').click();
    await page.waitForURL('**/create');
    await page.getByTestId('obx-entry-name').fill('Files');
    await page.getByTestId('obx-entry-password').fill(PASSWORD);
    await page.getByTestId('obx-entry-password-confirm').fill(PASSWORD);
    await page.getByTestId('obx-entry-submit').click();
    await page.getByTestId('obx-recovery-kit-sheet').waitFor({ timeout: 60_000 });
    await page.getByTestId('obx-recovery-kit-copy').click();
    await page.getByTestId('obx-recovery-kit-ack').check();
    await page.getByTestId('obx-recovery-kit-continue').click();
    await page.getByTestId('obx-vault-chrome').waitFor();
    const address = await server.address;
    const call = (cmd, args = {}) => invokeEngine(address, cmd, args);
    const defaultVault = (await call('vaults.getVaultProfiles')).find((v) => v.vaultKind === 'default');
    assert.ok(defaultVault, 'the first start made a default vault');
    await call('vaults.deleteLocalVault', { vaultId: defaultVault.id });
    await closePage();
  });

  after(async () => {
    await closePage();
    if (dataDir) await rm(dataDir, { recursive: true, force: true });
  });

  async function unlock() {
    await page.waitForURL('**/unlock');
    await page.getByTestId('obx-entry-password').fill(PASSWORD);
    await page.getByTestId('obx-entry-submit').click();
  }

  it('opens the first supported file once after the unlock, with its notice', async () => {
    const files = path.join(dataDir, 'opened');
    await mkdir(files);
    const backup = path.join(files, 'A.OBXBACKUP');
    const share = path.join(files, 'b.obxshare');
    await writeFile(backup, randomBytes(8 * 1024 * 1024));
    await writeFile(share, randomBytes(64));
    await openPage({ args: [backup, share] });

    await page.waitForURL('**/unlock');
    await page.getByTestId('obx-open-intent-notice').waitFor({ timeout: 30_000 });
    const en = await catalogue('en');
    const notice = page.getByTestId('obx-open-intent-notice');
    assert.equal((await notice.textContent()).trim(), text(en, 'entry.openIntent.multipleFilesOne').replace('{count}', '1'));
    await shot('01-locked-with-notice');
    // The backup's bytes were too large for the tab's storage: its path stands for it.
    const stash = await page.evaluate(() => ({
      path: sessionStorage.getItem('obx:pendingOpenObxbackupPath'),
      bytes: sessionStorage.getItem('obx:pendingOpenObxbackupBytes'),
      route: sessionStorage.getItem('obx:pendingOpenFileRoute'),
    }));
    assert.deepEqual(stash, { path: backup, bytes: null, route: '/restore/backup' });

    await unlock();
    await page.waitForURL('**/restore/backup', { timeout: 30_000 });
    await shot('02-backup-page-after-unlock');
    assert.equal(await page.evaluate(() => sessionStorage.getItem('obx:pendingOpenFileRoute')), null);

    // The next unlock goes where it always goes (the lock as the host's tray sends it).
    const token = await page.evaluate(() => sessionStorage.getItem('obx:ipc-token'));
    const emitted = await fetch(new URL('/ipc/emit', page.url()), {
      method: 'POST',
      headers: { 'Content-Type': 'application/json', Authorization: `Bearer ${token}` },
      body: JSON.stringify({ event: 'obx-tray-action', payload: { action: 'lock' } }),
    });
    assert.equal(emitted.status, 200);
    await unlock();
    await page.waitForURL('**/dashboard', { timeout: 30_000 });
    await shot('03-dashboard-at-next-unlock');
    assert.deepEqual(pageErrors, []);
  });
});
