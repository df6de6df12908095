// End-to-end, the executor's side of the digital legacy: ".obxlegacy" files made here with Node's Web
// Crypto (a second implementation of the format) are opened on "/legacy/import" while no vault is
// unlocked: a file not yet released is refused with its date, a wrong passphrase with the engine's
// text, the right one shows the records. Unlocked, the records are imported into the vault and the
// one record is shown selected. The owner's settings section, with the feature on, opens the setup
// wizard, which cannot leave the contact step without a verified contact. Shots under artifacts/legacy/.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { webcrypto } from 'node:crypto';
import path from 'node:path';
import { lockedPasswordVault } from './locked-vault.mjs';
import { catalogue, navigateInApp, openProgram, text } from './server.mjs';
import { settled, until } from './waits.mjs';

const PASSWORD = 'the executor vault password';
const PASSPHRASE = 'birch tree 42 lantern';
const subtle = webcrypto.subtle;
const utf8 = (s) => new TextEncoder().encode(s);

async function legacyFile(releaseNotBeforeAt, pkg) {
  const salt = webcrypto.getRandomValues(new Uint8Array(16));
  const iv = webcrypto.getRandomValues(new Uint8Array(12));
  const base = await subtle.importKey('raw', utf8(PASSPHRASE), 'PBKDF2', false, ['deriveBits']);
  const bits = await subtle.deriveBits({ name: 'PBKDF2', hash: 'SHA-256', salt, iterations: 100000 }, base, 256);
  const hkdf = await subtle.importKey('raw', bits, 'HKDF', false, ['deriveKey']);
  const key = await subtle.deriveKey({ name: 'HKDF', hash: 'SHA-256', salt: new Uint8Array(0), info: utf8('obx:share-link:aesgcm') },
    hkdf, { name: 'AES-GCM', length: 256 }, false, ['encrypt']);
  const ct = new Uint8Array(await subtle.encrypt({ name: 'AES-GCM', iv }, key, utf8(JSON.stringify(pkg))));
  const file = {
    version: 1, format: 'obx-share', kind: 'legacy', releaseNotBeforeAt, createdAt: Date.now(),
    ciphertext: Buffer.from(ct).toString('base64'), iv: Buffer.from(iv).toString('base64'),
    saltHex: Buffer.from(salt).toString('hex'), kdf: { iterations: 100000, hash: 'SHA-256', info: 'obx:share-link:aesgcm' },
  };
  return Buffer.from(JSON.stringify(file, null, 2));
}

const PACKAGE = {
  schemaVersion: 1, messageTypeUri: 'obx:legacy-package:v1', createdAt: Date.now(), senderKeyDid: 'did:key:zOwner',
  itemSnapshots: [{ category: 'note', title: 'Letter to Sam', fields: { body: 'The keys are with the neighbour.' } }],
};

describe('opening a legacy package', () => {
  let vault;
  let en;

  before(async () => {
    en = await catalogue('en');
    vault = await lockedPasswordVault('legacy', PASSWORD);
    await vault.open();
  });

  after(async () => {
    await vault?.dispose();
  });

  async function choose(name, buffer) {
    const page = vault.page;
    await page.getByTestId('obx-legacy-import-file').setInputFiles({ name, mimeType: 'application/json', buffer });
    await page.getByTestId('obx-legacy-import-release').waitFor({ timeout: 30_000 });
  }

  async function openWith(passphrase) {
    const page = vault.page;
    await page.getByTestId('obx-legacy-import-passphrase').fill(passphrase);
    await page.getByTestId('obx-legacy-import-open').click();
  }

  it('refuses an early file and a wrong passphrase, and shows the records without a vault', async () => {
    const page = vault.page;
    await page.waitForURL('**/unlock');
    await navigateInApp(page, '/legacy/import');

    const tomorrow = Date.now() + 86_400_000;
    await choose('early.obxlegacy', await legacyFile(tomorrow, PACKAGE));
    await openWith(PASSPHRASE);
    const error = page.getByTestId('obx-legacy-import-error');
    await error.waitFor({ timeout: 30_000 });
    const date = new Intl.DateTimeFormat('en', { year: 'numeric', month: 'long', day: 'numeric' }).format(tomorrow);
    assert.equal(await error.textContent(), text(en, 'legacy.import.notYetReleased').replace('{date}', date));
    await vault.shot('1-not-yet-released');

    await choose('due.obxlegacy', await legacyFile(Date.now() - 1000, PACKAGE));
    await openWith('not the passphrase');
    await until(async () => ((await error.textContent()) === 'Wrong passphrase or corrupted legacy file.' ? true : null),
      'the wrong passphrase to be refused', { timeout: 60_000 });
    await openWith(PASSPHRASE);
    const item = page.getByTestId('obx-legacy-import-item');
    await item.waitFor({ timeout: 60_000 });
    assert.match(await item.textContent(), /Letter to Sam/);
    assert.match(await item.textContent(), /The keys are with the neighbour\./);
    assert.equal(await page.getByTestId('obx-legacy-import-save').count(), 0, 'no import without an unlocked vault');
    await vault.shot('2-opened');
  });

  it('imports the records into the unlocked vault', async () => {
    const page = vault.page;
    await navigateInApp(page, '/unlock');
    await vault.unlock();
    await page.getByTestId('obx-vault-chrome').waitFor({ timeout: 60_000 });
    await navigateInApp(page, '/legacy/import');
    await settled(page);
    await choose('due.obxlegacy', await legacyFile(Date.now() - 1000, PACKAGE));
    await openWith(PASSPHRASE);
    await page.getByTestId('obx-legacy-import-save').click();
    await page.getByTestId('obx-legacy-import-confirm-save').click();
    await page.waitForURL(/\/assets\?selected=/, { timeout: 60_000 });
    await page.getByText('Letter to Sam').first().waitFor({ timeout: 30_000 });
    await vault.shot('3-imported');
  });
});

describe('the legacy settings section', () => {
  let program;

  before(async () => {
    program = await openProgram('legacy/settings', { grantEngineCommands: ['features.setFeatureEnabled'] });
    const page = program.page;
    await page.locator('[data-testid="obx-vault-chrome"]').waitFor({ timeout: 30_000 });
    // A preview feature: the page reads the switches when the vault opens.
    await program.invoke('features.setFeatureEnabled', { featureId: 'legacyEmergency', enabled: true });
    await page.reload();
    await page.getByTestId('obx-entry-open-default').click({ timeout: 30_000 });
    await page.locator('[data-testid="obx-vault-chrome"]').waitFor({ timeout: 30_000 });
  });

  after(() => program?.close());

  it('starts the wizard, which needs a verified contact', async () => {
    const page = program.page;
    await navigateInApp(page, '/settings/sharing/legacyEmergency');
    await page.getByTestId('obx-legacy-empty').waitFor({ timeout: 30_000 });
    await page.getByTestId('obx-legacy-setup').click();
    await page.getByTestId('obx-legacy-step-intro').waitFor();
    await page.getByTestId('obx-legacy-next').click();
    await page.getByTestId('obx-legacy-no-contacts').waitFor({ timeout: 30_000 });
    assert.equal(await page.getByTestId('obx-legacy-next').isDisabled(), true);
    await page.screenshot({ path: path.join(program.shots, 'wizard-contact.png'), fullPage: true });
  });
});
