// End-to-end, the executor's side of the digital legacy: ".obxlegacy" files made here with Node's Web
// Crypto (a second implementation of the format) are opened on "/legacy/import" while no vault is
// unlocked: a file not yet released is refused with its date, a wrong passphrase with the engine's
// text, the right one shows the records. Unlocked, the records are imported into the vault and the
// one record is shown selected. The owner's settings section, with the feature on, opens the setup
// wizard, which cannot leave the contact step without a verified contact. With a verified contact
// (seeded through the engine's contact commands) the wizard goes all the way: the unverified contact
// disabled, no crypto record listed, an item's last field kept, the passphrase kinds and the master
// password refused, file delivery only without a relay, and Build & activate downloading the file;
// then the section pauses, rebuilds, resumes, exports the instructions and revokes.
// A package the fake legacy relay holds shows its release date on "/legacy/[id]"; once released it
// opens there, refusing the unlocked vault's master password, and its records are imported. A program
// started with a ".obxlegacy" path while locked lands on the import page with the file loaded after
// the unlock.
// Shots under artifacts/legacy/, artifacts/legacy-wizard/ and artifacts/legacy-relay/.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { webcrypto } from 'node:crypto';
import { readFile, writeFile } from 'node:fs/promises';
import path from 'node:path';
import { startFakeRelay } from './fake-relay.mjs';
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

