// End-to-end, two data folders, with links instead of a kit file: A's enrolled devices section makes a
// setup code from the master password (QR code or its too-large note, the link, Regenerate, Done); B,
// locked on its own vault, is opened with that link, lands on "/link" with the vault's name and the
// enrolment subtitle, links the vault and then lists it beside its own. A hand-off link (the kind an
// older password vault gives) opens "/link" with its name and sync subtitle; a password that does not
// derive its Key DID is refused with the screen's text and makes nothing. Shots under
// artifacts/replica-link/.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { lockedPasswordVault } from './locked-vault.mjs';
import { catalogue, invokeEngine, navigateInApp, text } from './server.mjs';
import { settled, until } from './waits.mjs';

const PASSWORD = 'a long linking password';
const OTHER = 'the other device password';
const IDENTITY_MISMATCH =
  'Master password is wrong, or this vault was created with a different identity. Import a .obxbackup backup or try again.';

// The page of B's program opened with the link's message frame, as the desktop hands an opened link over.
const openedWith = (page, link) => {
  const m = new URL(link).searchParams.get('m');
  assert.ok(m, link);
  return page.goto(new URL(`/?m=${encodeURIComponent(m)}`, page.url()).href);
};

describe('linking a second device from links', () => {
  let a;
  let b;
  let en;
  let vaultId;

  before(async () => {
    en = await catalogue('en');
    a = await lockedPasswordVault('replica-link/a', PASSWORD);
    b = await lockedPasswordVault('replica-link/b', OTHER);
  });

  after(async () => {
    await a?.dispose();
    await b?.dispose();
  });

  it('makes a setup code in the enrolled devices section', async () => {
    await a.open({ grantEngineCommands: ['sync.buildReplicaHandoffLink'] });
    await a.unlock();
    await a.page.getByTestId('obx-vault-chrome').waitFor({ timeout: 60_000 });
    [{ id: vaultId }] = await invokeEngine(await a.server.address, 'vaults.getVaultProfiles');
    const page = a.page;
    await navigateInApp(page, '/settings/vault/enrolledDevices');
    await page.getByTestId('obx-enrolled-devices-setup-another').click();
    const sheet = page.getByTestId('obx-replica-enroll-sheet');
    await sheet.waitFor();
    assert.equal(await sheet.getByTestId('obx-replica-enroll-generate').isDisabled(), true);

    await sheet.getByTestId('obx-replica-enroll-password').fill('not the password');
    await sheet.getByTestId('obx-replica-enroll-generate').click();
    await sheet.getByTestId('obx-replica-enroll-error').waitFor({ timeout: 60_000 });
    assert.equal((await sheet.getByTestId('obx-replica-enroll-error').textContent())?.trim(), 'Incorrect master password.');

    await sheet.getByTestId('obx-replica-enroll-password').fill(PASSWORD);
    await sheet.getByTestId('obx-replica-enroll-generate').click();
    const linkField = sheet.getByTestId('obx-replica-enroll-handoff-link');
    await linkField.waitFor({ timeout: 60_000 });
    const first = await linkField.inputValue();
    // The QR code carries the link when it fits one; else the sheet says why there is none.
    const qr = sheet.getByTestId('obx-replica-enroll-handoff-qr');
    if (await qr.count()) assert.equal(await qr.getAttribute('data-payload'), first.trim());
    else assert.equal((await sheet.getByTestId('obx-replica-enroll-handoff-qr-too-large').textContent())?.trim(), text(en, 'vault.replicaHandoff.qrTooLarge'));
    await a.shot('01-setup-code');

    await sheet.getByTestId('obx-replica-enroll-regenerate').click();
    await until(async () => ((await linkField.inputValue()) !== first ? true : null), 'a new setup code', { timeout: 60_000 });
    a.setupLink = await linkField.inputValue();
    await sheet.getByTestId('obx-replica-enroll-done').click();
    await sheet.waitFor({ state: 'detached' });
    assert.deepEqual(a.pageErrors, []);
  });

  it('links B from the setup code it was opened with', async () => {
    await b.open();
    const page = b.page;
    await page.waitForURL('**/unlock');
    await openedWith(page, a.setupLink);
    await page.waitForURL('**/link?m=*');
    await settled(page);
    await until(async () => ((await page.getByTestId('obx-entry-name').inputValue()) === 'Locked' ? true : null), 'the vault name from the code');
    assert.ok((await page.textContent('body')).includes(text(en, 'entry.replica.subtitleEnroll')));
    // B's own vault has that name: the linked one is named here.
    await page.getByTestId('obx-entry-name').fill('Locked from A');
    await page.getByTestId('obx-entry-password').fill(PASSWORD);
    await b.shot('02-link-from-code');
    await page.getByTestId('obx-entry-submit').click();
    await page.waitForURL('**/dashboard', { timeout: 60_000 });
    assert.equal(await page.evaluate(() => sessionStorage.getItem('obx:replicaEnrollImportPrompt')), '1');
    assert.equal(await page.evaluate(() => sessionStorage.getItem('obx:lastVaultId')), vaultId);
    const names = (await invokeEngine(await b.server.address, 'vaults.getVaultProfiles')).map((v) => v.displayName).sort();
    assert.deepEqual(names, ['Locked', 'Locked from A']);
    await b.shot('03-linked');

    // The same code a second time: this device holds the vault's share already.
    await page.getByTestId('obx-dashboard-lock').click();
    await page.waitForURL('**/unlock');
    await openedWith(page, a.setupLink);
    await page.waitForURL('**/link?m=*');
    await settled(page);
    await page.getByTestId('obx-entry-name').fill('Locked from A');
    await page.getByTestId('obx-entry-password').fill(PASSWORD);
    await page.getByTestId('obx-entry-submit').click();
    await page.getByTestId('obx-entry-error').waitFor({ timeout: 60_000 });
    assert.equal((await page.getByTestId('obx-entry-error').textContent())?.trim(), 'This vault is already enrolled on this device.');
    assert.deepEqual(b.pageErrors, []);
  });

  it('shows a hand-off link on "/link" and refuses a password that does not derive its Key DID', async () => {
    const { link } = await invokeEngine(await a.server.address, 'sync.buildReplicaHandoffLink');
    const page = b.page;
    await openedWith(page, link);
    await page.waitForURL('**/link?m=*');
    await settled(page);
    const handoff = page.getByTestId('obx-link-handoff');
    await handoff.waitFor();
    assert.equal(await handoff.getAttribute('data-sync'), 'off');
    assert.ok((await page.textContent('body')).includes(text(en, 'entry.replica.subtitleSyncOff')));
    assert.equal(await page.getByTestId('obx-entry-name').inputValue(), 'Locked');
    const before = await invokeEngine(await b.server.address, 'vaults.getVaultProfiles');
    await page.getByTestId('obx-entry-name').fill('Handed over');
    await page.getByTestId('obx-entry-password').fill(PASSWORD);
    await b.shot('04-hand-off-link');
    await page.getByTestId('obx-entry-submit').click();
    await page.getByTestId('obx-entry-error').waitFor({ timeout: 60_000 });
    assert.equal((await page.getByTestId('obx-entry-error').textContent())?.trim(), IDENTITY_MISMATCH);
    assert.deepEqual(await invokeEngine(await b.server.address, 'vaults.getVaultProfiles'), before);
    assert.equal((await invokeEngine(await b.server.address, 'session.getSessionState')).unlocked, false);
    await b.shot('05-hand-off-refused');
    assert.deepEqual([...a.pageErrors, ...b.pageErrors], []);
  });
});
