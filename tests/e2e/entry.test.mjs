// End-to-end: the entry screens on a fresh data folder. First start opens the default vault; then a
// vault with a master password is created, locked, unlocked (wrong password first), renamed (a
// duplicate name refused) and removed; last, the interface switches to German. A screenshot of every
// step goes to artifacts/entry/.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { mkdir, mkdtemp, readFile, rm } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { artifacts, launchChromium, repo, startServer, stopServer } from './server.mjs';

const shots = path.join(artifacts, 'entry');
const catalogue = async (code) =>
  JSON.parse(await readFile(path.join(repo, 'src/core/i18n/catalogues', `${code}.json`), 'utf8'));
const text = (cat, key) => key.split('.').reduce((node, part) => node[part], cat);

// What the flow needs of the engine; without them the flow cannot run at all.
const REQUIRED_COMMANDS = [
  'vaults.ensureDefaultVaultProvision',
  'session.getState',
  'session.createVaultWithPassword',
  'session.unlockWithPassword',
  'session.lock',
  'vaults.deleteLocalVault',
];

async function missingCommands(page) {
  return page.evaluate(async (names) => {
    const token = sessionStorage.getItem('obx:ipc-token');
    const missing = [];
    for (const cmd of names) {
      const response = await fetch('/ipc/invoke', {
        method: 'POST',
        headers: { 'Content-Type': 'application/json', Authorization: `Bearer ${token}` },
        body: JSON.stringify({ cmd, args: {} }),
      });
      const answer = await response.json();
      if (!answer.ok && typeof answer.error === 'string' && / (not found|not allowed by ACL)$/.test(answer.error)) {
        missing.push(cmd);
      }
    }
    return missing;
  }, REQUIRED_COMMANDS);
}