describe('the legacy setup wizard with a verified contact', () => {
  const GRANTS = ['features.setFeatureEnabled', 'templates.enableOfficialPack', 'contacts.createPendingContactWithInvite', 'contacts.setSecureContactTrustState'];
  let vault;
  let en;

  before(async () => {
    en = await catalogue('en');
    vault = await lockedPasswordVault('legacy-wizard', PASSWORD);
    await vault.open({ grantEngineCommands: GRANTS });
    await vault.unlock();
    await vault.page.getByTestId('obx-vault-chrome').waitFor({ timeout: 60_000 });
    const call = vault.invoke;
    await call('features.setFeatureEnabled', { featureId: 'legacyEmergency', enabled: true });
    const jane = await call('contacts.createPendingContactWithInvite', { displayName: 'Jane Verified' });
    await call('contacts.setSecureContactTrustState', { contactId: jane.contact.id, trustState: 'verified' });
    await call('contacts.createPendingContactWithInvite', { displayName: 'Pat Pending' });
    await call('assets.createAssetItem', { category: 'note', title: 'Letter to Jane', payload: { body: 'The keys are with the neighbour.' } });
    await call('assets.createAssetItem', { category: 'credential', title: 'Bank login', payload: { username: 'jane', password: 'hunter22', url: 'https://bank.example' } });
    await call('templates.enableOfficialPack', { packId: 'obx-template-crypto' });
    await call('assets.createAssetItem', { category: 'crypto', title: 'Cold wallet', payload: { walletName: 'Cold' } });
    // The page reads the switches when the vault opens.
    await vault.page.reload();
    await vault.unlock();
    await vault.page.getByTestId('obx-vault-chrome').waitFor({ timeout: 60_000 });
  });

  after(async () => {
    await vault?.dispose();
  });

  const next = () => vault.page.getByTestId('obx-legacy-next').click();
  const wizardError = () => vault.page.getByTestId('obx-legacy-wizard-error').textContent();

  async function fillPassphrase(value) {
    await vault.page.getByTestId('obx-legacy-passphrase').fill(value);
    await vault.page.getByTestId('obx-legacy-confirmation').fill(value);
  }

  // Review, Build & activate: the file arrives as a download; the done view hands the passphrase over.
  async function activateDownloadingTheFile(phrase) {
    const page = vault.page;
    await page.getByTestId('obx-legacy-step-review').waitFor();
    const downloaded = page.waitForEvent('download', { timeout: 60_000 });
    await page.getByTestId('obx-legacy-activate').click();
    // A refused build or activation fails here with its own text rather than as a missing download.
    const refused = page.getByTestId('obx-legacy-wizard-error').waitFor({ timeout: 60_000 }).then(async () => {
      throw new Error(`the wizard refused: ${await page.getByTestId('obx-legacy-wizard-error').textContent()}`);
    });
    refused.catch(() => undefined);
    const download = await Promise.race([downloaded, refused]);
    assert.match(download.suggestedFilename(), /^obx-legacy-legacy-plan-\d+\.obxlegacy$/);
    const file = JSON.parse(await readFile(await download.path(), 'utf8'));
    assert.equal(file.kind, 'legacy');
    await page.getByTestId('obx-legacy-wizard-done').waitFor({ timeout: 60_000 });
    await page.getByTestId('obx-legacy-wizard-close').click();
  }

  it('goes from the contact to an active plan whose file is downloaded', async () => {
    const page = vault.page;
    await navigateInApp(page, '/settings/sharing/legacyEmergency');
    await page.getByTestId('obx-legacy-setup').click({ timeout: 30_000 });
    await page.getByTestId('obx-legacy-step-intro').waitFor();
    await next();

    // Contact: the verified one is chosen, the pending one cannot be.
    await page.getByTestId('obx-legacy-step-contact').waitFor();
    const contact = (name) => page.locator('label', { hasText: name }).locator('input[type="radio"]');
    await contact('Jane Verified').waitFor({ timeout: 30_000 });
    assert.equal(await contact('Pat Pending').isDisabled(), true);
    assert.equal(await page.getByText(text(en, 'legacy.wizard.unverifiedDisabled')).count(), 1);
    await contact('Jane Verified').check();
    await page.getByTestId('obx-legacy-hint').fill('the name of our first cat');
    await vault.shot('1-contact');
    await next();

    // Items: no crypto record; the credential's last field stays ticked.
    await page.getByTestId('obx-legacy-step-items').waitFor({ timeout: 30_000 });
    const rows = page.getByTestId('obx-legacy-step-items').locator('li');
    await until(async () => ((await rows.count()) === 2 ? true : null), 'the two records to be listed');
    const listed = await rows.allTextContents();
    assert.ok(listed.some((row) => row.includes('Letter to Jane')) && listed.some((row) => row.includes('Bank login')), listed.join(' | '));
    assert.ok(!listed.some((row) => row.includes('Cold wallet')), 'crypto records are never offered');
    assert.ok(listed.some((row) => row.includes(text(en, 'category.credential.label'))), 'rows show the category label');
    const bank = rows.filter({ hasText: 'Bank login' });
    await bank.getByTestId('obx-legacy-item').check();
    await rows.filter({ hasText: 'Letter to Jane' }).getByTestId('obx-legacy-item').check();
    await bank.getByRole('button', { name: text(en, 'legacy.wizard.fieldsEdit') }).click();
    const fields = bank.getByTestId('obx-legacy-field');
    await fields.first().waitFor();
    // Everything but the user name unticked, then the user name itself: it stays.
    const username = bank.locator('label', { hasText: 'Username' }).getByTestId('obx-legacy-field');
    const others = bank.locator('label:not(:has-text("Username")) [data-testid="obx-legacy-field"]:checked');
    for (let round = 0; round < 20 && (await others.count()) > 0; round++) await others.first().click();
    assert.equal(await username.isChecked(), true);
    await username.click();
    assert.equal(await username.isChecked(), true, 'the mask keeps its last field');
    assert.equal(await bank.locator('[data-testid="obx-legacy-field"]:checked').count(), 1);
    await vault.shot('2-items');
    await next();

    await page.getByTestId('obx-legacy-step-threshold').waitFor({ timeout: 30_000 });
    await next();

    // Passphrase: ten characters are too short for a strong one, fine for an easy-to-share one; going
    // back to easy-to-share asks first; the master password is refused.
    await page.getByTestId('obx-legacy-step-passphrase').waitFor({ timeout: 30_000 });
    const strong = page.getByTestId('obx-legacy-strong');
    await strong.check();
    await until(async () => ((await page.getByTestId('obx-legacy-passphrase').inputValue()).length >= 12 ? true : null), 'a strong passphrase to be generated');
    await fillPassphrase('tenletters');
    await next();
    await page.getByTestId('obx-legacy-wizard-error').waitFor();
    assert.equal(await wizardError(), text(en, 'legacy.wizard.errorPassphraseMin').replace('{min}', '12'));
    await strong.click();
    await page.getByTestId('obx-proceed-dialog').getByText(text(en, 'legacy.wizard.passphraseOobAckTitle')).waitFor();
    await page.getByTestId('obx-proceed-cancel').click();
    assert.equal(await strong.isChecked(), true, 'cancelling keeps the strong kind');
    await strong.click();
    await page.getByTestId('obx-proceed-confirm').click();
    await until(async () => ((await strong.isChecked()) === false ? true : null), 'the easy-to-share kind');
    await vault.shot('3-passphrase');
    await fillPassphrase(PASSWORD);
    await next();
    await until(async () => ((await wizardError()) === text(en, 'legacy.wizard.errorPassphraseMaster') ? true : null), 'the master password to be refused');
    await fillPassphrase('tenletters');
    await next();

    // Delivery: without a legacy relay only the file.
    await page.getByTestId('obx-legacy-step-delivery').waitFor({ timeout: 30_000 });
    assert.equal(await page.locator('input[name="legacy-delivery"]').count(), 1);
    await next();
    await activateDownloadingTheFile('tenletters');
    await page.getByTestId('obx-legacy-status').waitFor({ timeout: 30_000 });
    assert.equal(await page.getByTestId('obx-legacy-status').textContent(), text(en, 'legacy.status.active'));
    await vault.shot('4-active');
  });

  it('pauses, rebuilds, resumes, exports the instructions and revokes', async () => {
    const page = vault.page;
    const status = page.getByTestId('obx-legacy-status');
    const showsStatus = (value) => until(async () => ((await status.textContent()) === text(en, `legacy.status.${value}`) ? true : null), value);
    await page.getByTestId('obx-legacy-pause').click();
    await showsStatus('paused');

    await page.getByTestId('obx-legacy-rebuild').click();
    await page.getByTestId('obx-legacy-step-passphrase').waitFor({ timeout: 30_000 });
    await fillPassphrase('another ten');
    await next();
    await page.getByTestId('obx-legacy-step-delivery').waitFor({ timeout: 30_000 });
    await next();
    await activateDownloadingTheFile('another ten');
    await showsStatus('active');

    await page.getByTestId('obx-legacy-pause').click();
    await showsStatus('paused');
    await page.getByTestId('obx-legacy-resume').click();
    await showsStatus('active');

    const [sheet] = await Promise.all([page.waitForEvent('download', { timeout: 60_000 }), page.getByTestId('obx-legacy-instructions').click()]);
    assert.equal(sheet.suggestedFilename(), 'obx-legacy-instructions-Jane-Verified.txt');
    const instructions = await readFile(await sheet.path(), 'utf8');
    assert.equal(instructions.split('\n').length, 29);
    assert.match(instructions, /^Designated contact: Jane Verified$/m);
    assert.match(instructions, /^- Hint for executor: the name of our first cat$/m);
    await vault.shot('5-resumed');

    await page.getByTestId('obx-legacy-revoke').click();
    await page.getByTestId('obx-destructive-confirm').click();
    await page.getByTestId('obx-legacy-empty').waitFor({ timeout: 30_000 });
    await vault.shot('6-revoked');
  });
});

