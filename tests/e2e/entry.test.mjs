// End-to-end: the entry screens on a fresh data folder. First start opens the default vault; then a
// vault with a master password is created, locked, unlocked (wrong password first), renamed (a
// duplicate name refused) and removed; last, the interface switches to German. A screenshot of every
// step goes to artifacts/entry/.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { catalogue, openProgram, text } from './server.mjs';
import { settled, until } from './waits.mjs';

// The engine commands the steps drive. Each is probed once with arguments of the wrong type, which a
// present command refuses before doing anything; a missing or refused one fails the run (a renamed
// command must never turn a step into a silent skip).
const NEEDED = [
  'vaults.ensureDefaultVaultProvision',
  'vaults.openDefaultVault',
  'session.createThresholdVaultWithPassword',
  'session.unlockThresholdVault',
  'vaults.deleteLocalVault',
  'vaults.getLocalDeleteWarningFlags',
];
const PROBE_ARGS = { url: 0, vaultId: 0, displayName: 0, masterPassword: 0 };

async function refusedCommands(page) {
  return page.evaluate(async ({ names, args }) => {
    const token = sessionStorage.getItem('obx:ipc-token');
    const refused = [];
    for (const cmd of names) {
      const response = await fetch('/ipc/invoke', {
        method: 'POST',
        headers: { 'Content-Type': 'application/json', Authorization: `Bearer ${token}` },
        body: JSON.stringify({ cmd, args }),
      });
      const answer = await response.json();
      const message = typeof answer.error === 'string' ? answer.error : answer.error?.message;
      if (!answer.ok && [`Command ${cmd} not found`, `Command ${cmd} not allowed by ACL`].includes(message)) {
        refused.push(message);
      }
    }
    return refused;
  }, { names: NEEDED, args: PROBE_ARGS });
}

describe('entry screens', () => {
  let program;
  let page;
  let en;
  let de;
  let step = 0;
  const shot = (name) =>
    page.screenshot({ path: path.join(program.shots, `${String(++step).padStart(2, '0')}-${name}.png`), fullPage: true });

  before(async () => {
    [en, de] = await Promise.all([catalogue('en'), catalogue('de')]);
    program = await openProgram('entry');
    page = program.page;
  });

  after(() => program?.close());

  // The vault the rename must not take the name of.
  const otherVault = 'Default';
  const chrome = () => page.getByTestId('obx-vault-chrome');
  const entryError = () => page.getByTestId('obx-entry-error');

  async function lock() {
    await page.getByTestId('obx-dashboard-lock').click();
    await page.waitForURL('**/unlock');
    await page.getByTestId('obx-vault-picker').waitFor();
    // The unlock screen has loaded what it shows (a link followed before that is overtaken by it).
    await settled(page);
  }

  async function pick(name) {
    await page.getByTestId('obx-vault-picker').click();
    await page.getByTestId('obx-vault-option').filter({ hasText: name }).click();
    await assertText(page.getByTestId('obx-vault-picker-selected'), name);
  }

  async function assertText(locator, expected) {
    await locator.waitFor();
    await until(async () => (await locator.textContent())?.trim() === expected, `"${expected}"`, { timeout: 10_000 }).catch(() => undefined);
    assert.equal((await locator.textContent())?.trim(), expected);
  }

  async function createVault(name, password) {
    await page.getByTestId('obx-entry-name').fill(name);
    await page.getByTestId('obx-entry-password').fill(password);
    await page.getByTestId('obx-entry-password-confirm').fill(password);
    await page.getByTestId('obx-entry-submit').click();
    const kit = page.getByTestId('obx-recovery-kit-sheet');
    await kit.or(chrome()).first().waitFor({ timeout: 60_000 });
    if (await kit.isVisible()) {
      await shot(`recovery-kit-${name}`);
      assert.equal(await page.getByTestId('obx-recovery-kit-continue').isDisabled(), true);
      // The clipboard gets the kit file as Base64.
      await page.getByTestId('obx-recovery-kit-copy').click();
      await assertText(page.getByTestId('obx-recovery-kit-copy'), 'Copied');
      const copied = await page.evaluate(() => navigator.clipboard.readText());
      assert.match(copied, /^[A-Za-z0-9+/]{64,}={0,2}$/);
      await page.getByTestId('obx-recovery-kit-ack').check();
      await page.getByTestId('obx-recovery-kit-continue').click();
    }
    await chrome().waitFor({ timeout: 60_000 });
    await assertText(page.getByTestId('obx-vault-chrome-name'), name);
  }

  it('first start opens the default vault', async () => {
    assert.deepEqual(await refusedCommands(page), []);
    await chrome().waitFor({ timeout: 30_000 });
    assert.match(page.url(), /\/dashboard$/);
    await assertText(page.getByTestId('obx-vault-chrome-name'), 'Default');
    await shot('first-start-default-vault');
  });

  it('creates a vault with a master password and unlocks it after a wrong password', async () => {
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
    await createVault('Work', 'correct horse battery');
    await shot('work-unlocked');

    await lock();
    await pick(otherVault);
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

  it('renames a vault and refuses a name taken by another vault', async () => {
    await lock();
    await pick('Work');
    await page.getByTestId('obx-entry-rename').click();
    // Names are unique regardless of letter case.
    await page.getByTestId('obx-text-prompt-input').fill(otherVault.toLowerCase());
    await page.getByTestId('obx-text-prompt-submit').click();
    await assertText(page.getByTestId('obx-text-prompt-error'), text(en, 'entry.create.nameDuplicate'));
    await shot('rename-duplicate-refused');
    await page.getByTestId('obx-text-prompt-input').fill('  Projects  ');
    await page.getByTestId('obx-text-prompt-submit').click();
    await page.getByTestId('obx-text-prompt').waitFor({ state: 'detached' });
    await assertText(page.getByTestId('obx-vault-picker-selected'), 'Projects');
    await shot('renamed');
  });

  it('removes a vault once its name is typed exactly', async () => {
    await pick('Projects');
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
    assert.deepEqual(names.map((n) => n.trim()), [otherVault]);
    await page.keyboard.press('Escape');
    await shot('removed');
  });

  it('opens the default vault without a password', async () => {
    await pick('Default');
    assert.equal(await page.getByTestId('obx-entry-password').count(), 0);
    await page.getByTestId('obx-entry-open-default').click();
    await chrome().waitFor({ timeout: 60_000 });
    await assertText(page.getByTestId('obx-vault-chrome-name'), 'Default');
    await shot('default-vault-opened');
    await lock();
  });

  it('switches the interface to German', async () => {
    if (await chrome().isVisible()) await lock();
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
    assert.deepEqual(program.pageErrors, []);
  });
});