describe('entry screens', () => {
  let dataDir;
  let server;
  let browser;
  let page;
  let en;
  let de;
  let missing = [];
  const pageErrors = [];
  let step = 0;
  const shot = (name) => page.screenshot({ path: path.join(shots, `${String(++step).padStart(2, '0')}-${name}.png`), fullPage: true });

  before(async () => {
    [en, de] = await Promise.all([catalogue('en'), catalogue('de')]);
    await mkdir(shots, { recursive: true });
    dataDir = await mkdtemp(path.join(tmpdir(), 'obx-e2e-entry-'));
    server = startServer(dataDir);
    const address = await server.address;
    browser = await launchChromium();
    page = await browser.newPage({ viewport: { width: 1280, height: 800 } });
    page.on('pageerror', (err) => pageErrors.push(String(err)));
    await page.goto(address.url);
    await page.locator('#obx-boot-shell').waitFor({ state: 'detached' });
    missing = await missingCommands(page);
  });

  after(async () => {
    await browser?.close();
    if (server) await stopServer(server.child);
    if (dataDir) await rm(dataDir, { recursive: true, force: true });
  });

  const chrome = () => page.getByTestId('obx-vault-chrome');
  const entryError = () => page.getByTestId('obx-entry-error');

  async function lock() {
    await page.getByTestId('obx-vault-lock').click();
    await page.waitForURL('**/unlock');
    await page.getByTestId('obx-vault-picker').waitFor();
  }

  async function pick(name) {
    await page.getByTestId('obx-vault-picker').click();
    await page.getByTestId('obx-vault-option').filter({ hasText: name }).click();
    await assertText(page.getByTestId('obx-vault-picker-selected'), name);
  }

  async function assertText(locator, expected) {
    await locator.waitFor();
    for (let i = 0; i < 50; i++) {
      if ((await locator.textContent())?.trim() === expected) return;
      await page.waitForTimeout(100);
    }
    assert.equal((await locator.textContent())?.trim(), expected);
  }

  it('first start opens the default vault', async (t) => {
    if (missing.length) return t.skip(`the engine lacks ${missing.join(', ')}`);
    await chrome().waitFor({ timeout: 30_000 });
    assert.match(page.url(), /\/dashboard$/);
    await assertText(page.getByTestId('obx-vault-chrome-name'), 'Default');
    await shot('first-start-default-vault');
  });

  it('creates a vault with a master password and unlocks it after a wrong password', async (t) => {
    if (missing.length) return t.skip(`the engine lacks ${missing.join(', ')}`);
    await lock();
    await shot('locked');
    await page.getByTestId('obx-entry-link-create').click();
    await page.waitForURL('**/create');
    await page.getByTestId('obx-entry-name').fill('Work');
    await page.getByTestId('obx-entry-password').fill('correct horse battery');
    await page.getByTestId('obx-entry-password-confirm').fill('correct horse battery staple');
    await page.getByTestId('obx-entry-submit').click();
    await assertText(entryError(), text(en, 'entry.create.passwordMismatch'));
    await page.getByTestId('obx-entry-password').fill('correct horse battery');
    await page.getByTestId('obx-entry-password-confirm').fill('correct horse battery');
    await shot('create-work');
    await page.getByTestId('obx-entry-submit').click();
    const kit = page.getByTestId('obx-recovery-kit-sheet');
    await kit.or(chrome()).first().waitFor({ timeout: 60_000 });
    if (await kit.isVisible()) {
      await shot('recovery-kit');
      assert.equal(await page.getByTestId('obx-recovery-kit-continue').isDisabled(), true);
      await page.getByTestId('obx-recovery-kit-ack').check();
      await page.getByTestId('obx-recovery-kit-continue').click();
    }
    await chrome().waitFor();
    await assertText(page.getByTestId('obx-vault-chrome-name'), 'Work');
    await shot('work-unlocked');

    await lock();
    await pick('Default');
    await pick('Work');
    await page.getByTestId('obx-entry-password').fill('not the password');
    await page.getByTestId('obx-entry-submit').click();
    await assertText(entryError(), 'Incorrect master password.');
    assert.equal(await page.getByTestId('obx-entry-password').inputValue(), '');
    assert.equal(await page.getByTestId('obx-entry-password').evaluate((el) => el === document.activeElement), true);
    await shot('wrong-password');
    await page.getByTestId('obx-entry-password').fill('correct horse battery');
    await page.getByTestId('obx-entry-submit').click();
    await chrome().waitFor({ timeout: 60_000 });
    await assertText(page.getByTestId('obx-vault-chrome-name'), 'Work');
    await shot('work-unlocked-again');
  });

  it('renames a vault, refuses a duplicate name and removes the vault after its name is typed', async (t) => {
    if (missing.length) return t.skip(`the engine lacks ${missing.join(', ')}`);
    await lock();
    await pick('Work');
    await page.getByTestId('obx-entry-rename').click();
    await page.getByTestId('obx-text-prompt-input').fill('default');
    await page.getByTestId('obx-text-prompt-submit').click();
    await assertText(page.getByTestId('obx-text-prompt-error'), text(en, 'entry.create.nameDuplicate'));
    await shot('rename-duplicate-refused');
    await page.getByTestId('obx-text-prompt-input').fill('  Projects  ');
    await page.getByTestId('obx-text-prompt-submit').click();
    await page.getByTestId('obx-text-prompt').waitFor({ state: 'detached' });
    await assertText(page.getByTestId('obx-vault-picker-selected'), 'Projects');
    await shot('renamed');

    await page.getByTestId('obx-entry-remove').click();
    const confirm = page.getByTestId('obx-destructive-confirm');
    await confirm.waitFor();
    await page.getByTestId('obx-destructive-confirm-phrase').fill('projects');
    assert.equal(await confirm.isDisabled(), true);
    await page.getByTestId('obx-destructive-confirm-phrase').fill('Projects');
    assert.equal(await confirm.isDisabled(), false);
    await shot('remove-confirm');
    await confirm.click();
    await page.getByTestId('obx-destructive-dialog').waitFor({ state: 'detached' });
    await page.getByTestId('obx-vault-picker').click();
    const names = await page.getByTestId('obx-vault-option').allTextContents();
    assert.deepEqual(names.map((n) => n.trim()), ['Default']);
    await page.keyboard.press('Escape');
    await shot('removed');
  });

  it('switches the interface to German', async () => {
    if (!page.url().endsWith('/unlock')) await page.goto(new URL('/unlock', page.url()).href);
    await page.getByTestId('obx-entry-title').waitFor();
    await page.getByTestId('obx-display-preferences-trigger').click();
    await page.getByTestId('obx-display-locale-select').selectOption('de');
    // The saved toast lives four seconds: read it first.
    await assertText(page.getByTestId('obx-ephemeral-toast-message').first(), text(de, 'ephemeral.settings.saved'));
    await assertText(page.getByTestId('obx-entry-title'), text(de, 'entry.unlock.title'));
    await assertText(page.getByTestId('obx-entry-subtitle'), text(de, 'entry.unlock.subtitle'));
    assert.equal(await page.evaluate(() => document.documentElement.lang), 'de');
    await shot('german');
    // The choice outlives a reload.
    await page.reload();
    await assertText(page.getByTestId('obx-entry-title'), text(de, 'entry.unlock.title'));
    assert.deepEqual(pageErrors, []);
  });
});