describe('a package the legacy relay holds', () => {
  // The fake relay's own clock stands still here; the package's file was due long ago.
  const RELAY_NOW = 1_700_000_000_000;
  let relay;
  let vault;
  let en;
  let filePath;

  before(async () => {
    en = await catalogue('en');
    relay = startFakeRelay();
    const relayAddress = await relay.address;
    vault = await lockedPasswordVault('legacy-relay', PASSWORD);
    filePath = path.join(vault.dataDir, 'due.obxlegacy');
    await writeFile(filePath, await legacyFile(Date.now() - 1000, PACKAGE));
    vault.relayEnv = { OBX_TEST_PUBLIC_API_URL: relayAddress };
  });

  after(async () => {
    await vault?.dispose();
    relay?.stop();
  });

  it('shows the date of a held package, then opens it once released, refusing the master password', async () => {
    const id = await relay.ask(`put-legacy ${RELAY_NOW + 86_400_000} ${filePath}`);
    assert.match(id, /^lp-[0-9a-f]+$/);
    await vault.open({ env: vault.relayEnv });
    await vault.unlock();
    const page = vault.page;
    await page.getByTestId('obx-vault-chrome').waitFor({ timeout: 60_000 });

    await navigateInApp(page, `/legacy/${id}`);
    const locked = page.getByTestId('obx-legacy-relay-locked');
    await locked.waitFor({ timeout: 30_000 });
    const date = new Intl.DateTimeFormat('en', { year: 'numeric', month: 'long', day: 'numeric' }).format(RELAY_NOW + 86_400_000);
    assert.equal(await locked.textContent(), text(en, 'legacy.relay.locked').replace('{date}', date));
    assert.equal(await page.locator('meta[name="robots"]').getAttribute('content'), 'noindex, nofollow');
    await vault.shot('1-held');

    assert.equal(await relay.ask(`release-legacy ${id}`), 'released');
    await navigateInApp(page, '/dashboard');
    await navigateInApp(page, `/legacy/${id}`);
    const field = page.getByTestId('obx-legacy-relay-passphrase');
    await field.waitFor({ timeout: 30_000 });
    const error = page.getByTestId('obx-legacy-relay-error');
    await field.fill(PASSWORD);
    await page.getByTestId('obx-legacy-relay-open').click();
    await error.filter({ hasText: text(en, 'legacy.wizard.errorPassphraseMaster') }).waitFor({ timeout: 30_000 });
    await vault.shot('2-master-refused');

    await field.fill(PASSPHRASE);
    await page.getByTestId('obx-legacy-relay-open').click();
    const items = page.getByTestId('obx-legacy-relay-items');
    await items.waitFor({ timeout: 60_000 });
    assert.equal((await items.textContent()).trim(), `Letter to Sam · ${text(en, 'category.note.label')}`);
    await page.getByTestId('obx-legacy-relay-import').click();
    await page.waitForURL('**/assets', { timeout: 60_000 });
    await page.getByText('Letter to Sam').first().waitFor({ timeout: 30_000 });
    await vault.shot('3-imported');
    await vault.close();
  });

  it('lands on the import page with the file loaded when started with it while locked', async () => {
    await vault.open({ args: [filePath], env: vault.relayEnv });
    const page = vault.page;
    await vault.unlock();
    await page.waitForURL('**/legacy/import', { timeout: 30_000 });
    await page.getByTestId('obx-legacy-import-release').waitFor({ timeout: 30_000 });
    await page.getByTestId('obx-legacy-import-passphrase').fill(PASSPHRASE);
    await page.getByTestId('obx-legacy-import-open').click();
    // The records show in the field viewer of the records screen.
    const fields = page.getByTestId('obx-legacy-import-fields');
    await fields.waitFor({ timeout: 60_000 });
    assert.match(await fields.textContent(), /The keys are with the neighbour\./);
    await vault.shot('4-started-with-file');
    assert.deepEqual(vault.pageErrors, []);
  });
});
