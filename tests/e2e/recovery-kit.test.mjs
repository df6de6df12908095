// End-to-end: a new vault's recovery kit is not lost to a reload. The engine keeps the kit until it is
// acknowledged, and the page shows it again after a reload that came while its sheet was open. Also:
// "Link this device" asks for a recovery kit or a setup code and refuses a file that is not a kit.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { catalogue, openProgram, text } from './server.mjs';
import { settled, until } from './waits.mjs';

describe('recovery kit and linking', () => {
  let program;
  let page;
  let en;
  const shot = (name) => page.screenshot({ path: path.join(program.shots, `${name}.png`), fullPage: true });
  const sheet = () => page.getByTestId('obx-recovery-kit-sheet');
  const chrome = () => page.getByTestId('obx-vault-chrome');

  before(async () => {
    en = await catalogue('en');
    program = await openProgram('recovery-kit');
    page = program.page;
    // First start: the default vault opens.
    await chrome().waitFor({ timeout: 30_000 });
  });

  after(() => program?.close());

  // The kit file as the sheet's copy button puts it on the clipboard (Base64).
  async function copiedKit() {
    await page.getByTestId('obx-recovery-kit-copy').click();
    return until(() => page.evaluate(() => navigator.clipboard.readText()), 'the kit on the clipboard', { timeout: 10_000 }).catch(() => '');
  }

  it('shows the kit again after a reload while its sheet was open, until it is acknowledged', async () => {
    await page.getByTestId('obx-dashboard-lock').click();
    await page.waitForURL('**/unlock');
    await page.getByTestId('obx-vault-picker').waitFor();
    // The unlock screen has loaded what it shows (a link followed before that is overtaken by it).
    await settled(page);
    await page.getByTestId('obx-entry-link-create').click();
    await page.waitForURL('**/create');
    await page.getByTestId('obx-entry-name').fill('Travel');
    await page.getByTestId('obx-entry-password').fill('a long travel password');
    await page.getByTestId('obx-entry-password-confirm').fill('a long travel password');
    await page.getByTestId('obx-entry-submit').click();
    await sheet().waitFor({ timeout: 60_000 });
    const kit = await copiedKit();
    assert.match(kit, /^[A-Za-z0-9+/]{64,}={0,2}$/);
    await page.evaluate(() => navigator.clipboard.writeText(''));
    await shot('01-kit-before-reload');

    await page.reload();
    await sheet().waitFor({ timeout: 30_000 });
    await shot('02-kit-after-reload');
    // The same kit, not a new one, and the sheet still asks to be acknowledged.
    assert.equal(await copiedKit(), kit);
    assert.equal(await page.getByTestId('obx-recovery-kit-continue').isDisabled(), true);
    await page.getByTestId('obx-recovery-kit-ack').check();
    await page.getByTestId('obx-recovery-kit-continue').click();
    await sheet().waitFor({ state: 'detached' });
    await chrome().waitFor({ timeout: 30_000 });
    assert.equal((await page.getByTestId('obx-vault-chrome-name').textContent())?.trim(), 'Travel');

    // Acknowledged: a reload (the page going away locks the vault) no longer shows it after the unlock.
    await page.reload();
    await page.waitForURL('**/unlock');
    await settled(page);
    await page.getByTestId('obx-vault-picker').click();
    await page.getByTestId('obx-vault-option').filter({ hasText: 'Travel' }).click();
    await page.getByTestId('obx-entry-password').fill('a long travel password');
    await page.getByTestId('obx-entry-submit').click();
    await chrome().waitFor({ timeout: 30_000 });
    // Once the page has loaded what the unlock gave it, no kit shows.
    await settled(page);
    assert.equal(await sheet().count(), 0);
    await shot('03-acknowledged');
  });

  it('asks for a kit or a setup code on the link screen and refuses a file that is not a kit', async () => {
    // Linking is an entry screen: an unlocked session would move on to the vault.
    await page.getByTestId('obx-dashboard-lock').click();
    await page.waitForURL('**/unlock');
    await page.goto(new URL('/link', page.url()).href);
    await page.getByTestId('obx-entry-title').waitFor();
    await settled(page);
    await page.getByTestId('obx-entry-password').fill('whatever');
    await page.getByTestId('obx-entry-submit').click();
    const error = page.getByTestId('obx-entry-error');
    await error.waitFor();
    assert.equal((await error.textContent())?.trim(), text(en, 'entry.replicaEnroll.recoveryKitRequired'));
    await page.getByTestId('obx-link-kit-file').setInputFiles({ name: 'bogus.obxrecovery', mimeType: 'application/octet-stream', buffer: Buffer.from('not a kit') });
    await until(async () => ((await error.textContent())?.trim() === text(en, 'entry.recoveryKit.importInvalid') ? true : null), 'the invalid kit text');
    assert.equal(await page.getByTestId('obx-link-kit-name').count(), 0);
    assert.doesNotMatch(await page.locator('body').innerText(), /not allowed by ACL|not found/);
    await shot('04-link-refuses-bogus-kit');
    assert.deepEqual(program.pageErrors, []);
  });
});
